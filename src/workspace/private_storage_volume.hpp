// An account's encrypted workspace volume: the account directory and its
// records, the safety checks on ownership, modes and links, creating and
// attaching the volume, taking over one still attached from an interrupted
// shutdown, and detaching it. Nothing here falls back to unencrypted storage,
// and nothing deletes or replaces existing data. Every call blocks.
//
// Layout in a profile directory's "private" folder:
//   profile.lock                 the lease file (its exclusive lock is the lease)
//   <digest of the account>/     the account directory, 0700
//     creating.sparsebundle      only while a creation runs, or after one broke off
//     data.sparsebundle          the encrypted image
//     initialized                "1" after the first complete initialisation
//     mount/                     the mount point; 000 while nothing covers it
//     recovery.json              {"account":…,"mountProtection":"covered-directory-000","version":1}
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/volume/volume.hpp"
#include "src/workspace/private_storage_keychain.hpp"
#include "support/fd.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"

namespace private_storage::volume {

namespace fs = std::filesystem;

inline constexpr std::string_view kImageName = "data.sparsebundle";
inline constexpr std::string_view kCreatingName = "creating.sparsebundle";
inline constexpr std::string_view kInitializedName = "initialized";
inline constexpr std::string_view kMountName = "mount";
inline constexpr std::string_view kRecoveryName = "recovery.json";
inline constexpr std::string_view kLockName = "profile.lock";
inline constexpr std::string_view kOwnerName = "owner.json";
inline constexpr std::string_view kNeverIndexName = ".metadata_never_index";
inline constexpr std::string_view kImageSize = "1t";
// The standard folders of a mounted volume, created in this order.
inline constexpr std::string_view kFolders[] = {"data",     "config", "cache", "state", "tmp",
                                                "projects", "chats",  "ui",    "webkit"};

inline constexpr std::string_view kLocked = "Private storage is locked";
inline constexpr std::string_view kNotMounted = "Private storage is not mounted; plaintext fallback is forbidden";
inline constexpr std::string_view kInterruptedCreation =
    "An interrupted private-storage creation needs recovery; no data was replaced";
inline constexpr std::string_view kImageMissing =
    "The encrypted account image is missing; restore it before opening this account";
inline constexpr std::string_view kImageUninspectable = "Cannot inspect the encrypted account image";
inline constexpr std::string_view kNotEncrypted =
    "Private storage image is not encrypted; plaintext fallback is forbidden";
inline constexpr std::string_view kMountNotEmpty =
    "Private mount point contains unexpected files; explicit recovery is required";
inline constexpr std::string_view kRemainsUnlocked = "Private storage remains unlocked";
inline constexpr std::string_view kUnrecognized =
    "Another or unrecognized private volume is still open. Close the other Orvella instance and retry; no data was "
    "changed.";

// What the volume module is given once at start.
struct Tools {
  std::shared_ptr<platform::volume::Volume> volume;
  std::shared_ptr<keychain::WorkspaceKeyStore> keys;
  // The holders check's tool (`lsof -nP -Fpc0 +f -- <root>`).
  fs::path lsof = "/usr/sbin/lsof";
  // The device a path lies on (its own status, links not followed); a mount
  // shows as a device that differs from its parent's. Tests replace it.
  std::function<std::optional<dev_t>(const fs::path&)> device;
};
// The tools of this process; installed once at start (tests install their own).
void install(Tools tools);
Tools& tools();

// The in-use message.
std::string in_use();

// SHA-256 of the text's bytes as 64 lower-case hexadecimal characters.
std::string digest(std::string_view text);

// ---- the checks ----
support::Status directory(const fs::path& path);
support::Result<support::UniqueFd> owned_file(const fs::path& path);
support::Status image_directory(const fs::path& path);
support::Result<support::UniqueFd> lease(const fs::path& private_dir);
support::Status mounted(const fs::path& mount_point);
support::Status encrypted_mounted(const fs::path& image);
support::Status owner(const fs::path& mount_point, std::string_view account);
support::Status directories(const fs::path& mount_point);
// Writes ("write") or verifies the recovery record and the "initialized" marker.
enum class RecoveryMode { write, verify };
support::Status recovery(const fs::path& account_dir, std::string_view account, RecoveryMode mode);

// Reads a private record through owned_file: at most 8192 bytes.
support::Result<std::string> read_owned(const fs::path& path);

// ---- the tool ----
support::Result<std::vector<platform::volume::Image>> images();
support::Status detach(const fs::path& mount_point);

// Creates the image when missing, verifies its encryption, attaches it at
// "mount" and initialises the volume; gives the mount point. The key is wiped
// with the Secret on every path.
support::Result<fs::path> unlock(const fs::path& account_dir, std::string_view account, support::Secret key,
                                 std::string_view size);

// ---- opening an account's volume ----

// Sets the start-up phase around the secret-store access: true while waiting
// for it, false after.
using KeyPhase = std::function<void(bool awaiting)>;

// The workspace key of a plan: creation is allowed only when the image does
// not exist (its status answers "no such file").
support::Result<support::Secret> observe(const KeyPhase& phase, std::string_view identifier, std::string_view account,
                                         const fs::path& image);

struct Opened {
  fs::path mount_point;
  support::UniqueFd lease;
};

enum class Reuse { reuse, none };
support::Result<Reuse> reusable(const std::vector<platform::volume::Image>& images, const fs::path& canonical_private,
                                const fs::path& image, const fs::path& mount_point, bool previous, bool lock_present,
                                bool recovery_present);

support::Result<Opened> open_with_keychain_status(const fs::path& private_dir, std::string_view identifier,
                                                  std::string_view account, bool previous, const KeyPhase& phase);

}  // namespace private_storage::volume
