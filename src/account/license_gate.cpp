/*
 * Holds the application's steps back until an account is signed in, and carries out sign-in
 * handoff and logout. `transition` runs a step only under a revision that was accepted earlier or
 * published through `ActivationGate`; otherwise it shows the sign-in window and waits for the gate
 * to change. `activate_at` publishes the revision while the account-write lock is held, which
 * wakes such waiters. Window work goes to the main thread, and work that may block goes to the
 * blocking pool.
 */
#include "src/account/license_gate.hpp"

#include <exception>

#include "src/account_store/device_native.hpp"
#include "src/account_store/license.hpp"
#include "src/quit/task_shutdown.hpp"
#include "src/service/init_progress.hpp"
#include "src/startup/startup_status.hpp"
#include "src/windows/windows.hpp"
#include "src/workspace/private_storage.hpp"
#include "support/co_try.hpp"
#include "support/log.hpp"

namespace license_gate {

// Only the sender is kept; receivers come from `subscribe`. The starting nullopt matches no
// revision, so nothing passes on the gate's value before the first `replace`.
ActivationGate::ActivationGate() : sender_(runtime::watch<std::optional<std::string>>(std::nullopt).first) {}

void ActivationGate::replace(std::string revision) { sender_.send(std::move(revision)); }

GateReceiver ActivationGate::subscribe() const { return sender_.subscribe(); }

std::optional<std::string> ActivationGate::current() const { return sender_.borrow(); }

// Runs `action` on the main thread while `revision` is still the stored one. The reply has three
// outcomes: a value when the action succeeded, an empty optional when the account changed and the
// caller should look again, and an error otherwise.
runtime::Task<StepReply> activation_transition(std::shared_ptr<host::App> app, std::string revision, Action action) {
  auto on_main = app->run_on_main([app, revision, action = std::move(action)]() -> StepReply {
    // The action runs with the account-write lock held, so it must not store or clear the token or
    // enter `with_current_revision` again: that mutex is not recursive.
    auto guarded = license::with_current_revision(revision, [&] { return action(*app); });
    if (guarded.ran()) {
      auto& result = *guarded.result;
      if (!result) return std::unexpected(std::move(result).error());
      return std::optional<StepValue>(std::move(*result));
    }
    // The action was refused, so the revision is read again to tell why: a different or absent one
    // asks for a retry, while an unchanged one makes the refusal a real error.
    auto now = license::current_revision();
    if (!now) return std::unexpected(std::move(now).error());
    if (!*now || **now != revision) return std::optional<StepValue>();
    return support::fail(std::move(guarded.refusal));
  });
  std::optional<support::Result<StepReply>> posted;
  try {
    posted.emplace(co_await std::move(on_main));
  } catch (const std::exception&) {
    posted.reset();
  }
  if (!posted || !*posted) co_return support::fail(std::string(kInterrupted));
  co_return std::move(**posted);
}

RevisionSource current_revision_source() {
  return [] { return license::current_revision(); };
}

// Loops until the action has run under a valid sign-in or an error ends it. `accepted` carries the
// revision from one step to the next, so a later step under the same account passes without a new
// gate signal.
runtime::Task<support::Result<StepValue>> transition(std::weak_ptr<host::App> app, GateReceiver& gate,
                                                     Accepted& accepted, Action action, RevisionSource source) {
  for (;;) {
    // The gate is marked as seen before the stored revision is read. A revision published after
    // this point still counts as a change and ends the wait below; the other order could swallow
    // it.
    const auto gate_value = gate.borrow_and_update();
    auto current = source();
    if (!current) co_return std::unexpected(std::move(current).error());
    // Taken out for this attempt and put back only on success, so a failed step leaves no accepted
    // revision behind.
    const auto taken = std::exchange(accepted, std::nullopt);

    // With "r1" accepted and "r1" stored, the step runs under "r1" whatever the gate holds. With
    // "r2" stored and "r1" both accepted and in the gate, nothing matches and sign-in is asked
    // for.
    std::optional<std::string> run_under;
    if (taken && *current && *taken == **current)
      run_under = **current;
    else if (gate_value && *current && *gate_value == **current)
      run_under = **current;

    // An empty action only asks whether a sign-in is valid, so no main-thread work is needed.
    if (run_under && !action) {
      accepted = std::move(*run_under);
      co_return StepValue();
    }
    if (run_under) {
      auto strong = app.lock();
      if (!strong) co_return support::fail(std::string(kScheduleFailed));
      CO_TRY(auto reply, activation_transition(std::move(strong), *run_under, action));
      if (reply) {
        accepted = std::move(*run_under);
        co_return std::move(*reply);
      }
      // `accepted` is empty by now, so the next round passes only if the gate holds the new
      // revision.
      continue;  // the account changed meanwhile
    }

    {
      auto strong = app.lock();
      if (!strong) co_return support::fail(std::string(kGateClosed));
      if (auto startup = strong->try_state<startup_status::Startup>()) startup->stage(startup_status::Phase::signIn);
      auto show = strong->run_on_main([strong] { return windows::LicenseWindow::create(*strong); });
      std::optional<support::Result<support::Result<std::shared_ptr<host::Window>>>> shown;
      try {
        shown.emplace(co_await std::move(show));
      } catch (const std::exception& e) {
        co_return support::fail(std::string(kOpenLoginFailed) + e.what());
      }
      // The outer result tells whether the main-thread call was carried out, the inner one whether
      // the window was created.
      if (!*shown) co_return support::fail(std::string(kOpenLoginFailed) + shown->error());
      if (!**shown) co_return support::fail(std::string(kOpenLoginFailed) + (*shown)->error());
    }
    // Only the gate is held while waiting, so the application can end meanwhile.
    auto wait = gate.changed();
    const bool changed = co_await std::move(wait);
    if (!changed) co_return support::fail(std::string(kGateClosed));
  }
}

Action confirm_sign_in() {
  return [](host::App&) -> support::Result<StepValue> { return StepValue(); };
}

Action loading_window() {
  return [](host::App& app) -> support::Result<StepValue> {
    auto window = windows::LoadingWindow::create(app);
    if (!window) return support::fail("Failed to create loading window: " + window.error());
    return std::move(*window);
  };
}

Action main_window() {
  return [](host::App& app) -> support::Result<StepValue> {
    if (auto made = windows::MainWindow::create(app); !made) {
      return support::fail("Failed to create main window: " + made.error());
    }
    return StepValue();
  };
}

Action close_sign_in_window() {
  return [](host::App& app) -> support::Result<StepValue> {
    // A sign-in window that is already gone counts as success.
    if (auto window = app.window(windows::kLicenseLabel)) {
      // The framework's close request: listeners may keep it open, which is no failure.
      app.post_to_main([window] { window->close(); });
    }
    return StepValue();
  };
}

}  // namespace license_gate

