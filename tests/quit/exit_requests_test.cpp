// Which exit requests pass, which are held while the quit sequence runs, and
// how the closing step and the kill step behave around slow neighbours. No
// local service runs here: the application owns none.
#include <latch>
#include <mutex>

#include <gtest/gtest.h>


#include "host/window.hpp"
#include "src/quit/task_shutdown.hpp"
#include "src/service/server.hpp"
#include "src/windows/webview_recovery.hpp"
#include "support/runtime.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/waits.hpp"

namespace {


using namespace std::chrono_literals;
using task_shutdown::Shutdown;

// One exit request as the handler left it. The code is empty when the request carried none, as
// when the last window closes; the defaulted equality lets a test compare whole lists.
struct Seen {
  std::optional<int> code;
  bool held = false;
  bool operator==(const Seen&) const = default;
};

// An application whose exit requests go to the quit checkpoint; it records
// each request and whether it was held.
class ExitApp {
 public:
  explicit ExitApp(std::shared_ptr<support::Clock> clock = support::Clock::system(), task_shutdown::Hooks hooks = {})
      : app_([this](host::App& app, host::RunEvent& event) {
          if (event.kind() != host::RunEventKind::exit_requested) return;
          // The checkpoint decides first, so the event read below already shows whether it was
          // held. The mutex is taken only afterwards and is never held while the checkpoint runs.
          task_shutdown::requested(app, event, event.exit_code());
          std::lock_guard lock(mutex_);
          seen_.push_back({event.exit_code(), event.exit_prevented()});
        }),
        shutdown_(std::make_shared<Shutdown>(std::move(clock), std::move(hooks))) {
    task_shutdown::manage(app_.app(), shutdown_);
  }

