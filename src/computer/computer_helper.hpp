// The application's link to its Computer Use helper, the separate program
// "Orvella Edu Computer Use" that holds its own permissions and does the input,
// window capture and previews for Computer Use.
//
// A connection (`Client`) is one helper process: its standard input and output
// are the action channel, a private socket pair the control channel; each
// channel has one writer lock and one reader thread ("computer-use-events",
// "computer-use-control", of which Linux keeps 15 bytes). Requests wait for
// their replies at most 10 s (control) or 45 s (action); a missed deadline, a
// reader's end or a failed write closes the connection once and for all, kills
// and reaps the helper.
//
// The module keeps at most one current connection, launches the helper when a
// request needs one, and first gives every new helper the pause decision and
// the preview scope. A failed connection records its failure and pauses
// Computer Use: nothing launches again until the user resumes or asks for a
// permission.
//
//   auto status = computer_helper::request("permissions.status", Json::object(), epoch);
//
// Every operation blocks (up to 45 s, plus 10 s while another thread launches
// the helper): run them on Computer Use's own pool (computer_pool), never on
// the main thread or the runtime's blocking pool.
//
// Locks, always in this order when nested: CONTROL before BROKEN; no other two
// are held at once, except SPAWNING around a launch (inside it each other lock
// is taken and released on its own) and PROCESS around a permission relaunch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/clock.hpp"
#include "support/fd.hpp"
#include "support/helper_protocol.hpp"
#include "support/process.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace computer_helper {

using Json = nlohmann::json;

inline constexpr std::string_view kHelperName = "Orvella Edu Computer Use";
inline constexpr std::size_t kMaxWaiting = 32;
inline constexpr std::chrono::seconds kControlDeadline{10};
inline constexpr std::chrono::seconds kActionDeadline{45};
inline constexpr std::chrono::milliseconds kExitGrace{500};
inline constexpr std::chrono::seconds kLaunchSlotLimit{10};
inline constexpr std::size_t kMaxOwnerBytes = 16'384;
inline constexpr std::uint64_t kMaxRevision = 9'007'199'254'740'991ULL;

// Texts of the launch.
inline constexpr std::string_view kNoSocket = "Computer Use private control channel is unavailable";
inline constexpr std::string_view kNoSendLimit = "Computer Use control channel could not be bounded";
inline constexpr std::string_view kNoControlReader = "Computer Use control reader is unavailable";
inline constexpr std::string_view kNoLocation = "The Orvella application location is unavailable";
inline constexpr std::string_view kNoBundle = "The Orvella application bundle is unavailable";
inline constexpr std::string_view kMissing = "Orvella Computer Use is missing. Reinstall the complete application.";
inline constexpr std::string_view kNoPipes = "Computer Use private pipes are unavailable";
inline constexpr std::string_view kBadPath = "Computer Use path is invalid";
inline constexpr std::string_view kCouldNotStart = "Orvella Computer Use could not start";
inline constexpr std::string_view kPipeUnbounded = "Computer Use pipe could not be bounded";
inline constexpr std::string_view kReaderFailed = "Computer Use event reader could not start";
// Texts of a connection.
inline constexpr std::string_view kUnavailable = "Orvella Computer Use is unavailable";
inline constexpr std::string_view kBusy = "Computer Use is busy; wait for the current request";
inline constexpr std::string_view kInputTimedOut = "Computer Use input timed out";
inline constexpr std::string_view kInputClosed = "Computer Use input is closed";
inline constexpr std::string_view kInputDisconnected = "Computer Use input disconnected";
inline constexpr std::string_view kCancelled =
    "Computer Use did not respond. This action was cancelled; inspect again after recovery.";
inline constexpr std::string_view kStopped =
    "Computer Use did not respond. The helper was stopped; the action was not replayed.";
inline constexpr std::string_view kDisconnected =
    "Orvella Computer Use disconnected. The connection is being restored.";
// Texts of the link operations.
inline constexpr std::string_view kShuttingDown = "Computer Use is shutting down";
inline constexpr std::string_view kNotInTime = "Computer Use could not start in time";
inline constexpr std::string_view kNotAccepted =
    "Computer Use did not accept this control change. The connection is being restored.";
inline constexpr std::string_view kInvalidScope = "Invalid Computer Use preview scope";
inline constexpr std::string_view kScopeChanged = "Computer Use preview scope changed";
inline constexpr std::string_view kRelaunched = "Orvella Computer Use relaunched to read a new permission";
inline constexpr std::string_view kStoppedAtExit = "Orvella Computer Use stopped";

// The launch counter: every launch attempt takes the next value first, whether
// it succeeds or not. A failing connection of an older generation changes
// nothing.
extern std::atomic<std::uint64_t> GENERATION;
// Set once when the application quits: requests and launches fail from then on.
extern std::atomic<bool> SHUTTING_DOWN;
// A permission was asked for and not yet seen granted.
extern std::atomic<bool> AWAITING_GRANT;

// Where the helper is started from. Unset (the default), the built bundle: up
// two folders from this executable, then "Helpers/Orvella Edu Computer
// Use.app/Contents/MacOS/Orvella Edu Computer Use" (build/bin/OrvellaEdu ->
// build/Helpers/...). Set, that file instead: tests and orvella-dev point it at
// a private bundle copy. Process-wide; affects the next launch.
void set_helper_path(std::optional<std::filesystem::path> path);
// The helper's executable, or the text of why there is none.
support::Result<std::filesystem::path> helper_path();

