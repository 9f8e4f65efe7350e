#include "src/config/context.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace context {

namespace {

constexpr std::size_t build_stack_size = 8 * 1024 * 1024;

bool is_number(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier_list(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  while (true) {
    const auto dot = s.find('.');
    const auto part = s.substr(0, dot);
    if (part.empty()) return false;
    for (const char c : part)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    if (numeric_no_leading_zero && is_number(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    s = s.substr(dot + 1);
  }
}

support::Result<std::vector<acl::LabelPattern>> compile(std::span<const std::string_view> texts) {
  std::vector<acl::LabelPattern> out;
  out.reserve(texts.size());
  for (const auto t : texts) out.push_back(TRY(acl::LabelPattern::parse(t)));
  return out;
}

support::Result<acl::Grants> grants_of(std::span<const RawEntry> rows) {
  acl::Grants out;
  for (const auto& row : rows) {
    acl::GrantEntry e;
    if (row.scope_id != 0) e.scope_id = row.scope_id;
    e.windows = TRY(compile(row.windows));
    e.webviews = TRY(compile(row.webviews));
    e.context.local = row.local;
    out[std::string(row.command)].push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> strings(std::span<const std::string_view> texts) { return {texts.begin(), texts.end()}; }

struct ThreadJob {
  const Source* source;
  assets::Store store;
  std::optional<support::Result<ApplicationContext>> result;
};

void* run_build(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  job->result.emplace(build(*job->source, std::move(job->store)));
  return nullptr;
}

}  // namespace

std::string asset_origin() { return std::string(asset_scheme) + "://" + std::string(asset_host); }

support::Result<SemVer> parse_semver(std::string_view text) {
  const std::string original(text);
  auto bad = [&] { return support::fail("unexpected version text \"" + original + "\": not a semantic version"); };
  SemVer v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!is_identifier_list(v.build, false)) return bad();
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!is_identifier_list(v.pre, true)) return bad();
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    const auto part = text.substr(0, dot);
    if (!is_number(part) || (part.size() > 1 && part[0] == '0') || part.size() > 19) return bad();
    *parts[i] = std::stoull(std::string(part));
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  std::string_view x = a.pre, y = b.pre;
  while (true) {
    const auto dx = x.find('.'), dy = y.find('.');
    const auto px = x.substr(0, dx), py = y.substr(0, dy);
    const bool nx = is_number(px), ny = is_number(py);
    if (nx && ny) {
      if (px.size() != py.size()) return px.size() < py.size() ? -1 : 1;
      if (px != py) return px < py ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (px != py) {
      return px < py ? -1 : 1;
    }
    const bool ex = dx == std::string_view::npos, ey = dy == std::string_view::npos;
    if (ex || ey) return ex == ey ? 0 : (ex ? -1 : 1);
    x = x.substr(dx + 1);
    y = y.substr(dy + 1);
  }
}

AccessAuthority::AccessAuthority(std::map<std::string, acl::PermissionManifest> manifests, acl::AccessTable table,
                                 acl::LocalRule rule)
    : manifests_(std::move(manifests)), table_(std::move(table)), rule_(std::move(rule)), cache_(&table_.scopes) {}

support::Result<ApplicationContext> build(const Source& s, assets::Store store) {
  ApplicationContext ctx;
  auto& c = ctx.config;
  // 1. Identity.
  c.product_name = s.product_name;
  c.main_binary_name = s.main_binary_name;
  c.version = s.version;
  c.identifier = s.identifier;
  // 2. The window list.
  c.windows.push_back(WindowEntry{std::string(s.window_label), std::string(s.window_url), 800, 600, s.window_create});
  // 3. Security settings.
  c.security.csp = std::string(s.csp);
  c.security.dev_csp = std::string(s.dev_csp);
  c.security.capabilities = strings(s.capabilities);
  // 4. The build section: the development address must be a URL.
  auto dev = boost::urls::parse_absolute_uri(s.dev_url);
  if (!dev)
    return support::fail("invalid development server address \"" + std::string(s.dev_url) +
                         "\": " + dev.error().message());
  boost::urls::url dev_url(*dev);
  dev_url.normalize_scheme();
  if (dev_url.encoded_path().empty()) dev_url.set_encoded_path("/");
  c.build = BuildSettings{std::string(dev_url.buffer()), std::string(s.frontend_dist), std::string(s.runner)};
  // 5. Packaging.
  c.bundle = BundleSettings{strings(s.icons), strings(s.external_bins), std::string(s.macos_minimum)};
  // 6. Plug-in settings.
  auto plugins = TRY(support::json::parse_strict(s.plugins_json));
  if (!plugins.is_object()) return support::fail("the plug-in settings are not an object");
  for (auto& [key, value] : plugins.items()) c.plugins.emplace(key, value);
  // 7. Package details.
  ctx.package.name = s.product_name;
  ctx.package.version = TRY(parse_semver(s.version));
  ctx.package.authors = s.authors;
  ctx.package.description = s.description;
  ctx.package.package_name = s.package_name;
  ctx.default_window_icon = WindowIcon{s.icon_rgba, s.icon_width, s.icon_height};
  if (s.icon_rgba.size() != std::size_t{s.icon_width} * s.icon_height * 4)
    return support::fail("the default window icon has the wrong size");
  // 8. Permission manifests.
  std::map<std::string, acl::PermissionManifest> manifests;
  for (const auto& m : s.manifests) {
    acl::PermissionManifest manifest;
    for (const auto& p : m.permissions)
      manifest.permissions.emplace(
          std::string(p.identifier),
          acl::CommandPermission{std::string(p.identifier), strings(p.allowed), strings(p.denied)});
    if (!manifests.emplace(std::string(m.key), std::move(manifest)).second)
      return support::fail("duplicate permission manifest " + std::string(m.key));
  }
  // 9. to 11. The resolved access table.
  acl::AccessTable table;
  table.allowed = TRY(grants_of(s.allowed));
  table.denied = TRY(grants_of(s.denied));
  for (const auto& raw : s.scopes) {
    scopes::UrlScope scope{raw.id, {}, {}};
    for (const auto t : raw.allow) scope.allow.push_back(TRY(support::json::parse_strict(t)));
    for (const auto t : raw.deny) scope.deny.push_back(TRY(support::json::parse_strict(t)));
    table.scopes.emplace(raw.id, std::move(scope));
  }
  table.app_acl = true;
  acl::LocalRule rule{std::string(asset_scheme), std::string(asset_host),
                      s.development ? c.build.dev_url : asset_origin()};
  ctx.authority = std::make_unique<AccessAuthority>(std::move(manifests), std::move(table), std::move(rule));
  // 12. The asset store in its own allocation.
  ctx.assets = std::make_unique<assets::Store>(std::move(store));
  return ctx;
}

std::string start_page(const ApplicationContext& ctx) {
  const std::string entry = ctx.config.windows.empty() ? std::string() : ctx.config.windows.front().url;
  if (entry.find("://") != std::string::npos) return entry;
  std::string base = ctx.authority->local_rule().base_url;
  if (!base.ends_with('/')) base += '/';
  return base + (entry.starts_with('/') ? entry.substr(1) : entry);
}

ApplicationContext start(const Source& source) {
  auto store = assets::Store::embedded();
  if (!store) {
    std::fprintf(stderr, "error: the generated application context failed during creation: %s\n",
                 store.error().c_str());
    std::exit(101);
  }
  ThreadJob job{&source, std::move(*store), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, build_stack_size);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &run_build, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    const std::string reason = job.result ? job.result->error() : "the building thread ended without a result";
    std::fprintf(stderr, "error: the generated application context failed during creation: %s\n", reason.c_str());
    std::fflush(stderr);
    std::exit(101);
  }
  return std::move(**job.result);
}

}  // namespace context
