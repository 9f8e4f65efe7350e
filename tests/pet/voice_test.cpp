// The pet's voice mode on the headless host and the manual clock: the voice
// lease (claim, keep-alive, release, its watcher and the expiry event), the
// remembered scope, and the scheduling setting of the main web view with a
// fake setting (the Linux web view has none).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/pet/companion_window.hpp"
#include "tests/harness/fake_page_record.hpp"
#include "tests/harness/waits.hpp"
#include "tests/pet/pet_fixture.hpp"

namespace {

namespace pet = companion_window;
using pet_test::Json;
using pet_test::PetCommands;
using namespace std::chrono_literals;

// Compared whole with the command's answer, so a change of the wording has to be made here too.
constexpr const char* kVoiceExpired = "Voice background connection expired; reconnect it before continuing";

class PetVoice : public PetCommands {
 public:
  // A failed claim is reported and gives an empty lease, so the test goes on to its own checks
  // instead of throwing on a missing value.
  std::string voice_claim() {
    const auto reply = main_page().call("companion_voice_claim");
    EXPECT_TRUE(reply.ok) << reply.error_text();
    return reply.ok ? reply.value.get<std::string>() : std::string();
  }
  std::string keepalive(const std::string& lease, bool active) {
    return outcome(main_page().call("companion_voice_keepalive", {{"lease", lease}, {"active", active}}));
  }
  // Reads the stored lease directly, past the commands. An empty text means no lease is held; the
  // word broken can only come from a state that gave no value.
  std::string voice_lease() {
    return pet::VOICE().with([](companion_rules::VoiceLease& v) { return v.lease; }).value_or("broken");
  }
  // The test keeps a share of the fake, so its list of settings can still be read after the page
  // has been given another one.
  std::shared_ptr<test_support::FakeSchedulingPreferences> give_preferences(int policy) {
    auto preferences = std::make_shared<test_support::FakeSchedulingPreferences>(policy);
    test_support::recorded_page(main_page().webview())->set_scheduling_preferences(preferences);
    return preferences;
  }
  // Lets the watcher run one pass `steps` times (5 s each).
  void watch_for(int steps) {
    for (int i = 0; i < steps; ++i) {
      // The watcher must be asleep before the clock moves; a sleep begun after the advance would
      // wait for the next one, and the pass would be missed.
      ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
      // Read before the advance, since the pass may finish before the wait below begins.
      const auto passes = pet::testing::voice_watch_passes();
      clock_->advance(5s);
      (void)waits::until([&] { return pet::testing::voice_watch_passes() != passes; });
    }
  }
  std::size_t expiry_events() {
    std::size_t count = 0;
    for (const auto& script : main_page().scripts())
      if (script.find("orvella:voice-background-expired") != std::string::npos) ++count;
    return count;
  }
};

TEST_F(PetVoice, KeepAliveRenewsUntil90SecondsAndReleaseEmpties) {
  const auto lease = voice_claim();
  // The lease has the form of a random UUID: 36 characters with the version digit 4 at index 14.
  ASSERT_EQ(lease.size(), 36u);
  EXPECT_EQ(lease[14], '4');
  clock_->advance(89s);
  EXPECT_EQ(keepalive(lease, true), "");
  // 89.999 s after the renewal is 178.999 s after the claim, so this succeeds only if each
  // keep-alive starts the 90 s again. Exactly 90 s later, below, the lease is already over.
  clock_->advance(89'999ms);
  EXPECT_EQ(keepalive(lease, true), "");
  clock_->advance(90s);
  EXPECT_EQ(keepalive(lease, true), kVoiceExpired);

  const auto second = voice_claim();
  // Releasing with a lease that is not the current one succeeds but changes nothing, so a late
  // release from an earlier conversation cannot end the present one.
  EXPECT_EQ(keepalive("someone-else", false), "");
  EXPECT_EQ(voice_lease(), second);
  EXPECT_EQ(keepalive(lease, true), kVoiceExpired);
  EXPECT_EQ(keepalive(second, false), "");
  EXPECT_EQ(voice_lease(), "");
  EXPECT_EQ(keepalive(second, true), kVoiceExpired);
  // Only the main page holds the voice lease.
  auto other = test_support::FakePage::open(app(), "settings", "orvella://localhost/");
  EXPECT_EQ(outcome(other.call("companion_voice_claim")), std::string(pet::kNoAccess));
}

TEST_F(PetVoice, WatcherSendsTheExpiryEventBetween90And95Seconds) {
  const auto preferences = give_preferences(0);
  const auto lease = voice_claim();
  EXPECT_EQ(preferences->inactive_policy(), 2);
  // 17 passes of 5 s make 85 s. The next pass falls on 90 s, the first at which the watcher finds
  // the lease expired.
  watch_for(17);  // 85 s: still live
  EXPECT_EQ(voice_lease(), lease);
  EXPECT_EQ(expiry_events(), 0u);
  watch_for(1);  // 90 s
  ASSERT_TRUE(main_page().wait_scripts(1));
  EXPECT_EQ(voice_lease(), "");
  EXPECT_EQ(main_page().scripts().back(),
            R"(window.dispatchEvent(new CustomEvent("orvella:voice-background-expired",{detail:{"lease":")" + lease +
                R"("}}));)");
  // The setting had before the first override is back.
  EXPECT_EQ(preferences->sets(), (std::vector<int>{2, 0}));
}

