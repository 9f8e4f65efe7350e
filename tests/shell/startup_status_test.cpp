#include <gtest/gtest.h>

#include "src/startup/startup_status.hpp"
#include "tests/harness/run_coroutine.hpp"

namespace {

using startup_status::Phase;
using startup_status::Startup;
using Choice = startup_status::Choice;

Choice current() { return Choice::current; }

startup_status::Status status_of(Startup& s) { return *s.status(); }

TEST(StartupStatus, StartsOpeningStorageWithNothingElse) {
  Startup s;
  const auto status = status_of(s);
  EXPECT_EQ(support::json::Json(status),
            (support::json::Json{
                {"phase", "openingStorage"}, {"error", nullptr}, {"canRetry", false}, {"workspace", nullptr}}));
}

TEST(StartupStatus, PhaseChangesFollowTheirRules) {
  struct Case {
    const char* what;
    std::function<void(Startup&)> before;
    std::function<void(Startup&)> change;
    Phase phase;
    std::optional<std::string> error;
    bool can_retry;
  };
  const auto failed = [](Startup& s) { s.fail("broken", true); };
  const auto close_failed = [](Startup& s) { s.close_failed("stuck"); };
  const auto closing = [](Startup& s) { s.stage(Phase::closing); };
  const Case cases[] = {
      {"stage before closing applies", failed, [](Startup& s) { s.stage(Phase::ready); }, Phase::ready, {}, false},
      {"stage ready after close_failed changes nothing", close_failed, [](Startup& s) { s.stage(Phase::ready); },
       Phase::closeFailed, "stuck", true},
      {"stage closing after close_failed clears it", close_failed, closing, Phase::closing, {}, false},
      {"fail while closing loses the message", closing, failed, Phase::closing, {}, false},
      {"close_failed applies in every phase", [](Startup& s) { s.stage(Phase::ready); }, close_failed,
       Phase::closeFailed, "stuck", true},
      {"a retryable failure is retried",
       failed,
       [](Startup& s) { EXPECT_TRUE(s.retry().has_value()); },
       Phase::openingStorage,
       {},
       false},
      {"a failure that is not retryable stays", [](Startup& s) { s.fail("broken", false); },
       [](Startup& s) { EXPECT_EQ(s.retry().error(), startup_status::kCannotRetry); }, Phase::failed, "broken", false},
      {"retry outside failed is refused",
       [](Startup&) {},
       [](Startup& s) { EXPECT_EQ(s.retry().error(), startup_status::kCannotRetry); },
       Phase::openingStorage,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Startup s;
    c.before(s);
    c.change(s);
    const auto status = status_of(s);
    EXPECT_EQ(status.phase, c.phase);
    EXPECT_EQ(status.error, c.error);
    EXPECT_EQ(status.can_retry, c.can_retry);
    EXPECT_FALSE(status.workspace.has_value());
  }
}

TEST(StartupStatus, AWorkspaceQuestionIsAnsweredOnceUnderItsRevision) {
  test_support::Runtime rt;
  Startup s;
  auto asked = s.choose("rev-1", "volume", true, "Choose a workspace");
  ASSERT_TRUE(asked.has_value());
  const auto status = status_of(s);
  ASSERT_TRUE(status.workspace.has_value());
  EXPECT_EQ(status.phase, Phase::choosingWorkspace);
  EXPECT_EQ(status.error, "Choose a workspace");
  EXPECT_EQ(status.workspace->id.size(), 36u);
  const auto id = status.workspace->id;

  EXPECT_EQ(s.choose("rev-1", "volume", true, {}).error(), startup_status::kNotWaiting);
  EXPECT_EQ(s.answer(id, "rev-2", current()).error(), startup_status::kExpired) << "a newer sign-in does not match";
  EXPECT_EQ(s.answer("other-id", "rev-1", current()).error(), startup_status::kExpired);
  EXPECT_EQ(status_of(s).workspace->id, id) << "the question stays pending";

  EXPECT_TRUE(s.answer(id, "rev-1", current()).has_value());
  EXPECT_EQ(status_of(s).phase, Phase::openingStorage);
  const auto choice = rt.run(asked->recv());
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(*choice, Choice::current);
  EXPECT_EQ(s.answer(id, "rev-1", current()).error(), startup_status::kExpired) << "answered once";
}

TEST(StartupStatus, AWithdrawnQuestionClosesTheAskersChannel) {
  test_support::Runtime rt;
  Startup s;
  auto asked = s.choose("rev", "volume", false, {});
  ASSERT_TRUE(asked.has_value());
  const auto id = status_of(s).workspace->id;
  s.stage(Phase::signIn);
  EXPECT_FALSE(status_of(s).workspace.has_value());
  EXPECT_FALSE(rt.run(asked->recv()).has_value()) << "the asker sees the question withdrawn";
  EXPECT_EQ(s.answer(id, "rev", current()).error(), startup_status::kExpired);
}

TEST(StartupStatus, AnAnswerAfterTheAskerStoppedWaitingIsInterrupted) {
  Startup s;
  std::string id;
  {
    auto asked = s.choose("rev", "volume", false, {});
    ASSERT_TRUE(asked.has_value());
    id = status_of(s).workspace->id;
  }
  EXPECT_EQ(s.answer(id, "rev", current()).error(), startup_status::kInterrupted);
  EXPECT_EQ(status_of(s).phase, Phase::openingStorage);
  EXPECT_EQ(s.opening().has_value(), true);
  s.stage(Phase::ready);
  EXPECT_EQ(s.opening().error(), startup_status::kCanceled);
}

TEST(StartupStatus, AnEmptyVolumeKeyIsNeverAnswered) {
  Startup s;
  auto asked = s.choose("rev", "", false, {});
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(s.answer(status_of(s).workspace->id, "rev", current()).error(), startup_status::kExpired);
}

}  // namespace
