// A private profile is open for the rest of a process once set, so the life of
// one profile (before, opening, open, closing, after) is one test program.
#include <gtest/gtest.h>

#include "src/app/commands.hpp"
#include "src/history/computer_history.hpp"
#include "src/account_store/license.hpp"
#include "src/log/logging.hpp"
#include "src/workspace/private_storage.hpp"
#include "src/workspace/private_storage_processes.hpp"
#include "src/startup/startup_status.hpp"
#include "support/clock.hpp"
#include "tests/harness/account_store.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/waits.hpp"
#include "tests/workspace/stand_in.hpp"

namespace workspace_test {
namespace {

using namespace std::chrono_literals;
namespace volume = private_storage::volume;

// The verifier below reports this account, and the mount directory is named by its digest, so both
// must use the same text.
constexpr std::string_view kAccount = "student-1";

// Collects the closing steps in the order they ran. Steps run on the runtime while the test has
// its own thread, hence the lock; all() gives a copy, so comparing needs no lock.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void clear() {
    std::lock_guard lock(mutex);
    calls.clear();
  }
};

// Runs `task` on the shared runtime while moving `clock` on whenever a sleeper
// waits on it; gives the task's result.
support::Status with_clock(std::shared_ptr<support::ManualClock> clock, runtime::Task<support::Status> task) {
  // The future carries the result out of the spawned task to a thread that can block on it.
  auto [promise, future] = runtime::shared_future<support::Status>();
  runtime::spawn([promise = std::move(promise),
                  task = std::make_shared<runtime::Task<support::Status>>(
                      std::move(task))]() mutable -> runtime::Task<void> { promise.set(co_await std::move(*task)); },
                 "with_clock");
  auto result = std::make_shared<std::optional<support::Status>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Blocking has to happen on another thread: the calling one must keep moving the clock, or a
  // sleeping task would wait forever. The result is stored before the flag is set, so whoever sees
  // the flag also sees the result.
  std::thread waiter([future = future, result, done]() mutable {
    auto got = runtime::block_on(future.get());
    if (got) *result = *got;
    done->store(true);
  });
  (void)waits::until([&] {
    // Each pass waits up to 20 ms of real time for a sleeper and only then moves the manual clock
    // by 50 ms. A sleep of 200 ms on that clock thus ends after four moves, and time stands still
    // while nobody waits for it.
    if (done->load()) return true;
    if (runtime::await_sleepers(*clock, 1, 20ms)) clock->advance(50ms);
    return false;
  });
  // The result is read only after the join, when the waiter can no longer write it.
  waiter.join();
  return result->value_or(support::fail("the task never ended"));
}

