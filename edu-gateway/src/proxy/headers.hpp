// Small readers of header values shared by the gateway's parts (names and
// tokens compared without case, as HTTP does).
#pragma once

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "support/ascii.hpp"

namespace edu_gateway::proxy::headers {

using Fields = boost::beast::http::fields;

// The value of a header given exactly once.
inline std::optional<std::string_view> single(const Fields& fields, std::string_view name) {
  const auto [first, last] = fields.equal_range(name);  // one search for both answers
  if (first == last || std::next(first) != last) return std::nullopt;
  return first->value();
}

inline bool visible_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

using support::ascii::iequals;
using support::ascii::lower;

inline std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

inline bool valid_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != 0x09) || b == 0x7F;
  });
}

}  // namespace edu_gateway::proxy::headers

namespace edu_gateway::proxy {

// Whether a content type is JSON: "application/json", parameters aside.
inline bool json(std::optional<std::string_view> content_type) {
  if (!content_type || !headers::visible_or_tab(*content_type)) return false;
  auto media = headers::trim_ws(content_type->substr(0, content_type->find(';')));
  return headers::iequals(media, "application/json");
}

}  // namespace edu_gateway::proxy
