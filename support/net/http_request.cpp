/*
 * Looks up an answer's header values by name, ignoring case; the views returned point into the
 * Head and hold only while its headers stay unchanged.
 */
#include "support/net/http_request.hpp"

#include "support/ascii.hpp"

namespace support::http {

using support::ascii::iequals;

std::optional<std::string_view> Head::first(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Head::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) out.emplace_back(v);
  return out;
}

}  // namespace support::http
