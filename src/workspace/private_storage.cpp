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
