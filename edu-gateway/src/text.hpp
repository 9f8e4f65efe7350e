// Small Unicode helpers shared by the account input rules and the model
// catalogue: trimming by the White_Space property, lower-casing by the Unicode
// mapping, and counting scalar values. Texts are UTF-8; ill-formed UTF-8 is
// reported rather than repaired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace edu_gateway::text {

bool valid_utf8(std::string_view text);

// Number of Unicode scalar values, or none for ill-formed UTF-8.
std::optional<std::size_t> scalar_count(std::string_view text);

// `text` without the White_Space characters at both ends, or none for
// ill-formed UTF-8.
std::optional<std::string_view> trim(std::string_view text);

// The full Unicode lower-case mapping (root locale), or none for ill-formed UTF-8.
std::optional<std::string> lower(std::string_view text);

bool is_white_space(char32_t c);
// C0 and C1 controls: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// Calls f(c) for each scalar value of well-formed `text` until f returns false;
// gives false when f stopped early or the text is ill-formed.
template <class F>
bool all_of(std::string_view text, F f);

// Decoding step used by all_of: the scalar at `i` (advancing it), or -1.
std::int32_t next(std::string_view text, std::size_t& i);

template <class F>
bool all_of(std::string_view text, F f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::int32_t c = next(text, i);
    if (c < 0 || !f(static_cast<char32_t>(c))) return false;
  }
  return true;
}

}  // namespace edu_gateway::text
