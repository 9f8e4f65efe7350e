// Offsets into an element's text: AT-SPI counts characters (code points) and
// the accessibility interface counts UTF-16 code units, so a character past
// U+FFFF is one offset there and two here. Texts are UTF-8; a byte that is no
// part of a well-formed sequence counts as one character of one unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::accessibility {

// The UTF-16 code units of the first `characters` characters of `text`; none
// when `characters` is negative or past the text's end.
std::optional<std::int64_t> utf16_offset(std::string_view text, std::int64_t characters);

// The characters before the UTF-16 offset `units` of `text`; none when
// `units` is negative, past the end, or between the two halves of a
// surrogate pair.
std::optional<std::int64_t> character_offset(std::string_view text, std::int64_t units);

}  // namespace platform::accessibility
