// The local text history of allowed applications: the collector's runtime
// (one per process, reached through the managed state), the changes, the
// status, the start-up restore and the shut-down, the menu's way in, and the
// five history commands.
//
// Collection runs as one sampling task on the shared runtime: every 15 s on
// the facilities' clock it reads the preferences and, while they have it on,
// hands one sample to Computer Use's sampler (handed down by the set-up,
// `Neighbours`) on a blocking worker. A stop raises the collection generation,
// which ends the task at its next test and voids a sample being written.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/commands/kinds.hpp"
#include "src/guards/account_revision.hpp"
#include "src/history/computer_history_policy.hpp"
#include "src/history/computer_history_store.hpp"
#include "support/clock.hpp"
#include "src/commands/caller.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace computer_history {

// The history's state as the page and the menu see it.
struct ComputerHistoryStatus {
  bool supported = true;
  bool accessibility = false;
  bool collecting = false;
  policy::ComputerHistoryPreferences preferences;
  std::uint32_t consent_revision = policy::kConsentRevision;
  std::uint32_t record_count = 0;
  std::optional<std::int64_t> last_recorded_at;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(ComputerHistoryStatus, (),
                      (supported, accessibility, collecting, preferences, consent_revision, record_count,
                       last_recorded_at, error))

inline constexpr std::string_view kPreferencesFile = store::kPreferencesFile;
inline constexpr std::size_t kMaxPreferencesFile = 65536;
inline constexpr auto kSamplingInterval = std::chrono::seconds(15);

inline constexpr std::string_view kCollectionChanged = "History collection has been paused or changed";
inline constexpr std::string_view kPreferencesUnavailable =
    "History preferences are unavailable; collection is stopped";
inline constexpr std::string_view kPreferencesUnreadable = "History preferences could not be read";
inline constexpr std::string_view kPreferencesInvalid = "History preferences are invalid; collection is stopped";
inline constexpr std::string_view kLifecycleUnavailable = "History lifecycle is temporarily unavailable";
inline constexpr std::string_view kAlreadyRunning = "History collection is already running";
inline constexpr std::string_view kStopFailed = "Could not finish stopping history collection";
inline constexpr std::string_view kStorageUnavailable = "History storage is temporarily unavailable";
inline constexpr std::string_view kStatusUnavailable = "History status is temporarily unavailable";
inline constexpr std::string_view kStatusFailed = "Could not read history status";
inline constexpr std::string_view kChangeFailed = "Could not save history preferences";
inline constexpr std::string_view kRecentsFailed = "Could not list recent history applications";
inline constexpr std::string_view kQueryFailed = "Could not search local computer history";
inline constexpr std::string_view kNotReady = "Computer history is not ready; finish signing in first";
inline constexpr std::string_view kNoSettingsFolder = "Application settings directory is unavailable";
inline constexpr std::string_view kTextAccessUnavailable =
    "Application text access is unavailable; unlock the desktop and review access settings";
inline constexpr std::string_view kUnverifiedCaller = commands::kUnverifiedCaller;
inline constexpr std::string_view kMainAppOnly = commands::kComputerAccessOnly;
inline constexpr std::string_view kSamplingUnavailable = "Computer history sampling is unavailable";

// The reasons with which collection switches itself off.
inline constexpr std::string_view kConsentWithdrawn =
    "Accessibility permission or history consent is no longer available. Review settings to resume.";
inline constexpr std::string_view kCollectorStopped =
    "The history collector stopped unexpectedly. Review settings to resume.";
inline constexpr std::string_view kTrustWithdrawn =
    "Accessibility permission is no longer available. Review settings to resume.";
inline constexpr std::string_view kTrustRequired = "Accessibility permission is required. History remains paused.";
inline constexpr std::string_view kRestoreWithoutTrust =
    "Application text access is unavailable; review access settings before resuming history.";

class Runtime;

// What collection needs of the floors above the history, bound to one
// application: one sample of the application in front (Computer Use's
// sampler, which only tries its action gate; blocking), whether the
// application may read other applications' text (Accessibility), and the
// clock of the tick and of capture times.
struct Collector {
  std::function<support::Status(const std::shared_ptr<Runtime>&, std::uint64_t generation)> sample;
  std::function<bool()> available;
  std::shared_ptr<support::Clock> clock = support::Clock::system();
};

// The collector of one history folder: its own bundle identifier, the
// collection generation (every stop raises it and so voids the samples of the
// run before), the change lock (changes, the restore and the shut-down one at
// a time), the store lock (held around every access to the folder's files),
// the sampling task's slot, the capture time of the newest record written and
// the latest failure, each under a lock of its own.
//
// The blocking locks stay marked broken once a holder ends abnormally: a
// broken store lock refuses every later access, and the last recorded time
// and last error are then left as they are. Locks are taken in this order:
// change, task, Computer Use's action gate, store, last recorded, error.
class Runtime : public std::enable_shared_from_this<Runtime>, public store::CollectionRun {
 public:
  // `store` none: the SQLite store of `directory`.
  Runtime(std::filesystem::path directory, std::string own, std::shared_ptr<store::Store> store = nullptr,
          Collector collector = {});

