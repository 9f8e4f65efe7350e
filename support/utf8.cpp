/*
 * Cuts byte strings into UTF-8 sequences with one scanner, on which decoding, validation and
 * replacement all rest, so that they agree on where a sequence ends. The walks through a text
 * advance by the scanner's byte count, and trimming decodes from both ends towards the middle. No
 * state is kept between calls.
 */
#include "support/utf8.hpp"

namespace support::utf8 {

namespace {

struct Scan {
  std::size_t taken;  // bytes that belong to this (possibly broken) sequence
  bool complete;      // the whole sequence is well formed
};

// Reads the sequence at `at` the way the lossy form cuts it: the second byte's
// range depends on the first, which rules out overlong forms, surrogates and
// values past U+10FFFF.
Scan scan(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  if (first < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF)
    length = 2;
  else if (first == 0xE0)
    length = 3, low = 0xA0;
  else if (first >= 0xE1 && first <= 0xEC)
    length = 3;
  else if (first == 0xED)
    length = 3, high = 0x9F;
  else if (first >= 0xEE && first <= 0xEF)
    length = 3;
  else if (first == 0xF0)
    length = 4, low = 0x90;
  else if (first >= 0xF1 && first <= 0xF3)
    length = 4;
  else if (first == 0xF4)
    length = 4, high = 0x8F;
  // A byte that cannot lead a sequence (0x80 to 0xC1, 0xF5 to 0xFF) still counts as one taken
  // byte, so a caller's loop moves on.
  if (length == 0) return {1, false};
  std::size_t taken = 1;
  while (taken < length && at + taken < text.size()) {
    const unsigned char next = byte(at + taken);
    // For E0 80 the second byte is below 0xA0, so one byte is taken and 80 is scanned again on its
    // own. For E2 82 41 two bytes are taken, and the 41 is kept as a letter.
    const bool fits = taken == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
    if (!fits) break;
    ++taken;
  }
  return {taken, taken == length};
}

}  // namespace

std::optional<char32_t> decode(std::string_view text, std::size_t at, std::size_t& length) {
  if (at >= text.size()) return std::nullopt;
  const Scan s = scan(text, at);
  if (!s.complete) return std::nullopt;
  // Written on success only; on nullopt the caller's value is untouched.
  length = s.taken;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  static constexpr unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // E2 82 AC: the lead gives 0x02, the next byte 0x82, the last 0x20AC.
  char32_t cp = byte(at) & lead_mask[length];
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(at + i) & 0x3F);
  return cp;
}

bool valid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Scan s = scan(text, at);
    if (!s.complete) return false;
    at += s.taken;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Scan s = scan(bytes, at);
    if (s.complete)
      out.append(bytes.substr(at, s.taken));
    else
      out += "\xEF\xBF\xBD";
    at += s.taken;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    const auto c = decode(text, begin, length);
    if (!c || !is_white_space(*c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last sequence starts at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    const auto c = decode(text, start, length);
    // After a space followed by a stray 0x80, the decoded space ends one byte before `end`, so
    // trimming stops there.
    if (!c || start + length != end || !is_white_space(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace support::utf8
