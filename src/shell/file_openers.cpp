/*
 * Asks the workspace which applications open a path and remembers the answers. A list request
 * tries the list cache first; on a miss it builds records through enumerate, which gets icons
 * through the icon cache, then sorts and stores them. Each cache has its own mutex, released
 * during workspace calls, so two callers may compute the same entry and the later one overwrites
 * it.
 */
#include "src/shell/file_openers.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "support/crypto.hpp"
#include "support/files.hpp"
#include "src/shell/blocking_job.hpp"

namespace file_openers {

std::string lookup_failed(std::string_view reason) { return "Application lookup failed: " + std::string(reason); }

Openers::Openers(std::shared_ptr<platform::workspace::Workspace> workspace, std::shared_ptr<support::Clock> clock)
    : workspace_(std::move(workspace)), clock_(std::move(clock)) {}

support::Result<std::vector<OpenerApp>> Openers::list(const std::string& path) {
  if (auto checked = support::files::no_nul(path); !checked) return support::fail(lookup_failed(checked.error()));
  {
    std::lock_guard lock(lists_mutex_);
    if (const auto it = lists_.find(path); it != lists_.end()) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - it->second.stored);
      if (age < kListLifetime) return it->second.apps;
    }
  }
  if (!path.starts_with('/')) return support::fail("Application lookup requires an absolute file path.");

  auto apps = enumerate(path);
  // Stable, so applications after the default keep the workspace's order.
  std::stable_sort(apps.begin(), apps.end(),
                   [](const OpenerApp& a, const OpenerApp& b) { return a.default_ && !b.default_; });

  std::lock_guard lock(lists_mutex_);
  // Clears even when this path already has an entry: with 128 stored, refreshing one drops the
  // other 127.
  if (lists_.size() >= kCacheCapacity) lists_.clear();
  lists_.insert_or_assign(path, Listed{clock_->now(), apps});
  return apps;
}

std::vector<OpenerApp> Openers::enumerate(const std::string& path) {
  const auto default_app = workspace_->default_application(path);
  const auto candidates = workspace_->applications(path);
  std::set<std::string> taken;
  std::vector<OpenerApp> out;
  for (const auto& app_path : candidates) {
    if (!app_path) continue;
    // A trailing slash would give an empty stem and lose the entry: "/opt/Foo.app/" is cut to
    // "/opt/Foo.app" and named "Foo".
    std::string_view trimmed = *app_path;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
    const auto name = std::filesystem::path(trimmed).stem().string();
    if (name.empty() || !taken.insert(name).second) continue;
    out.push_back({name, icon(*app_path), default_app && *default_app == *app_path});
  }
  return out;
}

std::optional<std::string> Openers::icon(const std::string& application) {
  {
    std::lock_guard lock(icons_mutex_);
    if (const auto it = icons_.find(application); it != icons_.end()) return it->second;
  }
  const auto png = workspace_->icon_png(application, kIconPixels);
  // Failures are not cached, so a later request asks the workspace again. The limit applies to the
  // raw PNG: 16384 bytes become 21848 base64 characters.
  if (!png || png->empty() || png->size() > kMaxIconBytes) return std::nullopt;
  std::string url = "data:image/png;base64," + support::crypto::base64_encode(*png);

  std::lock_guard lock(icons_mutex_);
  if (icons_.size() >= kCacheCapacity) icons_.clear();
  icons_.insert_or_assign(application, url);
  return url;
}

namespace command {

runtime::Task<support::Result<std::vector<OpenerApp>>> list_openers(commands::State<Openers> openers,
                                                                    std::string path) {
  auto list = [openers, path = std::move(path)] { return openers->list(path); };
  auto job = blocking_job::off_the_runtime(std::move(list), lookup_failed);
  co_return co_await std::move(job);
}

}  // namespace command

}  // namespace file_openers
