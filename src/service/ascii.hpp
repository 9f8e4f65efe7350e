// Small ASCII text helpers of the local service's line and file formats.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace service_text {

inline constexpr std::string_view kSpace = " \t\r\n\v\f";

// `text` without ASCII white space at either end.
inline std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

inline std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

}  // namespace service_text