TEST_F(PetVoice, ASecondClaimEndsTheFirstWatcherWithoutAnEvent) {
  voice_claim();
  // The first watcher has to be asleep before the second claim, so that the count of two below
  // stands for both watchers.
  ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
  const auto second = voice_claim();
  ASSERT_TRUE(runtime::await_sleepers(*clock_, 2));
  // One advance wakes both watchers, so two passes are awaited: the first one's last and the
  // second one's ordinary pass.
  const auto passes = pet::testing::voice_watch_passes();
  clock_->advance(5s);
  (void)waits::until([&] { return pet::testing::voice_watch_passes() >= passes + 2; });
  // The first watcher stopped; the second sleeps again.
  ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
  EXPECT_EQ(voice_lease(), second);
  EXPECT_EQ(expiry_events(), 0u);
}

TEST_F(PetVoice, AForeignMainPageEndsTheLeaseWithoutAnEventAndLeavesTheSetting) {
  const auto preferences = give_preferences(1);
  voice_claim();
  // From here on the main page shows a foreign address; the lease is far from its 90 s, so only
  // the page can be the reason it ends.
  main_page().follow_link("https://example.com/");
  watch_for(1);
  EXPECT_EQ(voice_lease(), "");
  EXPECT_EQ(expiry_events(), 0u);
  // Only the override by the claim is recorded; the 1 from before is not put back on a foreign
  // page.
  EXPECT_EQ(preferences->sets(), (std::vector<int>{2}));
}

TEST_F(PetVoice, SchedulingFollowsTheLevelAndANewSettingObject) {
  const auto first = give_preferences(0);
  const auto lease = voice_claim();
  EXPECT_EQ(pet::last_level(), 2);
  // The main web view is made again with a new setting while overridden.
  const auto second = give_preferences(1);
  EXPECT_EQ(keepalive(lease, true), "");
  // The keep-alive notices the new object: the old one gets its 0 back, and the new one is
  // overridden after its own 1 has been remembered. The release then restores that 1 and leaves
  // the old object alone.
  EXPECT_EQ(first->sets(), (std::vector<int>{2, 0}));
  EXPECT_EQ(second->sets(), (std::vector<int>{2}));
  EXPECT_EQ(keepalive(lease, false), "");
  EXPECT_EQ(pet::last_level(), 0);
  EXPECT_EQ(second->sets(), (std::vector<int>{2, 1}));
  EXPECT_EQ(first->sets().size(), 2u);
}

TEST_F(PetVoice, WithoutTheSettingNothingChangesAndTheCommandsSucceed) {
  const auto lease = voice_claim();
  EXPECT_EQ(keepalive(lease, true), "");
  // The level is recorded even though there is no setting to apply it to.
  EXPECT_EQ(pet::last_level(), 2);
  // A setting given later has no remembered value to restore.
  const auto preferences = give_preferences(1);
  // The setting is taken away again before the next command runs, so the release meets no setting
  // and the fake records nothing.
  test_support::recorded_page(main_page().webview())->set_scheduling_preferences(nullptr);
  EXPECT_EQ(keepalive(lease, false), "");
  EXPECT_TRUE(preferences->sets().empty());
}

TEST_F(PetVoice, IntentOverTwoScopesAndItsRefusals) {
  // A success comes back as JSON, so a scope stands in quotes and no scope reads null, while a
  // refusal is bare text. The two cannot be confused.
  const auto intent = [&](Json args) {
    const auto reply = main_page().call("companion_voice_intent", std::move(args));
    return reply.ok ? reply.value.dump() : reply.error_text();
  };
  EXPECT_EQ(intent(Json::object()), "null");
  EXPECT_EQ(intent({{"scope", "A"}, {"enabled", true}}), R"("A")");
  EXPECT_EQ(intent({{"scope", "B"}, {"enabled", true}}), R"("B")");
  // Turning off a scope other than the remembered one leaves that one in place, so A cannot switch
  // off B.
  EXPECT_EQ(intent({{"scope", "A"}, {"enabled", false}}), R"("B")");
  // Both values null means the same as both missing: a plain read that changes nothing.
  EXPECT_EQ(intent({{"scope", nullptr}, {"enabled", nullptr}}), R"("B")");
  EXPECT_EQ(intent({{"scope", "B"}, {"enabled", false}}), "null");
  const std::string partial = "Voice intent changes require an account and server scope and enabled state";
  EXPECT_EQ(intent({{"scope", "A"}}), partial);
  EXPECT_EQ(intent({{"enabled", true}}), partial);
  const std::string invalid = "The voice account and server scope is invalid";
  EXPECT_EQ(intent({{"scope", std::string(2048, 's')}, {"enabled", true}}), "\"" + std::string(2048, 's') + "\"");
  EXPECT_EQ(intent({{"scope", std::string(2049, 's')}, {"enabled", true}}), invalid);
  EXPECT_EQ(intent({{"scope", "   "}, {"enabled", true}}), invalid);
  EXPECT_EQ(intent({{"scope", "a\tb"}, {"enabled", true}}), invalid);
  // U+0085 is a control character beyond ASCII, two bytes in UTF-8, so a check of single bytes
  // below 32 would let it through.
  EXPECT_EQ(intent({{"scope", "a\u0085b"}, {"enabled", true}}), invalid);
  // Spaces around a scope are kept, not trimmed; a scope is refused for blanks only when it has
  // nothing else.
  EXPECT_EQ(intent({{"scope", "  outer  "}, {"enabled", true}}), R"("  outer  ")");
  EXPECT_EQ(intent(Json::object()), R"("  outer  ")");
}

}  // namespace
