// Closing private storage before an exit, and the sign-out lock.
#include <chrono>

#include "host/app.hpp"
#include "host/window.hpp"
#include "src/pet/companion_window.hpp"
#include "src/history/computer_history.hpp"
#include "src/dictation/dictation.hpp"
#include "src/log/logging.hpp"
#include "src/workspace/private_storage.hpp"
#include "src/guards/quit_phase.hpp"
#include "src/windows/windows.hpp"
#include "src/workspace/private_storage_volume.hpp"
#include "support/log.hpp"

namespace private_storage {

namespace {

using support::fail;
using namespace std::chrono_literals;

// 100 looks at the windows have 99 pauses of 50 ms between them, so the wait gives up after about
// 5 seconds.
constexpr int kWindowChecks = 100;
constexpr auto kWindowPause = 50ms;
// Eight attempts have seven pauses between them: 1.75 seconds, plus the time the detach calls
// take.
constexpr int kDetachAttempts = 8;
constexpr auto kDetachPause = 250ms;

// Returns the steps by value, so a coroutine keeps the set it started with across its suspensions.
ClosingSteps steps_of(host::App& app) {
  if (auto closing = app.try_state<Closing>()) return closing->steps;
  return real_closing_steps();
}

}  // namespace

ClosingSteps real_closing_steps() {
  ClosingSteps s;
  s.history_shutdown = [](host::App& app) -> runtime::Task<support::Status> {
    auto history = app.try_state<computer_history::ComputerHistoryState>();
    if (!history) co_return support::ok();
    auto stop = history->shutdown();
    co_return co_await std::move(stop);
  };
  s.companion_shutdown = companion_window::shutdown;
  s.dictation_shutdown = dictation::shutdown;
  s.close_windows = close_windows;
  s.window_labels = [](host::App& app) {
    std::vector<std::string> labels;
    for (const auto& window : app.windows()) labels.push_back(window->label());
    return labels;
  };
  s.close_stores = close_stores;
  s.lock_log = logging::lock;
  s.reopen_log = logging::reopen;
  s.detach = [](const fs::path& mount_point) { return volume::detach(mount_point); };
  s.before_kill = task_shutdown::before_kill;
  s.kill_ready = task_shutdown::kill_ready;
  s.cancel_checkpoint = task_shutdown::cancel;
  return s;
}

// Only posts the requests and answers ok before the windows have closed, which is why before_exit
// polls the labels afterwards. The licence window is passed over here and in that poll alike; if
// only one of them did so, the poll would wait for a window nobody asked to close.
support::Status close_windows(host::App& app) {
  for (const auto& window : app.windows()) {
    if (window->label() == windows::kLicenseLabel) continue;
    // The same request as the window's own close button: close handlers run.
    app.post_to_main([window] { (void)window->close(); });
  }
  return support::ok();
}

support::Status close_stores(host::App&) {
  // The host keeps no key/value store files open in this build.
  return support::ok();
}

// Whatever may still use the volume is stopped before the detach. A step that fails earlier ends
// the sequence with the volume attached and `LOCKED` unchanged. Without a profile there is nothing
// to close and the answer is ok.
runtime::Task<support::Status> before_exit(std::shared_ptr<host::App> app) {
  const auto profile = PROFILE.get();
  if (!profile) co_return support::ok();
  const auto steps = steps_of(*app);
  if (steps.history_shutdown && app->try_state<computer_history::ComputerHistoryState>()) {
    auto stop = steps.history_shutdown(*app);
    const auto stopped = co_await std::move(stop);
    if (!stopped) co_return stopped;
  }
  steps.companion_shutdown(*app);
  steps.dictation_shutdown(*app);
  if (auto closed = steps.close_windows(*app); !closed) co_return closed;
  for (int check = 1;; ++check) {
    bool others = false;
    for (const auto& label : steps.window_labels(*app)) others = others || label != windows::kLicenseLabel;
    if (!others) break;
    if (check == kWindowChecks) co_return fail("Private windows have not finished closing");
    auto pause = runtime::sleep_for(steps.clock, kWindowPause);
    co_await std::move(pause);
  }
  if (auto saved = steps.close_stores(*app); !saved) co_return saved;

  support::Status detached = fail(std::string(volume::kRemainsUnlocked));
  for (int attempt = 1; attempt <= kDetachAttempts; ++attempt) {
    // Stays empty when the work throws. That tells an interrupted attempt, which ends the sequence
    // at once, from a detach that answered with a failure, which is tried again.
    std::optional<support::Status> result;
    try {
      auto work = runtime::blocking([&] {
        // An open log file would itself keep the volume busy, so the log is locked ahead of every
        // detach attempt.
        steps.lock_log();
        return steps.detach(profile->storage_root);
      });
      result.emplace(co_await std::move(work));
    } catch (const std::exception&) {
    }
    if (!result) co_return fail("Private storage locking was interrupted");
    detached = std::move(*result);
    if (detached) {
      // Set only after a successful detach, because mounted_root refuses the storage once it is
      // locked.
      LOCKED.exchange(true);
      co_return support::ok();
    }
    if (attempt < kDetachAttempts) {
      auto pause = runtime::sleep_for(steps.clock, kDetachPause);
      co_await std::move(pause);
    }
  }
  // The log file lies in the volume that stays attached: open it again so the
  // failure and what follows are recorded.
  steps.reopen_log();
  support::log::error(kLogTarget, "Private storage could not be locked", {{"error", detached.error()}});
  co_return detached;
}

// Leaves the volume attached: this takes the quit checkpoint, stops the history and ends with
// kill_ready, which is reached only when both earlier steps succeeded.
runtime::Task<support::Status> logout(std::shared_ptr<host::App> app) {
  const auto steps = steps_of(*app);
  {
    auto checkpoint = steps.before_kill(*app);
    const auto ready = co_await std::move(checkpoint);
    if (!ready) co_return ready;
  }
  if (steps.history_shutdown && app->try_state<computer_history::ComputerHistoryState>()) {
    auto stop = steps.history_shutdown(*app);
    const auto stopped = co_await std::move(stop);
    if (!stopped) {
      // The checkpoint was confirmed; withdraw it so the quit coordinator goes
      // back to idle instead of staying ready with the service still running.
      steps.cancel_checkpoint(*app);
      co_return stopped;
    }
  }
  co_return steps.kill_ready(*app);
}

}  // namespace private_storage
