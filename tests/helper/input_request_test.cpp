// "input.act" and "input.marker" in this process, over the fake facilities
// and a scripted desktop: the steps handed to the recording poster, the focus
// given to a background window around pointer steps only, the last pointer
// position as the next action's start, the marker's points, a drag's button
// let go on every path, and a poster's refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper/link/core.hpp"
#include "helper/desktop/fake_world.hpp"
#include "helper/actions/input_delivery.hpp"
#include "helper/input/input_recording.hpp"
#include "helper/actions/input_request.hpp"
#include "platform/accessibility/accessibility_fake.hpp"
#include "platform/window_system/window_system_fake.hpp"

namespace {

namespace helper = computer_use_helper;
namespace ws = platform::window_system;
using helper::core::Channel;
using helper::input_action::ComputerInputPoint;
using helper::input_action::ComputerInputRect;
using helper::input_plan::ComputerInputEvent;
using Json = nlohmann::json;

constexpr std::int32_t kRequestPid = 812;
// A second running application; in front, it makes the target a background app.
constexpr std::int32_t kRequestOtherPid = 77;
constexpr std::uint32_t kRequestWindow = 4194310;
// start() syncs the core to this epoch and act() sends it by default, so the two agree unless a
// test moves both on.
constexpr std::uint64_t kRequestEpoch = 4;

// The core's needs of the process, all done at once on the calling thread.
class RequestEnvironment final : public helper::core::CoreEnvironment {
 public:
  support::Status write(Channel, std::string_view) override { return support::ok(); }
  // Running the step inline means its effects are already there when the call returns, so the
  // tests need no event loop.
  void post_main(std::function<void()> step) override { step(); }
  void call_main(const std::function<void()>& step) override { step(); }
  void schedule_hard_exit() override {}
  void schedule_termination() override {}
};

// One test may call start() several times. That replaces the facilities, the recorder and the fake
// window system, while core_, release_, markers_, on_wait_ and waits_ carry over from one case to
// the next.
class InputRequestRun : public ::testing::Test {
 public:
  // A desktop with the target's window at (100, 50, 640, 480), `front` in front.
  void start(std::optional<std::int32_t> front, bool focus_tree = true) {
    helper::fake_world::FakeWorld world;
    // The target's window stands first here, and its process first in `running` below. Later
    // changes rely on that order when they use begin() or index 0.
    world.window_system.windows =
        std::vector<ws::Window>{{kRequestWindow, kRequestPid, 0, true, {100, 50, 640, 480}},
                                {9, kRequestOtherPid, 0, true, {0, 0, 1280, 800}}};
    // Launch times are in milliseconds here and in seconds in the request: 1766000000250 matches
    // the 1766000000.25 that payload() sends.
    world.window_system.running = {{kRequestPid, "org.example.Notes", "org.example.Notes.desktop", 1766000000250},
                                   {kRequestOtherPid, "org.example.Other", "org.example.Other.desktop", 1}};
    world.window_system.foreground = front;
    // Gives the target a focused plain text field inside its window, so typing has somewhere
    // allowed to go.
    if (focus_tree) {
      helper::fake_world::FakeFocusField field;
      field.role = "AXTextField";
      world.focus = {{kRequestPid, {100, 50, 640, 480}, field}};
    }
    auto made = helper::fake_world::fake_facilities({.screen_recording = true, .accessibility = true}, world);
    ASSERT_TRUE(made) << made.error();
    facilities_ = std::move(*made);
    // No real time passes in a wait. Waits are counted only while on_wait_ is set, and the first
    // one counted is passed on as 1.
    facilities_.wait = [this](double) {
      if (on_wait_) on_wait_(++waits_);
    };
    // These pointers share the objects held by facilities_, so a test reads and changes the very
    // instances the request works on. They are taken anew on each start(), because the facilities
    // are new too.
    input_ = std::dynamic_pointer_cast<helper::input_recording::RecordingInput>(facilities_.input);
    windows_ = std::dynamic_pointer_cast<ws::FakeWindowSystem>(facilities_.window_system);
    ASSERT_TRUE(core_.sync({{"paused", false}}, kRequestEpoch));
    // The last position is the process's: one of another window here.
    helper::input_delivery::computer_input_record_position({{1, 1, std::nullopt, std::nullopt}, 0, {0, 0}});
  }

