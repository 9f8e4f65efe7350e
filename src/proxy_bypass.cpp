/*
 * Adds a fixed list of hosts to the proxy exception lists in the process environment, keeping what
 * was already there. apply_to_environment handles the two spellings of the variable separately,
 * and merge does the work on plain text: it splits and trims the old value by code points, then
 * appends the entries not yet present.
 */
#include "src/proxy_bypass.hpp"

#include <cstdlib>
#include <vector>

#include "src/service_origins.hpp"

namespace proxy_bypass {

namespace {

// Decodes one code point of well-formed UTF-8 at `at`; nullopt when the bytes
// there are not (overlong forms, surrogates and values past U+10FFFF included).
std::optional<char32_t> decode(std::string_view text, std::size_t at, std::size_t& length) {
  // The cast avoids negative values on platforms where char is signed, which would break the
  // comparisons below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  if (first < 0x80) {
    length = 1;
    return first;
  }
  char32_t cp;
  char32_t min;
  if ((first & 0xE0) == 0xC0) {
    length = 2, cp = first & 0x1F, min = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, cp = first & 0x0F, min = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, cp = first & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 41, which is U+00E9.
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  // The minimum per length rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

// The code points of a text, or nullopt when it is not valid UTF-8; each with
// its byte offset so pieces can be cut out of the original bytes.
struct CodePoint {
  char32_t value;
  std::size_t offset;
  std::size_t length;
};
// One malformed sequence rejects the whole text, and merge then starts from an empty list instead
// of keeping part of it.
std::optional<std::vector<CodePoint>> code_points(std::string_view text) {
  std::vector<CodePoint> points;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const auto cp = decode(text, at, length);
    if (!cp) return std::nullopt;
    points.push_back({*cp, at, length});
    at += length;
  }
  return points;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Folds A to Z without consulting the locale; bytes of multi-byte characters compare exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void merge_into(const char* name) {
  const char* value = std::getenv(name);
  const std::string merged = merge(value ? std::optional<std::string_view>(value) : std::nullopt);
  ::setenv(name, merged.c_str(), 1);
}

}  // namespace

const std::array<std::string_view, 7>& entries() {
  static constexpr std::array<std::string_view, 7> list = {
      "127.0.0.1",
      "localhost",
      "::1",
      service_origins::account_service_host,
      service_origins::model_gateway_host,
      service_origins::model_catalogue_host,
      service_origins::model_catalogue_domain,
  };
  return list;
}

std::string merge(std::optional<std::string_view> previous) {
  std::vector<std::string> current;
  const auto points = code_points(previous.value_or(std::string_view{}));
  if (points) {
    const std::string_view text = *previous;
    // Split at ',' (always a single byte in UTF-8), trim, drop empty pieces.
    std::size_t piece_start = 0;  // index into points
    // The extra round at i equal to the size acts as a closing comma, so the last piece is handled
    // like the others.
    for (std::size_t i = 0; i <= points->size(); ++i) {
      if (i < points->size() && (*points)[i].value != U',') continue;
      std::size_t first = piece_start;
      std::size_t last = i;  // one past
      while (first < last && is_white_space((*points)[first].value)) ++first;
      while (last > first && is_white_space((*points)[last - 1].value)) --last;
      if (first < last) {
        const std::size_t from = (*points)[first].offset;
        // Indices count code points, so the end adds the last one's byte length; trimmed white
        // space may be up to three bytes long.
        const std::size_t to = (*points)[last - 1].offset + (*points)[last - 1].length;
        current.emplace_back(text.substr(from, to - from));
      }
      piece_start = i + 1;
    }
  }
  for (const std::string_view entry : entries()) {
    bool present = false;
    for (const auto& existing : current) present = present || equal_ignoring_ascii_case(existing, entry);
    if (!present) current.emplace_back(entry);
  }
  std::string joined;
  for (const auto& entry : current) {
    if (!joined.empty()) joined += ',';
    joined += entry;
  }
  return joined;
}

// Programs differ in which spelling they read, so both are set, each from its own old value. It
// should run before other threads read the environment, since setenv may invalidate what getenv
// returned.
void apply_to_environment() {
  merge_into("NO_PROXY");
  merge_into("no_proxy");
}

}  // namespace proxy_bypass
