// The opening flow up to, never including, a published profile (which would
// stay for the rest of the process; see tests/workspace_profile).
#include <gtest/gtest.h>

#include "src/account_store/license.hpp"
#include "src/app/commands.hpp"
#include "src/startup/startup_status.hpp"
#include "src/workspace/private_storage.hpp"
#include "tests/harness/account_store.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/waits.hpp"
#include "tests/workspace/stand_in.hpp"

namespace workspace_test {
namespace {

using namespace std::chrono_literals;
namespace volume = private_storage::volume;
using private_storage::FailureKind;
using Kind = private_storage::PreparationError::Kind;

// The fake verifier reports this account id, and the last test digests the same id to name the
// account's folders.
constexpr std::string_view kStudentAccount = "student-1";

// One account store for the whole program, on an application that outlives every test.
void account_store() {
  // Allocated once and not deleted, so the application stays valid for each later test and no
  // destructor runs for it at exit.
  static auto* const app = new test_support::FakeApp;
  // The static initializer runs on the first call only, so later calls leave the store as it is. A
  // token written by one test or case is still there for the next, which has to set or clear it.
  static const bool loaded = (test_support::fresh_account_store(app->app()), true);
  (void)loaded;
}

struct Flow {
  StandIn stand_in;
  std::shared_ptr<private_storage::keychain::FakeKeyStore> keys =
      std::make_shared<private_storage::keychain::FakeKeyStore>();
  test_support::FakeApp fake;
  std::shared_ptr<startup_status::Startup> startup = std::make_shared<startup_status::Startup>();
  // Read each time the verifier runs, not when it is built, so a test can set it after
  // constructing the Flow.
  std::optional<FailureKind> refuse;

