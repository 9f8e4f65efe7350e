#include "src/workspace/private_storage.hpp"

namespace private_storage {

ProfileCell PROFILE;
std::atomic<bool> LOCKED{false};

bool ProfileCell::set(Profile profile) {
  std::lock_guard lock(mutex_);
  if (profile_) return false;
  profile_ = std::move(profile);
  opened_.store(true, std::memory_order_release);
  return true;
}

std::optional<Profile> ProfileCell::get() const {
  std::lock_guard lock(mutex_);
  return profile_;
}

runtime::Task<support::Status> logout(host::App&) { co_return support::ok(); }

support::Result<std::filesystem::path> root() {
  const auto profile = PROFILE.get();
  if (!profile || LOCKED.load()) return support::fail(std::string(kLocked));
  return profile->mount_point;
}

support::Result<std::vector<std::pair<std::string, std::string>>> environment() {
  const auto top = TRY(root());
  // The account and legacy-import variables come with the private workspace.
  return std::vector<std::pair<std::string, std::string>>{
      {"ORVELLA_PRIVATE_ROOT", top.string()},       {"XDG_DATA_HOME", (top / "data").string()},
      {"XDG_CONFIG_HOME", (top / "config").string()}, {"XDG_CACHE_HOME", (top / "cache").string()},
      {"XDG_STATE_HOME", (top / "state").string()},   {"TMPDIR", (top / "tmp").string()},
  };
}

bool migration_pending(host::App&) {
  // No profile is opened in this build, so no legacy import can be pending.
  return false;
}

namespace volume {
support::Status detach(const std::filesystem::path&) {
  // Nothing is ever mounted by this build.
  return support::ok();
}
}  // namespace volume

}  // namespace private_storage
