#include "edu-gateway/src/proxy/system_proxy.hpp"

#include <algorithm>
#include <cstdlib>

#include "support/ascii.hpp"

namespace edu_gateway::system_proxy {

namespace {

constexpr std::size_t max_url_bytes = 2048;

bool valid_text(const char* value) {
  // Valid UTF-8 is all the environment reading asks of the text.
  const auto* p = reinterpret_cast<const unsigned char*>(value);
  while (*p) {
    int extra = *p < 0x80 ? 0 : (*p >> 5) == 0x6 ? 1 : (*p >> 4) == 0xE ? 2 : (*p >> 3) == 0x1E ? 3 : -1;
    if (extra < 0) return false;
    ++p;
    for (int i = 0; i < extra; ++i, ++p)
      if ((*p & 0xC0) != 0x80) return false;
  }
  return true;
}

}  // namespace

bool allowed(const Url& url, const Destinations& destinations) {
  if (url.serialize().size() > max_url_bytes) return false;
  if (url.scheme() != "https" || url.port() || !url.username().empty() || !url.password().empty() || url.fragment() ||
      url.host_kind() != Url::HostKind::domain)
    return false;
  if (url.host() == destinations.api_host) return url.path().starts_with("/backend-api/codex/");
  if (url.host() == destinations.sign_in_host) {
    static constexpr std::string_view paths[] = {"/oauth/token", "/api/accounts/oauth/token",
                                                 "/api/accounts/deviceauth/token", "/api/accounts/deviceauth/usercode"};
    return std::find(std::begin(paths), std::end(paths), url.path()) != std::end(paths);
  }
  return false;
}

bool environment_bypass(std::string_view list, std::string_view host) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = start;
    while (end < list.size() && list[end] != ',' && !support::ascii::is_whitespace(list[end])) ++end;
    std::string_view piece = list.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (piece == "*") return true;
    if (auto colon = piece.rfind(':'); colon != std::string_view::npos) {
      if (piece.substr(colon + 1) != "443") continue;
      piece = piece.substr(0, colon);
    }
    while (piece.starts_with("*.")) piece.remove_prefix(2);
    while (piece.starts_with(".")) piece.remove_prefix(1);
    if (piece.empty()) continue;
    const std::string rule = support::ascii::lowered(piece);
    const std::string h = support::ascii::lowered(host);
    if (h == rule || (h.size() > rule.size() && h.ends_with(rule) && h[h.size() - rule.size() - 1] == '.')) return true;
  }
  return false;
}

bool wildcard(std::string_view pattern, std::string_view host) {
  const std::string p = support::ascii::lowered(pattern), h = support::ascii::lowered(host);
  // Iterative glob match with backtracking on the last star.
  std::size_t pi = 0, hi = 0, star = std::string::npos, mark = 0;
  while (hi < h.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = hi;
    } else if (pi < p.size() && p[pi] == h[hi]) {
      ++pi;
      ++hi;
    } else if (star != std::string::npos) {
      pi = star + 1;
      hi = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::expected<std::string, Error> normalize_proxy(std::string_view text) {
  if (text.size() > max_url_bytes) return std::unexpected(Error::Unsupported);
  if (std::any_of(text.begin(), text.end(), support::ascii::is_whitespace)) return std::unexpected(Error::Unsupported);
  auto url = Url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty())
    return std::unexpected(Error::Unsupported);
  // An explicit port 0 survives the parse (it is never a default port).
  if (url->port() == std::optional<std::uint16_t>(0)) return std::unexpected(Error::Unsupported);
  if (!url->username().empty() || !url->password().empty() || url->path() != "/" || url->query() || url->fragment())
    return std::unexpected(Error::Unsupported);
  return url->serialize();
}

std::string environment_bypass_list() {
  const char* lower_list = std::getenv("no_proxy");
  if (lower_list && valid_text(lower_list) && !support::ascii::trim(lower_list).empty()) return lower_list;
  const char* upper_list = std::getenv("NO_PROXY");
  if (upper_list && valid_text(upper_list)) return upper_list;
  return {};
}

namespace macos {

Resolution decide(const Settings& settings, std::string_view host) {
  if (settings.empty()) return Decision::direct();
  auto number = [&](const char* name) -> std::optional<std::int64_t> {
    auto it = settings.find(name);
    if (it == settings.end()) return std::nullopt;
    if (auto* n = std::get_if<std::int64_t>(&it->second)) return *n;
    return std::nullopt;
  };
  auto enabled = number("HTTPSEnable");
  if (!enabled || *enabled == 0) return Decision::direct();
  auto simple = number("ExcludeSimpleHostnames");
  if (simple && *simple != 0 && host.find('.') == std::string_view::npos) return Decision::direct();
  if (auto it = settings.find("ExceptionsList"); it != settings.end()) {
    if (auto* list = std::get_if<std::vector<std::string>>(&it->second)) {
      for (const auto& raw : *list) {
        std::string entry(support::ascii::trim(raw));
        if (entry.empty() || entry.find('/') != std::string::npos || entry.find(':') != std::string::npos) continue;
        if (entry.front() == '.') entry = "*" + entry;
        if (wildcard(entry, host)) return Decision::direct();
      }
    }
  }
  std::string proxy_host;
  if (auto it = settings.find("HTTPSProxy"); it != settings.end())
    if (auto* text = std::get_if<std::string>(&it->second)) proxy_host = std::string(support::ascii::trim(*text));
  auto port = number("HTTPSPort");
  if (!port || *port < 1 || *port > 65535) return std::unexpected(Error::Unsupported);
  if (proxy_host.empty()) return std::unexpected(Error::Unsupported);
  if (proxy_host.find(':') != std::string::npos && proxy_host.front() != '[') proxy_host = "[" + proxy_host + "]";
  auto normalised = normalize_proxy("http://" + proxy_host + ":" + std::to_string(*port));
  if (!normalised) return std::unexpected(normalised.error());
  return Decision::via(*normalised);
}

}  // namespace macos

}  // namespace edu_gateway::system_proxy
