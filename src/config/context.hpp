// The application context: what this application is (identity, version,
// configuration record, package details, window icon), its access authority and
// its embedded front end. Built once at start, before any window, on a thread
// of its own with an 8 MiB stack; read-only afterwards.
//
// `context::start` runs the build and joins it; a failure prints one line and
// ends the process with status 101. Its inputs are the tables that
// tools/gen_context made from config/ at build time (an unknown permission or
// a duplicate fails the build) and the packed front end of tools/pack_assets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/config/acl.hpp"
#include "src/config/assets.hpp"
#include "src/config/csp.hpp"
#include "src/config/scopes.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace context {

// ---- The build's output: constant tables resolved from the configuration file
// and the capability files (generated; nobody edits them by hand).

struct RawEntry {
  std::string_view command;
  std::uint64_t scope_id;  // 0: none
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
  bool local;
};

struct RawScope {
  std::uint64_t id;
  std::span<const std::string_view> allow;  // JSON texts of the entries
  std::span<const std::string_view> deny;
};

struct RawPermission {
  std::string_view identifier;
  std::span<const std::string_view> allowed;
  std::span<const std::string_view> denied;
};

struct RawManifest {
  std::string_view key;
  std::span<const RawPermission> permissions;
};

struct Source {
  std::string_view product_name, main_binary_name, version, identifier;
  std::string_view window_label, window_url;
  bool window_create;
  std::string_view csp, dev_csp;
  std::span<const std::string_view> capabilities;
  std::string_view dev_url, frontend_dist, runner;
  std::span<const std::string_view> icons, external_bins;
  std::string_view macos_minimum;
  std::string_view plugins_json;
  std::string_view authors, description, package_name;
  std::span<const std::uint8_t> icon_rgba;
  std::uint32_t icon_width, icon_height;
  std::span<const RawManifest> manifests;
  std::span<const RawEntry> allowed, denied;
  std::span<const RawScope> scopes;
  bool development;  // a development build: the development server's pages are the application's own
};

// The tables of this build.
const Source& generated_source();

// ---- The context.

// The address at which the host serves the embedded front end.
inline constexpr std::string_view asset_scheme = "orvella";
inline constexpr std::string_view asset_host = "localhost";
std::string asset_origin();  // "orvella://localhost"

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
// Semantic Versioning 2.0.0: three numbers without leading zeros, an optional
// pre-release and optional build metadata.
support::Result<SemVer> parse_semver(std::string_view text);
// Precedence: <0, 0, >0; build metadata is ignored.
int compare(const SemVer& a, const SemVer& b);

struct WindowEntry {
  std::string label;
  std::string url;
  std::uint32_t width = 800, height = 600;
  bool create = false;
};

struct BuildSettings {
  std::string dev_url;  // serialised after parsing
  std::string frontend_dist;
  std::string runner;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_bins;
  std::string macos_minimum;
};

struct ConfigurationRecord {
  csp::SecuritySettings security;
  std::vector<WindowEntry> windows;
  bool macos_private_api = false, with_global_script = false, gtk_app_id = false;
  BundleSettings bundle;
  std::string identifier;
  BuildSettings build;
  std::string product_name, main_binary_name, version;
  std::unordered_map<std::string, support::json::Json> plugins;
};

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string_view authors, description, package_name;
};

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // in place in the executable's data
  std::uint32_t width = 0, height = 0;
};

// The manifests and the resolved access table, with the check the command
// channel runs for every call.
class AccessAuthority {
 public:
  AccessAuthority(std::map<std::string, acl::PermissionManifest> manifests, acl::AccessTable table,
                  acl::LocalRule rule);
  AccessAuthority(const AccessAuthority&) = delete;
  AccessAuthority& operator=(const AccessAuthority&) = delete;

  const std::map<std::string, acl::PermissionManifest>& manifests() const { return manifests_; }
  const acl::AccessTable& table() const { return table_; }
  const acl::LocalRule& local_rule() const { return rule_; }

  support::Result<std::vector<const acl::GrantEntry*>> check(std::string_view command, const acl::Caller& caller,
                                                             bool is_framework_operation) const {
    return acl::check(table_, rule_, command, caller, is_framework_operation);
  }
  // The URL scopes of an admitted call, converted once per scope id.
  scopes::ScopeCache& scope_cache() const { return cache_; }

 private:
  std::map<std::string, acl::PermissionManifest> manifests_;
  acl::AccessTable table_;
  acl::LocalRule rule_;
  mutable scopes::ScopeCache cache_;
};

struct ApplicationContext {
  ConfigurationRecord config;
  PackageDetails package;
  WindowIcon default_window_icon;
  std::unique_ptr<AccessAuthority> authority;
  std::unique_ptr<assets::Store> assets;
};

// The page the application's first window shows: the configured window URL on
// the application's own address (the asset address, or the development server in
// a development build). An absolute URL is taken as it is.
std::string start_page(const ApplicationContext& ctx);

// Builds the context from the build's tables and the asset store. Fails for a
// label pattern that does not parse, a version that is not a semantic version
// or a development address that is not a URL.
support::Result<ApplicationContext> build(const Source& source, assets::Store store);

// Builds the context on a dedicated thread with an 8 MiB stack and waits for it.
// A failure writes one line to standard error and ends the process with exit
// status 101, before any window exists.
ApplicationContext start(const Source& source = generated_source());

}  // namespace context
