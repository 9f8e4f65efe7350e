// The action marker: its geometry, validity, freshness and fade as tables,
// then the whole show/hide road on a headless desktop whose clock and main
// thread the test steps by hand: generations, the core's gate, the window list,
// the session and Accessibility trust, and the 0.85 s life on screen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "helper/marker/action_marker.hpp"
#include "helper/link/c_entries.hpp"
#include "helper/actions/input_delivery.hpp"
#include "helper/base/permissions.hpp"
#include "platform/window_system/window_system_fake.hpp"

namespace {

namespace cuh = computer_use_helper;
namespace ws = platform::window_system;
using namespace std::chrono_literals;
using cuh::action_marker::ComputerActionMarker;
using cuh::panels::PanelKind;
using cuh::panels::PanelPoint;
using cuh::panels::PanelRect;

// Comparisons with NaN are false, so a check that refuses a point for lying left of one edge or
// past another would let NaN through. ValidityRows uses both constants to hold valid() to finite
// input.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The process and window number equal those of the row `exact` in the matching test below, so
// there a mismatch comes from the field a case changes and not from this helper.
ComputerActionMarker marker_at(PanelRect bounds, PanelPoint point) {
  return {812, 4194310, bounds, point, 7, 0};
}

// ---- Geometry ----

struct GeometryCase {
  const char* name;
  PanelRect bounds;
  PanelPoint point;
  PanelRect frame;
  // Measured from the frame's bottom-left corner with y upwards, while `frame` counts y from the
  // top: a point 14 below the top of a 64-point frame has tip y 64 - 14 = 50.
  PanelPoint tip;
  PanelRect screen_frame;  // for a first screen 1,000 points high
};

// Before clipping, the frame is 64 by 64 and starts 14 left of and 14 above the point. For the
// point (105, 200) that covers x 91 to 155; the window starts at 100, so the width falls to 55 and
// the tip moves to x 105 - 100 = 5. The tip has to be taken from the clipped frame, or the arrow
// would miss the point near an edge.
TEST(ActionMarkerGeometry, FrameIsClippedToTheWindowAndTipFollowsThePoint) {
  const GeometryCase cases[] = {
      {"inside", {100, 50, 800, 600}, {300, 200}, {286, 186, 64, 64}, {14, 50}, {286, 750, 64, 64}},
      {"5 from the left edge", {100, 50, 800, 600}, {105, 200}, {100, 186, 55, 64}, {5, 50}, {100, 750, 55, 64}},
      {"5 below the top edge", {100, 50, 800, 600}, {300, 55}, {286, 50, 64, 55}, {14, 50}, {286, 895, 64, 55}},
      {"near the bottom-right corner", {100, 50, 800, 600}, {890, 640}, {876, 626, 24, 24}, {14, 10},
       {876, 350, 24, 24}},
      {"on the left and top edges", {0, 0, 2, 2}, {0, 0}, {0, 0, 2, 2}, {0, 2}, {0, 998, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto marker = marker_at(c.bounds, c.point);
    EXPECT_EQ(marker.frame(), c.frame);
    EXPECT_EQ(marker.tip(), c.tip);
    // The flip to a bottom-based y needs the clipped height: 1000 - (186 + 64) = 750 for the full
    // frame, but 1000 - (626 + 24) = 350 in the bottom-right corner.
    EXPECT_EQ(marker.screen_frame(1000), c.screen_frame);
  }
}

// The window is half-open: x runs from 100 up to but not including 900, y from 50 up to but not
// including 650. The two rows with a side of 1 point put the point on an edge that counts as
// inside, so the size alone can refuse them; 1.5 points is enough.
TEST(ActionMarkerGeometry, ValidityRows) {
  const PanelRect window{100, 50, 800, 600};
  struct Case {
    const char* name;
    std::int32_t pid;
    std::uint32_t number;
    PanelRect bounds;
    PanelPoint point;
    bool valid;
  };
  const Case cases[] = {
      {"an ordinary action", 812, 9, window, {300, 200}, true},
      {"the left and top edges are inside", 812, 9, window, {100, 50}, true},
      {"the right edge is outside", 812, 9, window, {900, 200}, false},
      {"the bottom edge is outside", 812, 9, window, {300, 650}, false},
      {"left of the window", 812, 9, window, {99.5, 200}, false},
      {"no process", 0, 9, window, {300, 200}, false},
      {"a negative process", -4, 9, window, {300, 200}, false},
      {"no window", 812, 0, window, {300, 200}, false},
      {"1 point wide", 812, 9, {100, 50, 1, 600}, {100, 200}, false},
      {"1 point high", 812, 9, {100, 50, 800, 1}, {300, 50}, false},
      {"just over 1 point", 812, 9, {100, 50, 1.5, 1.5}, {100, 50}, true},
      {"a point that is not a number", 812, 9, window, {kNaN, 200}, false},
      {"an infinite point", 812, 9, window, {300, kInf}, false},
      {"an infinite width", 812, 9, {100, 50, kInf, 600}, {300, 200}, false},
      {"a bounds origin that is not a number", 812, 9, {kNaN, 50, 800, 600}, {300, 200}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ComputerActionMarker marker{c.pid, c.number, c.bounds, c.point, 1, 0};
    EXPECT_EQ(marker.valid(), c.valid);
  }
}

// The limit of 0.35 s is inclusive. The age also needs a lower bound: at 9.999 it is -0.001, which
// a plain "at most 0.35" would accept.
TEST(ActionMarkerGeometry, FreshForAThirdOfASecondAndNeverWhenTheClockWentBack) {
  auto marker = marker_at({100, 50, 800, 600}, {300, 200});
  marker.created = 10;
  const struct {
    double now;
    bool fresh;
  } cases[] = {{10, true}, {10.2, true}, {10.35, true}, {10.3501, false}, {11, false}, {9.999, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(marker.fresh(c.now), c.fresh);
  }
  // Age 0 would pass, so a false result here shows that fresh() also asks for a valid marker.
  auto invalid = marker;
  invalid.pid = 0;
  EXPECT_FALSE(invalid.fresh(10));
}

// The fade is linear over the last 0.25 s: alpha is (0.85 - elapsed) / 0.25, so 0.65 gives 0.20 /
// 0.25 = 0.8. Past the end it is held at 0, where the bare formula would give -4.6 for 2 s.
TEST(ActionMarkerGeometry, OpaqueForSixTenthsThenFadesToNothingAt085) {
  const struct {
    double elapsed;
    double alpha;
  } cases[] = {{0, 1}, {0.3, 1}, {0.6, 1}, {0.65, 0.8}, {0.7, 0.6}, {0.8, 0.2}, {0.84, 0.04}, {0.85, 0}, {2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed);
    EXPECT_NEAR(cuh::action_marker::marker_alpha(c.elapsed), c.alpha, 1e-9);
  }
}

// One row has to meet every condition by itself, and the rows before it do not block the search:
// an off-screen row followed by the exact one still matches. The badge's lookup differs here,
// since its first row for the window decides.
TEST(ActionMarkerGeometry, MatchesOnlyTheSameWindowOnScreenAtLayerZeroWithTheExactFrame) {
  const auto marker = marker_at({100, 50, 800, 600}, {300, 200});
  const ws::Window exact{4194310, 812, ws::normal_layer, true, {100, 50, 800, 600}};
  struct Case {
    const char* name;
    std::vector<ws::Window> rows;
    bool matches;
  };
  // Works on a copy, so `exact` stays unchanged and each altered row differs from it in a single
  // field.
  auto with = [&](auto change) {
    auto row = exact;
    change(row);
    return row;
  };
  const Case cases[] = {
      {"the window as the request gave it", {exact}, true},
      {"no rows", {}, false},
      {"another window number", {with([](ws::Window& w) { w.number = 4194311; })}, false},
      {"another owner", {with([](ws::Window& w) { w.owner = 813; })}, false},
      {"no owner", {with([](ws::Window& w) { w.owner.reset(); })}, false},
      {"a pop-up layer", {with([](ws::Window& w) { w.layer = 3; })}, false},
      {"off screen", {with([](ws::Window& w) { w.on_screen = false; })}, false},
      {"moved by one point", {with([](ws::Window& w) { w.bounds.x = 101; })}, false},
      {"resized by one point", {with([](ws::Window& w) { w.bounds.height = 601; })}, false},
      {"a later row matches", {with([](ws::Window& w) { w.on_screen = false; }), exact}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marker.matches(c.rows), c.matches);
  }
  // The row still equals the marker's bounds, but the point now lies on the excluded right edge
  // (100 + 800 = 900), so matches() must refuse an invalid marker even when its window is found.
  auto invalid = marker;
  invalid.point = {900, 200};
  EXPECT_FALSE(invalid.matches(std::vector<ws::Window>{exact}));
}

// ---- The show and hide road, headless ----

// The core's gate: accepts the one current epoch.
class AcceptCurrent final : public cuh::seams::MarkerGate {
 public:
  bool marker(std::uint64_t epoch) override { return epoch == current.load(); }
  // Starts at 7, the epoch show() sends by default. Setting it to another number makes the gate
  // refuse a marker that is already up as well as new ones.
  std::atomic<std::uint64_t> current{7};
};

constexpr std::int32_t kPid = 812;
constexpr std::uint32_t kWindow = 4194310;
// Must stay equal to the bounds SetUp gives the fake window, because a marker is shown only when
// the bounds in its request match the window list exactly.
constexpr PanelRect kBounds{100, 50, 800, 600};

// The members are public because the case tables reach them through an ActionMarkerRoad reference.
// A test body belongs to a derived class, and C++ refuses it protected access through a reference
// to the base.
class ActionMarkerRoad : public ::testing::Test {
 public:
  // The table tests call this again for each case, so it restores what a case may change: the
  // gate's epoch, the window list and session, and the attached indicator. Clock, scheduler and
  // panels are kept, so timers and panel state carry over unless a test replaces or hides them.
  void SetUp() override {
    gate_.current = 7;
    ws::World world;
    world.windows = std::vector<ws::Window>{{kWindow, kPid, ws::normal_layer, true, {100, 50, 800, 600}}};
    windows_->set_world(world);
    indicator_ = std::make_shared<cuh::action_marker::ComputerActionIndicator>(
        cuh::indicator_context::IndicatorContext{clock_, permissions_, windows_, panels_, scheduler_}, &gate_);
    markers_.attach(indicator_);
  }
  // Detaches the indicator before the members go, and also before a table test builds the next
  // one.
  void TearDown() override { markers_.attach(nullptr); }

  // The bounds are what the requester believes, not what the fake window has. Passing other
  // bounds, or moving the fake window first, is how the tests create a mismatch.
  void show(PanelPoint point, std::uint64_t epoch = 7, PanelRect bounds = kBounds) {
    markers_.show({kPid, kWindow, point.x, point.y, bounds.x, bounds.y, bounds.width, bounds.height, epoch});
  }
  void hide() { markers_.hide(); }
  // Reads through panels_ at the time of the call, so after a test swaps in new panels it reports
  // on those.
  const cuh::panels::HeadlessPanels::State& marker() const { return panels_->state_of(PanelKind::marker); }

  // Scheduler and indicator share this one clock, so a marker's age and its timer ticks move
  // together. It has to be declared before scheduler_, whose initializer uses it.
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::shared_ptr<cuh::main_scheduler::ManualScheduler> scheduler_ =
      std::make_shared<cuh::main_scheduler::ManualScheduler>(clock_);
  // The argument is the screen's top, the height from which the marker's y is flipped: a frame at
  // y 186 and 64 high lands at 1000 - 250 = 750.
  std::shared_ptr<cuh::panels::HeadlessPanels> panels_ = std::make_shared<cuh::panels::HeadlessPanels>(1000);
  std::shared_ptr<ws::FakeWindowSystem> windows_ = std::make_shared<ws::FakeWindowSystem>();
  // The second flag is the Accessibility trust; the table of checks clears it to see the marker
  // refused.
  std::shared_ptr<cuh::permissions::Permissions> permissions_ = cuh::permissions::make_fake_permissions({true, true});
  AcceptCurrent gate_;
  // Read only where the table of checks rebuilds the indicator, so that a case can pass a null
  // gate. SetUp passes &gate_ directly and ignores this pointer.
  cuh::seams::MarkerGate* indicator_gate_ = &gate_;
  cuh::action_marker::ActionMarker markers_;
  std::shared_ptr<cuh::action_marker::ComputerActionIndicator> indicator_;
};

// The fade timer ticks every 40 ms, and 0.85 s is not a multiple of that. The tick at 0.84 s still
// draws alpha 0.04, and the one at 0.88 s is the first past the end, so the panel goes there.
TEST_F(ActionMarkerRoad, ShowsAboveTheWindowThenFadesAndEndsAt085) {
  show({300, 200});
  EXPECT_FALSE(marker().visible) << "nothing is shown before the main thread runs the step";
  scheduler_->run_posted();
  ASSERT_TRUE(marker().visible);
  EXPECT_EQ(marker().frame, (PanelRect{286, 750, 64, 64}));
  EXPECT_EQ(marker().tip, (PanelPoint{14, 50}));
  EXPECT_EQ(marker().above, kWindow);
  EXPECT_EQ(marker().alpha, 1);
  EXPECT_EQ(scheduler_->timers(), 1u);

  scheduler_->advance(600ms);
  EXPECT_TRUE(marker().visible);
  EXPECT_NEAR(marker().alpha, 1, 1e-9);
  scheduler_->advance(120ms);  // 0.72 s: fading
  EXPECT_TRUE(marker().visible);
  // (0.85 - 0.72) / 0.25 = 0.52.
  EXPECT_NEAR(marker().alpha, 0.52, 1e-6);
  scheduler_->advance(120ms);  // 0.84 s: the last tick before the end
  EXPECT_TRUE(marker().visible);
  EXPECT_NEAR(marker().alpha, 0.04, 1e-6);
  scheduler_->advance(40ms);  // 0.88 s
  EXPECT_FALSE(marker().visible);
  EXPECT_EQ(scheduler_->timers(), 0u) << "the fade timer stops with the marker";
  EXPECT_EQ(marker().creations, 1);
}

// Each request takes a new generation, and a queued step acts only if its own is still the latest.
// That is why a hide beats a show queued before it, and why two queued shows leave one marker and
// one timer.
TEST_F(ActionMarkerRoad, AHideAfterAShowWinsAndASecondShowReplacesTheFirst) {
  show({300, 200});
  hide();
  scheduler_->run_posted();
  EXPECT_FALSE(marker().visible) << "the queued show step found its generation outdated";

  show({300, 200});
  show({500, 400});
  scheduler_->run_posted();
  ASSERT_TRUE(marker().visible);
  // From the point (500, 400): x is 500 - 14 = 486 and y is 1000 - (386 + 64) = 550.
  EXPECT_EQ(marker().frame, (PanelRect{486, 550, 64, 64})) << "only the second marker is shown";
  EXPECT_EQ(scheduler_->timers(), 1u);

  // A new show while one is on screen replaces it and its timer.
  show({200, 100});
  scheduler_->run_posted();
  EXPECT_EQ(marker().frame, (PanelRect{186, 850, 64, 64}));
  EXPECT_EQ(scheduler_->timers(), 1u);
  EXPECT_EQ(marker().creations, 1) << "the panel is made once and reused";

  // On the main thread a hide takes it away at once.
  hide();
  EXPECT_FALSE(marker().visible);
  EXPECT_EQ(scheduler_->timers(), 0u);
}

// Off the main thread a hide can advance the generation at once, which is enough to stop a queued
// show, but taking down a visible panel has to be posted to the main thread.
TEST_F(ActionMarkerRoad, AHideFromAnotherThreadKeepsAQueuedMarkerAway) {
  show({300, 200});
  std::thread other([this] { hide(); });
  // Joining before the posted step runs fixes the order: the generation has certainly moved when
  // the step compares it.
  other.join();
  scheduler_->run_posted();
  EXPECT_FALSE(marker().visible);

  // And from another thread, a marker on screen goes at the next step.
  show({300, 200});
  scheduler_->run_posted();
  ASSERT_TRUE(marker().visible);
  std::thread later([this] { hide(); });
  later.join();
  EXPECT_TRUE(marker().visible) << "the hide waits for the main thread";
  scheduler_->run_posted();
  EXPECT_FALSE(marker().visible);
}

// Each refused case breaks one condition and leaves the others as in the first row, which shows
// the marker, so a refusal can be traced to that condition.
TEST_F(ActionMarkerRoad, ShowsNothingUnlessEveryCheckHolds) {
  struct Case {
    const char* name;
    std::function<void(ActionMarkerRoad&)> arrange;
    PanelPoint point{300, 200};
    std::uint64_t epoch = 7;
    std::chrono::milliseconds step_delay{0};
    // Defaults to false, so a row that stops early expects no marker.
    bool shown = false;
  };
  const Case cases[] = {
      {"every check holds", nullptr, {300, 200}, 7, 0ms, true},
      {"the core refuses the epoch", nullptr, {300, 200}, 6},
      {"no gate is given", [](ActionMarkerRoad& t) { t.indicator_gate_ = nullptr; }},
      {"the session is locked",
       [](ActionMarkerRoad& t) { t.windows_->change([](ws::World& w) { w.session = ws::Session::locked; }); }},
      {"the session is not the one in front",
       [](ActionMarkerRoad& t) { t.windows_->change([](ws::World& w) { w.session = ws::Session::inactive; }); }},
      {"no Accessibility trust",
       [](ActionMarkerRoad& t) {
         t.permissions_ = cuh::permissions::make_fake_permissions({true, false});
       }},
      {"no window list", [](ActionMarkerRoad& t) { t.windows_->change([](ws::World& w) { w.windows.reset(); }); }},
      {"the window moved",
       [](ActionMarkerRoad& t) { t.windows_->change([](ws::World& w) { (*w.windows)[0].bounds.x = 101; }); }},
      {"a point on the window's right edge", nullptr, {900, 200}},
      {"the step ran at 0.35 s", nullptr, {300, 200}, 7, 350ms, true},
      {"the step ran later than 0.35 s", nullptr, {300, 200}, 7, 360ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // New panels, permissions and gate pointer must be in place before SetUp, which builds the
    // indicator from them. Otherwise a case would inherit the lost trust or the visibility of the
    // one before.
    panels_ = std::make_shared<cuh::panels::HeadlessPanels>(1000);
    permissions_ = cuh::permissions::make_fake_permissions({true, true});
    indicator_gate_ = &gate_;
    SetUp();
    // Rows with a null `arrange` need this test, as calling an empty std::function throws.
    if (c.arrange) {
      c.arrange(*this);
      // The indicator takes the arranged facilities.
      indicator_ = std::make_shared<cuh::action_marker::ComputerActionIndicator>(
          cuh::indicator_context::IndicatorContext{clock_, permissions_, windows_, panels_, scheduler_},
          indicator_gate_);
      markers_.attach(indicator_);
    }
    show(c.point, c.epoch);
    // Moves the clock between the request and its step, so the request ages while it waits: 350 ms
    // is still fresh, 360 ms is not.
    clock_->advance(c.step_delay);
    scheduler_->run_posted();
    EXPECT_EQ(marker().visible, c.shown);
    EXPECT_EQ(scheduler_->timers(), c.shown ? 1u : 0u);
    // The scheduler is shared by the cases, and a timer left running could be counted in the next
    // one.
    hide();
  }
}

// The checks made at the show are repeated while the marker is up. One undisturbed tick comes
// first, and the change follows at 0.04 s, long before the fade, so the marker's age cannot
// explain its going.
TEST_F(ActionMarkerRoad, TheNextTickHidesAMarkerWhoseWindowOrControlChanged) {
  struct Case {
    const char* name;
    std::function<void(ActionMarkerRoad&)> change;
  };
  const Case cases[] = {
      {"the window moved by one point",
       [](ActionMarkerRoad& t) { t.windows_->change([](ws::World& w) { (*w.windows)[0].bounds.y = 51; }); }},
      {"the window was resized by one point",
       [](ActionMarkerRoad& t) { t.windows_->change([](ws::World& w) { (*w.windows)[0].bounds.width = 801; }); }},
      {"the screen was locked",
       [](ActionMarkerRoad& t) { t.windows_->change([](ws::World& w) { w.session = ws::Session::locked; }); }},
      {"a new control epoch", [](ActionMarkerRoad& t) { t.gate_.current = 8; }},
      {"the window left the screen",
       [](ActionMarkerRoad& t) { t.windows_->change([](ws::World& w) { (*w.windows)[0].on_screen = false; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    show({300, 200});
    scheduler_->run_posted();
    ASSERT_TRUE(marker().visible);
    scheduler_->advance(40ms);
    ASSERT_TRUE(marker().visible);
    c.change(*this);
    scheduler_->advance(40ms);
    EXPECT_FALSE(marker().visible);
    EXPECT_EQ(scheduler_->timers(), 0u);
  }
}

// A look at the window list is repeated only when an event reports a change to the followed
// window; ticks in between reuse the last answer. An event posts one re-check, which hides the
// marker if the frame no longer matches.
TEST_F(ActionMarkerRoad, FollowsItsWindowByEventsAndLooksAgainOnlyAfterOne) {
  struct Case {
    const char* name;
    std::function<void(ws::World&)> event;
    bool still_shown;
    // Whether the window is still in the list after the event. A moved or unmapped window stays
    // followed; a destroyed one does not.
    bool window_listed;
  };
  const Case cases[] = {
      {"moved by one point", [](ws::World& w) { (*w.windows)[0].bounds.x = 101; }, false, true},
      {"unmapped", [](ws::World& w) { (*w.windows)[0].on_screen = false; }, false, true},
      {"destroyed", [](ws::World& w) { w.windows->clear(); }, false, false},
      {"a property changed, the frame kept", [](ws::World&) {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    show({300, 200});
    scheduler_->run_posted();
    ASSERT_TRUE(marker().visible);
    EXPECT_EQ(windows_->follows(), 1u);
    // The count runs on across the cases, so the assertions compare with this value rather than
    // with fixed numbers.
    const auto looks = windows_->window_looks();
    scheduler_->advance(400ms);  // ten ticks without an event
    EXPECT_TRUE(marker().visible);
    EXPECT_EQ(windows_->window_looks(), looks) << "without an event the window is not looked at again";

    windows_->change(c.event);
    scheduler_->run_posted();  // the event's re-check, before any tick
    EXPECT_EQ(marker().visible, c.still_shown);
    EXPECT_EQ(windows_->window_looks(), looks + 1);
    // Hiding first shows that the follow is tied to the window's life and not to the marker's.
    hide();
    EXPECT_EQ(windows_->follows(), c.window_listed ? 1u : 0u) << "the follow ends with its window only";
  }
}

// The follow and the last look belong to the window, so a second marker can be checked without a
// new look. An event makes that look outdated even when no marker is up.
TEST_F(ActionMarkerRoad, TheNextMarkerOfAFollowedWindowLooksAgainOnlyAfterAnEvent) {
  show({300, 200});
  scheduler_->run_posted();
  ASSERT_TRUE(marker().visible);
  scheduler_->advance(900ms);  // the marker's whole life
  ASSERT_FALSE(marker().visible);
  ASSERT_EQ(windows_->follows(), 1u) << "the follow outlives its marker";
  const auto looks = windows_->window_looks();

  // Nothing happened to the window: the last look answers the next marker.
  show({500, 400});
  scheduler_->run_posted();
  EXPECT_TRUE(marker().visible);
  EXPECT_EQ(marker().frame, (PanelRect{486, 550, 64, 64}));
  EXPECT_EQ(windows_->window_looks(), looks);
  EXPECT_EQ(windows_->follows(), 1u);
  hide();

  // An event between markers is not re-checked (nothing is up) but makes the
  // next marker look, and a marker whose bounds no longer hold is not shown.
  windows_->change([](ws::World& w) { (*w.windows)[0].bounds.x = 101; });
  EXPECT_EQ(scheduler_->pending(), 0u) << "no re-check while no marker is up";
  // Asks with x 100 while the window is now at 101. The refusal costs one look, whose result then
  // serves the next request with the right bounds.
  show({300, 200});
  scheduler_->run_posted();
  EXPECT_FALSE(marker().visible);
  EXPECT_EQ(windows_->window_looks(), looks + 1);
  show({300, 200}, 7, {101, 50, 800, 600});
  scheduler_->run_posted();
  EXPECT_TRUE(marker().visible) << "the moved window's own bounds hold";
  EXPECT_EQ(windows_->window_looks(), looks + 1) << "no event came since the last look";
}

// Without events a cached look could go stale unnoticed, so the indicator looks at each tick: 400
// ms / 40 ms = 10 more looks.
TEST_F(ActionMarkerRoad, AWindowThatCannotBeFollowedIsLookedAtEveryTick) {
  windows_->change([](ws::World& w) { w.follows_windows = false; });
  show({300, 200});
  scheduler_->run_posted();
  ASSERT_TRUE(marker().visible);
  const auto looks = windows_->window_looks();
  scheduler_->advance(400ms);
  EXPECT_EQ(windows_->window_looks(), looks + 10);
  windows_->change([](ws::World& w) { (*w.windows)[0].bounds.y = 51; });
  EXPECT_TRUE(marker().visible) << "nothing tells it before its next tick";
  scheduler_->advance(40ms);
  EXPECT_FALSE(marker().visible);
}

// Points outside the frame, or targets without a window or frame, are dropped before a request is
// made, so the generation stays put as well as the panel.
TEST_F(ActionMarkerRoad, TheTargetStepShowsOnlyForAWindowWhoseFrameHoldsThePoint) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> window;
    std::optional<cuh::input_action::ComputerInputRect> frame;
    cuh::input_action::ComputerInputPoint point;
    bool requested;
  };
  const cuh::input_action::ComputerInputRect frame{kBounds.x, kBounds.y, kBounds.width, kBounds.height};
  const Case cases[] = {
      {"inside the frame", kWindow, frame, {300, 200}, true},
      {"on the right edge", kWindow, frame, {900, 200}, false},
      {"on the bottom edge", kWindow, frame, {300, 650}, false},
      {"no window number", std::nullopt, frame, {300, 200}, false},
      {"no frame", kWindow, std::nullopt, {300, 200}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The generation counter is shared by the process and hide() advances it too, so it is read
    // afresh for each case and only the difference is checked.
    const auto before = cuh::action_marker::computer_action_marker_token();
    cuh::input_target::ComputerInputTarget target;
    target.pid = kPid;
    target.window = c.window;
    target.bounds = c.frame;
    cuh::input_delivery::computer_input_marker(target, c.point, 7,
                                               cuh::input_delivery::computer_input_marker_to(markers_));
    EXPECT_EQ(cuh::action_marker::computer_action_marker_token(), before + (c.requested ? 1 : 0));
    scheduler_->run_posted();
    EXPECT_EQ(marker().visible, c.requested);
    hide();
  }
}

TEST_F(ActionMarkerRoad, WithoutAScreenTheFrameIsMeasuredFromZero) {
  panels_->set_screen_top(std::nullopt);
  show({300, 200});
  scheduler_->run_posted();
  ASSERT_TRUE(marker().visible);
  // With no screen the top counts as 0, which gives y 0 - (186 + 64) = -250.
  EXPECT_EQ(marker().frame, (PanelRect{286, -250, 64, 64}));
}

// A marker is current when its generation is the latest and the gate accepts its epoch. Both are
// needed: the right generation with epoch 4 fails, and so does an old generation with epoch 3.
TEST(ActionMarkerTokens, EveryRequestAdvancesTheGenerationAndOnlyTheCurrentOneHides) {
  AcceptCurrent gate;
  gate.current = 3;
  cuh::action_marker::ActionMarker markers;  // no indicator attached
  const auto first = cuh::action_marker::computer_action_marker_advance();
  EXPECT_EQ(cuh::action_marker::computer_action_marker_token(), first);
  EXPECT_TRUE(cuh::action_marker::computer_action_marker_current(3, first, &gate));
  EXPECT_FALSE(cuh::action_marker::computer_action_marker_current(4, first, &gate)) << "the core refuses another epoch";
  int hides = 0;
  cuh::action_marker::computer_action_marker_hide_if_current(first, [&] { ++hides; });
  EXPECT_EQ(hides, 1);

  markers.hide();  // no indicator attached: only the generation moves
  EXPECT_EQ(cuh::action_marker::computer_action_marker_token(), first + 1);
  markers.show({1, 2, 3, 3, 0, 0, 10, 10, 3});
  EXPECT_EQ(cuh::action_marker::computer_action_marker_token(), first + 2);
  // `first` is two requests behind by now, so the callback must not run and the count stays at 1.
  cuh::action_marker::computer_action_marker_hide_if_current(first, [&] { ++hides; });
  EXPECT_EQ(hides, 1);
  EXPECT_FALSE(cuh::action_marker::computer_action_marker_current(3, first, &gate));
  EXPECT_FALSE(cuh::action_marker::computer_action_marker_current(3, first + 2, nullptr)) << "no gate, no marker";

  // The exported C entries are requests to the bound marker.
  cuh::c_entries::bind({.marker = &markers});
  ov_computer_action_indicator_show(1, 2, 3, 3, 0, 0, 10, 10, 3);
  ov_computer_action_indicator_hide();
  // The two C calls add one generation each to first + 2.
  EXPECT_EQ(cuh::action_marker::computer_action_marker_token(), first + 4);
  // `markers` is local to this test, so the binding has to be cleared before it is destroyed.
  cuh::c_entries::bind({});
}

}  // namespace
