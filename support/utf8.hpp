// UTF-8 decoding: strict checks and the lossy form that replaces each maximal
// invalid subpart with U+FFFD; Unicode's White_Space and the trim by it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support::utf8 {

// The code point of the well-formed sequence at `at` and its byte length;
// nullopt for overlong forms, surrogates, values past U+10FFFF and cut-off or
// broken sequences.
std::optional<char32_t> decode(std::string_view text, std::size_t at, std::size_t& length);

// The byte length of the well-formed sequence at `at`, or 0.
inline std::size_t sequence_length(std::string_view text, std::size_t at) {
  std::size_t length = 0;
  return decode(text, at, length) ? length : 0;
}

bool valid(std::string_view text);

// The text with every maximal invalid subpart replaced by one U+FFFD.
std::string lossy(std::string_view bytes);

// Unicode's White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` without the well-formed White_Space characters at both ends; the trim
// stops at an ill-formed sequence, which stays with the rest.
std::string_view trim(std::string_view text);

}  // namespace support::utf8
