#include <gtest/gtest.h>

#include "src/service/cli.hpp"
#include "src/service/init_progress.hpp"
#include "src/windows/windows.hpp"
#include "tests/harness/shell_harness.hpp"
#include "tests/harness/waits.hpp"

namespace startup_test {
namespace {

using startup_status::Phase;
using test_support::FakePage;

Json phase_of(const Json& record) { return record.at("phase"); }

const Json kService = {
    {"url", "http://127.0.0.1:4096"}, {"username", "orvella"}, {"password", "s3cret"}, {"is_sidecar", true}};

TEST(StartUp, NobodySignedInShowsTheSignInWindowAndGoesOnAfterASignIn) {
  Harness h({.signed_in = false});
  ASSERT_TRUE(h.wait_window(windows::kLicenseLabel));
  ASSERT_TRUE(h.wait_phase(Phase::signIn));

  FakePage sign_in(h.app().webview(windows::kLicenseLabel));
  const auto status = sign_in.call("get_startup_status");
  EXPECT_EQ(status.value, (Json{{"phase", "signIn"}, {"error", nullptr}, {"canRetry", false}, {"workspace", nullptr}}));
  const auto retry = sign_in.call("retry_startup");
  EXPECT_FALSE(retry.ok);
  EXPECT_EQ(retry.value, "Orvella is already starting or needs to be restarted");
  EXPECT_FALSE(h.calls().contains("connect_server")) << "nothing account-bound runs before a sign-in";

  h.sign_in();
  h.connection().finish(connects());
  ASSERT_TRUE(h.wait_phase(Phase::ready));
  EXPECT_NE(h.app().window(windows::kMainLabel), nullptr);
  EXPECT_TRUE(waits::until([&] { return h.app().window(windows::kLicenseLabel) == nullptr; }))
      << "the sign-in window closes once the workspace is ready";
}

TEST(StartUp, SignedInWithoutMigrationOpensTheMainWindowAndStreamsProgress) {
  Harness h;
  ASSERT_TRUE(h.wait_window(windows::kMainLabel)) << "the main window comes first, without waiting for the service";
  ASSERT_TRUE(h.connection().started());
  EXPECT_EQ(h.status().phase, Phase::startingService);
  ASSERT_NE(h.app().try_state<init_progress::InitState>(), nullptr);

  FakePage main(h.app().webview(windows::kMainLabel));
  const auto channel = main.create_channel();
  auto call = main.invoke("await_initialization", {{"events", FakePage::reference(channel)}});
  ASSERT_TRUE(main.wait_channel(channel, 1));
  EXPECT_EQ(main.channel_messages(channel).front(), (Json{{"phase", "server_waiting"}}));

  h.connection().finish(connects());
  const auto answer = call.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok) << answer->value.dump();
  EXPECT_EQ(answer->value, kService);
  EXPECT_EQ(answer->text,
            R"({"url":"http://127.0.0.1:4096","username":"orvella","password":"s3cret","is_sidecar":true})")
      << "the page reads the members in their declared order";
  const auto messages = main.channel_messages(channel);
  EXPECT_EQ(messages.back(), (Json{{"phase", "done"}})) << "the answer comes after the last record";
  for (const auto& m : messages) {
    if (phase_of(m) == "server_connecting") {
      EXPECT_EQ(m.at("connection"), kService);
    }
  }

  ASSERT_TRUE(h.wait_phase(Phase::ready));
  const auto created = h.created_webviews();
  EXPECT_EQ(std::count(created.begin(), created.end(), "loading"), 0);
  EXPECT_EQ(std::count(created.begin(), created.end(), "license"), 0) << "no sign-in window for a stored account";
  EXPECT_TRUE(h.calls().contains("history_restore"));
  EXPECT_TRUE(h.wait_log("Computer Use pause state restore failed")) << "a failed status read is only a warning";
  EXPECT_TRUE(h.calls().contains("capture_initialize"));

  // A call after "done" gets "done" once and the stored answer at once.
  const auto late_channel = main.create_channel();
  const auto late = main.call("await_initialization", {{"events", FakePage::reference(late_channel)}});
  EXPECT_EQ(late.value, kService);
  EXPECT_EQ(main.channel_messages(late_channel), (std::vector<Json>{{{"phase", "done"}}}));
}

TEST(StartUp, ServerReadyDataKeepsItsKeyOrder) {
  support::json::OrderedJson ordered = service();
  EXPECT_EQ(ordered.dump(),
            R"({"url":"http://127.0.0.1:4096","username":"orvella","password":"s3cret","is_sidecar":true})");
  server::ServerReadyData anonymous{"http://127.0.0.1:1", std::nullopt, std::nullopt, false};
  ordered = anonymous;
  EXPECT_EQ(ordered.dump(), R"({"url":"http://127.0.0.1:1","username":null,"password":null,"is_sidecar":false})");
}

TEST(StartUp, ExpectedMigrationWithASlowServiceShowsTheLoadingWindowForAtLeastASecond) {
  struct Case {
    const char* what;
    bool acknowledges;
  };
  for (const auto& c : {Case{"the loading page acknowledges", true}, Case{"the loading page stays silent", false}}) {
    SCOPED_TRACE(c.what);
    Harness h({.database_exists = false});
    ASSERT_TRUE(h.connection().started());
    // The 1 s decision: the service has not answered in time.
    ASSERT_TRUE(runtime::await_sleepers(*h.clock(), 1));
    EXPECT_EQ(h.app().window(windows::kLoadingLabel), nullptr);
    h.clock()->advance(1s);
    ASSERT_TRUE(h.wait_window(windows::kLoadingLabel));

    // The service is ready at once, yet the loading window stays its second.
    h.connection().finish(connects());
    ASSERT_TRUE(runtime::await_sleepers(*h.clock(), 1));
    EXPECT_EQ(h.app().window(windows::kMainLabel), nullptr);
    h.clock()->advance(1s);

    FakePage loading(h.app().webview(windows::kLoadingLabel));
    const auto channel = loading.create_channel();
    const auto call = loading.invoke("await_initialization", {{"events", FakePage::reference(channel)}});
    const auto answer = call.wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->value, kService);

    // Then up to 5 s for the page's acknowledgement.
    ASSERT_TRUE(runtime::await_sleepers(*h.clock(), 1));
    EXPECT_EQ(h.app().window(windows::kMainLabel), nullptr);
    if (c.acknowledges) {
      loading.emit("loading-window-complete", nullptr);
    } else {
      h.clock()->advance(5s);
      EXPECT_TRUE(h.wait_log("Loading window acknowledgement timed out; opening the ready workspace"));
    }
    ASSERT_TRUE(h.wait_phase(Phase::ready));
    EXPECT_NE(h.app().window(windows::kMainLabel), nullptr);
    EXPECT_TRUE(waits::until([&] { return h.app().window(windows::kLoadingLabel) == nullptr; }));
  }
}

TEST(StartUp, ExpectedMigrationWithAQuickServiceSkipsTheLoadingWindow) {
  Harness h({.database_exists = false});
  h.connection().finish(connects());
  ASSERT_TRUE(h.wait_phase(Phase::ready));
  const auto created = h.created_webviews();
  EXPECT_EQ(std::count(created.begin(), created.end(), "loading"), 0);
}

TEST(StartUp, MigrationProgressReachesTheProgressChannel) {
  Harness h({.database_exists = false});
  ASSERT_TRUE(h.connection().started());
  FakePage page = FakePage::open(h.app(), "main-2", "orvella://localhost/index.html");
  const auto channel = page.create_channel();
  auto call = page.invoke("await_initialization", {{"events", FakePage::reference(channel)}});
  ASSERT_TRUE(page.wait_channel(channel, 1));
  auto sent = events::emit(
      h.app(), cli::sqlite_migration::SqliteMigrationProgress{{cli::sqlite_migration::MigrationInProgress{40}}});
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(page.wait_channel(channel, 2));
  EXPECT_EQ(page.channel_messages(channel)[1], (Json{{"phase", "sqlite_waiting"}}));
  h.connection().finish(fails_with("EDU_SIGNED_OUT"));
  const auto answer = call.wait();
  ASSERT_TRUE(answer.has_value()) << "the call is answered once the connection task has ended";
  EXPECT_EQ(answer->value, "EDU_SIGNED_OUT");
}

TEST(StartUp, AFailingConnectionTaskFailsTheStartUp) {
  struct Case {
    const char* what;
    Script script;
    std::string status_error;
    std::string answer;
  };
  const Case cases[] = {
      {"the task reports an error", fails_with("EDU_SIGNED_OUT"), "EDU_SIGNED_OUT", "EDU_SIGNED_OUT"},
      {"the task throws before it sends a result",
       [](server::Connection&) -> support::Status { throw std::runtime_error("crashed"); },
       "The Orvella service startup was interrupted. Please restart the app.", "Failed to get server status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    ASSERT_TRUE(h.wait_window(windows::kMainLabel));
    FakePage main(h.app().webview(windows::kMainLabel));
    const auto channel = main.create_channel();
    auto call = main.invoke("await_initialization", {{"events", FakePage::reference(channel)}});
    h.connection().finish(c.script);

    ASSERT_TRUE(h.wait_phase(Phase::failed));
    EXPECT_EQ(h.status().error, c.status_error);
    EXPECT_FALSE(h.status().can_retry) << "the progress state exists: only a restart helps";
    ASSERT_TRUE(h.wait_window(windows::kLicenseLabel)) << "the sign-in window shows the failure";
    const auto answer = call.wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, c.answer);

    FakePage sign_in(h.app().webview(windows::kLicenseLabel));
    EXPECT_EQ(sign_in.call("retry_startup").value, "Restart Orvella to finish restoring your workspace");
  }
}

TEST(StartUp, AnAbnormalEndBeforeTheProgressStateIsRetryable) {
  Harness h({.dock_icon_throws = true});
  ASSERT_TRUE(h.wait_phase(Phase::failed));
  EXPECT_EQ(h.status().error,
            "Orvella could not finish starting. Your saved data is unchanged. Please restart the app.");
  EXPECT_TRUE(h.status().can_retry);
  EXPECT_TRUE(h.wait_log("Orvella startup task failed"));
  ASSERT_TRUE(h.wait_window(windows::kLicenseLabel));
  FakePage sign_in(h.app().webview(windows::kLicenseLabel));
  EXPECT_EQ(sign_in.call("get_startup_status").value.at("canRetry"), true);
}

TEST(StartUp, AnUnreadableAccountStoreWaitsAtTheSignInWindowUntilASignInSettlesIt) {
  Harness h({.signed_in = false, .account_store_invalid = true});
  // The failed load leaves the store unsettled: no account, so the start-up asks for a sign-in.
  ASSERT_TRUE(h.wait_phase(Phase::signIn));
  ASSERT_TRUE(h.wait_window(windows::kLicenseLabel));

  // A successful write settles the store; the released revision lets the start-up on.
  h.sign_in();
  h.connection().finish(connects());
  ASSERT_TRUE(h.wait_phase(Phase::ready));
}

}  // namespace
}  // namespace startup_test

namespace startup_test {
namespace {

TEST(SignInGate, ASignOutBetweenStepsWaitsForANewSignIn) {
  Harness h;
  ASSERT_TRUE(h.wait_window(windows::kMainLabel));
  ASSERT_TRUE(h.connection().started());
  ASSERT_TRUE(license::write_for_tests(std::nullopt).has_value());
  h.connection().finish(connects());
  // The next gated step finds no usable account: it shows the sign-in window and waits.
  ASSERT_TRUE(h.wait_phase(startup_status::Phase::signIn));
  ASSERT_TRUE(h.wait_window(windows::kLicenseLabel));
  h.sign_in();
  ASSERT_TRUE(h.wait_phase(startup_status::Phase::ready));
  EXPECT_TRUE(waits::until([&] { return h.app().window(windows::kLicenseLabel) == nullptr; }));
}

}  // namespace
}  // namespace startup_test
