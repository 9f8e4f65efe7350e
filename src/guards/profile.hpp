// The private profile cell: at most one private profile is open per process
// (`PROFILE`, written once), `LOCKED` once its volume is detached, and the
// storage root that the service, the windows and the quit checkpoint read.
// The private workspace (src/workspace/private_storage) opens the profile and
// decides the root (`mounted_root`), which the application's assembly
// registers here; every other folder reaches them through this header.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/fd.hpp"
#include "support/result.hpp"

namespace private_storage {

namespace fs = std::filesystem;

inline constexpr std::string_view kLocked = "Private storage is locked";
inline constexpr std::string_view kPreviousSignIn = "Private storage belongs to a previous sign-in";

// The open private profile.
struct Profile {
  fs::path storage_root;  // the mount point of the account's volume
  std::string account;    // the verified account identifier
  std::string revision;   // the account revision it was opened under
  fs::path profile_directory;
  fs::path log_directory;
  std::optional<std::string> user;
  bool legacy_import = false;
  // The volume lease: "profile.lock", open and exclusively locked until the
  // process ends.
  std::shared_ptr<support::UniqueFd> lease;
};

// Write-once cell of the open private profile; never cleared.
class ProfileCell {
 public:
  // False (and nothing changes; the offered record is dropped) when a profile
  // was set before.
  bool set(Profile profile);
  // Without a lock: whether a profile has been opened in this process.
  bool is_set() const { return opened_.load(std::memory_order_acquire); }
  std::optional<Profile> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Profile> profile_;
  std::atomic<bool> opened_{false};
};
extern ProfileCell PROFILE;

// Set once the volume has been detached; never reset.
extern std::atomic<bool> LOCKED;

// The private storage root: locked, a previous sign-in, or not mounted fail;
// kLocked while no answer is registered.
support::Result<fs::path> root();
// Makes `answer` the storage root's answer for this process (replacing any before).
void register_root(std::function<support::Result<fs::path>()> answer);

}  // namespace private_storage