  // Builds the body of a request for the target. The window id and the bounds go in together or
  // not at all, and the bounds equal those of the window set up in start(), as an observed
  // window's must for input to go ahead.
  Json payload(Json action, bool window = true) const {
    Json out = {{"bundleId", "org.example.Notes.desktop"}, {"pid", kRequestPid}, {"launch", 1766000000.25},
                {"action", std::move(action)}};
    if (window) {
      out["windowId"] = kRequestWindow;
      out["bounds"] = {{"x", 100}, {"y", 50}, {"width", 640}, {"height", 480}};
    }
    return out;
  }

  // Sends the action through the same entry point that takes marker requests, so parsing, checks
  // and posting are all exercised.
  support::Result<Json> act(const Json& action, bool window = true, std::uint64_t epoch = kRequestEpoch) {
    return helper::input_request::computer_helper_input(context(), "input.act", payload(action, window), epoch);
  }

  // The context is built anew for each request, but its marker callback and its release point back
  // into the fixture. What one request shows or leaves held can thus be examined after it returns.
  helper::input_request::ComputerInputContext context() {
    return {core_, facilities_,
            [this](const helper::input_delivery::ComputerInputMarkerShow& show) { markers_.push_back(show); },
            &release_};
  }

  // The events of the recorded steps since `from`, flattened.
  std::vector<ComputerInputEvent> events(std::size_t from = 0) const {
    // `from` counts steps, not events, since one step can carry several events. Tests take
    // posted().size() before an action and pass it here to get that action's events alone.
    std::vector<ComputerInputEvent> out;
    const auto posted = input_->posted();
    for (std::size_t at = from; at < posted.size(); ++at)
      out.insert(out.end(), posted[at].events.begin(), posted[at].events.end());
    return out;
  }

  RequestEnvironment environment_;
  // Must stay declared before core_, whose initializer dereferences it; members are initialized in
  // the order of declaration.
  std::unique_ptr<helper::permissions::Permissions> permissions_ =
      helper::permissions::make_fake_permissions({true, true});
  helper::core::Core core_{environment_, *permissions_};
  helper::facilities::HelperFacilities facilities_;
  std::shared_ptr<helper::input_recording::RecordingInput> input_;
  std::shared_ptr<ws::FakeWindowSystem> windows_;
  helper::input_release::ComputerInputRelease release_;
  std::vector<helper::input_delivery::ComputerInputMarkerShow> markers_;
  std::function<void(int)> on_wait_;
  int waits_ = 0;
};

// Pointer steps for a window of an application that is not in front give
// that window the focus; keyboard steps never do, nor does a target in front.
TEST_F(InputRequestRun, GivesTheFocusOnlyAroundPointerStepsToABackgroundApp) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> front;
    Json action;
    // Expected on every step of the action, including the moves that lead up to a click.
    bool activate;
  };
  const Case cases[] = {
      {"a click, another app in front", kRequestOtherPid, {{"type", "click"}, {"x", 400}, {"y", 300}, {"right", false}}, true},
      {"a click, the target in front", kRequestPid, {{"type", "click"}, {"x", 400}, {"y", 300}, {"right", false}}, false},
      {"a click, nothing in front", std::nullopt, {{"type", "click"}, {"x", 400}, {"y", 300}, {"right", false}}, false},
      {"a scroll, another app in front", kRequestOtherPid, {{"type", "scroll"}, {"x", 400}, {"y", 300}, {"dx", 0}, {"dy", -40}}, true},
      {"typing, another app in front", kRequestOtherPid, {{"type", "type"}, {"text", "hi"}}, false},
      {"a key, another app in front", kRequestOtherPid, {{"type", "key"}, {"key", "Enter"}, {"modifiers", Json::array()}}, false},
  };
  // The third case shows that activation needs a known other application in front: with none in
  // front, even a click leaves the focus alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.front);
    const auto result = act(c.action);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Json({{"status", "posted"}}));
    const auto posted = input_->posted();
    // Without this check the loop below would pass on an empty recording.
    ASSERT_FALSE(posted.empty());
    for (const auto& step : posted) {
      EXPECT_EQ(step.delivery.activate, c.activate);
      EXPECT_EQ(step.delivery.pid, kRequestPid);
      EXPECT_EQ(step.delivery.window, kRequestWindow);
    }
  }
}

