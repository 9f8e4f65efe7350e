// The quit checkpoint: every way of quitting passes here.
//
// Until the local service supervision and the private workspace land, this
// process owns no local service and opens no private profile, so an exit passes
// at once and the storage close has nothing to close.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

#include "host/app.hpp"
#include "src/commands/named_type.hpp"
#include "src/account/license.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace task_shutdown {

struct ShutdownNotice : named_type::Opaque {};

// The quit coordinator; registered idle with one permit.
class Shutdown {
 public:
  Shutdown() = default;
  // The single permit of a storage close; false while another close runs.
  bool try_acquire();
  void release();
  bool installed = false;  // the checkpoint is on the application delegate

  // The quit coordinator's state lock; idle until quits with a checkpoint land.
  std::unique_lock<std::mutex> state_lock() { return std::unique_lock(state_mutex_); }
  bool idle(const std::unique_lock<std::mutex>&) const { return true; }

  // Set once a quit, sign-out or workspace change stopped the owned local
  // service; never cleared.
  std::atomic<bool> service_stopped{false};

 private:
  std::mutex mutex_;
  int permits_ = 1;
  std::mutex state_mutex_;
};

inline constexpr std::string_view kCannotInspect = "Cannot inspect shutdown state";

// Runs `operation` (which gives a support::Result) under the quit
// coordinator's state lock and, inside it, under the account revision guard
// for `revision`. Nullopt: not run, a quit or sign-out is in progress.
template <class F>
auto while_running(host::App& app, std::string_view revision, F&& operation)
    -> std::optional<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto shutdown = app.try_state<Shutdown>();
  if (!shutdown) return R(support::fail(std::string(kCannotInspect)));
  auto lock = shutdown->state_lock();
  if (!shutdown->idle(lock)) return std::nullopt;
  auto guarded = license::with_current_revision(revision, operation);
  if (!guarded.ran()) return R(support::fail(std::move(guarded.refusal)));
  return std::move(*guarded.result);
}

// The checkpoint before the owned local service is stopped outside a quit.
// The service cannot checkpoint its tasks yet, so there is nothing to confirm.
runtime::Task<support::Status> before_kill(host::App& app);

// Stops the owned local service's process group at once and records that it
// was stopped.
support::Status kill_ready(host::App& app);

// Puts the quit checkpoint in front of the application's exit; main thread only.
support::Status install(host::App& app);

// Decides an exit request (returns at once): a restart passes untouched; an
// exit passes when no owned local service runs and no private profile needs
// closing; otherwise it is held and the quit sequence starts.
void requested(host::App& app, host::RunEvent& event, std::optional<int> code);

// The second step of the final exit: true when no local service is owned (or it
// has exited, or was killed under a confirmed quit permit).
bool finish(host::App& app);

// Closes the private storage before an exit (quit, sign-out, a retried close):
// the closing sequence of the private workspace; a failure is shown as a
// failed close in the start-up status.
runtime::Task<support::Status> close_storage(host::App& app);

// Withdraws a confirmed checkpoint, so the coordinator goes back to idle. The
// checkpoint confirms nothing yet, so there is nothing to withdraw.
void cancel(host::App& app);
// A quit or sign-out step failed after it changed something: the start-up
// status shows closeFailed with `error` and the sign-in window is shown as the
// reopenable recovery window.
void exit_failed(host::App& app, const std::string& error);

}  // namespace task_shutdown
