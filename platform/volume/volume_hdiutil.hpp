// The macOS disk-image backend: "/usr/bin/hdiutil" with its exact command
// lines. Images are APFS sparse bundles encrypted with AES-256; the key goes to
// "-stdinpass" on standard input, ended by one NUL byte. Answers are property
// lists, read with libplist.
#pragma once

#include "platform/volume/volume.hpp"

namespace platform::volume {

struct HdiutilOptions {
  fs::path tool = "/usr/bin/hdiutil";
  std::chrono::milliseconds limit{90000};
  std::chrono::milliseconds detach_limit{5000};
};

class HdiutilVolume final : public Volume {
 public:
  explicit HdiutilVolume(HdiutilOptions options = {}) : options_(std::move(options)) {}

  support::Result<std::vector<Image>> info() override;
  support::Status create(const fs::path& image, std::string_view size, const support::Secret& key) override;
  support::Result<bool> isencrypted(const fs::path& image) override;
  support::Status attach(const fs::path& image, const fs::path& mount_point, const support::Secret& key) override;
  support::Status detach(const fs::path& mount_point) override;
  // The image's file "token": "encrcdsa" and the big-endian version 2.
  support::Status header(const fs::path& image) override;

 private:
  support::Result<std::string> command(std::vector<std::string> arguments, std::optional<support::Secret> input);
  HdiutilOptions options_;
};

// Reads the attached-image list that "info -plist" prints; nullopt when a
// required key is missing or of the wrong kind.
std::optional<std::vector<Image>> parse_images(std::string_view plist);
// The "encrypted" entry that "isencrypted -plist" prints: nullopt when the
// answer is not a dictionary; false when the entry is missing or not true.
std::optional<bool> parse_isencrypted(std::string_view plist);

}  // namespace platform::volume
