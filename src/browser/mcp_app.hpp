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
#include "src/commands/type_doc.hpp"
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

// The declared content-security domains of a tool view (the description
// below says what they are). Read from an object (missing keys: empty lists;
// other keys ignored) or from an array of up to four lists in this order.
struct Policy {
  std::vector<std::string> connect_domains;
  std::vector<std::string> resource_domains;
  std::vector<std::string> frame_domains;
  std::vector<std::string> base_uri_domains;
};
BOOST_DESCRIBE_STRUCT(Policy, (), (connect_domains, resource_domains, frame_domains, base_uri_domains))

// The metadata's description of Policy; every list may be missing.
inline constexpr type_doc::Field kPolicyDoc[] = {{.name = "connect_domains", .omissible = true},
                                                 {.name = "resource_domains", .omissible = true},
                                                 {.name = "frame_domains", .omissible = true},
                                                 {.name = "base_uri_domains", .omissible = true}};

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
inline constexpr type_doc::Type type_doc::of<mcp_app::Policy> = {
    .documentation = " `_meta.ui.csp` of a UI resource (spec `McpUiResourceCsp`). Declared by the\n"
                     " MCP server and therefore untrusted: every entry is re-validated here.",
    .fields = mcp_app::kPolicyDoc};

namespace mcp_app {
// The words of a refused declaration: a list or one of its entries by the
// list's key, more than four lists, a value that is neither an object nor an
// array.
inline std::string policy_words(const support::json::Refusal& r) {
  using support::json::Fault;
  using support::json::fault_text;
  using Kind = support::json::Refusal::Kind;
  switch (r.kind) {
    case Kind::wrong_type:
      return fault_text(Fault::type_error, r.key + (r.element ? ": expected strings" : ": expected an array"));
    case Kind::bad_length:
      return fault_text(Fault::other_error, "csp: at most four lists");
    case Kind::not_record:
      return fault_text(Fault::type_error, "csp: expected an object");
    default:
      return support::json::library_wording(r);
  }
}
}  // namespace mcp_app

// An object whose lists may each be missing (other keys ignored), or an array
// of at most four lists in declared order.
template <>
inline constexpr support::json::RecordRules support::json::record_rules<mcp_app::Policy> = {
    .name = "Policy", .sequence = true, .all_omissible = true, .wording = mcp_app::policy_words};
