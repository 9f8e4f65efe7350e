// The quit checkpoint: every way of quitting, signing out or changing the
// workspace passes here. The coordinator (`Shutdown`) numbers quit attempts,
// holds the local service's time-limited permit once the service has
// checkpointed its running tasks, records that the owned service was stopped
// and tells the "main" window's page how far a quit has come (the event
// "orvella:task-checkpoint").
//
// A quit runs three steps in order: the checkpoint (`prepare_kill`, which asks
// the owned local service over loopback HTTP to checkpoint its tasks, see
// src/quit/task_shutdown_exchange.hpp), the kill (`kill_ready`, only under a
// still valid permit) and the storage close (`close_storage`). Exit requests
// reach `requested`, which lets an exit through only once that work is done.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/describe.hpp>

#include "host/app.hpp"
#include "src/guards/quit_phase.hpp"
#include "src/service/cli_process.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/secret.hpp"

namespace support::http {
class Client;
}

namespace task_shutdown {

inline constexpr std::string_view kCannotInspectChild = "Cannot inspect the owned task process";
inline constexpr std::string_view kAlreadyPreparing = "Orvella is already preparing to quit";
inline constexpr std::string_view kGenerationExhausted = "Task shutdown generation is exhausted";
inline constexpr std::string_view kQuitCancelled = "Quit was cancelled";
inline constexpr std::string_view kNotConfirmed = "Task shutdown has not been confirmed";
inline constexpr std::string_view kPermitLapsed =
    "Task shutdown permission expired or its process changed. Retry quitting.";
inline constexpr std::string_view kQuietDeadline = "Task checkpoint exceeded the quiet quit deadline";
inline constexpr std::string_view kNotStopped = "The local service must be safely stopped before closing its workspace";
inline constexpr std::string_view kAlreadyClosing = "Orvella is already closing its workspace";
inline constexpr std::string_view kChatOnly = "Task shutdown controls are available in local chat windows only";
inline constexpr std::string_view kNoticeEvent = "orvella:task-checkpoint";
inline constexpr std::string_view kMenuBarItem = "orvella-menu-bar";
inline constexpr int kQuitRequestCode = 200;

inline constexpr std::chrono::seconds kQuietQuitDeadline{15};
inline constexpr std::chrono::seconds kSlowClosing{5};
// A permit is used only while more than this is left of it.
inline constexpr std::chrono::milliseconds kPermitMargin{2000};
// How long a step off the main thread waits for the Computer Use helper to stop.
inline constexpr std::chrono::seconds kHelperStopLimit{10};

// What the page sees: {"id", "generation", "phase"}.
struct ShutdownNotice {
  std::optional<std::string> id;
  std::uint32_t generation = 0;
  std::string phase;
  bool operator==(const ShutdownNotice&) const = default;
};
BOOST_DESCRIBE_STRUCT(ShutdownNotice, (), (id, generation, phase))

// How one attempt reaches the local service: the ready data's address and
// credentials ("ridavavoviz" when the ready data names no user), through the
// application's HTTP client.
struct Connection {
  std::string base_url;
  std::string username;
  support::Secret password;
  std::shared_ptr<support::http::Client> client;
};

// One quit attempt, shared by the phase, the quit sequence and the cancel task.
class Attempt {
 public:
  Attempt(std::string id, std::uint32_t generation);

  const std::string& id() const { return id_; }
  std::uint32_t generation() const { return generation_; }
  bool cancelled() const { return cancelled_.load(); }
  ShutdownNotice notice(std::string_view phase) const;
  // Completes once the attempt is cancelled (at once when it already is).
  runtime::Task<void> cancellation() const;
  // Marks the attempt cancelled and wakes every waiter; under the state lock.
  void cancel();

  void set_connection(std::shared_ptr<const Connection> connection);
  std::shared_ptr<const Connection> connection() const;

 private:
  std::string id_;
  std::uint32_t generation_;
  std::atomic<bool> cancelled_{false};
  runtime::Promise<bool> wake_;
  runtime::SharedFuture<bool> woken_;
  mutable std::mutex connection_mutex_;
  std::shared_ptr<const Connection> connection_;
};

// The local service's time-limited permission to stop it.
struct Permit {
  std::optional<cli::CommandChild> child;             // the owned service when it was confirmed
  std::optional<support::Clock::Monotonic> deadline;  // confirmation + the time then left
  std::uint64_t expires_at = 0;                       // the service's own expiry, ms since the epoch

  // Valid without a live current child; otherwise only for the same process
  // with more than 2 s left on both the monotonic deadline and the wall expiry.
  bool valid(const std::optional<cli::CommandChild>& current, const support::Clock& clock) const;
};

// The error of a failed checkpoint: from the pre-check (programs holding
// private files) or from the checkpoint proper. Only the message is reported.
struct PreparationError {
  enum class Kind { precheck, checkpoint } kind = Kind::checkpoint;
  std::string message;
};

struct Idle {};
struct Preparing {
  std::shared_ptr<Attempt> attempt;
};
struct Cancelling {
  std::shared_ptr<Attempt> attempt;
};
struct Ready {
  Permit permit;
  std::shared_ptr<Attempt> attempt;
};
struct Committed {};
using Phase = std::variant<Idle, Preparing, Cancelling, Ready, Committed>;

// The attempt of a Preparing, Cancelling or Ready phase.
std::shared_ptr<Attempt> attempt_of(const Phase& phase);

struct State {
  Phase phase = Idle{};
  std::uint32_t last_generation = 0;

