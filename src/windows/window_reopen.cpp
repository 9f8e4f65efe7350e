#include "src/windows/window_reopen.hpp"

#include <exception>
#include <string>
#include <variant>

#include "host/app.hpp"
#include "src/account_store/license.hpp"
#include "src/guards/quit_phase.hpp"
#include "src/service/init_progress.hpp"
#include "src/windows/windows.hpp"
#include "src/guards/profile.hpp"
#include "support/log.hpp"

namespace window_reopen {

namespace {

constexpr std::string_view kTarget = "ridavavoviz_lib::window_reopen";

support::Status as_status(const support::Result<std::shared_ptr<host::Window>>& made) {
  if (!made) return support::fail(made.error());
  return support::ok();
}

bool startup_finished(const host::App& app) {
  const auto init = app.try_state<init_progress::InitState>();
  return init && std::holds_alternative<server::InitStep::Done>(init->receiver.borrow().step);
}

// Posts `step` to the main thread and waits for its answer at most kStepLimit.
// A step that finds its caller gone by the time it runs does nothing.
template <class T, class F>
runtime::Task<support::Result<T>> dispatch(std::shared_ptr<host::App> app, std::shared_ptr<support::Clock> clock,
                                           F step) {
  auto wanted = std::make_shared<std::atomic<bool>>(true);
  auto [tx, rx] = runtime::oneshot<support::Result<T>>();
  app->post_to_main([wanted, tx = std::move(tx), step = std::move(step)]() mutable {
    if (!wanted->load()) return;  // the sender goes unanswered
    tx.send(step());
  });
  auto waiting = rx.recv();
  auto answer = co_await runtime::with_timeout(std::move(clock), kStepLimit, std::move(waiting));
  wanted->store(false);
  if (!answer) co_return support::fail("Orvella window restoration is still waiting for the main thread");
  if (!*answer) co_return support::fail("Orvella window restoration was interrupted");
  co_return std::move(**answer);
}

// On the blocking pool: the signed-in account's revision, once its private
// storage (when one was opened) is still there.
support::Result<std::optional<std::string>> workspace_check() {
  auto revision = license::current_revision();
  if (!revision) return support::fail(revision.error());
  if (*revision && private_storage::PROFILE.is_set() && private_storage::LOCKED.load()) {
    return support::fail("Private storage is locked");
  }
  return *revision;
}

// The presentation step: the label of the window now shown, or none when no
// window exists and start-up has finished.
support::Result<std::optional<std::string>> shown_window(host::App& app) {
  if (windows::service_stopped(app)) {
    TRY_STATUS(as_status(windows::LicenseWindow::create(app)));
    return std::string(windows::kLicenseLabel);
  }
  for (const auto label : {windows::kMainLabel, windows::kLicenseLabel, windows::kLoadingLabel}) {
    auto window = app.window(label);
    if (!window) continue;
    if (window->is_closed()) return support::fail("Could not show Orvella");
    window->show();
    window->set_focus();  // also unminimises it
    if (!window->is_focused()) return support::fail("Could not focus Orvella");
    return std::string(label);
  }
  if (startup_finished(app)) return std::nullopt;
  TRY_STATUS(as_status(windows::LicenseWindow::create(app)));
  return std::string(windows::kLicenseLabel);
}

// On the main thread: present again, then the sign-in or the main window.
support::Result<std::string> restore(host::App& app, const std::optional<std::string>& revision) {
  if (auto shown = TRY(shown_window(app))) return *shown;
  if (!revision) {
    TRY_STATUS(as_status(windows::LicenseWindow::create(app)));
    return std::string(windows::kLicenseLabel);
  }
  // Never behind a quit's back, and never waiting for the quit coordinator.
  TRY_STATUS(task_shutdown::try_running(app, [&]() -> support::Status {
    auto guarded = license::with_current_revision(*revision, [&app] { return windows::MainWindow::create(app); });
    if (!guarded.ran()) return support::fail(guarded.refusal);
    return *guarded.result;
  }));
  return std::string(windows::service_stopped(app) ? windows::kLicenseLabel : windows::kMainLabel);
}

// The whole sequence: the label of the window brought back, or none when
// another reopen was under way.
runtime::Task<support::Result<std::optional<std::string>>> reopen(std::shared_ptr<host::App> app);

}  // namespace

std::optional<Flight> Reopen::begin() const {
  bool expected = false;
  if (!busy->compare_exchange_strong(expected, true)) return std::nullopt;
  return Flight(static_cast<void*>(nullptr), [busy = busy](void*) { busy->store(false); });
}

support::Result<bool> present(host::App& app) {
  const auto shown = TRY(shown_window(app));
  return shown.has_value();
}

namespace {

runtime::Task<support::Result<std::optional<std::string>>> reopen(std::shared_ptr<host::App> app) {
  using Out = support::Result<std::optional<std::string>>;
  const auto reopen = app->try_state<Reopen>();
  std::optional<Flight> flight = reopen ? reopen->begin() : std::optional<Flight>(Flight());
  if (!flight) co_return Out(std::nullopt);  // another reopen is under way
  const auto clock = windows::clock_of(*app);

  auto presenting = dispatch<std::optional<std::string>>(app, clock, [app] { return shown_window(*app); });
  const auto shown = co_await std::move(presenting);
  if (!shown) co_return support::fail(shown.error());
  if (*shown) co_return Out(*shown);

  // The check keeps a share of the flight until it ends, even after the wait gives up.
  using Checked = support::Result<std::optional<std::string>>;
  auto [tx, rx] = runtime::oneshot<Checked>();
  runtime::spawn(
      [share = *flight, tx = std::move(tx)]() mutable -> runtime::Task<void> {
        auto checked = co_await runtime::blocking([] { return workspace_check(); });
        tx.send(std::move(checked));
      },
      "reopen_workspace_check");
  auto checking = rx.recv();
  auto checked = co_await runtime::with_timeout(clock, kStepLimit, std::move(checking));
  if (!checked) {
    co_return support::fail(
        "Orvella is still checking your workspace. Your saved data is unchanged; try opening it again shortly.");
  }
  if (!*checked) co_return support::fail("Orvella workspace verification was interrupted");
  if (!**checked) co_return support::fail((**checked).error());
  const auto revision = ***checked;

  auto restoring = dispatch<std::string>(app, clock, [app, revision] { return restore(*app, revision); });
  auto restored = co_await std::move(restoring);
  if (!restored) co_return support::fail(restored.error());
  co_return Out(std::move(*restored));
}

}  // namespace

runtime::Task<support::Status> reopen_main_for_menu(std::shared_ptr<host::App> app) {
  auto sequence = reopen(std::move(app));
  auto outcome = co_await std::move(sequence);
  if (!outcome) co_return support::fail(outcome.error());
  co_return support::ok();
}

runtime::Task<void> request_window_reopen(std::shared_ptr<host::App> app) {
  support::Result<std::optional<std::string>> outcome = std::nullopt;
  try {
    auto sequence = reopen(app);
    outcome = co_await std::move(sequence);
  } catch (const std::exception& e) {
    outcome = support::fail(std::string("Orvella window restoration was interrupted: ") + e.what());
  }
  if (outcome) {
    if (*outcome) support::log::info(kTarget, "Reopened the application window", {{"label", **outcome}});
    co_return;
  }
  support::log::warn(kTarget, "Could not reopen Orvella from the desktop", {{"error", outcome.error()}});
  windows::show_message(
      *app, windows::MessageDialog{windows::DialogKind::error, std::string(windows::kProductTitle), outcome.error()});
}

}  // namespace window_reopen