namespace license_gate {

namespace {

namespace log = support::log;
constexpr std::string_view kTarget = "ridavavoviz_lib::license";

void stage(host::App& app, startup_status::Phase phase) {
  if (auto startup = app.try_state<startup_status::Startup>()) startup->stage(phase);
}

// A missing init state counts as not finished.
bool startup_finished(host::App& app) {
  auto init = app.try_state<init_progress::InitState>();
  if (!init) return false;
  return std::holds_alternative<server::InitStep::Done>(init->receiver.borrow().step);
}

}  // namespace

// Waits for a sign-in other than `stale` and returns its revision.
runtime::Task<support::Result<std::string>> reauthenticate(std::weak_ptr<host::App> app, std::string stale) {
  auto strong = app.lock();
  if (!strong) co_return support::fail(std::string(kGateClosed));
  auto gate_state = strong->try_state<ActivationGate>();
  if (!gate_state) co_return support::fail(std::string(kGateClosed));
  auto gate = gate_state->subscribe();
  // The strong references go before the wait, which can last until the user signs in; the receiver
  // and the weak pointer are enough for the loop.
  gate_state.reset();
  strong.reset();
  Accepted accepted;
  // The stale sign-in counts as none: only a new one lets the loop through.
  RevisionSource source = [stale]() -> support::Result<std::optional<std::string>> {
    auto current = license::current_revision();
    // The gate may still hold the stale revision. Were it reported as stored, both would match and
    // the loop would pass at once without a new sign-in.
    if (current && *current && **current == stale) return std::optional<std::string>();
    return current;
  };
  // `gate` and `accepted` are passed by reference and live in this coroutine's frame, so the task
  // has to be finished before this function returns.
  auto passing = transition(app, gate, accepted, Action(), std::move(source));
  auto passed = co_await std::move(passing);
  if (!passed) co_return std::unexpected(std::move(passed).error());
  // Has a value here: with an empty action, `transition` succeeds only right after setting it.
  co_return std::move(*accepted);
}

// Refuses once a profile is open or while no token is stored. The main window is asked for only
// when startup has already finished; before that, the startup steps waiting at the gate go on by
// themselves.
support::Result<Followup> complete_activation(host::App& app) {
  if (private_storage::PROFILE.is_set()) return support::fail(std::string(kProfileOpened));
  const auto token = license::get_license_token();
  if (!token || token->empty()) return support::fail(std::string(kNoSignIn));
  return startup_finished(app) ? Followup::main_window : Followup::none;
}

support::Status finish_activation(host::App& app, Followup followup) {
  if (followup != Followup::main_window) return support::ok();
  // Created only when absent, and before the sign-in window is closed, so a failed creation leaves
  // the user with the sign-in window.
  if (!app.window(windows::kMainLabel)) {
    if (auto made = windows::MainWindow::create(app); !made)
      return support::fail(std::string(kRecreateFailed) + made.error());
  }
  if (auto main = app.window(windows::kMainLabel)) {
    main->show();
    main->set_focus();
  }
  if (auto license = app.window(windows::kLicenseLabel)) license->close();
  stage(app, startup_status::Phase::ready);
  return support::ok();
}

// Checks and publishes in one stretch under the account-write lock, so the stored account cannot
// change between the check and the gate update. An error from `before` or from the check leaves
// the gate as it was.
support::Result<Followup> activate_at(host::App& app, const std::string& revision,
                                      const std::function<support::Status()>& before) {
  auto guarded = license::with_current_revision(revision, [&]() -> support::Result<Followup> {
    if (before) TRY_STATUS(before());
    auto followup = complete_activation(app);
    if (followup) {
      if (auto gate = app.try_state<ActivationGate>()) gate->replace(revision);
    }
    return followup;
  });
  // `ran()` tells only that the action was called; its own error, such as a missing token, travels
  // inside the result.
  if (!guarded.ran()) return support::fail(std::move(guarded.refusal));
  return std::move(*guarded.result);
}

runtime::Task<support::Status> complete_activation_if_current(host::App& app, std::string expected_revision) {
  log::info(kTarget, "Completing native sign-in handoff");
  auto shared = app.shared_from_this();
  std::optional<support::Result<Followup>> done;
  try {
    // `activate_at` may wait for the account-write lock, so it runs on the blocking pool, with
    // `shared` keeping the application alive until it is done.
    auto job = runtime::blocking([shared, expected_revision]() -> support::Result<Followup> {
      auto followup = activate_at(*shared, expected_revision);
      if (followup) log::info(kTarget, "Native sign-in handoff accepted");
      return followup;
    });
    done.emplace(co_await std::move(job));
  } catch (const std::exception&) {
    done.reset();
  }
  // Empty means that the job threw; a refusal by the job itself is logged and returned with its
  // own text.
  if (!done) co_return support::fail(std::string(kHandoffInterrupted));
  if (!*done) {
    log::warn(kTarget, "Native sign-in handoff rejected", {{"error", done->error()}});
    co_return std::unexpected(std::move(*done).error());
  }
  // No window work is left: the revision is already in the gate, where a waiting `transition`
  // picks it up.
  if (**done == Followup::none) co_return support::ok();
  // The window work runs on the main thread once the account-write lock is released.
  std::optional<support::Result<support::Status>> shown;
  try {
    auto work = shared->run_on_main([shared, followup = **done] { return finish_activation(*shared, followup); });
    shown.emplace(co_await std::move(work));
  } catch (const std::exception&) {
    shown.reset();
  }
  // Three layers: no value when the call threw, an outer error when it could not be run, and an
  // inner status from the window work itself.
  if (!shown || !*shown) co_return support::fail(std::string(kHandoffInterrupted));
  if (!**shown) {
    log::warn(kTarget, "Native sign-in handoff rejected", {{"error", (*shown)->error()}});
    co_return std::move(**shown);
  }
  co_return support::ok();
}

runtime::Task<support::Status> show_license_window(host::App& app) {
  // With a profile open, showing the sign-in window amounts to a logout, so the whole of
  // `clear_license` runs instead.
  if (private_storage::PROFILE.is_set()) {
    auto signing_out = license::clear_license(app);
    co_return co_await std::move(signing_out);
  }
  if (auto device = app.try_state<device_native::DeviceAuthority>(); device && device->authority)
    device->authority->invalidate();
  auto shared = app.shared_from_this();
  std::optional<support::Result<support::Status>> shown;
  try {
    auto work = shared->run_on_main([shared]() -> support::Status {
      stage(*shared, startup_status::Phase::signIn);
      auto window = windows::LicenseWindow::create(*shared);
      if (!window) return support::fail(std::string(kOpenLoginFailed) + window.error());
      // Closed only after the sign-in window exists, so a failure above keeps the main window.
      if (auto main = shared->window(windows::kMainLabel)) main->close();
      return support::ok();
    });
    shown.emplace(co_await std::move(work));
  } catch (const std::exception& e) {
    co_return support::fail(std::string(kOpenLoginFailed) + e.what());
  }
  if (!*shown) co_return support::fail(std::string(kOpenLoginFailed) + shown->error());
  co_return std::move(**shown);
}

}  // namespace license_gate

