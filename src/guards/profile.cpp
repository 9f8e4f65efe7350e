#include "src/guards/profile.hpp"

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

}  // namespace private_storage
