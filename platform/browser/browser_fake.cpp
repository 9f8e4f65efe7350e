#include "platform/browser/browser_fake.hpp"

namespace platform::browser {

void FakeBrowser::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<std::string> FakeBrowser::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::optional<std::string> FakeBrowser::wait_opened(std::size_t index, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return opened_.size() > index; })) return std::nullopt;
  return opened_[index];
}

support::Status FakeBrowser::open(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  changed_.notify_all();
  if (error_) return support::fail(*error_);
  return support::ok();
}

}  // namespace platform::browser
