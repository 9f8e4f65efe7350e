// The quit checkpoint's records and the coordinator's bookkeeping, below both
// the coordinator's steps (task_shutdown.hpp) and the checkpoint exchange
// with the local service (task_shutdown_exchange.hpp), which read them: the
// texts, the page's notice, how an attempt reaches the service, the attempt,
// the permit, the phases and the state they move through, and `Coordinator`,
// the quit coordinator's state, clock and hooks, which `Shutdown` completes
// with its teardown steps.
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

// The quit coordinator's bookkeeping: its state under the gate's state lock,
// the storage close's permit, its clock and hooks. `Shutdown`
// (task_shutdown.hpp) adds the teardown steps.
class Coordinator : public QuitGate {
 public:
  explicit Coordinator(std::shared_ptr<support::Clock> clock, Hooks hooks)
      : clock(std::move(clock)), hooks(std::move(hooks)) {}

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

// The owned local service's handle: none before the server state exists or
// while the application owns no service.
support::Result<std::optional<cli::CommandChild>> owned_child(host::App& app);

// Emits the notice to the window labelled "main" only; a failure is ignored.
void notify(host::App& app, const ShutdownNotice& notice);

}  // namespace task_shutdown