  explicit Flow(bool verifier = true) {
    volume::install(stand_in.tools(keys));
    account_store();
    fake.app().set_command_handler(commands::make_command_builder());
    fake.app().manage_shared(startup);
    fake.app().manage(private_storage::Identity{"data", "data"});
    // Leaving here registers no AccountVerifier at all, which is the "no device authority" case.
    if (!verifier) return;
    fake.app().manage(private_storage::AccountVerifier{
        [this]() -> runtime::Task<std::expected<private_storage::Verification, private_storage::VerifyFailure>> {
          if (refuse) co_return std::unexpected(private_storage::VerifyFailure{*refuse, "refused"});
          co_return private_storage::Verification{std::string(kStudentAccount), std::nullopt, 1};
        },
        [](const private_storage::Verification&) { return true; },
        {}});
  }
  // Blocks the calling thread until the flow ends, so it suits only flows that end without asking
  // anything. The last test has to answer questions and therefore spawns the flow instead.
  std::expected<void, private_storage::PreparationError> prepare() {
    return runtime::block_on(private_storage::prepare(fake.shared(), private_storage::Identity{"data", "data"}));
  }
};

// Returns the revision the store gave the token. The first test expects the same value back in a
// Reauthenticate error.
std::string sign_in() {
  account_store();
  auto revision = license::write_for_tests(support::Secret("account-token"));
  EXPECT_TRUE(revision.has_value());
  return *revision;
}

TEST(OpeningFlow, VerificationDecidesBetweenSigningInAgainAndFailing) {
  struct Case {
    const char* what;
    bool signed_in, verifier;
    std::optional<FailureKind> refuse;
    Kind kind;
    std::string message;  // Failed only
  };
  // Only a missing, refused or absent credential leads to signing in again. A missing verifier or
  // a network failure says nothing about the token, so those end as Failed with a message.
  const Case cases[] = {
      {"no stored sign-in", false, true, {}, Kind::Reauthenticate, ""},
      {"no device authority", true, false, {}, Kind::Failed, "Account verification is unavailable"},
      {"the token is refused", true, true, FailureKind::Rejected, Kind::Reauthenticate, ""},
      {"no credentials", true, true, FailureKind::NoCredentials, Kind::Reauthenticate, ""},
      {"the network fails", true, true, FailureKind::Network, Kind::Failed,
       "Verify your Orvella account to unlock private storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the token an earlier case or test may have left; without this, "no stored sign-in"
    // would depend on the order of the runs.
    account_store();
    (void)license::write_for_tests(std::nullopt);
    // Stays empty for the signed-out case, so the comparison below then expects an error that
    // carries no revision.
    const auto revision = c.signed_in ? std::optional<std::string>(sign_in()) : std::nullopt;
    // A fresh Flow per case starts with an empty call log, which the check for untouched volumes
    // needs.
    Flow flow(c.verifier);
    flow.refuse = c.refuse;
    const auto outcome = flow.prepare();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, c.kind);
    if (c.kind == Kind::Failed) {
      EXPECT_EQ(outcome.error().message, c.message);
    } else {
      EXPECT_EQ(outcome.error().revision, revision) << "the stale revision";
    }
    EXPECT_TRUE(flow.stand_in.calls().empty()) << "no volume was touched";
    EXPECT_FALSE(private_storage::PROFILE.is_set());
  }
}

// Verification succeeds here, so the flow gets as far as attaching the volume before it fails. The
// test then checks that this step is undone.
TEST(OpeningFlow, AFailedLogMoveDetachesTheVolumeAgain) {
  sign_in();
  Flow flow;  // the desktop log is not running in this process: it cannot move
  const auto outcome = flow.prepare();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, Kind::Failed);
  EXPECT_EQ(outcome.error().message, "Logs are unavailable");
  const auto calls = flow.stand_in.calls();
  ASSERT_FALSE(calls.empty());
  // The detach has to be the last call: any tool call after it would show up here instead.
  EXPECT_EQ(calls.back().args.front(), "detach");
  EXPECT_FALSE(flow.stand_in.attached());
  EXPECT_FALSE(private_storage::PROFILE.is_set());
}

// The flow runs as a spawned task while this thread polls its status and answers through the page.
// The order is: first question, "previous" chosen, key lookup fails, second question with that
// error, closing.
TEST(OpeningFlow, AFailedPreviousWorkspaceAsksAgainWithItsError) {
  const auto revision = sign_in();
  Flow flow;
  const auto name = volume::digest(kStudentAccount);
  // The other build's profile of this account exists; the saved choice is undecided.
  const auto previous = flow.fake.app().dirs().app_data.parent_path() / "data.local";
  fs::create_directories(previous / "private" / name / "data.sparsebundle");
  // Directory creation leaves the modes to the umask, so the three levels are set to owner-only
  // explicitly.
  for (const auto& d : {previous, previous / "private", previous / "private" / name})
    fs::permissions(d, fs::perms::owner_all);
  ASSERT_TRUE(private_storage_location::save(flow.fake.app().dirs().app_data, "data", name,
                                             private_storage_location::Selection::undecided(), "data"));
  // The installed tools share this key store, so the status set here reaches the flow. It has to
  // be set before the flow starts.
  flow.keys->find_status = private_storage::keychain::kUserCanceled;  // its key cannot be had

  auto license_page = test_support::FakePage::open(flow.fake.app(), "license", "orvella://localhost/edu-sign-in.html");
  auto [promise, done] = runtime::shared_future<std::expected<void, private_storage::PreparationError>>();
  // The task holds flow by reference; waiting on done further down keeps flow alive until the
  // result is set.
  runtime::spawn(
      [&flow, promise = std::move(promise)]() mutable -> runtime::Task<void> {
        auto open = private_storage::prepare(flow.fake.shared(), private_storage::Identity{"data", "data"});
        promise.set(co_await std::move(open));
      },
      "prepare");
  // Waits for a question, checks its error and returns its id. The predicate refreshes asked on
  // each poll, so the checks after the wait see the very status that ended it.
  const auto question = [&](std::optional<std::string> error) -> std::string {
    auto asked = flow.startup->status();
    if (!waits::until([&] {
          asked = flow.startup->status();
          return asked && asked->phase == startup_status::Phase::choosingWorkspace && asked->workspace;
        })) {
      ADD_FAILURE() << "no question";
      return {};
    }
    EXPECT_EQ(asked->error, error);
    // Only the data.local profile was created above, so the current build has none.
    EXPECT_FALSE(asked->workspace->current_exists);
    return asked->workspace->id;
  };
  const auto first = question(std::nullopt);
  EXPECT_NE(flow.fake.app().window("license"), nullptr);
  EXPECT_TRUE(license_page.call("choose_private_workspace", {{"id", first}, {"choice", "previous"}}).ok);
  const auto second = question(private_storage::keychain::message(private_storage::keychain::kUserCanceled));
  // Each question has its own id, so a late answer to the first one is turned down as expired and
  // cannot decide the second.
  EXPECT_NE(second, first);
  EXPECT_EQ(license_page.call("choose_private_workspace", {{"id", first}, {"choice", "current"}}).error_text(),
            startup_status::kExpired);
  // A quit drops the question.
  flow.startup->stage(startup_status::Phase::closing);
  // This can only return once the closing phase is set, because until then the flow is waiting for
  // an answer.
  const auto outcome = runtime::block_on(done.get());
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().message, "Workspace selection was canceled");
  // Compared as exact text, so key order and spacing count too. A null selected means that the
  // choice of "previous" did not stick.
  EXPECT_EQ(slurp(flow.fake.app().dirs().app_data / "private" / "selections" / (name + ".json")),
            R"({"version":1,"account":")" + name + R"(","identity":"data","selected":null,"currentLegacyImport":true})")
      << "the failed previous choice was cleared";
  (void)revision;
}

}  // namespace
}  // namespace workspace_test
