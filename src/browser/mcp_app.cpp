/*
 * Keeps tool HTML in memory under random tokens and answers requests for it over the custom
 * scheme. Creation turns the declared domains into a finished policy string and stores it beside
 * the HTML, so serving a request only parses the URL, looks up the token and copies out the stored
 * pair. One mutex guards the map of views, which the commands and the scheme handler share. A
 * token must come from a successful create, and it stops resolving once closed.
 */
#include "src/browser/mcp_app.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "edu-gateway/src/origin.hpp"
#include "src/browser/browser_scripts.hpp"
#include "support/crypto.hpp"

namespace mcp_app {

namespace {

// The proxy's own script is inline, hence 'unsafe-inline'; it may frame only documents of this
// scheme, and default-src 'none' blocks whatever is not listed.
constexpr std::string_view kProxyPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; frame-src mcp-app:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";
constexpr std::string_view kMissingPolicy = "default-src 'none'";

// Sorting comes first because std::unique drops only adjacent duplicates: b, a, b becomes a, b.
std::vector<std::string> validated(const std::vector<std::string>& declared) {
  auto out = domains(declared);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// In a policy 'none' counts only when it stands alone, so it is written just for an empty list.
std::string listed_or_none(const std::vector<std::string>& origins) {
  return origins.empty() ? std::string("'none'") : fmt::format("{}", fmt::join(origins, " "));
}

std::string new_token() {
  std::string token;
  for (const char c : support::crypto::uuid_v4()) {
    if (c != '-') token.push_back(c);
  }
  return token;
}

// Every answer, the 404 included, carries this header set; no-store keeps a closed view from being
// replayed out of a cache.
host::SchemeResponse answer(int status, std::string body, std::string_view policy) {
  return host::SchemeResponse{status,
                              {{"Content-Type", "text/html; charset=utf-8"},
                               {"Content-Security-Policy", std::string(policy)},
                               {"Cache-Control", "no-store"},
                               {"Referrer-Policy", "no-referrer"},
                               {"X-Content-Type-Options", "nosniff"}},
                              std::move(body)};
}

// The path of an "mcp-app:" URL without its query and fragment.
std::string_view path_of(std::string_view url) {
  if (const auto colon = url.find(':'); colon != std::string_view::npos) url.remove_prefix(colon + 1);
  // With an authority, "//h/T/view?x=1" becomes "/T/view"; "//h" alone leaves an empty path.
  if (url.starts_with("//")) {
    url.remove_prefix(2);
    const auto end = url.find_first_of("/?#");
    url.remove_prefix(end == std::string_view::npos ? url.size() : end);
  }
  return url.substr(0, url.find_first_of("?#"));
}

}  // namespace

std::vector<std::string> domains(const std::vector<std::string>& declared) {
  std::vector<std::string> out;
  for (const auto& entry : declared) {
    const auto url = edu_gateway::Url::parse(entry);
    // An entry that fails a check is skipped, so one bad domain does not make the whole view fail.
    if (!url || url->scheme() != "https" || !url->username().empty() || !url->password().empty()) continue;
    const auto& host = url->host();
    // These characters have meaning in a policy: ";" ends a directive, a space separates sources,
    // quotes mark keywords and "*" is a wildcard.
    if (host.empty() || host.find_first_of(";'\"* ") != std::string::npos) continue;
    // The origin is rebuilt from parsed parts, so an entry's path or query never reaches the
    // header.
    out.push_back(url->port() ? fmt::format("https://{}:{}", host, *url->port()) : fmt::format("https://{}", host));
  }
  return out;
}

std::string sources(const std::vector<std::string>& origins, std::string_view prefix) {
  if (origins.empty()) return std::string(prefix);
  return fmt::format("{} {}", prefix, fmt::join(origins, " "));
}

std::string policy_text(const std::optional<Policy>& policy) {
  // No declaration acts as four empty lists: inline scripts and styles, data: and blob: media, and
  // 'none' for connections, frames and base URI.
  const Policy declared = policy.value_or(Policy{});
  const auto resources = validated(declared.resource_domains);
  const auto scripts = sources(resources, "'unsafe-inline'");
  const auto media = sources(resources, "data: blob:");
  return fmt::format(
      "default-src 'none'; script-src {}; style-src {}; img-src {}; media-src {}; font-src {}; connect-src {}; "
      "frame-src {}; object-src 'none'; base-uri {}; form-action 'none'",
      scripts, scripts, media, media, media, listed_or_none(validated(declared.connect_domains)),
      listed_or_none(validated(declared.frame_domains)), listed_or_none(validated(declared.base_uri_domains)));
}

const std::string& proxy_page() {
  // Built once, on first use. Doubled braces are fmt escapes for single ones in the CSS; the lone
  // {} takes the proxy script.
  static const std::string page = fmt::format(
      "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"color-scheme\" content=\"light dark\">\n"
      "<title>Tool interface</title>\n<style>\n"
      "html, body {{ margin: 0; height: 100%; width: 100%; background: transparent; overflow: hidden; }}\n"
      "iframe {{ display: block; border: 0; width: 100%; height: 100%; background: transparent; "
      "color-scheme: inherit; }}\n</style>\n</head>\n<body><script>\n{}</script></body>\n</html>\n",
      browser_scripts::mcp_proxy);
  return page;
}

support::Result<std::string> Sandbox::create(std::string html, const std::optional<Policy>& policy) {
  // Exactly 4,194,304 bytes still passes.
  if (html.size() > kMaxHtmlBytes) return support::fail(std::string(kTooLarge));
  std::lock_guard lock(mutex_);
  // The count and the insertion share one lock; otherwise two callers seeing 47 views could leave
  // 49.
  if (views_.size() >= kMaxViews) return support::fail(std::string(kTooMany));
  auto token = new_token();
  views_.insert_or_assign(token, View{std::move(html), policy_text(policy)});
  return token;
}

void Sandbox::close(const std::string& token) {
  std::lock_guard lock(mutex_);
  // Erasing an unknown token does nothing, so closing twice is harmless.
  views_.erase(token);
}

std::optional<View> Sandbox::find(std::string_view token) const {
  std::lock_guard lock(mutex_);
  const auto it = views_.find(token);
  if (it == views_.end()) return std::nullopt;
  // Returns a copy, so the caller can use the view after the lock is released, even if it is
  // closed meanwhile.
  return it->second;
}

std::size_t Sandbox::size() const {
  std::lock_guard lock(mutex_);
  return views_.size();
}

host::SchemeResponse response(const Sandbox* sandbox, std::string_view url) {
  auto rest = path_of(url);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // "T/view" splits into token "T" and name "view". A path without a slash has no token, and
  // "T/view/" gives the name "view/"; both end in the 404.
  const auto slash = rest.find('/');
  const auto token = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
  const auto name = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // A null sandbox takes the same path as an unknown token.
  const auto view = sandbox && !token.empty() ? sandbox->find(token) : std::nullopt;
  if (view && name == "view") return answer(200, view->html, view->policy);
  if (view && name == "proxy") return answer(200, proxy_page(), kProxyPolicy);
  return answer(404, std::string(kNotFound), kMissingPolicy);
}

host::SchemeResponse response(host::App& app, const host::SchemeRequest& request) {
  const auto sandbox = app.try_state<Sandbox>();
  return response(sandbox.get(), request.url);
}

support::Result<std::string> mcp_app_sandbox_create(std::string html, std::optional<Policy> csp,
                                                    commands::State<Sandbox> state) {
  return state->create(std::move(html), csp);
}

void mcp_app_sandbox_close(std::string token, commands::State<Sandbox> state) { state->close(token); }

}  // namespace mcp_app
