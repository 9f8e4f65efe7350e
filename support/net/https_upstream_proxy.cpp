#include "support/net/https_upstream_proxy.hpp"

#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "support/ascii.hpp"

namespace support::http::detail {

namespace {

using support::ascii::lowered;

// The variables that decide whether a request goes through a proxy, in the
// order `proxy_applies` reads them.
enum ProxyVariable { https_lower, https_upper, all_lower, all_upper, no_lower, no_upper, proxy_variable_count };
constexpr std::array<std::string_view, proxy_variable_count> proxy_variable_names = {
    "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};

// Their values now (null: unset), as getenv finds them (the first entry of a
// name), in one pass over the environment instead of one per name: this runs
// for every request.
using ProxyValues = std::array<const char*, proxy_variable_count>;
ProxyValues proxy_values() {
  ProxyValues values{};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    switch (text[0]) {  // every name starts with one of these
      case 'h':
      case 'H':
      case 'a':
      case 'A':
      case 'n':
      case 'N':
        break;
      default:
        continue;
    }
    for (std::size_t i = 0; i < proxy_variable_count; ++i) {
      const auto name = proxy_variable_names[i];
      if (values[i] || text[0] != name[0]) continue;
      // strncmp stops at the entry's end: a shorter entry never matches.
      if (std::strncmp(text + 1, name.data() + 1, name.size() - 1) == 0 && text[name.size()] == '=') {
        values[i] = text + name.size() + 1;
        break;
      }
    }
  }
  return values;
}

// Whether a no_proxy-style list names `host`: "*" alone, the host itself, or
// a domain it lies under ("example.edu" and ".example.edu" both cover
// "api.example.edu"), without case. Entries with a port or a mask name
// nothing here, so such a request keeps the proxying client.
bool listed(std::string_view list, std::string_view host) {
  const std::string h = lowered(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(start, end - start);
    start = end + 1;
    entry = support::ascii::trim(entry, support::ascii::blanks);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string e = lowered(entry);
    if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.')) return true;
  }
  return false;
}

// The decision from the variables' values, as libcurl makes it (a variable set
// to nothing is set).
bool proxy_applies(const ProxyValues& v, std::string_view host) {
  if (!v[https_lower] && !v[https_upper] && !v[all_lower] && !v[all_upper]) return false;
  // libcurl takes no_proxy, else NO_PROXY. An empty no_proxy is left to it.
  const char* list = v[no_lower];
  if (list && *list == '\0') return true;
  if (!list) list = v[no_upper];
  return !list || !listed(list, host);
}

// The last decision of this thread with what it was made from: the
// environment is read for every request (it may change between two), but a
// list is read again only when a value or the host differs.
struct ProxyDecision {
  std::array<std::optional<std::string>, proxy_variable_count> values;
  std::string host;
  bool applies = false;

  bool made_from(const ProxyValues& now, std::string_view h) const {
    if (h != host) return false;
    for (std::size_t i = 0; i < proxy_variable_count; ++i)
      if (now[i] ? !values[i] || *values[i] != now[i] : values[i].has_value()) return false;
    return true;
  }
};

}  // namespace

bool proxy_applies(std::string_view host) {
  const ProxyValues now = proxy_values();
  if (!now[https_lower] && !now[https_upper] && !now[all_lower] && !now[all_upper]) return false;
  thread_local std::optional<ProxyDecision> last;
  if (last && last->made_from(now, host)) return last->applies;
  last.emplace();
  for (std::size_t i = 0; i < proxy_variable_count; ++i)
    if (now[i]) last->values[i].emplace(now[i]);
  last->host = host;
  last->applies = proxy_applies(now, host);
  return last->applies;
}

}  // namespace support::http::detail