  const std::filesystem::path& directory() const { return directory_; }
  const std::string& own() const { return own_; }

  std::uint64_t generation() const override { return generation_.load(); }
  // What a stop does to the generation: samples of the run before are void
  // from now on. Gives the new generation.
  std::uint64_t advance_generation() { return generation_.fetch_add(1) + 1; }

  // Nothing when `generation` is still the collector's, else kCollectionChanged.
  support::Status current(std::uint64_t generation) const;

  // The preferences in "preferences.json" of the folder as the policy
  // normalizes them: read only, never through a symbolic link, a regular file
  // of at most 65536 bytes. No file: the defaults.
  support::Result<policy::ComputerHistoryPreferences> preferences() const;

  // Records `message` as the latest failure, or forgets it (dropped while
  // that lock is broken).
  void error(std::optional<std::string> message);
  std::optional<std::string> last_error();

  // Sets (or forgets) the capture time of the newest record written (skipped
  // while that lock is broken).
  void recorded(std::optional<std::int64_t> captured_at_ms);
  std::optional<std::int64_t> last_recorded();

  // The store lock.
  license::PoisonMutex& write_lock() { return write_lock_; }
  store::Store& store() const { return *store_; }

  // Whether the sampling task runs.
  bool collecting() const { return collecting_.load(); }
  // Whether Accessibility is granted.
  bool available() const;
  // The wall time of the collector's clock in ms since the Unix epoch.
  std::int64_t now_ms() const;

  // Starts the sampling task under the current generation; the first sample
  // comes 15 s later. kAlreadyRunning while a task is in the slot (a task that
  // ended by itself stays there until a stop takes it).
  support::Status start();
  // Raises the generation, wakes the task and waits, without a time limit,
  // for it to end.
  runtime::Task<support::Status> stop();
  // How many stops wait for the sampling task to end (tests look at it).
  std::size_t stops_waiting() const { return stops_waiting_.load(); }
  // Records `reason` as the last error and saves the stored preferences with
  // "enabled" false. Leaves the sampling task alone.
  void disable(std::string reason);

  // Stops collection, saves `preferences` (normalized; none: the stored ones,
  // or the defaults, with "enabled" false) after pruning under their
  // retention, or clears the history when `clear` is on ("enabled" then
  // false too), forgets the last error, starts collection again when the
  // saved preferences have it on, and answers the status.
  runtime::Task<support::Result<ComputerHistoryStatus>> change(
      std::optional<policy::ComputerHistoryPreferences> preferences, bool clear);
  // The status, read on a blocking worker under the store lock.
  runtime::Task<support::Result<ComputerHistoryStatus>> status();

  runtime::Mutex& change_lock() { return change_lock_; }

 private:
  runtime::Task<void> sampling(std::uint64_t generation, runtime::Promise<bool> ended);
  support::Status sampling_tick(std::uint64_t generation);
  support::Result<ComputerHistoryStatus> read_status();

