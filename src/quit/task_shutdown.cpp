/*
 * Takes the application from an exit request to its exit in three ordered steps: checkpoint the
 * local service, kill it, close private storage. The steps meet in the phase kept by the
 * coordinator: prepare_kill moves it to Ready, kill_ready turns a valid Ready into Committed, and
 * a cancellation goes through Cancelling back to Idle. The phase is read and written under
 * state_lock, which is released before a wait or a message to the page, so a step that waited
 * checks the phase again. requested holds the exit and starts the sequence, which asks for the
 * exit again after the last step succeeds.
 */
#include "src/quit/task_shutdown.hpp"

#include <algorithm>
#include <future>

#include "host/window.hpp"
#include "src/quit/task_shutdown_exchange.hpp"
#include "src/service/server.hpp"
#include "src/startup/startup_status.hpp"
#include "src/windows/webview_recovery.hpp"
#include "src/windows/windows.hpp"
#include "src/workspace/private_storage.hpp"
#include "src/workspace/private_storage_processes.hpp"
#include "support/log.hpp"

namespace task_shutdown {

namespace {

using support::fail;

bool same_attempt(const std::shared_ptr<Attempt>& a, const Attempt& b) { return a && a->id() == b.id(); }

// Tells the service to withdraw the attempt's checkpoint, then makes the
// coordinator idle again unless something moved it on meanwhile; true when
// it did.
runtime::Task<bool> withdraw(std::shared_ptr<Shutdown> shutdown, std::shared_ptr<Attempt> attempt) {
  auto fence = cancel_fence(attempt, shutdown->clock);
  // Awaited without the lock. The outcome is not looked at, since cancel_fence only logs a
  // cancellation that the service did not confirm.
  co_await std::move(fence);
  auto lock = shutdown->state_lock();
  auto& state = shutdown->state(lock);
  const auto* cancelling = std::get_if<Cancelling>(&state.phase);
  // The phase may have moved during the wait. Comparing ids keeps an older attempt from putting a
  // newer one back to Idle.
  if (!cancelling || !same_attempt(cancelling->attempt, *attempt)) co_return false;
  state.phase = Idle{};
  co_return true;
}

// The page's cancellation (or a withdrawn permit) reaches the service, then
// the page learns that the coordinator is idle again.
void start_cancel_task(std::shared_ptr<host::App> app, std::shared_ptr<Attempt> attempt) {
  runtime::spawn(
      [app, attempt]() -> runtime::Task<void> {
        auto shutdown = app->try_state<Shutdown>();
        if (!shutdown) co_return;
        auto back = withdraw(shutdown, attempt);
        if (co_await std::move(back)) notify(*app, attempt->notice("cancelled"));
      },
      "task shutdown cancel");
}

// Cancels a Preparing or Ready attempt (with `id` when given) under the lock.
std::shared_ptr<Attempt> cancel_locked(State& state, std::optional<std::string_view> id) {
  auto attempt = attempt_of(state.phase);
  if (!attempt || std::holds_alternative<Cancelling>(state.phase)) return nullptr;
  // A page that still holds the id of an earlier attempt cannot cancel the present one. Without an
  // id, whichever attempt is under way is taken.
  if (id && attempt->id() != *id) return nullptr;
  // The mark stops the exchange, which looks at it around its waits; the new phase keeps
  // prepare_kill from turning a permit that arrives late into Ready.
  attempt->cancel();
  state.phase = Cancelling{attempt};
  return attempt;
}

// Stops the Computer Use helper. The main thread never waits for it; any
// other thread waits at most kHelperStopLimit.
void stop_helper(host::App& app, const Hooks& hooks) {
  if (!hooks.stop_helper) return;
  // Shared with the task, because the task can outlive this call: the main thread returns at once
  // and other threads give up at the limit.
  auto done = std::make_shared<std::promise<void>>();
  auto stopped = done->get_future();
  runtime::spawn(
      [stop = hooks.stop_helper, done]() -> runtime::Task<void> {
        auto work = runtime::blocking([&] { return stop(); });
        const auto result = co_await std::move(work);
        // A failed stop is only logged, and the promise is fulfilled either way so that a waiting
        // thread is released.
        if (!result)
          support::log::warn(kLogTarget, "Computer Use helper stopped during shutdown", {{"error", result.error()}});
        done->set_value();
      },
      "computer helper shutdown");
  if (app.on_main_thread()) return;
  if (stopped.wait_for(kHelperStopLimit) != std::future_status::ready)
    support::log::warn(kLogTarget, "Computer Use helper stopped during shutdown",
                       {{"error", "the helper did not answer in time"}});
}

void show_recovery_on_main(const std::shared_ptr<host::App>& app) {
  app->post_to_main([app] { windows::show_recovery(*app); });
}

}  // namespace

bool manage(host::App& app, std::shared_ptr<Shutdown> shutdown) {
  const bool first = app.manage_shared(std::move(shutdown));
  // The gate is the coordinator that stays registered, whichever came first.
  (void)app.manage_shared<QuitGate>(app.try_state<Shutdown>());
  return first;
}

void blocked(host::App& app, const Attempt& attempt, std::string_view reason) {
  notify(app, attempt.notice("blocked"));
  support::log::warn(kLogTarget, "quit aborted: active work was not confirmed safe", {{"reason", std::string(reason)}});
}

// ---- the teardown steps ----

runtime::Task<support::Status> prepare_kill(std::shared_ptr<host::App> app) {
  auto shutdown = app->try_state<Shutdown>();
  if (!shutdown) co_return fail(std::string(kCannotInspect));
  auto child = owned_child(*app);
  if (!child) co_return fail(child.error());
  std::optional<State::Started> started;
  {
    auto lock = shutdown->state_lock();
    auto& state = shutdown->state(lock);
    // A repeated quit after a completed kill succeeds without a new attempt. When a live service
    // is present despite the commit, a new checkpoint has to run.
    if (std::holds_alternative<Committed>(state.phase) && (!*child || (*child)->has_exited())) co_return support::ok();
    auto begun = state.prepare(*child, *shutdown->clock);
    if (!begun) co_return fail(begun.error());
    started.emplace(std::move(*begun));
  }
  const auto attempt = started->attempt;
  notify(*app, attempt->notice("preparing"));

  // The deadline covers the whole exchange, including the repeated requests to a service that is
  // not ready yet, a loop that has no limit of its own.
  auto exchange = checked_prepare(app, shutdown, attempt, std::move(started->reused));
  auto quiet = runtime::with_timeout(shutdown->clock, kQuietQuitDeadline, std::move(exchange));
  auto outcome = co_await std::move(quiet);
  std::optional<Permit> permit;
  std::string reason;
  if (!outcome)
    reason = kQuietDeadline;
  else if (!*outcome)
    reason = (*outcome).error().message;
  else
    permit = std::move(**outcome);
  if (permit) {
    // Programs that opened private files after the first look stop the quit too.
    auto look = private_storage::preflight_external_users(*app, {});
    const auto holders = co_await std::move(look);
    if (!holders) {
      // Dropping the permit sends the attempt down the same path as a failed exchange, so the
      // service is told to withdraw its checkpoint.
      reason = holders.error();
      permit.reset();
    }
  }

  // The outcome is decided under the lock and acted on after it, because notifying and withdrawing
  // must not happen while the lock is held.
  bool ready = false;
  bool cancelling = false;
  {
    auto lock = shutdown->state_lock();
    auto& state = shutdown->state(lock);
    const auto* preparing = std::get_if<Preparing>(&state.phase);
    // If the page cancels while the last look runs, the phase is already Cancelling, so this is
    // false and neither branch below changes it. The permit is discarded, and the task started by
    // that cancellation does the withdrawing.
    const bool current = preparing && same_attempt(preparing->attempt, *attempt) && !attempt->cancelled();
    if (permit && current) {
      state.phase = Ready{std::move(*permit), attempt};
      ready = true;
    } else if (!permit && current) {
      attempt->cancel();
      state.phase = Cancelling{attempt};
      cancelling = true;
    }
  }
  if (ready) {
    notify(*app, attempt->notice("ready"));
    support::log::info(kLogTarget, "Desktop tasks and file restores checkpointed before exit");
    co_return support::ok();
  }
  // A permit still held here belongs to an attempt that was cancelled meanwhile, so cancellation
  // is the reason to report, whatever the exchange returned.
  if (permit || reason.empty()) reason = kQuitCancelled;
  if (cancelling) {
    auto back = withdraw(shutdown, attempt);
    // The page hears "blocked" only if this call brought the coordinator back to Idle.
    if (co_await std::move(back)) blocked(*app, *attempt, reason);
  }
  co_return fail(std::move(reason));
}

runtime::Task<support::Status> Shutdown::before_kill(host::App& app) {
  auto step = prepare_kill(app.shared_from_this());
  co_return co_await std::move(step);
}

// Checks the permit and kills the service in one stretch under two locks, the state lock first and
// then the slot's mutex. Any other code that needs both must take them in that order, or the two
// can deadlock.
support::Status Shutdown::kill_ready(host::App& app) {
  Shutdown* const shutdown = this;
  std::shared_ptr<Attempt> lapsed;
  {
    auto lock = shutdown->state_lock();
    auto& state = shutdown->state(lock);
    auto server = app.try_state<server::ServerState>();
    // Without a server state there is no process to kill, so the step commits at once and
    // close_storage may follow.
    if (!server) {
      state.phase = Committed{};
      shutdown->service_stopped.exchange(true);
      return support::ok();
    }
    std::lock_guard slot(server->slot->mutex);
    auto& child = server->slot->child;
    const bool live = child && !child->has_exited();
    // Makes a second call harmless: the kill was done before and no live process has taken its
    // place.
    if (std::holds_alternative<Committed>(state.phase) && !live) return support::ok();
    auto* ready = std::get_if<Ready>(&state.phase);
    if (!ready) return fail(std::string(kNotConfirmed));
    // The permit is checked against the child now in the slot and the present time. Splitting this
    // check from the kill would let the child change or the permit run out in between.
    if (ready->attempt->cancelled() || !ready->permit.valid(child, *shutdown->clock)) {
      lapsed = ready->attempt;
      state.phase = Idle{};
    } else {
      // The slot is emptied before the kill, so whoever takes its mutex next finds no child there.
      if (auto taken = std::exchange(child, std::nullopt)) taken->kill_now();
      state.phase = Committed{};
      shutdown->service_stopped.exchange(true);
    }
  }
  // Reported only after both locks are released, since blocked notifies the page.
  if (lapsed) {
    blocked(app, *lapsed, kPermitLapsed);
    return fail(std::string(kPermitLapsed));
  }
  stop_helper(app, shutdown->hooks);
  return support::ok();
}

// Runs the work as a task of its own and waits on a shared future, so the time limit ends only the
// first wait and not the work. With a limit of 5 s, work that takes 3 s never triggers slow; work
// that takes 8 s triggers it at 5 s and its result is returned at 8 s.
runtime::Task<support::Status> finish_close(std::shared_ptr<support::Clock> clock, runtime::Task<support::Status> work,
                                            std::function<void()> slow) {
  auto [promise, done] = runtime::shared_future<support::Status>();
  runtime::spawn(
      [work = std::move(work), promise = std::move(promise)]() mutable -> runtime::Task<void> {
        std::optional<support::Status> result;
        try {
          result.emplace(co_await std::move(work));
        } catch (const std::exception& e) {
          // An exception becomes an ordinary failure, so the caller gets a status with its text.
          result.emplace(fail(std::string(e.what())));
        }
        promise.set(std::move(*result));
      },
      "storage closing");
  auto first = runtime::with_timeout(clock, kSlowClosing, done.get());
  auto early = co_await std::move(first);
  // The future can also end without a value; that counts as a failed close, never as success.
  if (early) co_return early->value_or(fail("Private storage closing was interrupted"));
  if (slow) slow();
  auto rest = done.get();
  auto result = co_await std::move(rest);
  co_return result.value_or(fail("Private storage closing was interrupted"));
}

runtime::Task<support::Status> Shutdown::close_storage(host::App& app) {
  Shutdown* const shutdown = this;
  // Storage must not close under a running service, so this step refuses to start until kill_ready
  // has recorded the stop.
  if (!shutdown->service_stopped.load()) co_return fail(std::string(kNotStopped));
  // Held until this coroutine ends. A second close during that time fails at once instead of
  // queueing.
  auto closing = shutdown->closing.try_lock();
  if (!closing) co_return fail(std::string(kAlreadyClosing));
  auto startup = app.try_state<startup_status::Startup>();
  if (startup) startup->stage(startup_status::Phase::closing);
  auto shared = app.shared_from_this();
  // A hook, when set, replaces the real closing work entirely.
  auto work = shutdown->hooks.close_work ? shutdown->hooks.close_work(shared) : private_storage::before_exit(shared);
  auto close = finish_close(shutdown->clock, std::move(work), [shared] { show_recovery_on_main(shared); });
  auto closed = co_await std::move(close);
  if (!closed) {
    support::log::error(kLogTarget, "Desktop teardown failed; preserving a reopenable recovery window",
                        {{"error", closed.error()}});
    if (startup) startup->close_failed(closed.error());
    show_recovery_on_main(shared);
  }
  co_return closed;
}

runtime::Task<void> quit(std::shared_ptr<host::App> app, std::optional<int> code,
                         std::optional<std::string> quit_request) {
  auto checkpoint = prepare_kill(app);
  auto step = co_await std::move(checkpoint);
  // Each step runs only if the one before succeeded; the first failure stays in step and is what
  // the end of the function reports.
  if (step) {
    // The kill may wait for the helper application: off the runtime's threads.
    auto kill = runtime::blocking([&] { return kill_ready(*app); });
    step = co_await std::move(kill);
  }
  if (step) {
    auto close = close_storage(*app);
    step = co_await std::move(close);
  }
  if (step) {
    // The exit's job takes this task's reference to the main thread: let go
    // here, on a runtime thread, it could be the last one once the main loop
    // has ended, and the application's windows must be torn down on the main
    // thread.
    host::App* const target = app.get();
    // The call goes through the raw pointer because app itself has been moved into the job.
    target->post_to_main([held = std::move(app), exit_code = code.value_or(0)] { held->request_exit(exit_code); });
    co_return;
  }
  if (quit_request) webview_recovery::quit_failed(*app, *quit_request, step.error());
}

void Shutdown::cancel(host::App& app) {
  Shutdown* const shutdown = this;
  std::shared_ptr<Attempt> attempt;
  {
    auto lock = shutdown->state_lock();
    attempt = cancel_locked(shutdown->state(lock), std::nullopt);
  }
  // Nothing was cancelled, for example because a cancellation is already running; its own task
  // will inform the page.
  if (!attempt) return;
  notify(app, attempt->notice("cancelling"));
  start_cancel_task(app.shared_from_this(), attempt);
}

// ---- exit requests ----

support::Status install(host::App& app) {
  if (!app.on_main_thread()) return fail("Native quit setup requires the main thread");
  auto shutdown = app.try_state<Shutdown>();
  if (!shutdown) return fail("Cannot install the native task quit checkpoint");
  // Setting the flag and reading its old value is one operation, so of two calls only the first
  // succeeds.
  if (shutdown->installed.exchange(true)) return fail("The native application delegate already owns its quit decision");
  support::log::info(kLogTarget, "AppKit quit now enters the task checkpoint before termination");
  return support::ok();
}

void requested(host::App& app, host::RunEvent& event, std::optional<int> code) {
  if (!code) {
    // Only an item that a desktop host shows keeps the application running.
    if (app.status_item_shown(kMenuBarItem)) {
      event.prevent_exit();
      return;
    }
  }
  // A restart passes without a checkpoint or a kill from here.
  if (code == host::App::restart_exit_code) return;
  auto quit_request = webview_recovery::take_quit_request(code);
  bool committed = false;
  // Only a successful lookup that finds no live process counts. If the lookup fails, committed
  // stays false and the full sequence runs.
  if (auto child = owned_child(app); child && (!*child || (*child)->has_exited())) {
    if (auto shutdown = app.try_state<Shutdown>()) {
      auto lock = shutdown->state_lock();
      committed = std::holds_alternative<Committed>(shutdown->state(lock).phase);
    }
  }
  // With a private profile in use, a commit is not enough: storage must also be locked. Without a
  // profile there is nothing to lock.
  if (committed && (!private_storage::PROFILE.is_set() || private_storage::LOCKED.load())) {
    if (!quit_request) return;
    // The exit is asked for again with 0, so the code that carried the dialog's request does not
    // become the exit code.
    event.prevent_exit();
    app.request_exit(0);
    return;
  }
  event.prevent_exit();
  // A plain request with code 3 ends with 3 after the sequence, one without a code ends with 0,
  // and a dialog's request ends with 0 whatever its code.
  const int exit_code = quit_request ? 0 : code.value_or(0);
  runtime::spawn(
      [app = app.shared_from_this(), exit_code, quit_request]() mutable -> runtime::Task<void> {
        // The sequence holds the only reference of this task (see its end).
        auto sequence = quit(std::move(app), exit_code, quit_request);
        co_await std::move(sequence);
      },
      "quit sequence");
}

bool finish(host::App& app) {
  auto child = owned_child(app);
  // A failed lookup does not prove that the service is gone, so it falls through to kill_ready,
  // which insists on a permit.
  if (child && (!*child || (*child)->has_exited())) return true;
  return kill_ready(app).has_value();
}

void exit_failed(host::App& app, const std::string& error) {
  support::log::error(kLogTarget, "Desktop teardown failed; preserving a reopenable recovery window",
                      {{"error", error}});
  if (auto startup = app.try_state<startup_status::Startup>()) startup->close_failed(error);
  show_recovery_on_main(app.shared_from_this());
}

// ---- commands ----

namespace command {

support::Result<ShutdownNotice> task_shutdown_status(std::shared_ptr<host::Webview> webview) {
  auto app = webview->app();
  auto shutdown = app ? app->try_state<Shutdown>() : nullptr;
  if (!shutdown) return fail(std::string(kCannotInspect));
  auto lock = shutdown->state_lock();
  const auto& state = shutdown->state(lock);
  if (const auto* p = std::get_if<Preparing>(&state.phase)) return p->attempt->notice("preparing");
  if (const auto* c = std::get_if<Cancelling>(&state.phase)) return c->attempt->notice("cancelling");
  if (const auto* r = std::get_if<Ready>(&state.phase)) return r->attempt->notice("ready");
  // Reached for Committed as well as Idle, so the page sees "idle" in both. There is no attempt to
  // name, only the last generation.
  return ShutdownNotice{std::nullopt, state.last_generation, "idle"};
}

support::Result<bool> task_shutdown_cancel(std::shared_ptr<host::Webview> webview, std::string id) {
  auto app = webview->app();
  auto shutdown = app ? app->try_state<Shutdown>() : nullptr;
  if (!shutdown) return fail(std::string(kCannotInspect));
  std::shared_ptr<Attempt> attempt;
  {
    auto lock = shutdown->state_lock();
    attempt = cancel_locked(shutdown->state(lock), id);
  }
  // False means that no attempt matched or that it was already being cancelled; an error is kept
  // for a missing coordinator.
  if (!attempt) return false;
  notify(*app, attempt->notice("cancelling"));
  start_cancel_task(app, attempt);
  return true;
}

}  // namespace command

}  // namespace task_shutdown
