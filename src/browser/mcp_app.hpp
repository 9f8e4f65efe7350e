// Sandboxed views of MCP tools, served under the "mcp-app" URL scheme. The page
// hands a tool's HTML and its declared content-security domains to
// `mcp_app_sandbox_create` and gets a token; it then frames
// "mcp-app://…/<token>/proxy", whose script loads "/<token>/view" in a
// sandboxed inner frame (an opaque origin) under a policy header built from
// the re-validated domains, and relays JSON-RPC 2.0 messages both ways.
// Views live in memory only, at most 48 at a time.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "src/commands/kinds.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace mcp_app {

inline constexpr std::string_view kScheme = "mcp-app";
inline constexpr std::size_t kMaxHtmlBytes = 4'194'304;
inline constexpr std::size_t kMaxViews = 48;
inline constexpr std::string_view kTooLarge = "The tool interface exceeds the 4 MB limit";
inline constexpr std::string_view kTooMany = "Too many tool interfaces are open; close one before opening another";
inline constexpr std::string_view kUnavailable = "Tool interface storage is unavailable";
inline constexpr std::string_view kNotFound = "Tool interface unavailable";

// `_meta.ui.csp` of a UI resource (`McpUiResourceCsp`): declared by the MCP
// server and therefore untrusted; every entry is re-validated here. Read from
// an object (missing keys: empty lists) or from an array of up to four lists
// in this order.
struct Policy {
  std::vector<std::string> connect_domains;
  std::vector<std::string> resource_domains;
  std::vector<std::string> frame_domains;
  std::vector<std::string> base_uri_domains;
};
BOOST_DESCRIBE_STRUCT(Policy, (), (connect_domains, resource_domains, frame_domains, base_uri_domains))

struct View {
  std::string html;
  std::string policy;
};

// Managed state: the open tool views by token; registered empty at set-up.
class Sandbox {
 public:
  Sandbox() = default;
  // The token of the new view, or why none was made.
  support::Result<std::string> create(std::string html, const std::optional<Policy>& policy);
  void close(const std::string& token);
  std::optional<View> find(std::string_view token) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, View, std::less<>> views_;
};

// The declared entries that are https origins without credentials, as ASCII
// origins ("https://host", ":port" unless 443), in input order.
std::vector<std::string> domains(const std::vector<std::string>& declared);
// `prefix`, then a space and the origins when there are any.
std::string sources(const std::vector<std::string>& origins, std::string_view prefix);
// The Content-Security-Policy of a view declaring `policy`.
std::string policy_text(const std::optional<Policy>& policy);
// The proxy page, the same for every token.
const std::string& proxy_page();

// The complete answer to one request of the "mcp-app" scheme.
host::SchemeResponse response(host::App& app, const host::SchemeRequest& request);
host::SchemeResponse response(const Sandbox* sandbox, std::string_view url);

// Commands.
support::Result<std::string> mcp_app_sandbox_create(std::string html, std::optional<Policy> csp,
                                                    commands::State<Sandbox> state);
void mcp_app_sandbox_close(std::string token, commands::State<Sandbox> state);

}  // namespace mcp_app

template <>
struct nlohmann::adl_serializer<mcp_app::Policy> {
  template <class J>
  static void to_json(J& j, const mcp_app::Policy& p) {
    j = J{{"connectDomains", p.connect_domains},
          {"resourceDomains", p.resource_domains},
          {"frameDomains", p.frame_domains},
          {"baseUriDomains", p.base_uri_domains}};
  }
  template <class J>
  static void from_json(const J& j, mcp_app::Policy& p) {
    auto list = [](const J& v, const char* key) {
      if (!v.is_array()) throw detail::type_error::create(302, std::string(key) + ": expected an array", &v);
      std::vector<std::string> out;
      for (const auto& e : v) {
        if (!e.is_string()) throw detail::type_error::create(302, std::string(key) + ": expected strings", &e);
        out.push_back(e.template get<std::string>());
      }
      return out;
    };
    const char* keys[] = {"connectDomains", "resourceDomains", "frameDomains", "baseUriDomains"};
    std::vector<std::string>* fields[] = {&p.connect_domains, &p.resource_domains, &p.frame_domains,
                                          &p.base_uri_domains};
    p = {};
    if (j.is_array()) {
      if (j.size() > 4) throw detail::other_error::create(501, "csp: at most four lists", &j);
      for (std::size_t at = 0; at < j.size(); ++at) *fields[at] = list(j[at], keys[at]);
      return;
    }
    if (!j.is_object()) throw detail::type_error::create(302, "csp: expected an object", &j);
    for (std::size_t at = 0; at < 4; ++at) {
      if (const auto it = j.find(keys[at]); it != j.end()) *fields[at] = list(*it, keys[at]);
    }
  }
};
