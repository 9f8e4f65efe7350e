/*
 * Checks the order of the sign-out steps and the conditions under which a consent record for the
 * legacy import is accepted. The first test puts recording steps into a `Closing`, hands that to
 * the app and lets `logout` find it there, so the steps must be replaced before `manage` is
 * called. The second test writes one record per row and asks whether it counts as consent. Rows
 * share no state: each gets a new app or a new scratch directory.
 */
#include <gtest/gtest.h>

#include "src/history/computer_history.hpp"
#include "src/workspace/private_storage.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/workspace/stand_in.hpp"

namespace workspace_test {
namespace {

TEST(SignOutLock, StepsRunInOrderAndAFailedHistoryStopWithdrawsTheCheckpoint) {
  struct Case {
    const char* what;
    // Decides whether a ComputerHistoryState is handed to the app. Without one, sign-out is
    // expected to skip `history_shutdown` and still reach `kill_ready`.
    bool history_managed;
    // The text that the replaced step fails with; empty lets the step succeed.
    std::optional<std::string> checkpoint_error, history_error;
    // Compared as a whole, so an extra, missing or reordered call fails the row.
    std::vector<std::string> calls;
    std::optional<std::string> error;
  };
  // A failed checkpoint ends the run after one call, with no cancel. When the history stop fails,
  // the checkpoint has already succeeded, so `cancel` must follow and `kill_ready` must not run.
  const Case cases[] = {
      {"all steps", true, {}, {}, {"before_kill", "history_shutdown", "kill_ready"}, {}},
      {"no computer history", false, {}, {}, {"before_kill", "kill_ready"}, {}},
      {"a failed checkpoint stops first",
       true,
       "Orvella could not pause running tasks",
       {},
       {"before_kill"},
       "Orvella could not pause running tasks"},
      {"a failed history stop goes back to idle",
       true,
       {},
       "Computer history could not stop",
       {"before_kill", "history_shutdown", "cancel"},
       "Computer history could not stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::FakeApp fake;
    auto calls = std::make_shared<std::vector<std::string>>();
    // Starting from the real steps means that a step not replaced below keeps its real function.
    auto steps = private_storage::real_closing_steps();
    // A coroutine lambda reads its captures through the lambda object and not from its own frame,
    // so whatever holds the step must outlive the task. Here the app and `steps` both last until
    // the end of the row.
    steps.before_kill = [calls, e = c.checkpoint_error](host::App&) -> runtime::Task<support::Status> {
      calls->push_back("before_kill");
      if (e) co_return support::fail(*e);
      co_return support::ok();
    };
    steps.history_shutdown = [calls, e = c.history_error](host::App&) -> runtime::Task<support::Status> {
      calls->push_back("history_shutdown");
      if (e) co_return support::fail(*e);
      co_return support::ok();
    };
    steps.kill_ready = [calls](host::App&) {
      calls->push_back("kill_ready");
      return support::ok();
    };
    steps.cancel_checkpoint = [calls](host::App&) { calls->push_back("cancel"); };
    fake.app().manage(private_storage::Closing{steps});
    if (c.history_managed) fake.app().manage_shared(std::make_shared<computer_history::ComputerHistoryState>());
    const auto locked = runtime::block_on(private_storage::logout(fake.shared()));
    EXPECT_EQ(*calls, c.calls);
    if (c.error) {
      ASSERT_FALSE(locked.has_value());
      EXPECT_EQ(locked.error(), *c.error);
    } else {
      EXPECT_TRUE(locked.has_value()) << locked.error();
    }
  }
}

TEST(LegacyImport, TheConsentRecordIsReadLikeEveryPrivateRecord) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> arrange;
    bool consent;
  };
  // Mode 0600 keeps the file's permissions from being the cause of a refusal, so a row fails only
  // for what its label names.
  const auto write = [](const fs::path& file, const std::string& body) {
    std::ofstream(file) << body;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  };
  // In the oversized row, 23 bytes of JSON and 4097 spaces make 4120 bytes. Trailing spaces leave
  // the JSON valid, so the refusal must come from the size. The two link rows also point at a
  // valid record: it is the link that is refused, not the content.
  const Case cases[] = {
      {"naming the account", [&](const fs::path& f) { write(f, R"({"account":"student-1"})"); }, true},
      {"naming another account", [&](const fs::path& f) { write(f, R"({"account":"student-2"})"); }, false},
      {"4097 bytes", [&](const fs::path& f) { write(f, R"({"account":"student-1"})" + std::string(4097, ' ')); },
       false},
      {"a link to a valid record",
       [&](const fs::path& f) {
         write(f.parent_path() / "real.json", R"({"account":"student-1"})");
         fs::create_symlink(f.parent_path() / "real.json", f);
       },
       false},
      {"a second hard link",
       [&](const fs::path& f) {
         write(f.parent_path() / "real.json", R"({"account":"student-1"})");
         fs::create_hard_link(f.parent_path() / "real.json", f);
       },
       false},
      {"missing", [](const fs::path&) {}, false},
      {"not JSON", [&](const fs::path& f) { write(f, "account=student-1"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::ScratchDir dir;
    fs::create_directories(dir / "private");
    c.arrange(dir / "private" / "legacy-owner.json");
    EXPECT_EQ(private_storage::existing_migration_consent(dir.path(), "student-1"), c.consent);
  }
}

}  // namespace
}  // namespace workspace_test
