/*
 * Runs the application in a test harness and checks the order of its set-up, its reactions to run
 * events and its teardown on exit. Steps are recorded as strings in one call list, which the tests
 * compare with an expected sequence. A test typically waits for a window or a start-up phase,
 * triggers an event, and then reads the list or the log. The waits matter, since an effect may
 * arrive later than the call that causes it.
 */
#include <gtest/gtest.h>

#include "src/browser/browser_panel.hpp"
#include "src/account_store/device_native.hpp"
#include "src/service/gateway_recovery.hpp"
#include "src/browser/mcp_app.hpp"
#include "src/menubar/menu_bar.hpp"
#include "src/service/service_recovery.hpp"
#include "src/quit/task_shutdown.hpp"
#include "src/windows/window_reopen.hpp"
#include "src/windows/windows.hpp"
#include "tests/harness/shell_harness.hpp"
#include "tests/harness/waits.hpp"

namespace startup_test {
namespace {

using startup_status::Phase;

// The calls from the first one named `from` on.
std::vector<std::string> from(const std::vector<std::string>& calls, const std::string& first) {
  // When the name is absent the result is an empty list, so a comparison with an expected sequence
  // fails and nothing is read past the end.
  const auto it = std::find(calls.begin(), calls.end(), first);
  return {it, calls.end()};
}

TEST(SetUpHook, PreparesTheStatesInOrderBeforeTheStartUp) {
  Harness h;
  ASSERT_TRUE(h.connection().started());
  const auto calls = h.calls().all();
  const std::vector<std::string> hook = {
      "init_logging", "install_quit_checkpoint", "edu_setup",         "license_initialize",
      "device_setup", "menu_bar_setup",          "edu_session_start", "restore_dock_icon"};
  // Guards the range below, which would run past the end of a shorter list. Only the first eight
  // calls are compared, so the start-up may already have added more.
  ASSERT_GE(calls.size(), hook.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + hook.size()), hook);

  auto& app = h.app();
  EXPECT_NE(app.try_state<mcp_app::Sandbox>(), nullptr);
  EXPECT_NE(app.try_state<logging::Guard>(), nullptr);
  EXPECT_NE(app.try_state<license_gate::ActivationGate>(), nullptr);
  EXPECT_NE(app.try_state<task_shutdown::Shutdown>(), nullptr);
  EXPECT_NE(app.try_state<window_reopen::Reopen>(), nullptr);
  EXPECT_EQ(app.try_state<service_recovery::Recovery>()->status()->phase, "idle");
  EXPECT_NE(app.try_state<gateway_recovery::Recovery>(), nullptr);
  EXPECT_NE(app.try_state<menu_bar::ComputerMenuState>(), nullptr);
  EXPECT_NE(app.try_state<browser_panel::BrowserPanelState>(), nullptr);
  EXPECT_NE(app.try_state<ssh::SshState>(), nullptr);
  EXPECT_NE(app.try_state<computer_history::ComputerHistoryState>(), nullptr);
  EXPECT_NE(app.try_state<server::ServerState>(), nullptr);
  EXPECT_TRUE(h.wait_log("INFO ridavavoviz_lib: Startup preserves sidecars owned by existing windows"));

