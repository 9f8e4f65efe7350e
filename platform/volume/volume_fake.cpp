/*
 * Each operation first writes its name, paths and any key to a list under a mutex, then answers
 * from the public script fields. A scripted failure ends create, attach and detach before their
 * hooks run. The mutex covers just the list, so a test should set answers and hooks before other
 * threads use the object.
 */
#include "platform/volume/volume_fake.hpp"

namespace platform::volume {

namespace {
support::Status answer(const std::optional<std::string>& failure) {
  if (failure) return support::fail(*failure);
  return support::ok();
}
}  // namespace

std::vector<FakeVolume::Call> FakeVolume::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeVolume::record(Call call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

support::Result<std::vector<Image>> FakeVolume::info() {
  record({"info", {}, {}});
  if (fail_info) return support::fail(*fail_info);
  return images;
}

support::Status FakeVolume::create(const fs::path& image, std::string_view size, const support::Secret& key) {
  // Recorded before the answer is chosen, so a create scripted to fail still shows up in calls().
  record({"create", {image.string(), std::string(size)}, std::string(key.expose())});
  TRY_STATUS(answer(fail_create));
  // Calling an empty std::function throws, hence the test. No lock is held here, so the hook may
  // itself use calls().
  if (on_create) on_create(image);
  return support::ok();
}

support::Result<bool> FakeVolume::isencrypted(const fs::path& image) {
  record({"isencrypted", {image.string()}, {}});
  if (fail_isencrypted) return support::fail(*fail_isencrypted);
  return encrypted;
}

support::Status FakeVolume::attach(const fs::path& image, const fs::path& mount_point, const support::Secret& key) {
  record({"attach", {image.string(), mount_point.string()}, std::string(key.expose())});
  TRY_STATUS(answer(fail_attach));
  if (on_attach) on_attach(image, mount_point);
  return support::ok();
}

support::Status FakeVolume::detach(const fs::path& mount_point) {
  record({"detach", {mount_point.string()}, {}});
  TRY_STATUS(answer(fail_detach));
  if (on_detach) on_detach(mount_point);
  return support::ok();
}

support::Status FakeVolume::header(const fs::path& image) {
  record({"header", {image.string()}, {}});
  return answer(fail_header);
}

}  // namespace platform::volume
