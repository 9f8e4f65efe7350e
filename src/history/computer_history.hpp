// The local text history of allowed applications.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/commands/named_type.hpp"
#include "src/guards/account_revision.hpp"
#include "src/history/computer_history_policy.hpp"
#include "src/history/computer_history_store.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace computer_history {

struct ComputerHistoryStatus : named_type::Opaque {};

inline constexpr std::string_view kPreferencesFile = "preferences.json";
inline constexpr std::size_t kMaxPreferencesFile = 65536;

inline constexpr std::string_view kCollectionChanged = "History collection has been paused or changed";
inline constexpr std::string_view kPreferencesUnavailable =
    "History preferences are unavailable; collection is stopped";
inline constexpr std::string_view kPreferencesUnreadable = "History preferences could not be read";
inline constexpr std::string_view kPreferencesInvalid = "History preferences are invalid; collection is stopped";

// The collector of one history folder, as its samples see it: the collection
// generation (every stop advances it and so voids the samples of the run
// before), the application's own bundle identifier, the write lock a sample
// holds from its generation re-check to the end of its append, the capture
// time of the newest record written and the latest failure, each under a lock
// of its own, the preferences in the folder, and the store.
//
// The three locks stay marked broken once a holder ends abnormally: a broken
// write lock refuses every later sample, and the last recorded time and last
// error are then left as they are.
class Runtime {
 public:
  Runtime(std::filesystem::path directory, std::string own, std::shared_ptr<store::Store> store);

  const std::filesystem::path& directory() const { return directory_; }
  const std::string& own() const { return own_; }

  std::uint64_t generation() const { return generation_.load(); }
  // What a stop does to the generation: samples of the run before are void
  // from now on. Gives the new generation.
  std::uint64_t advance_generation() { return generation_.fetch_add(1) + 1; }

  // Nothing when `generation` is still the collector's, else kCollectionChanged.
  support::Status current(std::uint64_t generation) const;

  // The preferences in "preferences.json" of the folder as the policy
  // normalizes them: read only, never through a symbolic link, at most 65536
  // bytes. No file: the defaults.
  support::Result<policy::ComputerHistoryPreferences> preferences() const;

  // Records `message` as the latest failure (dropped while that lock is broken).
  void error(std::string message);
  std::optional<std::string> last_error();

  // Sets the capture time of the newest record written (skipped while that
  // lock is broken).
  void recorded(std::int64_t captured_at_ms);
  std::optional<std::int64_t> last_recorded();

  license::PoisonMutex& write_lock() { return write_lock_; }

  store::Store& store() const { return *store_; }

 private:
  std::filesystem::path directory_;
  std::string own_;
  std::shared_ptr<store::Store> store_;
  std::atomic<std::uint64_t> generation_{0};
  license::PoisonMutex write_lock_;
  license::PoisonMutex recorded_lock_;
  std::optional<std::int64_t> last_recorded_;
  license::PoisonMutex error_lock_;
  std::optional<std::string> last_error_;
};

// Managed state of the computer history, registered by the start-up with no
// history runtime yet.
class ComputerHistoryState {
 public:
  // Restarts the recorder when the saved preferences enable it. Without a
  // student data folder there is nothing to restore.
  runtime::Task<support::Status> restore(host::App& app);
  // Stops sampling and closes the history store.
  runtime::Task<support::Status> shutdown();
};

}  // namespace computer_history