  const auto plugins = app.plugin_names();
  const std::vector<std::string> expected = {
      "test-recorder",     "app-store", "single-instance", "deep-link",    "os",
      "window-state",      "store",     "dialog",          "process",      "opener",
      "clipboard-manager", "http",      "websocket",       "notification", "webview-defaults",
      "webview-recovery",  "updater"};
  EXPECT_EQ(plugins, expected);
}

TEST(SetUpHook, AFailingMenuBarStopsTheApplicationBeforeTheStartUp) {
  Harness h({.menu_bar_fails = true});
  // The absence checks come after this wait: before the fatal call they could pass simply because
  // nothing had happened yet.
  ASSERT_TRUE(waits::until([&] { return h.calls().contains("fatal: Native menu bar is unavailable"); }));
  EXPECT_FALSE(h.calls().contains("edu_session_start"));
  EXPECT_FALSE(h.calls().contains("restore_dock_icon"));
}

TEST(ShellRunEvents, ReopenAndASecondLaunchBothReopenTheWindow) {
  Harness h;
  ASSERT_TRUE(h.wait_window(windows::kMainLabel));
  h.app().window(windows::kMainLabel)->show();  // a visible window still reopens
  h.app().reopen();
  ASSERT_TRUE(waits::until([&] { return h.calls().contains("reopen_window"); }));
  // The first reopen_window stays in the list, so searching for it again would succeed at once.
  // The test waits for the list to grow past this size instead.
  const auto before = h.calls().all().size();
  h.app().second_instance({"--ignored"}, "/nowhere");
  ASSERT_TRUE(waits::until([&] { return h.calls().all().size() > before; }));
  EXPECT_EQ(h.calls().all().back(), "reopen_window");
}

TEST(FinalExit, TearsDownInOrder) {
  struct Case {
    const char* what;
    Options options;
    bool ready;  // the start-up reached setup_app
    std::vector<std::string> teardown;
  };
  // The second row stops at the sign-in phase and has no device authority. Its teardown is the
  // same sequence without shutdown_authority, history_shutdown and ssh_cleanup.
  const Case cases[] = {
      {"after a complete start",
       {},
       true,
       {"exit_requested 0", "finish_tasks", "shutdown_authority", "appshots_shutdown", "voice_shutdown",
        "dictation_shutdown", "companion_shutdown", "history_shutdown", "ssh_cleanup", "edu_shutdown"}},
      {"before setup_app and without a device authority",
       {.signed_in = false, .device_authority = false},
       false,
       {"exit_requested 0", "finish_tasks", "appshots_shutdown", "voice_shutdown", "dictation_shutdown",
        "companion_shutdown", "edu_shutdown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(c.options);
    // The stop must come at a known phase, since what is torn down depends on how far the start-up
    // got.
    if (c.ready) {
      h.connection().finish(connects());
      ASSERT_TRUE(h.wait_phase(Phase::ready));
    } else {
      ASSERT_TRUE(h.wait_phase(Phase::signIn));
    }
    // Fetched before the stop, so that the authority can still be asked for a change afterwards.
    // The condition below skips that question when there is no authority.
    const auto authority = h.app().try_state<device_native::DeviceAuthority>();
    EXPECT_EQ(h.fake().stop(0), 0);
    EXPECT_EQ(from(h.calls().all(), "exit_requested 0"), c.teardown);
    if (authority && authority->authority) {
      // Shut down: every later change answers Closed.
      const auto change = authority->authority->begin_change();
      ASSERT_FALSE(change.has_value());
      EXPECT_STREQ(device_authority::name(change.error()), "Closed");
    }
    EXPECT_TRUE(h.wait_log("Received Exit"));
    EXPECT_EQ(logging::get_logs().find("Sidecar kill withheld"), std::string::npos);
  }
}

TEST(FinalExit, AWithheldKillIsOnlyAWarning) {
  Harness h({.finish_tasks = false});
  ASSERT_TRUE(h.wait_window(windows::kMainLabel));
  // The exit code stays 0 although finishing the tasks was not confirmed.
  EXPECT_EQ(h.fake().stop(0), 0);
  EXPECT_TRUE(h.calls().contains("edu_shutdown")) << "the teardown goes on";
  EXPECT_TRUE(
      h.wait_log("WARN ridavavoviz_lib: Sidecar kill withheld because the shutdown checkpoint was not confirmed"));
}

TEST(ShellRunEvents, ClosingTheLastWindowAsksToExitWithoutACode) {
  Harness h;
  ASSERT_TRUE(h.wait_window(windows::kMainLabel));
  h.connection().finish(connects());
  ASSERT_TRUE(h.wait_phase(Phase::ready));
  for (const auto& w : h.app().windows()) w->close();
  ASSERT_TRUE(h.fake().wait_exit().has_value());
  // No code was passed here, hence none; stop(0) in the teardown test is recorded as
  // exit_requested 0.
  EXPECT_TRUE(h.calls().contains("exit_requested none"));
}

TEST(McpAppScheme, AnswersUnknownViewsWithNotFound) {
  Harness h;
  ASSERT_TRUE(h.connection().started());
  const auto response =
      h.app().fetch_scheme(host::SchemeRequest{"GET", "mcp-app://unknown-token/index.html", {}, {}, "main"});
  // An unknown token is answered with a normal response of status 404, not with an error from the
  // fetch itself.
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 404);
}

}  // namespace
}  // namespace startup_test
