// The application's link to its Computer Use helper, the separate program
// "Orvella Edu Computer Use" that holds its own permissions and does the input,
// window capture and previews for Computer Use.
//
// A connection (`Client`) is one helper process, supervised on a strand of the
// runtime (support::process::Supervised): its standard input and output
// (sockets, which no other process can open again through /proc) are the
// action channel, a private socket pair the control channel; before anything
// is sent the helper's challenge on the control channel is answered (only the
// parent can, support/helper_protocol.hpp). Each channel is read by a task
// attached to the child, a line at a time, and written under an awaitable
// writer lock; no thread is started for a connection. Requests wait for their
// replies at most 10 s (control) or 45 s (action) on the link's clock; a missed
// deadline, a reader's end or a failed write closes the connection once and
// for all, kills and reaps the helper.
//
// The module keeps at most one current connection, launches the helper when a
// request needs one, and first gives every new helper the pause decision and
// the preview scope. A failed connection records its failure and pauses
// Computer Use: nothing launches again until the user resumes or asks for a
// permission.
//
//   auto status = co_await computer_helper::request("permissions.status", Json::object(), epoch);
//
// Every operation is a task that waits (up to 45 s, plus 10 s while another
// task launches the helper) without holding a thread. A caller that is not a
// task of the runtime waits with runtime::block_on, never on the main thread.
//
// Locks, always in this order when nested: CONTROL before BROKEN; no other two
// are held at once. None of them is held across a wait: the launch slot is an
// awaitable mutex held across a launch and its two replays.
#pragma once

#include <atomic>
#include <chrono>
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
#include "support/helper_protocol.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/process_supervised.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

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

// The helper child process, supervised: its exit is awaited on the runtime,
// its status remembered once it has been reaped.
class Process {
 public:
  explicit Process(support::process::Supervised child) : child_(std::move(child)) {}
  pid_t pid() const { return child_.pid(); }
  // The status once it has exited; nothing while it runs.
  support::Result<std::optional<support::process::ExitStatus>> try_wait();
  // Blocks until it has exited.
  support::Result<support::process::ExitStatus> wait();
  // SIGKILL unless it has exited already.
  support::Status kill();
  // Gives the helper `grace` on `clock` to exit, then kills it; reaps it and
  // stops the tasks attached to it.
  runtime::Task<void> end(std::shared_ptr<support::Clock> clock, std::chrono::nanoseconds grace);
  support::process::Supervised& supervised() { return child_; }

 private:
  std::mutex mutex_;
  support::process::Supervised child_;
};

// One connection to one helper process. Shared by the module's slot, calls in
// progress, its two reader tasks and its close; closed once, never reopened.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // One channel's writer: its socket and the lock a line is written under.
  struct Writer {
    explicit Writer(support::process::Pipe pipe) : pipe(std::move(pipe)), fd(this->pipe.native_handle()) {}
    support::process::Pipe pipe;
    const int fd;
    runtime::Mutex lock;
  };

  // Launches the helper, answers its challenge (within 10 s on the link's
  // clock, else "Orvella Computer Use could not start" and the helper is
  // killed and reaped) and attaches both readers.
  static runtime::Task<support::Result<std::shared_ptr<Client>>> spawn();

  // Sends one request and waits for its reply or its deadline.
  runtime::Task<support::Result<Json>> call(std::string action, Json payload, std::uint64_t epoch);
  // Writes one whole line under the writer's lock, until `deadline`.
  runtime::Task<support::Status> write(Writer& writer, std::string line, support::Clock::Monotonic deadline);
  // Closes the connection: fails every waiting request with `reason`, shuts
  // both channels, gives the helper 500 ms to exit, then kills and reaps it;
  // completes once it is reaped. Only the first call acts; with `notify` it
  // reports the failure to the module (`unavailable`).
  runtime::Task<void> close(std::string reason, bool notify);
  // The same without waiting for the helper's end.
  void begin_close(std::string_view reason, bool notify);
  // From now on the connection's close reports nothing (a connection the
  // module replaces on purpose).
  void retire() { retired_.store(true); }

  bool closed() const { return closed_.load(); }
  std::uint64_t generation() const { return generation_; }
  pid_t pid() const { return process_.pid(); }
  Process& process() { return process_; }
  // How many requests wait for their replies.
  std::size_t waiting();

  Client(support::process::Supervised child, support::process::Pipe input, support::process::Pipe control,
         std::uint64_t generation, std::shared_ptr<support::Clock> clock);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  using Sender = runtime::OneshotSender<support::Result<Json>>;
  // Attaches one channel's reader to the helper.
  void attach_reader(support::process::PipeLines lines, support::helper_protocol::Channel channel);
  runtime::Task<void> read_lines(support::process::PipeLines lines, support::helper_protocol::Channel channel);
  runtime::Task<support::Status> write_locked(Writer& writer, std::string line);

  std::mutex pending_mutex_;
  std::map<std::uint64_t, Sender> pending_;
  Process process_;
  Writer input_;
  Writer control_;
  const std::uint64_t generation_;
  const std::shared_ptr<support::Clock> clock_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<bool> closed_{false};
  std::atomic<bool> retired_{false};
  // Set once the helper has been reaped after the close.
  runtime::Promise<bool> ended_;
  runtime::SharedFuture<bool> ended_future_;
};

// ---- the module's operations ----

