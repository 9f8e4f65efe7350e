#include "platform/accessibility/text_offsets.hpp"

#include <cstddef>

#include "support/utf8.hpp"

namespace platform::accessibility {

namespace {

// The byte length of the character at `at` and its UTF-16 code units.
std::pair<std::size_t, int> offsets_character(std::string_view text, std::size_t at) {
  std::size_t length = 0;
  const auto code = support::utf8::decode(text, at, length);
  if (!code) return {1, 1};
  return {length, *code > 0xFFFF ? 2 : 1};
}

}  // namespace

std::optional<std::int64_t> utf16_offset(std::string_view text, std::int64_t characters) {
  if (characters < 0) return std::nullopt;
  std::int64_t units = 0;
  std::size_t at = 0;
  for (std::int64_t seen = 0; seen < characters; ++seen) {
    if (at >= text.size()) return std::nullopt;
    const auto [bytes, width] = offsets_character(text, at);
    at += bytes;
    units += width;
  }
  return units;
}

std::optional<std::int64_t> character_offset(std::string_view text, std::int64_t units) {
  if (units < 0) return std::nullopt;
  std::int64_t seen = 0;
  std::int64_t counted = 0;
  std::size_t at = 0;
  while (counted < units) {
    if (at >= text.size()) return std::nullopt;
    const auto [bytes, width] = offsets_character(text, at);
    at += bytes;
    counted += width;
    ++seen;
  }
  if (counted != units) return std::nullopt;  // inside a surrogate pair
  return seen;
}

}  // namespace platform::accessibility
