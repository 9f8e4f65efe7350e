/*
 * Answers questions about UTF-8 text by walking it one scalar at a time, with ICU doing the
 * decoding and the case mapping. Each function that returns an optional first takes the whole text
 * through all_of and next, so ill-formed input ends in none and no partial result gets out.
 * Nothing is kept between calls.
 */
#include "edu-gateway/src/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

#include "support/utf8.hpp"

namespace edu_gateway::text {

// U8_NEXT moves past the bytes it consumed even when they are ill-formed, and then leaves c
// negative. It reads a byte before it looks at the length, so i must be below the text's size, as
// all_of's loop ensures.
std::int32_t next(std::string_view text, std::size_t& i) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(s, at, length, c);
  i = static_cast<std::size_t>(at);
  return c;
}

bool valid_utf8(std::string_view text) {
  return all_of(text, [](char32_t) { return true; });
}

std::optional<std::size_t> scalar_count(std::string_view text) {
  std::size_t count = 0;
  // The lambda yields true for each scalar, so the walk can't stop early and false can only mean
  // ill-formed text.
  if (!all_of(text, [&](char32_t) { return ++count, true; })) return std::nullopt;
  return count;
}

bool is_white_space(char32_t c) { return support::utf8::is_white_space(c); }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::optional<std::string_view> trim(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  return support::utf8::trim(text);
}

std::optional<std::string> lower(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  if (text.empty()) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::nullopt;
  // Lower-casing can grow a text (U+0130 takes three bytes as "i̇"); retry once
  // with the size ICU asks for.
  std::string out(text.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when handed a failing status, so the first pass's overflow must
    // be cleared before the second.
    status = U_ZERO_ERROR;
    const std::int32_t written = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                                                      text.data(), static_cast<std::int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length needed, not the bytes stored, so the second pass
      // has enough room.
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::nullopt;
}

}  // namespace edu_gateway::text