// What the link tells the rooms above it, handed once at set-up: the helper's
// sharing events (window sharing) and the failure of a current connection
// (the control gate). A listener not given hears nothing.
struct Listeners {
  // "sharingSelected": the picker's selection (null when the event carried none).
  void (*selected)(Json payload) = nullptr;
  // "sharingStopped" (with the helper's control epoch) and "sharingInvalidated"
  // (without): window sharing ended at that capture epoch.
  void (*stopped)(std::uint64_t capture_epoch, std::optional<std::uint64_t> control_epoch) = nullptr;
  // The current connection failed at control epoch `epoch` with `reason`; run
  // as a task of Computer Use.
  runtime::Task<void> (*failed)(std::shared_ptr<host::App> app, std::uint64_t epoch, std::string reason) = nullptr;
};

// Remembers the application (first call only), so that link failures can move
// the control gate, and takes the listeners.
void initialize(host::App& app, Listeners listeners);

// Sends a request, launching the helper first when none runs. Fails at once
// while the application quits or while a failure is recorded
// ("permissions.request" clears a recorded failure and goes through).
runtime::Task<support::Result<Json>> request(std::string action, Json payload, std::uint64_t epoch);
// As `request`, without the recorded-failure gate.
runtime::Task<support::Result<Json>> request_once(std::string action, Json payload, std::uint64_t epoch);

// Records the pause decision and mirrors it to a running helper; resuming
// clears a failure recorded at or below `epoch` and starts a helper. An epoch
// below the recorded one succeeds without effect.
runtime::Task<support::Status> synchronize(bool paused, std::uint64_t epoch);
// Records a pause and mirrors it to a running helper; starts none.
runtime::Task<support::Status> suspend(std::uint64_t epoch);
// Resumes and asks the helper to resume window sharing.
runtime::Task<support::Status> allow_follow(std::uint64_t epoch);
// A "control.sync" result accepts the decision: its epoch is newer, or equal
// with the same pause state.
support::Status acknowledged(const Json& result, bool paused, std::uint64_t epoch);
// The helper's permission status; while a permission request is outstanding
// and a permission is still missing, an idle helper is relaunched once to read
// the permissions afresh.
runtime::Task<support::Result<Json>> refresh(std::uint64_t epoch);
// Asks a running helper to inspect the capture; none when no helper runs
// (nothing is launched).
runtime::Task<support::Result<std::optional<Json>>> inspect_capture(std::uint64_t capture_epoch, std::uint64_t epoch);
// Sends a request to a running helper; none when no helper runs (nothing is
// launched).
runtime::Task<support::Result<std::optional<Json>>> request_if_running(std::string action, Json payload,
                                                                       std::uint64_t epoch);
// As `request` (failing while the application quits or while a failure is
// recorded), but sent only to a running helper: none when no helper runs, and
// nothing is launched.
runtime::Task<support::Result<std::optional<Json>>> request_unless_idle(std::string action, Json payload,
                                                                        std::uint64_t epoch);
// A row's request (support/helper_protocol.hpp) sent as `request` sends it,
// and its reply read as the row's result record.
template <class Row>
runtime::Task<support::Result<typename Row::result_type>> call(const Row& row, typename Row::request_type request,
                                                               std::uint64_t epoch) {
  auto asking = computer_helper::request(std::string(row.name), support::helper_protocol::payload_of(request), epoch);
  auto reply = co_await std::move(asking);
  if (!reply) co_return support::fail(reply.error());
  co_return support::json::read<typename Row::result_type>(*reply);
}
// The same, sent only to a running helper (as `request_if_running`): none
// when no helper runs.
template <class Row>
runtime::Task<support::Result<std::optional<typename Row::result_type>>> call_if_running(
    const Row& row, typename Row::request_type request, std::uint64_t epoch) {
  auto asking =
      computer_helper::request_if_running(std::string(row.name), support::helper_protocol::payload_of(request), epoch);
  auto reply = co_await std::move(asking);
  if (!reply) co_return support::fail(reply.error());
  if (!*reply) co_return std::nullopt;
  auto read = support::json::read<typename Row::result_type>(**reply);
  if (!read) co_return support::fail(read.error());
  co_return std::move(*read);
}

// Records the preview scope and mirrors it to a running helper. A lower
// revision succeeds without effect; the same revision with another owner fails.
runtime::Task<support::Status> set_preview_scope(std::optional<std::string> owner, std::uint64_t revision);
// Routes a line from the helper that is not a reply to its listener.
void event(const Json& value);
// A connection of `generation` failed with `reason`: while it is current, the
// failure is recorded, the link paused and the control gate told (on
// Computer Use's pool).
void unavailable(std::string reason, std::uint64_t generation);
// At quit: stops the helper (a "shutdown" request, then close, kill, reap);
// afterwards nothing launches again.
runtime::Task<support::Status> shutdown();

// ---- tests only ----

// The link's process-wide state, read and reset, and its clock replaced, so
// that every test starts from a fresh link.
namespace testing {

// Back to the state at start: the current connection is retired, closed and
// dropped, the reader tasks are waited for (at most 10 s), the decision is
// paused at epoch 0, no failure, no scope, not shutting down, no grant awaited,
// no application, no helper path, the system clock. GENERATION keeps counting.
void reset();
// The clock of every deadline, sleep and poll of the link (the next connection
// and every operation from now on).
void set_clock(std::shared_ptr<support::Clock> clock);

// The connection in the module's slot (live or closed), if any.
std::shared_ptr<Client> current();
// The recorded failure's message.
std::optional<std::string> recorded_failure();
struct Decision {
  bool paused;
  std::uint64_t epoch;
};
Decision decision();
// Holds the launch slot (SPAWNING) as a launching task would, until the guard
// is dropped (waits for a launch under way).
runtime::Mutex::Guard hold_launch_slot();
// Reader tasks still running, over all connections.
std::size_t readers();

}  // namespace testing

}  // namespace computer_helper
