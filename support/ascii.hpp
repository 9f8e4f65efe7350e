// ASCII text rules of protocol and file-format text (header names, host names,
// schemes, keywords, extensions): only the bytes 'A' to 'Z' change case and
// only the named ASCII blanks are trimmed, whatever the locale; every other
// byte, UTF-8 included, is left as it is.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace support::ascii {

// The sets of bytes `trim` and its halves remove. Each reader names the one its
// format defines.
// Space and horizontal tab: the optional white space around HTTP header values
// and list items.
inline constexpr std::string_view blanks = " \t";
// Blanks and the line ends "\r" and "\n".
inline constexpr std::string_view line_blanks = " \t\r\n";
// The C locale's white space: blanks, line ends, form feed and vertical tab.
inline constexpr std::string_view whitespace = " \t\n\v\f\r";

// Whether `c` is one of `whitespace`.
constexpr bool is_whitespace(char c) { return whitespace.find(c) != std::string_view::npos; }

constexpr std::string_view trim_start(std::string_view s, std::string_view set = whitespace) {
  const auto first = s.find_first_not_of(set);
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

constexpr std::string_view trim_end(std::string_view s, std::string_view set = whitespace) {
  const auto last = s.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

// `s` without the bytes of `set` at either end.
constexpr std::string_view trim(std::string_view s, std::string_view set = whitespace) {
  return trim_end(trim_start(s, set), set);
}

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Whether `s` begins with `prefix`, without ASCII case.
constexpr bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

inline std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

}  // namespace support::ascii