// The sections below build on each other: each one needs the profile, sign-in and volume as the
// one before left them, so they can't be reordered or run alone.
TEST(PrivateProfile, OneProfileFromBeforeOpeningToLocked) {
  StandIn stand_in;
  auto keys = std::make_shared<private_storage::keychain::FakeKeyStore>();
  volume::install(stand_in.tools(keys));
  test_support::FakeApp fake;
  auto& app = fake.app();
  test_support::fresh_account_store(app);
  private_storage::register_root(&private_storage::mounted_root);
  app.set_command_handler(commands::make_command_builder());
  auto startup = std::make_shared<startup_status::Startup>();
  app.manage_shared(startup);
  app.manage(private_storage::Identity{"data", "data"});
  // Verification succeeds at once, with a fixed account and user. The inner coroutine lambda
  // captures nothing, so its task does not depend on the temporary closure, which is gone by the
  // time the task runs.
  app.manage(private_storage::AccountVerifier{
      [] {
        return []() -> runtime::Task<std::expected<private_storage::Verification, private_storage::VerifyFailure>> {
          co_return private_storage::Verification{std::string(kAccount), "user-7", 1};
        }();
      },
      [](const private_storage::Verification&) { return true; },
      {}});
  auto recorder = std::make_shared<Recorder>();
  auto clock = std::make_shared<support::ManualClock>();
  // How many of the next detaches fail. The detach step holds it by reference, so the test can set
  // it again between two closings.
  int failing_detaches = 8;
  // Starts from the real steps and replaces only the clock, the log steps, the detach and the two
  // shutdowns. Whatever else belongs to closing runs as it does in the application.
  auto steps = private_storage::real_closing_steps();
  steps.clock = clock;
  steps.lock_log = [recorder] { recorder->add("lock_log"); };
  steps.reopen_log = [recorder] { recorder->add("reopen_log"); };
  steps.detach = [&, recorder](const fs::path& mount) -> support::Status {
    recorder->add("detach");
    if (failing_detaches > 0) {
      --failing_detaches;
      return support::fail("Encrypted storage could not be opened or locked; existing data was preserved");
    }
    return volume::detach(mount);
  };
  steps.companion_shutdown = [recorder](host::App&) { recorder->add("companion_shutdown"); };
  steps.dictation_shutdown = [recorder](host::App&) { recorder->add("dictation_shutdown"); };
  app.manage(private_storage::Closing{steps});
  logging::InitOptions log_options;
  log_options.console_fd = -1;
  log_options.panic_hook = false;
  // The log starts in the ordinary log directory, which lets the test see later that opening the
  // profile created one inside the volume.
  auto log_guard = logging::init(app.dirs().app_log, log_options);
  ASSERT_TRUE(log_guard.has_value()) << log_guard.error();

  auto main = test_support::FakePage::open(app, "main", "orvella://localhost/");
  auto window = main.window();
  // The panel shares the main window but shows a page from another origin. The commands must
  // refuse it although its window is an application window.
  auto child = window->add_child_webview({.label = "panel", .url = "https://example.org/"});
  ASSERT_TRUE(child.has_value());
  test_support::FakePage panel(*child);
  const std::string application_windows_only(private_storage::kOnlyApplicationWindows);

  // ---- before any opening ----
  EXPECT_EQ(private_storage::root().error(), private_storage::kLocked);
  EXPECT_EQ(private_storage::environment().error(), private_storage::kLocked);
  // Before any opening the main page gets null, not an error; after closing, the same command
  // answers with the locked error instead.
  EXPECT_EQ(main.call("private_storage_root").value, nullptr);
  EXPECT_EQ(panel.call("private_storage_root").error_text(), application_windows_only);
  EXPECT_TRUE(runtime::block_on(private_storage::preflight_external_users(app, {})).has_value())
      << "nothing to check without a profile";
  EXPECT_TRUE(runtime::block_on(private_storage::before_exit(fake.shared())).has_value());
  EXPECT_TRUE(recorder->all().empty()) << "nothing is stopped without a profile";

  // ---- opening ----
  const auto revision = license::write_for_tests(support::Secret("account-token"));
  ASSERT_TRUE(revision.has_value());
  const auto opened =
      runtime::block_on(private_storage::prepare(fake.shared(), private_storage::Identity{"data", "data"}));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // canonical() fails on a path that does not exist, so the mount can be worked out only once
  // opening has made the directory. The account's digest, not its name, appears in the path.
  const fs::path mount = fs::canonical(app.dirs().app_data / "private") / volume::digest(kAccount) / "mount";
  const auto profile = private_storage::PROFILE.get();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->storage_root, mount);
  EXPECT_EQ(profile->account, kAccount);
  // The profile is tied to the revision of the sign-in it was opened under. Writing another token
  // further down is enough to make it count as the previous one's.
  EXPECT_EQ(profile->revision, *revision);
  EXPECT_EQ(profile->profile_directory, app.dirs().app_data);
  EXPECT_EQ(profile->user, "user-7");
  EXPECT_FALSE(profile->legacy_import);
  EXPECT_FALSE(private_storage::migration_pending(app));
  EXPECT_TRUE(fs::is_directory(mount / "logs")) << "the desktop log moved into the volume";
  EXPECT_EQ(fs::status(mount / "logs").permissions(), fs::perms::owner_all);
  EXPECT_EQ(startup->status()->phase, startup_status::Phase::openingStorage);

  // ---- open ----
  EXPECT_EQ(private_storage::root().value_or(""), mount);
  const auto environment = private_storage::environment();
  ASSERT_TRUE(environment.has_value()) << environment.error();
  // Compared as a vector of pairs, so the order counts as well as the values. The two legacy paths
  // point outside the volume; the XDG directories and TMPDIR all lie within it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ORVELLA_PRIVATE_ROOT", mount.string()},
      {"ORVELLA_PRIVATE_ACCOUNT", "student-1"},
      {"ORVELLA_PRIVATE_REQUIRED", "1"},
      {"ORVELLA_PRIVATE_LEGACY_IMPORT", "0"},
      {"ORVELLA_PRIVATE_LEGACY_USER", "user-7"},
      {"ORVELLA_PRIVATE_LEGACY_DESKTOP", app.dirs().app_data.string()},
      {"ORVELLA_PRIVATE_LEGACY_LOGS", app.dirs().app_log.string()},
      {"XDG_DATA_HOME", (mount / "data").string()},
      {"XDG_CONFIG_HOME", (mount / "config").string()},
      {"XDG_CACHE_HOME", (mount / "cache").string()},
      {"XDG_STATE_HOME", (mount / "state").string()},
      {"TMPDIR", (mount / "tmp").string()},
  };
  EXPECT_EQ(*environment, expected);
  // Pages are given the ui directory below the mount, whereas root() gives the mount itself.
  EXPECT_EQ(main.call("private_storage_root").value, (mount / "ui").string());
  EXPECT_EQ(panel.call("private_storage_root").error_text(), application_windows_only);
  EXPECT_EQ(main.call("private_workspace_options").value, (support::json::Json{{"previousAvailable", false}}));
  EXPECT_EQ(panel.call("private_workspace_options").error_text(),
            "Local workspace settings are available only in application windows");
  // Even the main window is refused here, since the choice is tied to a window of its own.
  EXPECT_EQ(main.call("choose_private_workspace", {{"id", "x"}, {"choice", "current"}}).error_text(),
            "Workspace selection is available only in its local application window");
  const auto again =
      runtime::block_on(private_storage::prepare(fake.shared(), private_storage::Identity{"data", "data"}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, volume::in_use()) << "the lease keeps a second opening away";

  // ---- a new sign-in: the open profile belongs to the previous one ----
  ASSERT_TRUE(license::write_for_tests(support::Secret("another-token")).has_value());
  // The profile is still set and nothing was detached; the changed sign-in alone turns both
  // answers into errors.
  EXPECT_EQ(private_storage::root().error(), private_storage::kPreviousSignIn) << "although the volume is attached";
  EXPECT_EQ(private_storage::environment().error(), private_storage::kPreviousSignIn);

  // ---- closing: every detach fails ----
  auto license_page = test_support::FakePage::open(app, "license", "orvella://localhost/edu-sign-in.html");
  // Closing waits on the manual clock between tries, so it has to run under with_clock to get any
  // further.
  auto failed = with_clock(clock, private_storage::before_exit(fake.shared()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Encrypted storage could not be opened or locked; existing data was preserved");
  // The shutdowns run once, ahead of the tries. Every try closes the log before it detaches,
  // because a log file open inside the volume would keep it busy. That makes 2 + 8 * 2 + 1 = 19
  // entries with the reopening.
  std::vector<std::string> eight_tries = {"companion_shutdown", "dictation_shutdown"};
  for (int i = 0; i < 8; ++i) {
    eight_tries.push_back("lock_log");
    eight_tries.push_back("detach");
  }
  eight_tries.push_back("reopen_log");
  EXPECT_EQ(recorder->all(), eight_tries) << "the log is opened again after the last failure";
  // A failed closing leaves the profile unlocked, which is what allows the second closing below to
  // start over.
  EXPECT_FALSE(private_storage::LOCKED.load());
  EXPECT_EQ(app.window("main"), nullptr) << "the main window was closed";
  EXPECT_NE(app.window("license"), nullptr) << "the sign-in window stays";

  // ---- closing: the third detach works ----
  recorder->clear();
  // Two detaches fail and the third reaches the volume, so closing must stop trying at that point.
  failing_detaches = 2;
  const auto closed = with_clock(clock, private_storage::before_exit(fake.shared()));
  ASSERT_TRUE(closed.has_value()) << closed.error();
  // The shutdowns run again, as this is a new closing. There are 2 + 3 * 2 = 8 entries and no
  // reopen_log at the end: the log's directory went away with the volume.
  EXPECT_EQ(recorder->all(), (std::vector<std::string>{"companion_shutdown", "dictation_shutdown", "lock_log", "detach",
                                                       "lock_log", "detach", "lock_log", "detach"}));
  EXPECT_TRUE(private_storage::LOCKED.load());
  EXPECT_FALSE(stand_in.attached()) << "the volume was detached";

  // ---- after ----
  EXPECT_EQ(private_storage::root().error(), private_storage::kLocked);
  // The newer sign-in is still in place, yet the answer is now locked and no longer previous
  // sign-in: being locked takes precedence.
  EXPECT_EQ(private_storage::environment().error(), private_storage::kLocked);
  // The sign-in page asks this time, because closing took the main window away.
  EXPECT_EQ(license_page.call("private_storage_root").error_text(), std::string(private_storage::kLocked));
  EXPECT_TRUE(runtime::block_on(private_storage::preflight_external_users(app, {})).has_value())
      << "nothing to check once locked";
  // Logging is state of the whole process, so it is reset before the test's directories go away.
  logging::reset_for_tests();
}

}  // namespace
}  // namespace workspace_test
