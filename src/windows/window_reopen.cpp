#include "src/windows/window_reopen.hpp"

#include <exception>

#include "host/app.hpp"
#include "src/account/license.hpp"
#include "src/windows/windows.hpp"
#include "support/log.hpp"

namespace window_reopen {

namespace {

constexpr std::string_view kTarget = "ridavavoviz_lib::window_reopen";

// On the main thread: the label of the window brought back, or the failure.
support::Result<std::string> bring_back(host::App& app) {
  for (const auto label : {windows::kMainLabel, windows::kLicenseLabel, windows::kLoadingLabel}) {
    if (auto window = app.window(label)) {
      window->show();
      window->set_focus();
      return std::string(label);
    }
  }
  const auto revision = license::current_revision();
  if (revision && *revision) {
    TRY_STATUS(windows::MainWindow::create(app));
    return std::string(windows::kMainLabel);
  }
  TRY(windows::LicenseWindow::create(app));
  return std::string(windows::kLicenseLabel);
}

}  // namespace

runtime::Task<void> request_window_reopen(std::shared_ptr<host::App> app) {
  auto flag = app->try_state<Reopen>();
  if (!flag) flag = std::make_shared<Reopen>();
  if (flag->running->exchange(true)) co_return;  // one reopen at a time
  const auto running = flag->running;
  support::Result<support::Result<std::string>> outcome = support::fail(std::string("interrupted"));
  try {
    auto work = app->run_on_main([app] { return bring_back(*app); });
    outcome = co_await std::move(work);
  } catch (const std::exception& e) {
    outcome = support::fail(std::string(e.what()));
  }
  running->store(false);
  const auto failure = !outcome ? outcome.error() : (!*outcome ? outcome->error() : std::string());
  if (!failure.empty()) {
    // The desktop's message dialog is not available here; the log keeps the failure.
    support::log::error(kTarget, "Could not reopen Orvella from the desktop", {{"error", failure}});
    co_return;
  }
  support::log::info(kTarget, "Reopened the application window", {{"label", **outcome}});
}

}  // namespace window_reopen