  host::App& app() { return app_.app(); }
  test_support::FakeApp& fake() { return app_; }
  Shutdown& shutdown() { return *shutdown_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Puts the coordinator straight into the committed phase without running a quit, so a case can
  // start from there. The lock object is handed to state() and must live through the assignment.
  void commit() {
    auto lock = shutdown_->state_lock();
    shutdown_->state(lock).phase = task_shutdown::Committed{};
  }

 private:
  // The handler given to app_ uses the mutex and the list, so both are declared before it: they
  // exist before the application starts and outlast it on destruction.
  std::mutex mutex_;
  std::vector<Seen> seen_;
  test_support::FakeApp app_;
  std::shared_ptr<Shutdown> shutdown_;
};

TEST(ExitRequests, EachRequestIsHeldOrPassedByTheDecisionTable) {
  enum class Trigger { close_last_window, code, quit_dialog, restart };
  struct Case {
    const char* name;
    bool menu_bar;
    bool committed;
    Trigger trigger;
    // Read only by Trigger::code; the other triggers bring their own code or none.
    int code;
    std::vector<Seen> seen;     // every exit request, in order
    std::optional<int> exited;  // the process's code; none: it keeps running
  };
  // clang-format off
  const Case cases[] = {
      {"closing the last window with a menu-bar item that no desktop host shows quits", true, false,
       Trigger::close_last_window, 0, {{std::nullopt, true}, {0, false}}, 0},
      {"closing the last window without it quits", false, false, Trigger::close_last_window, 0,
       {{std::nullopt, true}, {0, false}}, 0},
      {"an explicit exit with the menu-bar item quits", true, false, Trigger::code, 4, {{4, true}, {4, false}}, 4},
      {"a restart passes at once", false, false, Trigger::restart, 0, {{INT32_MAX, false}}, 0},
      {"nothing committed: held, the quit sequence runs", false, false, Trigger::code, 3, {{3, true}, {3, false}}, 3},
      {"code 200 without a queued quit is like any other", false, false, Trigger::code, 200,
       {{200, true}, {200, false}}, 200},
      {"committed and nothing to close: passes", false, true, Trigger::code, 5, {{5, false}}, 5},
      {"the dialog's quit ends with 0", false, false, Trigger::quit_dialog, 0, {{200, true}, {0, false}}, 0},
      {"committed, the dialog's quit asks again with 0", false, true, Trigger::quit_dialog, 0,
       {{200, true}, {0, false}}, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Each case gets a fresh application, because an exit ends it and the list of requests must
    // start empty.
    SCOPED_TRACE(c.name);
    ExitApp e;
    if (c.menu_bar) {
      ASSERT_TRUE(e.app().add_status_item({std::string(task_shutdown::kMenuBarItem), "Orvella"}));
    }
    if (c.committed) e.commit();
    switch (c.trigger) {
      case Trigger::close_last_window: {
        auto page = test_support::FakePage::open(e.app(), "main", "orvella://localhost/");
        e.fake().sync();  // the loop runs: a closed last window now asks to exit
        ASSERT_TRUE(page.window()->close());
        break;
      }
      case Trigger::code:
        e.app().request_exit(c.code);
        break;
      case Trigger::quit_dialog:
        // This request arrives with code 200 and is asked again with 0. A plain request_exit(200)
        // is asked again with 200, so the number alone does not make a request the dialog's quit.
        webview_recovery::request_quit(e.app(), "main");
        break;
      case Trigger::restart:
        e.app().request_restart();
        break;
    }
    if (c.exited) {
      // Waiting for the exit comes before reading the list, so that the repeated request is
      // recorded too. For code 3 the list is then {3, held}, {3, passed} and the process ends with
      // 3.
      EXPECT_EQ(e.fake().wait_exit(), c.exited);
    } else {
      e.fake().sync();
    }
    EXPECT_EQ(e.seen(), c.seen);
  }
}

TEST(ClosingStep, ASlowCloseShowsTheRecoveryWindowAfterFiveSecondsAndStillExits) {
  auto clock = std::make_shared<support::ManualClock>();
  // The test keeps the sending half, so the closing work lasts exactly until finish is set below.
  auto [finish, finished] = runtime::shared_future<support::Status>();
  task_shutdown::Hooks hooks;
  // The lambda is a coroutine whose capture lives in the closure, not in the coroutine frame, so
  // the stored hook has to exist until the work has ended.
  hooks.close_work = [finished = finished](std::shared_ptr<host::App>) -> runtime::Task<support::Status> {
    auto wait = finished.get();
    auto done = co_await std::move(wait);
    // If the sending half goes away without a value, the close counts as failed rather than done.
    co_return done.value_or(support::fail("dropped"));
  };
  ExitApp e(clock, hooks);
  e.app().request_exit(0);
  ASSERT_TRUE(waits::until([&] { return e.shutdown().service_stopped.load(); }));
  // The wait must be registered before the clock moves, or the advance could come too early to end
  // it.
  ASSERT_TRUE(runtime::await_sleepers(*clock, 1)) << "the closing step waits for its work";
  EXPECT_EQ(e.app().window("license"), nullptr);
  // The first close is still held open by the unset future. If this second one queued behind it,
  // block_on would never return, since finish is set further down.
  const auto second = runtime::block_on(task_shutdown::close_storage(e.app()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Orvella is already closing its workspace") << "refused at once, not queued";
  clock->advance(task_shutdown::kSlowClosing);
  EXPECT_TRUE(waits::until([&] { return e.app().window("license") != nullptr; })) << "the recovery window";
  // The exit had been held all this time; showing the window neither cancels it nor changes its
  // code.
  finish.set(support::ok());
  EXPECT_EQ(e.fake().wait_exit(), std::optional<int>(0)) << "the close completed; the exit goes on";
}

TEST(ClosingStep, RefusesUntilTheServiceStoppedAndReportsAFailedClose) {
  task_shutdown::Hooks hooks;
  hooks.close_work = [](std::shared_ptr<host::App>) -> runtime::Task<support::Status> {
    co_return support::fail("Private windows have not finished closing");
  };
  ExitApp e(support::Clock::system(), hooks);
  // The hook has an error text of its own, so the different text here shows that the refusal comes
  // before any closing work.
  auto early = runtime::block_on(task_shutdown::close_storage(e.app()));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "The local service must be safely stopped before closing its workspace");

  // Besides succeeding, the kill step sets service_stopped, the condition that the next
  // close_storage call needs.
  ASSERT_TRUE(task_shutdown::kill_ready(e.app())) << "no server state: nothing to stop";
  EXPECT_TRUE(e.shutdown().service_stopped.load());
  auto closed = runtime::block_on(task_shutdown::close_storage(e.app()));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Private windows have not finished closing");
  // The hook fails at once, so it is the failure and not the slow-close limit that brings up the
  // window.
  EXPECT_TRUE(waits::until([&] { return e.app().window("license") != nullptr; })) << "the recovery window";
}

// The other folders reach the coordinator only as the application's quit
// gate: a coordinator that is only a managed state is out of their reach, and
// registering another one later makes the first the gate.
TEST(TeardownSteps, ReachTheCoordinatorOnlyThroughTheQuitGate) {
  test_support::FakeApp fake;
  auto& app = fake.app();
  auto first = std::make_shared<Shutdown>();
  // Managing the pointer directly makes it a state of the application but installs no gate, so
  // each step below is refused with its own text.
  app.manage_shared(first);
  EXPECT_EQ(task_shutdown::gate(app), nullptr);
  EXPECT_EQ(runtime::block_on(task_shutdown::before_kill(app)).error(), "Cannot inspect shutdown state");
  EXPECT_EQ(task_shutdown::kill_ready(app).error(), "Cannot inspect shutdown state");
  EXPECT_EQ(runtime::block_on(task_shutdown::close_storage(app)).error(), "The quit coordinator is unavailable");
  EXPECT_EQ(task_shutdown::try_running(app, [] { return support::ok(); }).error(),
            "Orvella is restoring its local service. Try opening it again shortly.");
  EXPECT_FALSE(first->service_stopped.load()) << "no step reached the coordinator";

  // The call returns false because a coordinator is already managed, yet it does install a gate,
  // and that gate is the first one.
  EXPECT_FALSE(task_shutdown::manage(app, std::make_shared<Shutdown>())) << "the first coordinator stays";
  EXPECT_EQ(task_shutdown::gate(app), first);
  // The same callback was refused above; only the gate has changed in between.
  EXPECT_TRUE(task_shutdown::try_running(app, [] { return support::ok(); }).has_value());
  ASSERT_TRUE(task_shutdown::kill_ready(app)) << "no server state: nothing to stop";
  EXPECT_TRUE(first->service_stopped.load());
}

TEST(KillStep, TheMainThreadNeverWaitsForTheHelperApplication) {
  std::latch release(1);
  std::atomic<bool> stopped{false};
  task_shutdown::Hooks hooks;
  // The hook refers to the latch and the flag by reference. Both are declared before the
  // application, and the last wait of the test sees the hook's write before they go.
  hooks.stop_helper = [&]() -> support::Status {
    release.wait();
    stopped = true;
    return support::ok();
  };
  ExitApp e(support::Clock::system(), hooks);
  // With a server state present the kill step cannot take the "nothing to stop" way of the tests
  // above. The sending half is dropped here, so ready data never arrives.
  e.app().manage(server::ServerState(runtime::shared_future<server::ServerReady>().second));
  {
    // A committed quit with a permit taken while no service ran.
    auto lock = e.shutdown().state_lock();
    e.shutdown().state(lock).phase =
        task_shutdown::Ready{task_shutdown::Permit{}, std::make_shared<task_shutdown::Attempt>("a", 1)};
  }
  // If the kill step waited for the helper, this line would hang: the latch opens only further
  // down. The outer value says that the callback ran, the inner one is the kill step's result.
  auto killed = runtime::block_on(e.app().run_on_main([&] { return task_shutdown::kill_ready(e.app()); }));
  ASSERT_TRUE(killed.has_value());
  EXPECT_TRUE(*killed) << "the kill step returned while the helper still runs";
  EXPECT_FALSE(stopped.load());
  release.count_down();
  EXPECT_TRUE(waits::until([&] { return stopped.load(); }));
}

}  // namespace