  struct Started {
    std::shared_ptr<Attempt> attempt;
    std::optional<Permit> reused;  // a still valid permit of a Ready phase
  };
  // Starts (or resumes with a valid permit) an attempt; the phase becomes
  // Preparing. Fails while another attempt is under way or the counter is spent.
  support::Result<Started> prepare(const std::optional<cli::CommandChild>& current, const support::Clock& clock);
};

// What the coordinator's steps call in other subsystems; tests replace them.
struct Hooks {
  // The closing work of the storage close (the private workspace's closing
  // sequence when empty).
  std::function<runtime::Task<support::Status>(std::shared_ptr<host::App>)> close_work;
  // Stops the Computer Use helper application; blocking. None runs in this
  // build when empty.
  std::function<support::Status()> stop_helper;
};

// The quit coordinator, a managed state created idle by the set-up hook
// (`manage`). Its teardown steps are reached through task_shutdown::before_kill,
// kill_ready, close_storage and cancel (src/guards/quit_phase.hpp).
class Shutdown final : public QuitGate {
 public:
  explicit Shutdown(std::shared_ptr<support::Clock> clock = support::Clock::system(), Hooks hooks = {})
      : clock(std::move(clock)), hooks(std::move(hooks)) {}

  runtime::Task<support::Status> before_kill(host::App& app) override;
  support::Status kill_ready(host::App& app) override;
  runtime::Task<support::Status> close_storage(host::App& app) override;
  void cancel(host::App& app) override;

  // The storage close's single permit, taken without waiting.
  runtime::Mutex closing;
  State& state(const std::unique_lock<std::mutex>&) { return state_; }
  bool idle(const std::unique_lock<std::mutex>&) const override { return std::holds_alternative<Idle>(state_.phase); }

  std::atomic<bool> installed{false};  // the terminate hook holds the application

  const std::shared_ptr<support::Clock> clock;
  const Hooks hooks;

 private:
  State state_;
};

// Registers `shutdown` as the application's coordinator: the managed state
// `Shutdown` (the first registration stays), and that coordinator as the
// `QuitGate` the lower floors find. False when a coordinator was registered before.
bool manage(host::App& app, std::shared_ptr<Shutdown> shutdown);

// The owned local service's handle: none before the server state exists or
// while the application owns no service.
support::Result<std::optional<cli::CommandChild>> owned_child(host::App& app);

// Emits the notice to the window labelled "main" only; a failure is ignored.
void notify(host::App& app, const ShutdownNotice& notice);
// Emits "blocked" for the attempt and logs the reason (the page learns only the phase).
void blocked(host::App& app, const Attempt& attempt, std::string_view reason);

// ---- the teardown steps ----

// The checkpoint step: the owned local service checkpoints its tasks and the
// coordinator becomes Ready with its permit. On failure the checkpoint is
// withdrawn, the page sees "blocked" and the service keeps running.
runtime::Task<support::Status> prepare_kill(std::shared_ptr<host::App> app);
// Waits for `work`; when it has not finished after 5 s on `clock`, runs `slow`
// once and keeps waiting. The work is never abandoned.
runtime::Task<support::Status> finish_close(std::shared_ptr<support::Clock> clock, runtime::Task<support::Status> work,
                                            std::function<void()> slow);
// The whole quit: checkpoint, kill, close, then the exit with `code` (0 when
// absent). A failure keeps the application open; with a pending quit request of
// the web-view dialog (`quit_request`, a window label) it is shown in a dialog.
runtime::Task<void> quit(std::shared_ptr<host::App> app, std::optional<int> code,
                         std::optional<std::string> quit_request);


// ---- exit requests ----

// Puts the quit checkpoint in front of the application's termination (on this
// platform: SIGTERM, SIGINT and the host's own exit requests); main thread only.
support::Status install(host::App& app);
// Decides an exit request (returns at once): held while the menu-bar item
// keeps the application reachable, passed for a restart or once the quit is
// committed and storage closed; otherwise held while the quit sequence runs.
void requested(host::App& app, host::RunEvent& event, std::optional<int> code);
// The final exit: true when no owned local service runs, or when it was killed
// under a still valid permit. Never kills without one.
bool finish(host::App& app);
// A sign-out or workspace change failed to tear down: closeFailed and the
// reopenable recovery window.
void exit_failed(host::App& app, const std::string& error);

// ---- commands ----
namespace command {
support::Result<ShutdownNotice> task_shutdown_status(std::shared_ptr<host::Webview> webview);
support::Result<bool> task_shutdown_cancel(std::shared_ptr<host::Webview> webview, std::string id);
}  // namespace command

}  // namespace task_shutdown
