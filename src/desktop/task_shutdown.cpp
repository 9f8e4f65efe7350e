/*
 * Serves the application's exit steps around one shared `Shutdown` state: exit requests are
 * filtered, the owned local service is killed and the private storage is closed. The state is
 * looked up in the app, so it must be registered before `install`, `kill_ready` or `close_storage`
 * can succeed. `finish` works without it and kills the service without setting `service_stopped`,
 * whereas `kill_ready` sets that flag.
 */
#include "src/desktop/task_shutdown.hpp"

#include "src/shell/startup_status.hpp"
#include "src/workspace/private_storage.hpp"
#include "src/service/server.hpp"
#include "src/windows/webview_recovery.hpp"
#include "src/windows/windows.hpp"
#include "support/log.hpp"

namespace task_shutdown {

namespace {
constexpr std::string_view kTarget = "ridavavoviz_lib::task_shutdown";
}

bool Shutdown::try_acquire() {
  std::lock_guard lock(mutex_);
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

// Adds a permit with no upper bound, so it must follow a successful `try_acquire`; a stray call
// would raise the count to 2 and let two closes overlap.
void Shutdown::release() {
  std::lock_guard lock(mutex_);
  ++permits_;
}

support::Status install(host::App& app) {
  if (!app.on_main_thread()) return support::fail("Native quit setup requires the main thread");
  auto shutdown = app.try_state<Shutdown>();
  if (!shutdown) return support::fail("Cannot install the native task quit checkpoint");
  if (shutdown->installed) return support::fail("Native quit checkpoint was already installed");
  shutdown->installed = true;
  support::log::info(kTarget, "AppKit quit now enters the task checkpoint before termination");
  return support::ok();
}

void requested(host::App& app, host::RunEvent& event, std::optional<int> code) {
  // An empty `code` compares unequal here, so only an explicit restart code returns early.
  if (code == host::App::restart_exit_code) return;
  // A quit chosen in the web-view reload dialog (code 200) ends with code 0. No
  // owned local service and no private profile: nothing else holds the exit.
  if (webview_recovery::take_quit_request(code)) {
    event.prevent_exit();
    app.request_exit(0);
  }
}

// The owned local service's group is stopped at the final exit: nothing of it
// may outlive the application.
bool finish(host::App& app) {
  if (auto state = app.try_state<server::ServerState>()) {
    if (auto child = state->owned_child()) child->kill_now();
  }
  return true;
}

runtime::Task<support::Status> before_kill(host::App&) { co_return support::ok(); }

support::Status kill_ready(host::App& app) {
  auto shutdown = app.try_state<Shutdown>();
  if (!shutdown) return support::fail(std::string(kCannotInspect));
  if (auto state = app.try_state<server::ServerState>()) {
    if (auto child = state->owned_child()) child->kill_now();
  }
  // Reached also when no child is owned: the flag tells that the stop step ran.
  shutdown->service_stopped.store(true);
  return support::ok();
}

runtime::Task<support::Status> close_storage(host::App& app) {
  auto shutdown = app.try_state<Shutdown>();
  if (!shutdown) co_return support::fail("The quit coordinator is unavailable");
  // Does not wait: while the first close is suspended below, a second caller finds 0 permits and
  // fails at once.
  if (!shutdown->try_acquire()) co_return support::fail("Orvella is already closing its workspace");
  auto startup = app.try_state<startup_status::Startup>();
  if (startup) startup->stage(startup_status::Phase::closing);
  std::optional<support::Status> closed;
  // A thrown `std::exception` becomes a failed status so that `release` below is still reached;
  // otherwise the permit would stay at 0 and later closes would be refused.
  try {
    auto close = private_storage::before_exit(app.shared_from_this());
    closed.emplace(co_await std::move(close));
  } catch (const std::exception& e) {
    closed.emplace(support::fail(std::string(e.what())));
  }
  shutdown->release();
  if (!*closed && startup) startup->close_failed(closed->error());
  co_return std::move(*closed);
}

void cancel(host::App&) {}
void exit_failed(host::App& app, const std::string& error) {
  if (auto startup = app.try_state<startup_status::Startup>()) startup->close_failed(error);
  // The captured pointer keeps the application alive until the posted task runs.
  auto shared = app.shared_from_this();
  app.post_to_main([shared] { (void)windows::LicenseWindow::create(*shared); });
}

}  // namespace task_shutdown
