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
// The records the steps and the exchange share, and the coordinator's
// bookkeeping, are in src/quit/task_shutdown_state.hpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "src/quit/task_shutdown_state.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace task_shutdown {

// The quit coordinator, a managed state created idle by the set-up hook
// (`manage`). Its teardown steps are reached through task_shutdown::before_kill,
// kill_ready, close_storage and cancel (src/guards/quit_phase.hpp).
class Shutdown final : public Coordinator {
 public:
  explicit Shutdown(std::shared_ptr<support::Clock> clock = support::Clock::system(), Hooks hooks = {})
      : Coordinator(std::move(clock), std::move(hooks)) {}

  runtime::Task<support::Status> before_kill(host::App& app) override;
  support::Status kill_ready(host::App& app) override;
  runtime::Task<support::Status> close_storage(host::App& app) override;
  void cancel(host::App& app) override;
};

// Registers `shutdown` as the application's coordinator: the managed state
// `Shutdown` (the first registration stays), and that coordinator as the
// `QuitGate` the lower floors find. False when a coordinator was registered before.
bool manage(host::App& app, std::shared_ptr<Shutdown> shutdown);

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
