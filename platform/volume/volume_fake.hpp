// A volume tool that tests script: it records every call (with the key it was
// given) and answers from what the test set.
#pragma once

#include <mutex>

#include "platform/volume/volume.hpp"

namespace platform::volume {

class FakeVolume final : public Volume {
 public:
  struct Call {
    std::string operation;           // "info", "create", "isencrypted", "attach", "detach", "header"
    std::vector<std::string> paths;  // the paths it was given, in order
    std::optional<std::string> key;  // the key, for create and attach
    bool operator==(const Call&) const = default;
  };

  // Scripted answers; an unset answer succeeds (images: the list below,
  // isencrypted: true).
  std::vector<Image> images;
  std::optional<std::string> fail_info, fail_create, fail_isencrypted, fail_attach, fail_detach, fail_header;
  bool encrypted = true;
  // Runs after a successful create or attach (a test makes the image or marks
  // the mount point mounted there).
  std::function<void(const fs::path& image)> on_create;
  std::function<void(const fs::path& image, const fs::path& mount_point)> on_attach;
  std::function<void(const fs::path& mount_point)> on_detach;

  std::vector<Call> calls() const;

  support::Result<std::vector<Image>> info() override;
  support::Status create(const fs::path& image, std::string_view size, const support::Secret& key) override;
  support::Result<bool> isencrypted(const fs::path& image) override;
  support::Status attach(const fs::path& image, const fs::path& mount_point, const support::Secret& key) override;
  support::Status detach(const fs::path& mount_point) override;
  support::Status header(const fs::path& image) override;

 private:
  void record(Call call);
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace platform::volume