  std::filesystem::path directory_;
  std::string own_;
  std::shared_ptr<store::Store> store_;
  Collector collector_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> collecting_{false};
  std::atomic<std::size_t> stops_waiting_{0};
  runtime::Mutex change_lock_;
  license::PoisonMutex task_lock_;
  std::optional<runtime::SharedFuture<bool>> task_;
  runtime::WatchSender<std::uint64_t> wake_;
  license::PoisonMutex write_lock_;
  license::PoisonMutex recorded_lock_;
  std::optional<std::int64_t> last_recorded_;
  license::PoisonMutex error_lock_;
  std::optional<std::string> last_error_;
};

// What the history needs of the floors above it for one application, handed
// down by the application's set-up: Computer Use's sampler and trust, and
// whether a student is signed in to the education session. Missing entries
// sample nothing, grant nothing and find nobody signed in.
struct Neighbours {
  std::function<support::Status(host::App&, const std::shared_ptr<Runtime>&, std::uint64_t generation)> sample;
  std::function<bool(host::App&)> available;
  std::function<bool(host::App&)> signed_in;
};

// Managed state of the computer history, registered by the start-up with no
// history runtime yet; the runtime is made at its first use.
class ComputerHistoryState {
 public:
  explicit ComputerHistoryState(Neighbours neighbours = {});

  // The shared runtime, made on first use in "computer-history" under the
  // storage root: the private storage root once a private profile has been
  // opened in this process, else the application data folder. The root is
  // looked up (and its failure answered) on every call; the runtime keeps the
  // folder it was made with.
  support::Result<std::shared_ptr<Runtime>> runtime(host::App& app);
  // The runtime when one has been made.
  std::shared_ptr<Runtime> existing() const;

  // Starts collection again at start-up when the saved preferences have it on
  // and Accessibility is granted (without it: switched off with a reason).
  // Without a signed-in student there is nothing to restore.
  runtime::Task<support::Status> restore(host::App& app);
  // Stops collection and waits for it; "enabled" stays as it was.
  runtime::Task<support::Status> shutdown();

 private:
  Neighbours neighbours_;
  mutable std::mutex mutex_;
  std::shared_ptr<Runtime> runtime_;
};

// The storage root of a run in which no private profile was opened: the
// application data folder, or kNoSettingsFolder.
support::Result<std::filesystem::path> storage_root(const host::App& app);

// The menu's way to the runtime: only while the private storage is open, and
// once the state is registered.
support::Result<std::shared_ptr<Runtime>> menu_runtime(host::App& app);
// The menu's recent applications (at most 8, newest first).
runtime::Task<support::Result<std::vector<ComputerHistoryApplication>>> recents_for_app(host::App& app);
// The menu's pause (the stored preferences kept, recording off) and resume
// (the stored preferences with "enabled" on, checked by the policy).
runtime::Task<support::Result<ComputerHistoryStatus>> pause_for_app(host::App& app);
runtime::Task<support::Result<ComputerHistoryStatus>> resume_for_app(host::App& app);

// The commands.
using State = commands::State<ComputerHistoryState>;
runtime::Task<support::Result<ComputerHistoryStatus>> computer_history_status(host::App& app,
                                                                              std::shared_ptr<host::Webview> webview,
                                                                              State state);
runtime::Task<support::Result<ComputerHistoryStatus>> computer_history_update(
    host::App& app, std::shared_ptr<host::Webview> webview, State state, policy::ComputerHistoryPreferences input);
runtime::Task<support::Result<ComputerHistoryStatus>> computer_history_pause(host::App& app,
                                                                             std::shared_ptr<host::Webview> webview,
                                                                             State state);
runtime::Task<support::Result<policy::ComputerHistoryPage>> computer_history_query(
    host::App& app, std::shared_ptr<host::Webview> webview, State state, policy::ComputerHistoryQuery input);
runtime::Task<support::Result<ComputerHistoryStatus>> computer_history_clear(host::App& app,
                                                                            std::shared_ptr<host::Webview> webview,
                                                                            State state);

}  // namespace computer_history
