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

namespace {

std::mutex root_mutex;
std::function<support::Result<fs::path>()> root_answer;

}  // namespace

void register_root(std::function<support::Result<fs::path>()> answer) {
  std::lock_guard lock(root_mutex);
  root_answer = std::move(answer);
}

support::Result<fs::path> root() {
  std::function<support::Result<fs::path>()> answer;
  {
    std::lock_guard lock(root_mutex);
    answer = root_answer;
  }
  if (!answer) return support::fail(std::string(kLocked));
  return answer();
}

}  // namespace private_storage