// The first click of an epoch glides from the window's centre; the next one
// from where the first ended; a type step leaves the position alone; a new
// epoch starts from the centre again.
TEST_F(InputRequestRun, StartsTheNextPointerActionWhereTheLastEndedInTheSameEpoch) {
  start(kRequestPid);
  const ComputerInputRect bounds{100, 50, 640, 480};
  ASSERT_TRUE(act({{"type", "click"}, {"x", 300}, {"y", 200}, {"right", false}}));
  auto first = events();
  // The centre is (100 + 320, 50 + 240) = (420, 290). The expected path comes from the planner
  // itself, so the test pins where the glide starts and not the shape of its curve.
  const auto from_centre = helper::input_plan::computer_input_approach(bounds.centre(), {300, 200}, bounds);
  // The two events beyond the path are the press and the let-go.
  ASSERT_EQ(first.size(), from_centre.path.size() + 2);
  EXPECT_EQ(first.front().point(), from_centre.path.front());
  const auto position = helper::input_delivery::computer_input_position();
  ASSERT_TRUE(position);
  EXPECT_EQ(position->point, (ComputerInputPoint{300, 200}));
  // The epoch is stored with the point, and it decides whether the next action may start from
  // there.
  EXPECT_EQ(position->epoch, kRequestEpoch);

  ASSERT_TRUE(act({{"type", "type"}, {"text", "abc"}}));
  EXPECT_EQ(helper::input_delivery::computer_input_position()->point, (ComputerInputPoint{300, 200}));

  auto count = input_->posted().size();
  ASSERT_TRUE(act({{"type", "click"}, {"x", 500}, {"y", 400}, {"right", false}}));
  const auto from_last = helper::input_plan::computer_input_approach({300, 200}, {500, 400}, bounds);
  EXPECT_EQ(events(count).front().point(), from_last.path.front());

  // A click less than 2 points away presses at once.
  count = input_->posted().size();
  ASSERT_TRUE(act({{"type", "click"}, {"x", 501}, {"y", 401}, {"right", false}}));
  // From (500, 400) the distance is the square root of 2, about 1.41, so no move comes before the
  // press.
  EXPECT_EQ(events(count), (std::vector<ComputerInputEvent>{{ComputerInputEvent::Down{{501, 401}, false}},
                                                           {ComputerInputEvent::Up{{501, 401}, false}}}));

  // The core and the next request both go to epoch 5, while the recorded position (501, 401) still
  // bears epoch 4 and so is not used as a start. The click repeats the first one's target, which
  // makes its path comparable with from_centre.
  ASSERT_TRUE(core_.sync({{"paused", false}}, kRequestEpoch + 1));
  count = input_->posted().size();
  ASSERT_TRUE(act({{"type", "click"}, {"x", 300}, {"y", 200}, {"right", false}}, true, kRequestEpoch + 1));
  EXPECT_EQ(events(count).front().point(), from_centre.path.front());
}

