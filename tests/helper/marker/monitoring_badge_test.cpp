// The monitoring badge: where it sits for a window, which window-list rows
// give it a frame, and, on a headless desktop stepped by hand, its renewal,
// its 3 s expiry and the watchdog that follows the window.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "helper/marker/monitoring_badge.hpp"
#include "platform/window_system/window_system_fake.hpp"

namespace {

namespace cuh = computer_use_helper;
namespace ws = platform::window_system;
using namespace std::chrono_literals;
using cuh::monitoring_badge::ComputerMonitoringIndicator;
using cuh::panels::PanelKind;
using cuh::panels::PanelPoint;
using cuh::panels::PanelRect;

// Process and window number of the single row the fixture lists; the tests show the badge for this
// pair, and a row has to agree with both to count.
constexpr std::int32_t kBadgePid = 812;
constexpr std::uint32_t kBadgeWindow = 4194310;

// The origin is the badge's bottom-left corner with y upwards, so the badge's height of 64 counts
// as well as the gap of 16: 1000 - (200 + 16 + 64) = 720. Fractions and negative positions pass
// through unrounded.
TEST(MonitoringBadgePlace, SitsFourPointsInsideTheLeftEdgeAndSixteenBelowTheTop) {
  const struct {
    PanelRect window;
    double top;
    PanelPoint origin;
  } cases[] = {
      {{100, 200, 800, 600}, 1000, {104, 720}},  // covers x 104-168 and, from the top, y 216-280
      {{0, 0, 300, 300}, 1080, {4, 1000}},
      {{-50, 25.5, 300, 300}, 800, {-46, 694.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.x);
    EXPECT_EQ(cuh::monitoring_badge::badge_origin(c.window, c.top), c.origin);
  }
}

// The first row with both the number and the process settles the answer, even when it is off
// screen and a later row is not. Rows of another process are skipped. Unlike the action marker,
// the badge accepts other layers.
TEST(MonitoringBadgePlace, TheFirstRowOfTheWindowAndProcessDecidesItsFrame) {
  const ws::Window row{kBadgeWindow, kBadgePid, ws::normal_layer, true, {100, 200, 800, 600}};
  auto with = [&](auto change) {
    auto out = row;
    change(out);
    return out;
  };
  struct Case {
    const char* name;
    // No value means the window list could not be had; an empty vector means it was read and held
    // no windows. Both give no frame.
    std::optional<std::vector<ws::Window>> rows;
    std::optional<PanelRect> bounds;
  };
  const Case cases[] = {
      {"the window on screen", std::vector{row}, PanelRect{100, 200, 800, 600}},
      {"a pop-up layer still counts", std::vector{with([](ws::Window& w) { w.layer = 3; })},
       PanelRect{100, 200, 800, 600}},
      {"no window list", std::nullopt, std::nullopt},
      {"no such window", std::vector<ws::Window>{}, std::nullopt},
      {"the number belongs to another process", std::vector{with([](ws::Window& w) { w.owner = 813; })},
       std::nullopt},
      {"another window of the process", std::vector{with([](ws::Window& w) { w.number = 9; })}, std::nullopt},
      {"off screen (minimised)", std::vector{with([](ws::Window& w) { w.on_screen = false; })}, std::nullopt},
      {"1 point wide", std::vector{with([](ws::Window& w) { w.bounds.width = 1; })}, std::nullopt},
      {"1 point high", std::vector{with([](ws::Window& w) { w.bounds.height = 1; })}, std::nullopt},
      {"the first matching row is off screen", std::vector{with([](ws::Window& w) { w.on_screen = false; }), row},
       std::nullopt},
      {"a row of another process comes first", std::vector{with([](ws::Window& w) { w.owner = 813; }), row},
       PanelRect{100, 200, 800, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws::World world;
    world.windows = c.rows;
    ws::FakeWindowSystem system(world);
    EXPECT_EQ(ComputerMonitoringIndicator::bounds(system, kBadgeWindow, kBadgePid), c.bounds);
    // visible() must agree with bounds(): a window counts as visible exactly when it yields a
    // frame.
    EXPECT_EQ(ComputerMonitoringIndicator::visible(system, kBadgeWindow, kBadgePid), c.bounds.has_value());
  }
}

class MonitoringBadgeRoad : public ::testing::Test {
 protected:
  // Called again inside a table test to undo a case's change. It resets the window list alone; the
  // badge, its timer and the clock keep their state.
  void SetUp() override {
    ws::World world;
    world.windows = std::vector<ws::Window>{{kBadgeWindow, kBadgePid, ws::normal_layer, true, {100, 200, 800, 600}}};
    windows_->set_world(world);
  }

  void move_window(ws::Bounds bounds) {
    windows_->change([&](ws::World& w) { (*w.windows)[0].bounds = bounds; });
  }
  const cuh::panels::HeadlessPanels::State& badge() const { return panels_->state_of(PanelKind::badge); }

  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::shared_ptr<cuh::main_scheduler::ManualScheduler> scheduler_ =
      std::make_shared<cuh::main_scheduler::ManualScheduler>(clock_);
  std::shared_ptr<cuh::panels::HeadlessPanels> panels_ = std::make_shared<cuh::panels::HeadlessPanels>(1000);
  std::shared_ptr<ws::FakeWindowSystem> windows_ = std::make_shared<ws::FakeWindowSystem>();
  // Declared last because its context is built from the members above, and C++ initializes members
  // in declaration order.
  ComputerMonitoringIndicator badge_{cuh::indicator_context::IndicatorContext{
      clock_, cuh::permissions::make_fake_permissions({true, true}), windows_, panels_, scheduler_}};
};

// A show acts within the call, so no posted step has to run before the panel is checked. Renewing
// it for the same window reuses both the panel and the timer.
TEST_F(MonitoringBadgeRoad, ShowMarksTheWindowAndStartsTheWatchdog) {
  badge_.show(kBadgeWindow, kBadgePid);
  ASSERT_TRUE(badge().visible);
  EXPECT_EQ(badge().frame, (PanelRect{104, 720, 64, 64}));
  EXPECT_EQ(badge().above, kBadgeWindow);
  EXPECT_EQ(badge_.selected(), (ComputerMonitoringIndicator::Selected{kBadgeWindow, kBadgePid}));
  EXPECT_EQ(scheduler_->timers(), 1u);
  badge_.show(kBadgeWindow, kBadgePid);
  EXPECT_EQ(scheduler_->timers(), 1u) << "one watchdog, however often it is renewed";
  EXPECT_EQ(badge().creations, 1);

  badge_.hide();
  EXPECT_FALSE(badge().visible);
  // Hiding also drops the selection, so no window remains for a later tick to bring back.
  EXPECT_FALSE(badge_.selected());
  EXPECT_EQ(scheduler_->timers(), 0u);
}

// The watchdog ticks every 125 ms and hides the badge when more than 3 s have passed. The tick at
// exactly 3 s therefore keeps it, and the next, at 3.125 s, takes it down.
TEST_F(MonitoringBadgeRoad, ExpiresAtTheFirstTickMoreThanThreeSecondsAfterTheLastRenewal) {
  badge_.show(kBadgeWindow, kBadgePid);
  scheduler_->advance(3s);
  EXPECT_TRUE(badge().visible) << "exactly 3 s is not more than 3 s";
  scheduler_->advance(125ms);
  EXPECT_FALSE(badge().visible);
  EXPECT_FALSE(badge_.watching());

  // A renewal within the 3 s keeps it up for 3 s from the renewal.
  badge_.show(kBadgeWindow, kBadgePid);
  scheduler_->advance(2s);
  badge_.show(kBadgeWindow, kBadgePid);
  // This is 4.5 s after the first show but 2.5 s after the renewal, so the badge stays. One more
  // second makes 3.5 s and ends it.
  scheduler_->advance(2s + 500ms);
  EXPECT_TRUE(badge().visible);
  scheduler_->advance(1s);
  EXPECT_FALSE(badge().visible);
}

// A tick reads the window's frame again and moves the badge: for a window at (300, 100) that is x
// 304 and y 1000 - (100 + 80) = 820.
TEST_F(MonitoringBadgeRoad, TheWatchdogFollowsTheWindowWithinAnEighthOfASecond) {
  badge_.show(kBadgeWindow, kBadgePid);
  move_window({300, 100, 800, 600});
  scheduler_->advance(125ms);
  EXPECT_EQ(badge().frame, (PanelRect{304, 820, 64, 64}));
  EXPECT_TRUE(badge().visible);
}

// Checks two ways to notice a lost window: the watchdog's next tick, and a new show, which hides
// at once without waiting for a tick. The changed owner matters because a window number alone does
// not prove it is still the same window.
TEST_F(MonitoringBadgeRoad, HidesWhenTheWindowIsGoneOffScreenOrChangedOwner) {
  struct Case {
    const char* name;
    std::function<void(ws::World&)> change;
  };
  const Case cases[] = {
      {"closed", [](ws::World& w) { w.windows->clear(); }},
      {"minimised", [](ws::World& w) { (*w.windows)[0].on_screen = false; }},
      {"its number now belongs to another process", [](ws::World& w) { (*w.windows)[0].owner = 813; }},
      {"shrunk to 1 point high", [](ws::World& w) { (*w.windows)[0].bounds.height = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the window back after the previous case closed, minimised, reassigned or shrank it.
    SetUp();
    badge_.show(kBadgeWindow, kBadgePid);
    ASSERT_TRUE(badge().visible);
    windows_->change(c.change);
    scheduler_->advance(125ms);
    EXPECT_FALSE(badge().visible);
    EXPECT_FALSE(badge_.watching());

    // A show for a window the list does not report hides the badge too.
    SetUp();
    badge_.show(kBadgeWindow, kBadgePid);
    windows_->change(c.change);
    // A renewal that finds no frame must take down the badge that is already up, not leave it at
    // its old place.
    badge_.show(kBadgeWindow, kBadgePid);
    EXPECT_FALSE(badge().visible);
    EXPECT_FALSE(badge_.selected());
  }
}

// No hide is needed in between: the one badge takes the new window's place, stacking and
// selection. Its y is 1000 - (400 + 80) = 520.
TEST_F(MonitoringBadgeRoad, ASecondShowMovesTheBadgeToAnotherWindow) {
  windows_->change([](ws::World& w) {
    w.windows->push_back({kBadgeWindow + 1, kBadgePid + 1, ws::normal_layer, true, {500, 400, 300, 200}});
  });
  badge_.show(kBadgeWindow, kBadgePid);
  badge_.show(kBadgeWindow + 1, kBadgePid + 1);
  EXPECT_EQ(badge().frame, (PanelRect{504, 520, 64, 64}));
  EXPECT_EQ(badge().above, kBadgeWindow + 1);
  EXPECT_EQ(badge_.selected(), (ComputerMonitoringIndicator::Selected{kBadgeWindow + 1, kBadgePid + 1}));
}

// The window's bottom edge, 200 + 600 = 800, is used as the top, so y is 800 - (200 + 80) = 520.
// The action marker measures from 0 in the same situation.
TEST_F(MonitoringBadgeRoad, WithoutAScreenTheWindowsBottomStandsInForTheTop) {
  panels_->set_screen_top(std::nullopt);
  badge_.show(kBadgeWindow, kBadgePid);
  EXPECT_EQ(badge().frame, (PanelRect{104, 520, 64, 64}));
}

}  // namespace
