// The access table and the access check: which page, in which window and web
// view, may call which command or framework operation. Every call over the
// command channel is decided here before anything runs.
//
// The table is built at compile time from config/capabilities (tools/
// gen_context); the check reads the labels of the calling window and web view
// and the page's written origin. A refusal reads "Command <name> not allowed
// by ACL". Only the asset origin "orvella://localhost" is local in a release
// build, the development server also in a development build. Read-only after
// start; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/scopes.hpp"
#include "support/result.hpp"

namespace acl {

// A window or web-view label pattern, matched over the whole label,
// case-sensitively: "*" any run (also empty), "?" one character, "[...]" one
// character of a set; every other character stands for itself.
class LabelPattern {
 public:
  // Fails for a pattern that does not parse (an unclosed "[").
  static support::Result<LabelPattern> parse(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Where the pages an entry admits come from: the application's own pages, or
// remote pages whose address one of the URL patterns accepts.
struct ExecutionContext {
  bool local = true;
  std::vector<scopes::UrlPattern> remote_urls;
};

struct GrantEntry {
  std::optional<std::uint64_t> scope_id;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  ExecutionContext context;
};

// One permission of a manifest: the commands it allows or denies.
struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

struct PermissionManifest {
  std::map<std::string, CommandPermission> permissions;
  std::map<std::string, std::vector<std::string>> sets;
  std::optional<std::vector<std::string>> default_set;
};

// The key of the application's own manifest.
inline constexpr std::string_view app_manifest_key = "__app-acl__";

using Grants = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

struct AccessTable {
  Grants allowed;
  Grants denied;
  std::map<std::uint64_t, scopes::UrlScope> scopes;
  std::map<std::string, scopes::UrlScope> global_scopes;
  bool app_acl = true;  // the application declares permissions for its own commands
};

// Which page addresses are the application's own. The asset address serves the
// embedded front end; the base address is the development server in a
// development build and the asset address otherwise.
struct LocalRule {
  std::string asset_scheme;  // e.g. "orvella"
  std::string asset_host;    // e.g. "localhost"
  std::string base_url;      // scheme, host and port compared
};

// True when `page_url` is one of the application's own pages.
bool is_local(const LocalRule& rule, std::string_view page_url);

// The origins of the application's own pages as a page's location shows them
// ("scheme://host", ":port" when not the scheme's default): the asset address,
// then the base address when it is another.
std::vector<std::string> local_origins(const LocalRule& rule);

// The caller of one invocation.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  std::string_view page_url;
};

// The refusal and the unknown-handler texts of the command channel.
std::string not_allowed(std::string_view command);
std::string not_found(std::string_view command);

// Decides one call: the entries that admit it (never empty), or the refusal
// text. `is_framework_operation` tells framework operations from own commands;
// own commands are checked only while the table's app_acl flag is set (a local
// page's own-command call passes unchecked otherwise, with no entries).
support::Result<std::vector<const GrantEntry*>> check(const AccessTable& table, const LocalRule& rule,
                                                      std::string_view command, const Caller& caller,
                                                      bool is_framework_operation);

// The scope ids that the admitting entries name, in entry order.
std::vector<std::uint64_t> scope_ids(const std::vector<const GrantEntry*>& entries);

}  // namespace acl
