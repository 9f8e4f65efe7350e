// The quit checkpoint as the other folders see it: its short state lock with
// the question asked under it (is a quit, sign-out or workspace change under
// way?), the guards built on them, and the teardown steps that a sign-out, a
// workspace change or a failed start-up run. The coordinator itself
// (src/quit/task_shutdown) implements `QuitGate`; the application's set-up
// registers it as the managed state `QuitGate` (task_shutdown::manage), where
// `gate` finds it. Other folders include only this header.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "src/guards/account_revision.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace task_shutdown {

inline constexpr std::string_view kCannotInspect = "Cannot inspect shutdown state";
inline constexpr std::string_view kRestoring = "Orvella is restoring its local service. Try opening it again shortly.";
inline constexpr std::string_view kFinishing = "Orvella is finishing a shutdown operation";
inline constexpr std::string_view kNoCoordinator = "The quit coordinator is unavailable";

// The coordinator's state lock: short, never held across a wait (the guards
// below run their caller's short synchronous work under it).
class QuitGate {
 public:
  QuitGate() = default;
  QuitGate(const QuitGate&) = delete;
  QuitGate& operator=(const QuitGate&) = delete;
  virtual ~QuitGate() = default;

  std::unique_lock<std::mutex> state_lock() { return std::unique_lock(state_mutex_); }
  std::unique_lock<std::mutex> try_state_lock() { return std::unique_lock(state_mutex_, std::try_to_lock); }
  // Under the state lock: no quit, sign-out or workspace change is under way.
  virtual bool idle(const std::unique_lock<std::mutex>& lock) const = 0;

  // The teardown steps of `app`'s coordinator (the free functions below say
  // what each does).
  virtual runtime::Task<support::Status> before_kill(host::App& app) = 0;
  virtual support::Status kill_ready(host::App& app) = 0;
  virtual runtime::Task<support::Status> close_storage(host::App& app) = 0;
  virtual void cancel(host::App& app) = 0;

  // Set once the owned local service was stopped for a quit, sign-out or
  // workspace change (or none existed); never cleared.
  std::atomic<bool> service_stopped{false};

 private:
  std::mutex state_mutex_;
};

// The application's coordinator (the managed state `QuitGate`); none before its set-up.
std::shared_ptr<QuitGate> gate(const host::App& app);

// Runs `operation` (which gives a support::Result) under the quit
// coordinator's state lock and, inside it, under the account revision guard
// for `revision`. Nullopt: not run, a quit or sign-out is in progress.
template <class F>
auto while_running(host::App& app, std::string_view revision, F&& operation)
    -> std::optional<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto shutdown = gate(app);
  if (!shutdown) return R(support::fail(std::string(kCannotInspect)));
  auto lock = shutdown->state_lock();
  if (!shutdown->idle(lock)) return std::nullopt;
  auto guarded = license::with_current_revision(revision, operation);
  if (!guarded.ran()) return R(support::fail(std::move(guarded.refusal)));
  return std::move(*guarded.result);
}

// Runs `work` (which gives a support::Result) under the state lock, never
// waiting for it: a busy lock or a quit under way refuse at once. For the
// main thread.
template <class F>
auto try_running(host::App& app, F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto shutdown = gate(app);
  if (!shutdown) return R(support::fail(std::string(kRestoring)));
  auto lock = shutdown->try_state_lock();
  if (!lock.owns_lock()) return R(support::fail(std::string(kRestoring)));
  if (!shutdown->idle(lock)) return R(support::fail(std::string(kFinishing)));
  return work();
}

// ---- the teardown steps other folders start ----
// Each runs the step of the application's coordinator; without one the first
// two fail with kCannotInspect, the closing step with kNoCoordinator, and
// `cancel` does nothing.

// The checkpoint step for teardowns other than a quit (sign-out, workspace change).
runtime::Task<support::Status> before_kill(host::App& app);
// The kill step: under a valid permit the owned process group is killed at
// once and the phase becomes Committed; then the helper application is
// stopped (waited for, with a time limit, only off the main thread).
support::Status kill_ready(host::App& app);
// The closing step: only after the service was stopped; one at a time. The
// recovery window appears when closing takes more than 5 s; a failure leaves
// closeFailed and the recovery window.
runtime::Task<support::Status> close_storage(host::App& app);
// Withdraws a confirmed checkpoint that will not be followed by a kill: the
// phase goes back to Idle through Cancelling, as when the page cancels.
void cancel(host::App& app);

}  // namespace task_shutdown
