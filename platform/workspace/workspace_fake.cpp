/*
 * Answers workspace calls from scripted maps keyed by the exact file or application string, and
 * logs the calls for later inspection. Setters, answering methods and the getters for the logs
 * share one mutex, so a test may script or inspect while another thread asks. Nothing is started
 * or read from disk.
 */
#include "platform/workspace/workspace_fake.hpp"

namespace platform::workspace {

void FakeWorkspace::set_listing(const std::string& file, Listing listing) {
  std::lock_guard lock(mutex_);
  listings_[file] = std::move(listing);
}

void FakeWorkspace::set_icon(const std::string& application, std::optional<std::string> png,
                             std::optional<std::string> file, std::optional<support::files::FileIdentity> identity) {
  std::lock_guard lock(mutex_);
  icons_[application] = {std::move(png), std::move(file), identity};
}

// The reason stays in force for later opens until none is passed; an empty string still counts as
// a failure.
void FakeWorkspace::fail_open(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  open_failure_ = std::move(reason);
}

void FakeWorkspace::fail_reveal(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  reveal_failure_ = std::move(reason);
}

int FakeWorkspace::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

int FakeWorkspace::icon_requests(const std::string& application) const {
  std::lock_guard lock(mutex_);
  const auto it = icon_requests_.find(application);
  return it == icon_requests_.end() ? 0 : it->second;
}

// Returns a copy taken under the lock, so later opens do not change what the caller holds.
std::vector<FakeWorkspace::OpenCall> FakeWorkspace::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::string> FakeWorkspace::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

// Counted even when no listing is set: asking for the default and then for all applications of one
// file adds 2 to the count.
std::optional<std::string> FakeWorkspace::default_application(const std::string& file) {
  std::lock_guard lock(mutex_);
  ++queries_;
  const auto it = listings_.find(file);
  return it == listings_.end() ? std::nullopt : it->second.default_app;
}

std::vector<std::optional<std::string>> FakeWorkspace::applications(const std::string& file) {
  std::lock_guard lock(mutex_);
  ++queries_;
  const auto it = listings_.find(file);
  return it == listings_.end() ? std::vector<std::optional<std::string>>{} : it->second.apps;
}

// Takes no lock itself: `icon` locks the same non-recursive mutex, and a second lock on this
// thread would deadlock.
std::optional<std::string> FakeWorkspace::icon_png(const std::string& application, int pixels) {
  return icon(application, pixels).png;
}

// The size is ignored, so one scripted icon answers for all sizes.
Workspace::Icon FakeWorkspace::icon(const std::string& application, int) {
  std::lock_guard lock(mutex_);
  ++icon_requests_[application];
  const auto it = icons_.find(application);
  return it == icons_.end() ? Icon{} : it->second;
}

support::Status FakeWorkspace::open(const std::string& path, const std::optional<std::string>& application) {
  std::lock_guard lock(mutex_);
  // A failed open returns before it is recorded.
  if (open_failure_) return support::fail(*open_failure_);
  opened_.push_back({path, application});
  return support::ok();
}

support::Status FakeWorkspace::reveal(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (reveal_failure_) return support::fail(*reveal_failure_);
  revealed_.push_back(path);
  return support::ok();
}

void FakeWorkspace::fail_launch(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  launch_failure_ = std::move(reason);
}

std::vector<std::string> FakeWorkspace::launched() const {
  std::lock_guard lock(mutex_);
  return launched_;
}

support::Status FakeWorkspace::launch(const std::string& entry) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so unlike `open` and `reveal`, a failed launch also appears
  // in `launched`.
  launched_.push_back(entry);
  if (launch_failure_) return support::fail(*launch_failure_);
  return support::ok();
}

}  // namespace platform::workspace
