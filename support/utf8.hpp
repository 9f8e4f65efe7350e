// UTF-8 decoding: strict checks and the lossy form that replaces each maximal
// invalid subpart with U+FFFD.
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

}  // namespace support::utf8
