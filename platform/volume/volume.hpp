// The encrypted volume tool: creates an encrypted image, says whether an image
// is encrypted, attaches it at a mount point with its key, detaches it and
// lists the attached images.
//
// Two backends speak it: `HdiutilVolume` runs the macOS disk-image tool with
// its exact command lines and reads its property-list answers; `GocryptfsVolume`
// keeps the image as a gocryptfs cipher folder mounted through FUSE, so the
// workspace is encrypted at rest on Linux too. `FakeVolume` scripts answers for
// tests. The key reaches a tool only through its standard input, never in an
// argument, the environment or a file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/secret.hpp"

namespace platform::volume {

namespace fs = std::filesystem;

// The runner's messages, shared by every backend.
inline constexpr std::string_view kCannotStart = "Cannot start encrypted storage service";
inline constexpr std::string_view kOutputUnavailable = "Encrypted storage output is unavailable";
inline constexpr std::string_view kInputUnavailable = "Encrypted storage input is unavailable";
inline constexpr std::string_view kCannotUnlock = "Cannot unlock encrypted storage";
inline constexpr std::string_view kCannotCheck = "Cannot check encrypted storage service";
inline constexpr std::string_view kTimedOut = "Encrypted storage timed out; existing data was preserved";
inline constexpr std::string_view kDidNotComplete = "Encrypted storage did not complete";
inline constexpr std::string_view kFailed =
    "Encrypted storage could not be opened or locked; existing data was preserved";
inline constexpr std::string_view kInterrupted = "Encrypted storage output was interrupted";
inline constexpr std::string_view kCannotRead = "Cannot read encrypted storage result";
// Reading the answers.
inline constexpr std::string_view kImagesUnreadable = "Cannot verify encrypted storage mounts";
inline constexpr std::string_view kEncryptionUnverified = "Cannot verify private storage encryption";
// The encryption header inside an image.
inline constexpr std::string_view kHeaderUnverified = "Cannot verify the mounted encrypted image header";
inline constexpr std::string_view kHeaderUninspectable = "Cannot inspect the mounted encrypted image header";
inline constexpr std::string_view kHeaderUnsafe = "Mounted encrypted image header has unsafe ownership or links";
inline constexpr std::string_view kHeaderNotEncrypted =
    "Mounted private image encryption cannot be verified; plaintext fallback is forbidden";

// One mounted entity of an attached image.
struct Entity {
  std::optional<std::string> mount_point;
};

// One attached image as the tool reports it.
struct Image {
  std::string image_path;
  bool image_encrypted = false;
  std::vector<Entity> system_entities;
};

class Volume {
 public:
  virtual ~Volume() = default;

  // The attached images.
  virtual support::Result<std::vector<Image>> info() = 0;
  // Creates the encrypted image at `image` (which must not exist yet), `size`
  // being the most it may grow to.
  virtual support::Status create(const fs::path& image, std::string_view size, const support::Secret& key) = 0;
  // Whether the tool reports `image` as encrypted; an unreadable answer is
  // kEncryptionUnverified.
  virtual support::Result<bool> isencrypted(const fs::path& image) = 0;
  // Attaches `image` at `mount_point` with the key.
  virtual support::Status attach(const fs::path& image, const fs::path& mount_point, const support::Secret& key) = 0;
  // Detaches whatever is mounted at `mount_point`.
  virtual support::Status detach(const fs::path& mount_point) = 0;
  // Checks the encryption header inside `image`: present, owned by this user,
  // one link, and of the backend's encrypted format (the messages above).
  virtual support::Status header(const fs::path& image) = 0;
};

// ---- the runner that every tool-backed backend shares ----

struct Run {
  fs::path executable;
  std::vector<std::string> arguments;
  // Written whole to standard input, which is then closed; without it
  // standard input is the null device.
  std::optional<support::Secret> input;
  // Standard output is read to its end and returned; otherwise it goes to the
  // null device (for tools that leave a daemon holding it).
  bool capture_output = true;
  std::size_t max_output = 16 * 1024 * 1024;
  std::chrono::milliseconds limit{90000};
};

// Runs the tool to its end under the limit (counted from the moment the input
// has been written): its standard output, or one of the runner's messages.
// Standard error always goes to the null device. A tool still running at the
// limit is killed and reaped.
support::Result<std::string> run(const Run& run);

// The key followed by `end`, the byte up to which the tool reads its passphrase.
support::Secret terminated(const support::Secret& key, char end);

// Opens `dir`/`name` without following a link, checks it is a regular file of
// this user with one link, reads at most `max_bytes` (a shorter file is fine
// when `exact` is false) and hands the bytes to `valid`; the header messages
// above for each failure.
support::Status check_header(const fs::path& dir, std::string_view name, std::size_t max_bytes, bool exact,
                             const std::function<bool(std::string_view)>& valid);

}  // namespace platform::volume
