/*
 * These tests run window reopen requests against a headless application and check which windows
 * exist afterwards, which one is visible and focused, and what error comes back. The outcome
 * depends on state shared with the application: the start-up progress, the stored account token,
 * the shutdown phase with its stopped flag, and the busy flag of the reopen state. The fixture
 * registers the reopen and shutdown state in SetUp, and each test adds only what its case needs.
 * The last test also holds up the main thread and moves the manual clock, to see a request give up
 * while its window step is still queued.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "src/account_store/license.hpp"
#include "src/quit/task_shutdown.hpp"
#include "src/service/init_progress.hpp"
#include "src/windows/window_reopen.hpp"
#include "support/runtime.hpp"
#include "tests/harness/account_store.hpp"
#include "tests/harness/waits.hpp"
#include "tests/windows/windows_fixture.hpp"

namespace windows_test {
namespace {

using namespace std::chrono_literals;

class Reopen : public ::testing::Test {
 protected:
  // Both states have to be managed before the first request, because reopen() below uses the
  // pointer from try_state without a null check. The fresh account store keeps a token written by
  // another test from deciding which window opens.
  void SetUp() override {
    test_support::fresh_account_store(f.app());
    f.app().manage(window_reopen::Reopen{});
    task_shutdown::manage(f.app(), shutdown_);
  }
  void TearDown() override { license::reset_for_tests(); }

  // One reopen, once the previous one (and its lingering workspace check) has let go.
  support::Status reopen() {
    // A request made while the busy flag is set succeeds without doing anything, so without this
    // wait a second reopen in the same test could report success and leave no window.
    const auto state = f.app().try_state<window_reopen::Reopen>();
    EXPECT_TRUE(waits::until([&] { return !state->busy->load(); }));
    auto task = window_reopen::reopen_main_for_menu(f.shared());
    return runtime::block_on(std::move(task));
  }
  void startup_done() {
    // The channel already holds InitDone, so nothing has to be sent. The sender moves into the
    // fixture and outlives this function.
    auto [tx, rx] = runtime::watch(server::InitStep{server::InitDone{}});
    progress_ = std::make_shared<runtime::WatchSender<server::InitStep>>(std::move(tx));
    f.app().manage(init_progress::InitState(std::move(rx)));
  }
  // Windows start hidden and unfocused, so any visibility or focus seen later was given by the
  // reopen.
  void open(const std::string& label, const std::string& route) {
    host::WindowOptions options;
    options.label = label;
    options.url = windows::page_url(route);
    options.visible = false;
    options.focused = false;
    ASSERT_TRUE(f.app().create_window(std::move(options)));
  }
  std::set<std::string> labels() {
    std::set<std::string> out;
    for (const auto& w : f.app().windows()) out.insert(w->label());
    return out;
  }

  WindowsFixture f;
  // Shared with the application: a change made here after SetUp is what the next reopen sees.
  std::shared_ptr<task_shutdown::Shutdown> shutdown_ = std::make_shared<task_shutdown::Shutdown>();
  std::shared_ptr<runtime::WatchSender<server::InitStep>> progress_;
};

TEST_F(Reopen, BringsForwardTheFirstOpenWindowOfMainSignInAndLoading) {
  struct Case {
    std::vector<std::string> open;
    std::string forward;
  };
  const Case cases[] = {
      {{"loading", "license", "main"}, "main"},
      {{"loading", "license"}, "license"},
      {{"loading"}, "loading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forward);
    // The expected window is opened last in each case, so a reopen that simply took the oldest
    // window would fail the first two.
    for (const auto& label : c.open) open(label, "/");
    ASSERT_TRUE(reopen());
    for (const auto& w : f.app().windows()) {
      EXPECT_EQ(w->is_visible(), w->label() == c.forward) << w->label();
      EXPECT_EQ(w->is_focused(), w->label() == c.forward) << w->label();
    }
    EXPECT_EQ(f.app().windows().size(), c.open.size()) << "nothing is created";
    // The next case opens the same labels again and counts the windows, so it has to start with
    // none.
    for (const auto& w : f.app().windows()) w->destroy();
  }
}

TEST_F(Reopen, WithNoWindowOpensTheSignInWindowUntilTheAccountAllowsTheMainOne) {
  // Start-up not finished (no progress state): the sign-in window.
  ASSERT_TRUE(reopen());
  EXPECT_EQ(labels(), (std::set<std::string>{"license"}));
  EXPECT_TRUE(f.app().window("license")->is_focused());
  f.app().window("license")->destroy();

  // Start-up finished but nobody signed in: the sign-in window again.
  startup_done();
  ASSERT_TRUE(reopen());
  EXPECT_EQ(labels(), (std::set<std::string>{"license"}));
  f.app().window("license")->destroy();

  // Signed in: the main window, created hidden for its page to reveal.
  ASSERT_TRUE(license::write_for_tests(support::Secret(std::string("token"))));
  ASSERT_TRUE(reopen());
  ASSERT_EQ(labels(), (std::set<std::string>{"main"}));
  EXPECT_FALSE(f.app().window("main")->is_visible());
  f.app().window("main")->destroy();

  // Once the local service was stopped by a quit or sign-out: the sign-in window.
  shutdown_->service_stopped.store(true);
  ASSERT_TRUE(reopen());
  EXPECT_EQ(labels(), (std::set<std::string>{"license"}));
}

TEST_F(Reopen, TheMainWindowIsNotRestoredBehindAQuit) {
  startup_done();
  ASSERT_TRUE(license::write_for_tests(support::Secret(std::string("token"))));
  {
    // A service-recovery step holds the quit coordinator: refused at once.
    auto busy = shutdown_->state_lock();
    const auto refused = reopen();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Orvella is restoring its local service. Try opening it again shortly.");
  }
  {
    // The scope ends before the next reopen, so that the second refusal comes from the phase and
    // not from a held lock.
    auto lock = shutdown_->state_lock();
    shutdown_->state(lock).phase = task_shutdown::Committed{};
  }
  const auto committed = reopen();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), "Orvella is finishing a shutdown operation");
  EXPECT_TRUE(f.app().windows().empty());
}

TEST_F(Reopen, OneReopenAtATime) {
  const auto reopen_state = f.app().try_state<window_reopen::Reopen>();
  auto flight = reopen_state->begin();
  ASSERT_TRUE(flight);
  EXPECT_FALSE(reopen_state->begin()) << "busy while the flight is held";
  // Called directly, because reopen() above would wait for the busy flag, which stays set as long
  // as the flight is held.
  auto second = window_reopen::reopen_main_for_menu(f.shared());
  ASSERT_TRUE(runtime::block_on(std::move(second))) << "a second reopen succeeds without doing anything";
  EXPECT_TRUE(f.app().windows().empty());
  flight.reset();
  EXPECT_TRUE(reopen_state->begin());
}

TEST_F(Reopen, ABusyMainThreadGivesAMessageAndTheLateStepDoesNothing) {
  std::promise<void> release;
  auto released = release.get_future().share();
  f.app().post_to_main([released] { released.wait(); });
  // The request blocks its own thread, and this thread has to stay free to move the clock.
  auto pending = std::async(std::launch::async, [this] {
    auto task = window_reopen::request_window_reopen(f.shared());
    runtime::block_on(std::move(task));
  });
  // The clock may move only once the request is asleep on it, or the advance could pass before its
  // time limit has started.
  ASSERT_TRUE(runtime::await_sleepers(*f.clock(), 1));
  f.clock()->advance(5s);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  release.set_value();
  ASSERT_TRUE(f.wait_dialogs(1));
  const auto dialog = f.dialogs()[0];
  EXPECT_EQ(dialog.kind, windows::DialogKind::error);
  EXPECT_EQ(dialog.title, "Orvella Edu");
  EXPECT_EQ(dialog.message, "Orvella window restoration is still waiting for the main thread");
  // The main thread is free again by now; syncing gives the late step its turn before the windows
  // are checked.
  f.fake().sync();
  EXPECT_TRUE(f.app().windows().empty()) << "the step found its caller gone";
}

}  // namespace
}  // namespace windows_test
