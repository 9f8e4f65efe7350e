// The private workspace volume of the signed-in account.
//
// This build opens no private profile yet: PROFILE stays unset, so the start-up
// expects no legacy migration and the final exit leaves the log and the
// volumes alone.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/commands/named_type.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace private_storage {

struct WorkspaceOptions : named_type::Opaque {};

// The open private profile.
struct Profile {
  std::filesystem::path mount_point;  // the volume's top folder, the private storage root
  std::string revision;               // the account revision it was opened under
};

// Write-once cell of the open private profile; never cleared.
class ProfileCell {
 public:
  // False (and nothing changes) when a profile was set before.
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

// Set once the volume has been detached at the final exit.
extern std::atomic<bool> LOCKED;

// The sign-out lock before the account token is cleared: the quit checkpoint
// of running tasks, the computer history stopped, the owned local service
// stopped. This build owns no local service and opens no profile, so there is
// nothing to stop.
runtime::Task<support::Status> logout(host::App& app);

inline constexpr std::string_view kLocked = "Private storage is locked";

// The private storage root of the open profile; kLocked while none is open or
// after it was locked.
support::Result<std::filesystem::path> root();

// The variables that point the local service into the open private volume:
// the storage root and its five folders for data, configuration, cache, state
// and temporary files. Fails like root().
support::Result<std::vector<std::pair<std::string, std::string>>> environment();

// True only while an open profile's legacy-data migration is unfinished.
bool migration_pending(host::App& app);

namespace volume {
// Detaches the volume mounted at `mount_point`; success also when nothing is
// mounted there.
support::Status detach(const std::filesystem::path& mount_point);
}  // namespace volume

}  // namespace private_storage
