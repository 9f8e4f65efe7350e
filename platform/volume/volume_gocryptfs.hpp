// The Linux backend: an image is a gocryptfs cipher folder (file contents and
// names encrypted with AES-256-GCM, the master key wrapped by the workspace key
// through scrypt in its "gocryptfs.conf"), attached by mounting it through FUSE
// and detached with fusermount3. The key goes to gocryptfs on standard input,
// ended by a line feed. Attached images are read from the mount table.
#pragma once

#include "platform/volume/volume.hpp"

namespace platform::volume {

struct GocryptfsOptions {
  fs::path gocryptfs = "/usr/bin/gocryptfs";
  fs::path fusermount = "/usr/bin/fusermount3";
  fs::path mount_table = "/proc/self/mountinfo";
  std::chrono::milliseconds limit{90000};
  std::chrono::milliseconds detach_limit{5000};
};

class GocryptfsVolume final : public Volume {
 public:
  explicit GocryptfsVolume(GocryptfsOptions options = {}) : options_(std::move(options)) {}

  support::Result<std::vector<Image>> info() override;
  // `size` has no meaning for a folder, which grows with what it holds.
  support::Status create(const fs::path& image, std::string_view size, const support::Secret& key) override;
  support::Result<bool> isencrypted(const fs::path& image) override;
  support::Status attach(const fs::path& image, const fs::path& mount_point, const support::Secret& key) override;
  support::Status detach(const fs::path& mount_point) override;
  // The image's "gocryptfs.conf" must carry a wrapped master key.
  support::Status header(const fs::path& image) override;

 private:
  GocryptfsOptions options_;
};

// Whether FUSE can be used here, or the reason it cannot (for skipping tests).
std::optional<std::string> fuse_unavailable(const GocryptfsOptions& options = {});

// The gocryptfs mounts of a mount table ("/proc/self/mountinfo" form), with
// octal escapes of the paths undone; nullopt when a line is malformed.
std::optional<std::vector<Image>> parse_mount_table(std::string_view table);

}  // namespace platform::volume
