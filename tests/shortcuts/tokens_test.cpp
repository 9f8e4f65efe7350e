// The one-time tokens of the global shortcuts, on instants the test chooses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/shortcuts/voice_shortcut_state.hpp"

namespace {

using voice_shortcut::state::ShortcutState;
using voice_shortcut::state::VoiceShortcutRequest;
using namespace std::chrono_literals;

shortcuts::Instant at(std::chrono::milliseconds ms) { return shortcuts::Instant{ms}; }

// A state registered under generation 1.
ShortcutState registered() {
  ShortcutState s;
  s.advance();
  s.registered = true;
  return s;
}

// The tokens of the fires at `times` that were issued.
std::vector<std::string> fired(ShortcutState& s, const std::vector<std::chrono::milliseconds>& times) {
  // Tokens are named after the fire's index, so a gap in the result shows which fire was refused:
  // t0 and t2 mean the second gave nothing.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < times.size(); ++i)
    if (const auto request = s.issue({s.generation, "t" + std::to_string(i)}, at(times[i])))
      out.push_back(request->token);
  return out;
}

TEST(ShortcutTokens, FiresWithin750MillisecondsOfTheLastIssuedTokenGiveNone) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> times;
    std::vector<std::string> issued;
  };
  // The wait runs from the last token issued, not the last fire. With fires at 0, 500 and 1,000 ms
  // the second is refused, and the third is 1,000 ms after t0 and passes. A clock that steps back
  // from 1,000 to 200 counts as 0 ms elapsed, which is inside the wait.
  const Case cases[] = {
      {"half a second apart", {0ms, 500ms}, {"t0"}},
      {"exactly 750 ms apart", {0ms, 750ms}, {"t0", "t1"}},
      {"a refused fire does not restart the wait", {0ms, 500ms, 1000ms}, {"t0", "t2"}},
      {"the clock going back counts as no time", {1000ms, 200ms}, {"t0"}},
  };
  for (const auto& c : cases) {
    auto s = registered();
    EXPECT_EQ(fired(s, c.times), c.issued) << c.name;
  }
  ShortcutState fresh;
  EXPECT_FALSE(fresh.issue({0, "x"}, at(0ms))) << "not registered";
  // A refused fire leaves no time behind, so it cannot hold up the first one after registration.
  EXPECT_FALSE(fresh.last_issued);
  auto s = registered();
  EXPECT_FALSE(s.issue({s.generation + 1, "x"}, at(0ms))) << "another generation";
}

TEST(ShortcutTokens, EightWaitAtATimeEachTakenOnceWithinTenSeconds) {
  auto s = registered();
  std::vector<std::chrono::milliseconds> times;
  // Steps of 800 ms clear the 750 ms wait, and the ninth fire comes at 6,400 ms, before any token
  // is 10 s old. So t0 is missing because of the limit of eight and not because of its age.
  for (int i = 0; i < 9; ++i) times.push_back(std::chrono::milliseconds(i * 800));
  ASSERT_EQ(fired(s, times).size(), 9u);
  EXPECT_EQ(s.pending.size(), 8u);
  const auto now = at(8 * 800ms);
  EXPECT_FALSE(s.take({s.generation, "t0"}, now)) << "the oldest made room";
  for (int i = 1; i < 9; ++i) {
    EXPECT_TRUE(s.take({s.generation, "t" + std::to_string(i)}, now)) << i;
    EXPECT_FALSE(s.take({s.generation, "t" + std::to_string(i)}, now)) << "taken once: " << i;
  }
}

TEST(ShortcutTokens, ATokenLivesJustUnderTenSecondsAndGoesWhenTakenLate) {
  struct Case {
    std::chrono::milliseconds age;
    bool accepted;
  };
  // Every age gets a new state, because a take removes the entry whether it was accepted or came
  // too late.
  for (const auto c : {Case{9'999ms, true}, Case{10'000ms, false}, Case{60'000ms, false}}) {
    auto s = registered();
    ASSERT_TRUE(s.issue({s.generation, "t"}, at(0ms)));
    EXPECT_EQ(s.take({s.generation, "t"}, at(c.age)), c.accepted) << c.age.count();
    EXPECT_FALSE(s.take({s.generation, "t"}, at(c.age))) << "gone after its take";
    EXPECT_TRUE(s.pending.empty());
  }
  // An expired entry leaves at the next issue.
  auto s = registered();
  ASSERT_TRUE(s.issue({s.generation, "old"}, at(0ms)));
  ASSERT_TRUE(s.issue({s.generation, "new"}, at(10'000ms)));
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending[0].first.token, "new");
}

TEST(ShortcutTokens, AnotherGenerationKeepsTheEntryAndANewRegistrationForgetsAll) {
  auto s = registered();
  ASSERT_TRUE(s.issue({s.generation, "t"}, at(0ms)));
  // A wrong generation does not use the entry up, unlike a late take, so the proper request still
  // succeeds afterwards.
  EXPECT_FALSE(s.take({s.generation + 1, "t"}, at(1ms)));
  EXPECT_EQ(s.pending.size(), 1u) << "kept for the right generation";
  EXPECT_TRUE(s.take({s.generation, "t"}, at(2ms)));

  ASSERT_TRUE(s.issue({s.generation, "u"}, at(1000ms)));
  s.error = "left";
  s.advance();
  // After advance() the token fits neither the old generation nor the new one: the pending entries
  // are gone, not carried over. The time of the last token goes too, which is why "v" is issued 2
  // ms after "u".
  EXPECT_FALSE(s.take({s.generation - 1, "u"}, at(1001ms)));
  EXPECT_FALSE(s.take({s.generation, "u"}, at(1001ms)));
  EXPECT_TRUE(s.issue({s.generation, "v"}, at(1002ms))) << "not debounced against the old registration";
  EXPECT_EQ(s.error, "left") << "the voice twin keeps its error on an issue";
}

}  // namespace
