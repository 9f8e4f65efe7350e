#include "src/browser/mcp_app.hpp"

namespace mcp_app {

std::optional<std::string> Sandbox::html(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const auto it = views_.find(token);
  if (it == views_.end()) return std::nullopt;
  return it->second;
}

host::SchemeResponse response(host::App& app, const host::SchemeRequest& request) {
  // "mcp-app://<token>/…": the view's token is the host.
  std::string_view rest = request.url;
  if (const auto at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
  const auto token = std::string(rest.substr(0, rest.find_first_of("/?#")));
  const auto sandbox = app.try_state<Sandbox>();
  const auto html = sandbox ? sandbox->html(token) : std::nullopt;
  if (!html) return host::SchemeResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Not Found"};
  return host::SchemeResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, *html};
}

}  // namespace mcp_app