namespace license {

// Signs out in one of two ways. With no profile open and no server state, clearing the stored
// token is enough. Otherwise the order is logout, clear, close storage, restart, and a failing
// step keeps the later ones from running.
runtime::Task<support::Status> clear_license(host::App& app) {
  // The write goes through the secret store: on the blocking pool.
  auto shared = app.shared_from_this();
  const auto clear = [shared] { return write_license(*shared, std::nullopt, std::nullopt); };
  if (!private_storage::PROFILE.is_set() && !app.try_state<server::ServerState>()) {
    auto clearing = runtime::blocking(clear);
    auto cleared = co_await std::move(clearing);
    if (!cleared) co_return std::unexpected(std::move(cleared).error());
    co_return support::ok();
  }
  {
    // Comes before the token is cleared: if logout fails, the stored token is still there.
    auto locked = private_storage::logout(app.shared_from_this());
    auto logged_out = co_await std::move(locked);
    if (!logged_out) co_return logged_out;
  }
  auto clearing = runtime::blocking(clear);
  if (auto cleared = co_await std::move(clearing); !cleared) {
    // The profile has been logged out by now but the token could not be cleared, so the failure
    // also goes to `exit_failed` and not just to the caller.
    task_shutdown::exit_failed(app, cleared.error());
    co_return std::unexpected(std::move(cleared).error());
  }
  {
    auto closing = task_shutdown::close_storage(app);
    auto closed = co_await std::move(closing);
    if (!closed) co_return closed;
  }
  // Reached only after storage has closed without an error.
  app.request_restart();
  co_return support::ok();
}

}  // namespace license
