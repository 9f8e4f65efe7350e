/*
 * These tests move and close the main window and watch three effects: its geometry is saved after
 * a delay, the device authority's epoch goes up, and Computer Use is cancelled. SetUp puts the
 * store, the authority and the event listener in place before it opens the window, so they are
 * there from its first event. Saves wait on the manual clock, while cancellations finish in the
 * background, which is why tests advance the clock for the former and poll for the latter.
 * Control-state events are collected under a mutex and read back through state_events().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "support/net/http_client.hpp"
#include "host/window_state.hpp"
#include "src/account_store/device_native.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/windows/windows.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "tests/windows/windows_fixture.hpp"
#include "tests/harness/waits.hpp"

namespace windows_test {
namespace {

using namespace std::chrono_literals;

// Having no credentials is a successful answer here, not an error, so an authority can be built
// without any account.
class SignedOut final : public device_authority::CredentialSource {
 public:
  device_authority::Outcome<std::optional<device_authority::Credentials>> read() override { return std::nullopt; }
};

// The main window of an application with the window-state store and a device
// authority, its control-state events recorded.
class MainWindowListener : public ::testing::Test {
 protected:
  // The recorded events go before the application does: nothing may reach them after this.
  void TearDown() override {
    // The callback captures this fixture, so it is removed first; settling afterwards lets work
    // already under way finish while the members still exist.
    f.app().unlisten(listener);
    EXPECT_TRUE(computer::control::testing::settle());
  }
  void SetUp() override {
    ASSERT_TRUE(f.app().register_plugin(store.plugin()));
    f.app().manage(store);
    device_authority::Options options;
    options.origin = "https://127.0.0.1:9";
    options.client = support::http::Client::create().value();
    auto made = device_authority::Authority::create(std::make_shared<SignedOut>(), std::move(options));
    ASSERT_TRUE(made);
    authority = std::make_shared<device_authority::Authority>(std::move(*made));
    f.app().manage(device_native::DeviceAuthority{authority});
    listener = f.app().listen(std::string(computer::control::kStateEvent), [this](const host::Event& event) {
      std::lock_guard lock(mutex);
      events.push_back(event.payload);
    });
    ASSERT_TRUE(computer::control::status(f.app())) << "loads the gate from this application's folder";
    open_main();
  }

  void open_main() {
    ASSERT_TRUE(f.on_main([&] { return windows::MainWindow::create(f.app()); }));
  }
  std::shared_ptr<host::Window> main() { return f.app().window("main"); }
  std::uint64_t authority_epoch() { return authority->subscribe().borrow(); }
  // The decisions sent, each once: a confirmation repeats the decision it confirms.
  std::vector<support::json::Json> state_events() {
    // Settling has to come before the lock: the listener takes the same mutex to record an event,
    // and holding it here could block the very work being waited for.
    EXPECT_TRUE(computer::control::testing::settle());
    std::lock_guard lock(mutex);
    std::vector<support::json::Json> decisions;
    // Only neighbours are compared, so A, A, B, A becomes A, B, A, and a decision that returns
    // later still counts.
    for (const auto& event : events)
      if (decisions.empty() || decisions.back() != event) decisions.push_back(event);
    return decisions;
  }
  // A file that is missing, unreadable, not valid JSON or without a main entry gives nullopt, so a
  // polling test can call this while a save is still due.
  std::optional<support::json::Json> saved_geometry() {
    auto text = support::files::read_bounded(file, 1 << 16);
    if (!text) return std::nullopt;
    auto data = support::json::parse_strict(*text);
    if (!data || !data->contains("main")) return std::nullopt;
    return (*data)["main"];
  }

  WindowsFixture f;
  // Members are initialised in order: the path needs the application above it, and the store below
  // needs the path.
  std::filesystem::path file = f.app().dirs().app_data / ".window-state.json";
  host::window_state::Store store{file, windows::untracked_geometry()};
  std::shared_ptr<device_authority::Authority> authority;
  host::App::ListenerId listener{};
  std::mutex mutex;
  std::vector<support::json::Json> events;
};

TEST_F(MainWindowListener, GeometryIsSavedAfterTheLastMoveAndMovesDuringTheWaitFoldIntoOneMoreSave) {
  // The reveal fallback sleeps from the start; the save task sleeps only after a move.
  ASSERT_TRUE(runtime::await_sleepers(*f.clock(), 1));
  main()->moved({10, 20, 1000, 700});
  // Two sleepers mean the save task has begun its wait. Advancing before that could leave it
  // waiting for time that has already gone by.
  ASSERT_TRUE(runtime::await_sleepers(*f.clock(), 2));
  main()->moved({30, 40, 1000, 700});
  main()->moved({50, 60, 1100, 700});
  main()->moved({50, 60, 1100, 700});  // unchanged: no move at all

  f.clock()->advance(199ms);
  // Lets main-thread work finish, so that a save made too early would show up in the check below.
  f.fake().sync();
  EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is saved before 200 ms have passed";
  f.clock()->advance(1ms);
  ASSERT_TRUE(waits::until([&] { return saved_geometry() && (*saved_geometry())["x"] == 50; }));

  // The moves made during the wait left one message: one more save, then quiet.
  std::filesystem::remove(file);
  ASSERT_TRUE(runtime::await_sleepers(*f.clock(), 2));
  f.clock()->advance(200ms);
  ASSERT_TRUE(waits::until([&] { return saved_geometry() && (*saved_geometry())["x"] == 50; }));
  std::filesystem::remove(file);
  // This waits 100 ms of real time for a second sleeper and expects none. The reveal fallback
  // still accounts for the first one, as the clock has moved only 400 ms.
  EXPECT_FALSE(runtime::await_sleepers(*f.clock(), 2, 100ms)) << "no save waits without a move";

  // A move of the sign-in window saves the main window's geometry, never its own.
  ASSERT_TRUE(f.on_main([&] { return windows::LicenseWindow::create(f.app()).has_value(); }));
  main()->moved({90, 80, 1100, 700});
  // Both windows move within one wait, so a single save would include the sign-in window if it
  // were tracked.
  f.app().window("license")->moved({1, 2, 300, 300});
  ASSERT_TRUE(runtime::await_sleepers(*f.clock(), 2));
  f.clock()->advance(200ms);
  ASSERT_TRUE(waits::until([&] { return saved_geometry().has_value(); }));
  const auto saved = support::json::parse_strict(*support::files::read_bounded(file, 1 << 16));
  EXPECT_FALSE(saved->contains("license"));
}

TEST_F(MainWindowListener, ClosingInvalidatesTheAuthorityAtEachEventAndCancelsComputerUseOncePerWindow) {
  // Epochs are compared with a value read just before the action, so the steps taken during set-up
  // do not matter.
  const auto before = authority_epoch();
  ASSERT_TRUE(f.on_main([&] { return main()->close(); }));
  EXPECT_EQ(authority_epoch(), before + 2) << "the close request and the destruction";
  // The cancellation is not finished when close() returns, so its epoch is polled, unlike the
  // authority's, which is checked at once.
  ASSERT_TRUE(waits::until([&] { return computer::control::EPOCH.load() == 1; }));
  f.fake().sync();
  const auto stored = support::files::read_bounded(f.app().dirs().app_data / "computer-control.json", 1024);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, R"({"paused":false,"epoch":1,"error":null})");

  // A recreated main window cancels again; the pause state is kept.
  ASSERT_TRUE(computer::control::change(f.app(), true, std::nullopt));
  open_main();
  const auto reopened = authority_epoch();
  // destroy() skips the close request, so the authority moves by one step here and not by two as
  // with close().
  ASSERT_TRUE(f.on_main([&] {
    main()->destroy();
    return true;
  }));
  EXPECT_EQ(authority_epoch(), reopened + 1);
  ASSERT_TRUE(waits::until([&] { return computer::control::EPOCH.load() == 3; }));
  const auto status = computer::control::status(f.app());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (computer::control::ComputerControlStatus{true, 3, std::nullopt})) << support::json::Json(*status).dump();
  ASSERT_TRUE(waits::until([&] { return state_events().size() == 3; })) << support::json::Json(state_events()).dump();
  EXPECT_EQ(state_events().back(), support::json::Json(*status));
}

TEST_F(MainWindowListener, AFailedCancellationLeavesTheWindowClosed) {
  // A folder where the gate's file belongs: the change cannot be saved, which is only logged.
  std::filesystem::create_directories(f.app().dirs().app_data / "computer-control.json" / "x");
  ASSERT_TRUE(f.on_main([&] { return main()->close(); }));
  EXPECT_TRUE(main() == nullptr);
  ASSERT_TRUE(waits::until([&] { return !state_events().empty(); }));
  // The window is gone all the same, so the failure shows only in the event's error text.
  EXPECT_EQ(state_events().back()["error"], "Could not replace computer control state");
  EXPECT_EQ(state_events().back()["paused"], false);
  EXPECT_EQ(computer::control::EPOCH.load(), 0u) << "a resume-state change that was not saved does not hold";
}

}  // namespace
}  // namespace windows_test