TEST_F(InputRequestRun, ShowsTheMarkerWhereTheInputLands) {
  struct Case {
    const char* name;
    std::string request;
    Json action;  // for "input.act"; a marker's point otherwise
    bool window;
    // The whole list is compared, so an extra marker fails a case just as a missing one does.
    std::vector<helper::input_delivery::ComputerInputMarkerShow> shown;
  };
  const ComputerInputRect bounds{100, 50, 640, 480};
  // Typing has no point of its own, so its marker goes 24 points in from the window's corner: (100
  // + 24, 50 + 24) = (124, 74). The right edge is outside the window: 100 + 640 = 740, so a marker
  // at x = 740 is not shown, yet the request still succeeds.
  const Case cases[] = {
      {"typing shows it inside the corner", "input.act", {{"type", "type"}, {"text", "hi"}}, true,
       {{kRequestPid, kRequestWindow, {124, 74}, bounds, kRequestEpoch}}},
      {"a key without a window shows none", "input.act", {{"type", "key"}, {"key", "Enter"}, {"modifiers", Json::array()}}, false, {}},
      {"a scroll shows it at its point", "input.act", {{"type", "scroll"}, {"x", 400}, {"y", 300}, {"dx", 10}, {"dy", 0}}, true,
       {{kRequestPid, kRequestWindow, {400, 300}, bounds, kRequestEpoch}}},
      {"a marker inside the window", "input.marker", {{"x", 105}, {"y", 55}}, true,
       {{kRequestPid, kRequestWindow, {105, 55}, bounds, kRequestEpoch}}},
      {"a marker on the right edge", "input.marker", {{"x", 740}, {"y", 55}}, true, {}},
      {"a marker without a window", "input.marker", {{"x", 105}, {"y", 55}}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(kRequestPid);
    // start() does not empty this list, so markers of the previous case would otherwise be counted
    // here.
    markers_.clear();
    auto body = payload(c.action, c.window);
    // A marker request carries a bare point in place of an action; the rest of the body is the
    // same.
    if (c.request == "input.marker") {
      body.erase("action");
      body["point"] = c.action;
    }
    // Takes the target's window off the desktop, so that a request naming no window meets an
    // application that has none.
    if (!c.window) windows_->change([](ws::World& w) { w.windows->erase(w.windows->begin()); });
    const auto result = helper::input_request::computer_helper_input(context(), c.request, body, kRequestEpoch);
    ASSERT_TRUE(result) << result.error();
    if (c.request == "input.marker") {
      // The answer is an empty object whether or not a marker was shown, unlike the "posted"
      // status of an action.
      EXPECT_EQ(*result, Json::object());
    }
    EXPECT_EQ(markers_, c.shown);
  }
}

// A drag whose window moves half-way stops, and its button is let go once,
// at the last held point, even when cancelled again.
TEST_F(InputRequestRun, LetsGoOfADragsButtonAtTheLastHeldPointWhenItFails) {
  start(kRequestPid);
  // At the third wait the window's x goes from 100 to 101 while the request still says 100. One
  // point of difference is enough to cancel the drag.
  on_wait_ = [this](int wait) {
    if (wait == 3)
      windows_->change([](ws::World& w) { (*w.windows)[0].bounds.x = 101; });
  };
  const auto result = act({{"type", "drag"}, {"fromX", 200}, {"fromY", 100}, {"toX", 400}, {"toY", 300}, {"durationMs", 160}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The observed app or window changed; input was cancelled");
  const auto posted = events();
  ASSERT_EQ(posted.size(), 3u);  // the press and two held moves
  EXPECT_EQ(posted[0], (ComputerInputEvent{ComputerInputEvent::Down{{200, 100}, false}}));
  // The let-go is recorded apart from the posted steps. It lands on the point of the second move,
  // not on the drag's destination (400, 300), which was never reached.
  EXPECT_EQ(input_->releases(), std::vector<ComputerInputPoint>{*posted[2].point()});
  // The failed drag has already let go, so this cancel finds nothing held and the count stays at
  // 1.
  release_.cancel();
  EXPECT_EQ(input_->releases().size(), 1u);
  EXPECT_FALSE(release_.armed());
}

TEST_F(InputRequestRun, LetsGoOfTheButtonOnlyForTheSameProcessLaunch) {
  struct Case {
    const char* name;
    std::function<void(ws::World&)> change;
    std::size_t releases;
  };
  // A process is known by its pid and its launch time together: 1766000000251 is one millisecond
  // off the launch in the request, and that already makes it another process, which must not
  // receive the let-go.
  const Case cases[] = {
      {"the same process", [](ws::World&) {}, 1},
      {"another process with the same pid", [](ws::World& w) { w.running[0].launched = 1766000000251; }, 0},
      {"the process gone", [](ws::World& w) { w.running.erase(w.running.begin()); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(kRequestPid);
    const auto target = helper::input_target::ComputerInputTarget::parse(payload(Json::object()));
    ASSERT_TRUE(target);
    // Arms the release directly, without a drag. The desktop changes only afterwards, so the
    // cleanup has to look at the processes when cancel() runs, not when the button was held.
    release_.hold({10, 20}, helper::input_delivery::computer_input_drag_cleanup(facilities_, *target));
    windows_->change(c.change);
    release_.cancel();
    EXPECT_EQ(input_->releases().size(), c.releases);
  }
}

// A step the poster refuses is the action's failure; nothing of it counts as
// posted (no position, no marker, no held button).
TEST_F(InputRequestRun, APosterRefusalFailsTheStepAndRecordsNothing) {
  start(kRequestPid);
  // Replaces the position from start() with one that is neither that one nor a point of the drag,
  // so the check below can tell that nothing was recorded.
  helper::input_delivery::computer_input_record_position({{1, 1, std::nullopt, std::nullopt}, 1, {1, 1}});
  // The poster's own text is expected back unchanged as the action's error.
  input_->refuse("The observed app or window changed; input was cancelled");
  markers_.clear();
  const auto result = act({{"type", "drag"}, {"fromX", 200}, {"fromY", 100}, {"toX", 400}, {"toY", 300}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The observed app or window changed; input was cancelled");
  EXPECT_EQ(helper::input_delivery::computer_input_position()->point, (ComputerInputPoint{1, 1}));
  EXPECT_TRUE(markers_.empty());
  // The press itself was refused, so no button is down; letting go now would send a release
  // without a press.
  EXPECT_FALSE(release_.armed());
  EXPECT_TRUE(input_->releases().empty());
}

TEST_F(InputRequestRun, RefusesBeforePostingWhatTheStepCheckRefuses) {
  struct Case {
    const char* name;
    // The lambdas capture nothing and reach the fixture through this reference, which is why its
    // members are public and not protected.
    std::function<void(InputRequestRun&)> change;
    Json action;
    const char* error;
  };
  // The paused case syncs the same epoch again, so it is the pause alone that refuses the key, not
  // a stale epoch.
  const Case cases[] = {
      {"posting not allowed", [](InputRequestRun& t) { t.input_->set_allowed(false); },
       {{"type", "key"}, {"key", "Enter"}, {"modifiers", Json::array()}},
       "Orvella Computer Use needs permission to send input. Enable it in System Settings > Privacy & Security > "
       "Accessibility, then retry."},
      {"a paused helper", [](InputRequestRun& t) { ASSERT_TRUE(t.core_.sync({{"paused", true}}, kRequestEpoch)); },
       {{"type", "key"}, {"key", "Enter"}, {"modifiers", Json::array()}},
       "Computer Use changed or is unavailable. This action was cancelled; inspect current control status before "
       "continuing."},
      {"a focused password field", [](InputRequestRun& t) {
         // With another application in front, the refusal has to come from the focused field of
         // the target itself.
         t.windows_->change([](ws::World& w) { w.foreground = kRequestOtherPid; });
         auto tree = std::dynamic_pointer_cast<platform::accessibility::FakeAccessibility>(t.facilities_.accessibility);
         const auto app = tree->app(kRequestPid);
         // The read takes a deadline, set one second ahead on the facilities' own clock.
         const auto focused = tree->attribute(app, platform::accessibility::kFocusedElement,
                                              t.facilities_.clock->now() + std::chrono::seconds(1));
         ASSERT_TRUE(focused);
         const auto field = std::get<platform::accessibility::Element>(*focused);
         // Only the role of the existing field changes, so the role alone turns allowed typing
         // into a refusal.
         tree->set(field, platform::accessibility::kRole, std::string("AXSecureTextField"));
       },
       {{"type", "type"}, {"text", "secret"}}, "Secure accessibility content is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(kRequestPid);
    // Has to follow start(), which would replace the objects being changed.
    c.change(*this);
    const auto result = act(c.action);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // The error is not enough: no step at all may have reached the poster.
    EXPECT_TRUE(input_->posted().empty());
  }
}

}  // namespace
