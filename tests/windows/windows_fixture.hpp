// An application on the headless backend with a manual clock, a recorded
// dialog presenter and a way to run window work on its main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/facilities.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/windows/windows.hpp"
#include "support/clock.hpp"
#include "support/runtime.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/stub_helper.hpp"
#include "tests/harness/waits.hpp"

namespace windows_test {

class WindowsFixture {
 public:
  WindowsFixture() {
    auto facilities = platform::fake_facilities();
    clock_ = std::static_pointer_cast<support::ManualClock>(facilities.clock);
    (void)platform::install(app(), std::move(facilities));
    app().manage(windows::Dialogs{[this](const windows::MessageDialog& dialog, windows::DialogAnswer answer) {
      std::lock_guard lock(mutex_);
      dialogs_.push_back(dialog);
      answers_.push_back(std::move(answer));
    }});
  }

  // Whatever Computer Use still mirrors after the windows closed holds the
  // application: it ends before the fixture's parts go.
  ~WindowsFixture() {
    fake_.stop();
    (void)computer::control::testing::settle();
  }

  host::App& app() { return fake_.app(); }
  std::shared_ptr<host::App> shared() { return fake_.shared(); }
  test_support::FakeApp& fake() { return fake_; }
  const std::shared_ptr<support::ManualClock>& clock() const { return clock_; }

  // Runs `f` on the main thread and gives whether it succeeded.
  template <class F>
  bool on_main(F f) {
    auto task = app().run_on_main(std::move(f));
    auto outcome = runtime::block_on(std::move(task));
    if (!outcome) return false;
    return static_cast<bool>(*outcome);
  }

  std::vector<windows::MessageDialog> dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }
  bool wait_dialogs(std::size_t count) {
    return waits::until([&] { return dialogs().size() >= count; });
  }
  // Answers dialog `index` as the user would.
  void answer(std::size_t index, bool confirmed) {
    windows::DialogAnswer answer;
    {
      std::lock_guard lock(mutex_);
      answer = answers_.at(index);
    }
    answer(confirmed);
  }

 private:
  // The stub confirms every Computer Use decision the windows cause (closing
  // the main window cancels), so no real helper is started from a test.
  test_support::StubHelper helper_;
  // Closing the last window keeps the application running; only stop() ends it.
  test_support::FakeApp fake_{[](host::App&, host::RunEvent& event) {
    if (event.kind() == host::RunEventKind::exit_requested && !event.exit_code()) event.prevent_exit();
  }};
  std::shared_ptr<support::ManualClock> clock_;
  mutable std::mutex mutex_;
  std::vector<windows::MessageDialog> dialogs_;
  std::vector<windows::DialogAnswer> answers_;
};

}  // namespace windows_test