// The helper child process: waited for at most once, its status remembered.
class Process {
 public:
  explicit Process(support::process::Child child) : child_(std::move(child)) {}
  pid_t pid() const { return child_.pid(); }
  // The status once it has exited; nothing while it runs.
  support::Result<std::optional<support::process::ExitStatus>> try_wait();
  // Blocks until it has exited.
  support::Result<support::process::ExitStatus> wait();
  // SIGKILL unless it has exited already.
  support::Status kill();
  // Blocks until it has exited (true) or `clock` reads `deadline` (false).
  bool wait_until(const support::Clock& clock, support::Clock::Monotonic deadline);

 private:
  std::mutex mutex_;
  support::process::Child child_;
};

// One connection to one helper process. Shared by the module's slot, calls in
// progress and the two reader threads; closed once by `close`, never reopened.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // A one-shot reply: the result or an error text.
  struct Reply {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<support::Result<Json>> outcome;
    void deliver(support::Result<Json> value);
  };
  // One channel's writer: its descriptor (empty once closed) behind its lock.
  struct Writer {
    std::mutex mutex;
    support::UniqueFd fd;
    bool socket = false;
  };

  // Launches the helper and starts both readers.
  static support::Result<std::shared_ptr<Client>> spawn();

  // Sends one request and waits for its reply or its deadline.
  support::Result<Json> call(std::string_view action, const Json& payload, std::uint64_t epoch);
  // Writes one whole line under the writer's lock, until `deadline`.
  support::Status write(Writer& writer, std::string_view line, support::Clock::Monotonic deadline);
  // Closes the connection: fails every waiting request with `reason`, closes
  // both channels, gives the helper 500 ms to exit, then kills and reaps it.
  // Only the first call acts; with `notify` it reports the failure to the
  // module (`unavailable`).
  void close(std::string_view reason, bool notify);
  // From now on the connection's close reports nothing (a connection the
  // module replaces on purpose).
  void retire() { retired_.store(true); }

  bool closed() const { return closed_.load(); }
  std::uint64_t generation() const { return generation_; }
  pid_t pid() const { return process_.pid(); }
  Process& process() { return process_; }
  // How many requests wait for their replies.
  std::size_t waiting();

  Client(support::process::Child child, support::UniqueFd input, support::UniqueFd control, std::uint64_t generation,
         std::shared_ptr<support::Clock> clock);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  // Starts one channel's reader thread; false when it could not start.
  static bool reader(std::shared_ptr<Client> client, support::UniqueFd fd, support::helper_protocol::Channel channel);
  void read_lines(support::UniqueFd fd, support::helper_protocol::Channel channel);

  std::mutex pending_mutex_;
  std::map<std::uint64_t, std::shared_ptr<Reply>> pending_;
  std::mutex process_mutex_;
  Process process_;
  Writer input_;
  Writer control_;
  const std::uint64_t generation_;
  const std::shared_ptr<support::Clock> clock_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<bool> closed_{false};
  std::atomic<bool> retired_{false};
};

// ---- the module's operations ----

// Remembers the application (first call only), so that link failures can move
// the control gate.
void initialize(host::App& app);

// Sends a request, launching the helper first when none runs. Fails at once
// while the application quits or while a failure is recorded
// ("permissions.request" clears a recorded failure and goes through).
support::Result<Json> request(std::string_view action, Json payload, std::uint64_t epoch);
// As `request`, without the recorded-failure gate.
support::Result<Json> request_once(std::string_view action, Json payload, std::uint64_t epoch);

// Records the pause decision and mirrors it to a running helper; resuming
// clears a failure recorded at or below `epoch` and starts a helper. An epoch
// below the recorded one succeeds without effect.
support::Status synchronize(bool paused, std::uint64_t epoch);
// Records a pause and mirrors it to a running helper; starts none.
support::Status suspend(std::uint64_t epoch);
// Resumes and asks the helper to resume window sharing.
support::Status allow_follow(std::uint64_t epoch);
// A "control.sync" result accepts the decision: its epoch is newer, or equal
// with the same pause state.
support::Status acknowledged(const Json& result, bool paused, std::uint64_t epoch);
// The helper's permission status; while a permission request is outstanding
// and a permission is still missing, an idle helper is relaunched once to read
// the permissions afresh.
support::Result<Json> refresh(std::uint64_t epoch);
// Asks a running helper to inspect the capture; none when no helper runs
// (nothing is launched).
support::Result<std::optional<Json>> inspect_capture(std::uint64_t capture_epoch, std::uint64_t epoch);
// Sends a request to a running helper; none when no helper runs (nothing is
// launched).
support::Result<std::optional<Json>> request_if_running(std::string_view action, Json payload, std::uint64_t epoch);
// Records the preview scope and mirrors it to a running helper. A lower
// revision succeeds without effect; the same revision with another owner fails.
support::Status set_preview_scope(std::optional<std::string> owner, std::uint64_t revision);
// Routes a line from the helper that is not a reply.
void event(const Json& value);
// A connection of `generation` failed with `reason`: while it is current, the
// failure is recorded, the link paused and the control gate told (on
// Computer Use's pool).
void unavailable(std::string reason, std::uint64_t generation);
// At quit: stops the helper (a "shutdown" request, then close, kill, reap);
// afterwards nothing launches again.
support::Status shutdown();

}  // namespace computer_helper
