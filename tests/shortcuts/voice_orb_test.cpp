// The voice orb on the headless host: one window for two quick shows, placed
// once in its display's corner, hidden and shown in place, and the updates
// that reach its page alone.
#include <gtest/gtest.h>

#include "host/app.hpp"
#include "src/app/commands.hpp"
#include "src/shortcuts/voice_orb.hpp"
#include "tests/harness/fake_page.hpp"

namespace {

using test_support::Json;

struct CornerCase {
  const char* name;
  host::Monitor monitor;
  host::Geometry expected;
};

TEST(VoiceOrb, CornerOfItsOwnDisplay) {
  const CornerCase cases[] = {
      {"1440 x 900 points at scale 2", {{0, 0, 2880, 1800}, 2.0}, {2640, 1464, 96, 96}},
      {"scale 1.5 truncates", {{0, 0, 1000, 1000}, 1.5}, {1000 - 36 - 144, 1000 - 144 - 108, 96, 96}},
      {"a second display to the right", {{1920, 0, 1280, 1024}, 1.0}, {1920 + 1280 - 24 - 96, 1024 - 96 - 72, 96, 96}},
      {"a display above the first", {{0, -900, 1440, 900}, 1.0}, {1440 - 120, -900 + 900 - 168, 96, 96}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(voice_orb::corner(c.monitor, host::Geometry{0, 0, 96, 96}), c.expected) << c.name;
}

TEST(VoiceOrb, ShowsOneWindowAndUpdatesOnlyIt) {
  test_support::FakeApp fake;
  auto& app = fake.app();
  app.set_command_handler(commands::make_command_builder());
  auto main = test_support::FakePage::open(app, "main", "orvella://localhost/");

  EXPECT_TRUE(main.call("voice_orb_hide").ok);
  EXPECT_FALSE(app.window("voice-orb"));
  EXPECT_TRUE(main.call("voice_orb_update", {{"level", 0.42}, {"state", "listening"}}).ok);

  auto first = main.invoke("voice_orb_show");
  auto second = main.invoke("voice_orb_show");
  ASSERT_TRUE(first.wait() && first.wait()->ok);
  ASSERT_TRUE(second.wait() && second.wait()->ok);
  auto orb = app.window("voice-orb");
  ASSERT_TRUE(orb);
  EXPECT_EQ(app.windows().size(), 2u);
  EXPECT_EQ(orb->title(), "Voice");
  EXPECT_EQ(orb->webview()->url(), "orvella://localhost/voice-orb.html");
  EXPECT_EQ(orb->geometry(), (host::Geometry{1920 - 24 - 96, 1080 - 96 - 72, 96, 96}));

  fake.sync();
  orb->set_geometry({300, 200, 96, 96});  // the user moved it
  ASSERT_TRUE(main.call("voice_orb_hide").ok);
  EXPECT_FALSE(orb->is_visible());
  ASSERT_TRUE(main.call("voice_orb_show").ok);
  EXPECT_TRUE(orb->is_visible());
  EXPECT_EQ(app.window("voice-orb"), orb);
  EXPECT_EQ(orb->geometry(), (host::Geometry{300, 200, 96, 96}));

  test_support::FakePage orb_page(orb->webview());
  ASSERT_TRUE(main.call("voice_orb_update", {{"level", 0.42}, {"state", "any state at all"}}).ok);
  ASSERT_TRUE(orb_page.wait_event("voice-orb-update"));
  const auto got = orb_page.events("voice-orb-update");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload.dump(), R"({"level":0.42,"state":"any state at all"})");
  EXPECT_TRUE(main.events("voice-orb-update").empty());
  fake.stop();
}

}  // namespace
