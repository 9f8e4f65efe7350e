// Semantic actions and observation on a scripted desktop and accessibility
// tree with a manual clock: what refuses an action before anything reaches the
// application, the marker shown only after the application accepted it (and
// while the control gate is held), the look after an action, and how long an
// observation listens.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/accessibility/accessibility_fake.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "src/computer/actions/computer_accessibility.hpp"
#include "src/computer/desktop/computer_desktop.hpp"

namespace {

namespace ax = platform::accessibility;
namespace ws = platform::window_system;
namespace desktop = computer::desktop;
namespace semantic = computer::desktop::accessibility;
using computer::ComputerAction;
using namespace std::chrono_literals;

const std::int32_t kSemanticPid = static_cast<std::int32_t>(::getpid());
constexpr std::string_view kSemanticOwn = "edu.orvella.desk";
constexpr std::string_view kSemanticBundle = "org.example.Form.desktop";
constexpr std::string_view kFormPaused =
    "Computer Use is paused. Resume it explicitly from Orvella before sending new actions.";

// A form window: a button (id 1), an editable field (id 2) and a label (id 3),
// with the window as id 0. The marker's steps and the control gate record
// what happens to them.
struct FormScene {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<ax::FakeAccessibility> fake = std::make_shared<ax::FakeAccessibility>(clock);
  ws::FakeWindowSystem system;
  semantic::Snapshots snapshots{fake, clock};
  ws::RunningApplication form{kSemanticPid, "org.example.Form", std::string(kSemanticBundle), std::nullopt};
  ax::Element app = fake->app(kSemanticPid);
  ax::Element window = fake->add(kSemanticPid, "AXWindow");
  ax::Element button = fake->add(kSemanticPid, "AXButton");
  ax::Element field = fake->add(kSemanticPid, "AXTextField");
  ax::Element label = fake->add(kSemanticPid, "AXStaticText");

  license::PoisonMutex gate;
  std::vector<std::string> events;  // "placed", "committed", "shown", "shown while free"
  std::vector<std::optional<std::uint32_t>> shown;  // the window of each marker shown
  const desktop::MarkerPlacement placement{{10, 20, 640, 480}, 50, 60, kSemanticPid, 41};
  std::function<void(FormScene&)> on_place = [](FormScene&) {};
  std::function<void(FormScene&)> on_show = [](FormScene&) {};
  std::function<support::Status()> check = [] { return support::ok(); };
  std::function<support::Status()> commit_refusal = [] { return support::ok(); };

  semantic::Semantic with{
      system, snapshots, std::string(kSemanticOwn),
      [this](const ws::RunningApplication& application, ax::Element element) -> std::optional<desktop::MarkerPlacement> {
        events.push_back("placed");
        EXPECT_EQ(application.pid, kSemanticPid);
        EXPECT_EQ(element, target);
        on_place(*this);
        return placement;
      },
      [this](const std::optional<desktop::MarkerPlacement>& marker) {
        // The gate must still be held by the delivery.
        auto free = gate.try_lock();
        events.push_back(free ? "shown while free" : "shown");
        shown.push_back(marker ? std::optional(marker->window) : std::nullopt);
        on_show(*this);
      }};
  ax::Element target;  // the control the marker is placed for

  FormScene() {
    ws::World world;
    world.entries = {{std::string(kSemanticBundle), "Form", "/usr/share/applications/org.example.Form.desktop"}};
    world.running = {form};
    world.foreground = kSemanticPid;
    world.windows = std::vector<ws::Window>{{41, kSemanticPid, ws::normal_layer, true, {10, 20, 640, 480}}};
    system.set_world(world);
    fake->adopt(app, window);
    fake->adopt(window, button);
    fake->adopt(window, field);
    fake->adopt(window, label);
    fake->set(window, ax::kTitle, std::string("Form"));
    fake->set(button, ax::kTitle, std::string("Send"));
    fake->set_actions(button, {"AXPress"});
    fake->set(field, ax::kValue, std::string("draft"));
    fake->set_settable(field, ax::kValue, true);
    fake->set(label, ax::kValue, std::string("Ready"));
    fake->set(app, ax::kFocusedWindow, window);
    fake->set(app, ax::kFocusedElement, field);
  }

  std::string inspect() {
    auto inspection = desktop::inspect_controls(system, snapshots, form, [] { return support::ok(); }, kSemanticOwn);
    EXPECT_TRUE(inspection) << inspection.error();
    return inspection ? inspection->snapshot_id : std::string();
  }

  support::Result<computer::ComputerActionResult> act(const ComputerAction& action) {
    if (const auto* press = std::get_if<ComputerAction::Perform>(&action.value)) target = element(press->element_id);
    if (const auto* set = std::get_if<ComputerAction::SetValue>(&action.value)) target = element(set->element_id);
    return semantic::perform(
        with, kSemanticBundle, action, [this] { return check(); },
        [this]() -> support::Result<computer::control::Permit> {
          TRY_STATUS(check());
          TRY_STATUS(commit_refusal());
          auto permit = gate.try_lock();
          if (!permit) return support::fail("the gate is held");
          events.push_back("committed");
          return std::move(*permit);
        });
  }

  // Every reference given out and not back is one a saved inspection keeps:
  // its four elements and its window.
  bool only_saved_references_held() const {
    return fake->outstanding() == 5 * static_cast<long>(snapshots.size()) && fake->over_released() == 0;
  }

  ax::Element element(std::uint32_t id) const {
    const ax::Element ids[] = {window, button, field, label};
    return id < 4 ? ids[id] : ax::Element{};
  }
};

ComputerAction press_action(std::string snapshot, std::uint32_t element, std::string name) {
  return ComputerAction{ComputerAction::Perform{std::move(snapshot), element, std::move(name)}};
}
ComputerAction value_action(std::string snapshot, std::uint32_t element, std::string value) {
  return ComputerAction{ComputerAction::SetValue{std::move(snapshot), element, std::move(value)}};
}

TEST(SemanticAction, DeliversShowsTheMarkerUnderTheGateAndLooksAgain) {
  struct Case {
    std::string name;
    std::function<ComputerAction(const std::string&)> action;
    std::string status;
    std::string seen;  // in the look after the action
  };
  const std::vector<Case> cases = {
      {"press", [](const std::string& s) { return press_action(s, 1, "AXPress"); }, "performed", "Send"},
      {"set a value", [](const std::string& s) { return value_action(s, 2, "Dear Ada"); }, "valueSet", "Dear Ada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FormScene scene;
    const auto snapshot = scene.inspect();
    const auto result = scene.act(c.action(snapshot));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->application.bundle_id, kSemanticBundle);
    ASSERT_TRUE(result->inspection);
    EXPECT_FALSE(result->inspection_error);
    EXPECT_NE(result->inspection->text.find(c.seen), std::string::npos) << result->inspection->text;
    EXPECT_NE(result->inspection->snapshot_id, snapshot) << "the look after the action is saved anew";
    ASSERT_EQ(scene.fake->deliveries().size(), 1u);
    EXPECT_EQ(scene.fake->deliveries()[0].element, scene.target);
    EXPECT_EQ(scene.events, (std::vector<std::string>{"placed", "committed", "shown"}));
    EXPECT_EQ(scene.shown, (std::vector<std::optional<std::uint32_t>>{41u})) << "the placement made before";
    EXPECT_TRUE(scene.gate.try_lock()) << "the gate is let go after the delivery";
    EXPECT_TRUE(scene.only_saved_references_held()) << "a reference was kept";
  }
}

TEST(SemanticAction, RefusalsDeliverNothingAndShowNoMarker) {
  struct Case {
    std::string name;
    std::function<void(FormScene&)> before;
    std::function<ComputerAction(const std::string&)> action;
    std::string error;
    bool committed = false;  // the gate was taken (the application refused the delivery)
  };
  auto nothing = [](FormScene&) {};
  const std::vector<Case> cases = {
      {"an action the control does not list", nothing,
       [](const std::string& s) { return press_action(s, 1, "AXShowMenu"); }, std::string(semantic::kActionNotOffered)},
      {"an action listed by another control", nothing, [](const std::string& s) { return press_action(s, 2, "AXPress"); },
       std::string(semantic::kActionNotOffered)},
      {"a value for a static text", nothing, [](const std::string& s) { return value_action(s, 3, "x"); },
       std::string(semantic::kNotEditable)},
      {"not a semantic action", nothing,
       [](const std::string&) { return ComputerAction{ComputerAction::Click{50, 60, false}}; },
       std::string(semantic::kExpectedSemantic)},
      {"an unknown snapshot", nothing,
       [](const std::string&) { return press_action("4d1c9a0e-8f1b-4b7e-9c51-2a5f0e3d7b10", 1, "AXPress"); },
       std::string(semantic::kExpired)},
      {"an element past the snapshot's end", nothing, [](const std::string& s) { return press_action(s, 4, "AXPress"); },
       std::string(semantic::kNotInSnapshot)},
      {"the snapshot expired before the delivery",
       [](FormScene& s) { s.on_place = [](FormScene& scene) { scene.clock->advance(30s); }; },
       [](const std::string& s) { return press_action(s, 1, "AXPress"); }, std::string(semantic::kInspectAgain)},
      {"paused before the delivery",
       [](FormScene& s) { s.commit_refusal = [] { return support::Status(support::fail(std::string(kFormPaused))); }; },
       [](const std::string& s) { return value_action(s, 2, "x"); }, std::string(kFormPaused)},
      {"permission revoked before the delivery",
       [](FormScene& s) { s.on_place = [](FormScene& scene) { scene.fake->set_trusted(false); }; },
       [](const std::string& s) { return press_action(s, 1, "AXPress"); }, std::string(semantic::kRevoked)},
      {"the application closed before the delivery",
       [](FormScene& s) {
         s.on_place = [](FormScene& scene) { scene.system.change([](ws::World& w) { w.running.clear(); }); };
       },
       [](const std::string& s) { return press_action(s, 1, "AXPress"); }, std::string(desktop::kClosed)},
      {"the desktop locked before the delivery",
       [](FormScene& s) {
         s.on_place = [](FormScene& scene) {
           scene.system.change([](ws::World& w) { w.session = ws::Session::locked; });
         };
       },
       [](const std::string& s) { return press_action(s, 1, "AXPress"); }, std::string(desktop::kDesktopRefusal)},
      {"the application refuses the action",
       [](FormScene& s) { s.fake->set_delivery_error(s.button, ax::kAttributeUnsupported); },
       [](const std::string& s) { return press_action(s, 1, "AXPress"); },
       "macOS did not perform the control action (AX -25205); inspect before retrying", true},
      {"the application refuses the value",
       [](FormScene& s) { s.fake->set_delivery_error(s.field, ax::kCannotComplete); },
       [](const std::string& s) { return value_action(s, 2, "x"); },
       "macOS did not accept the value (AX -25204); inspect before retrying", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FormScene scene;
    const auto snapshot = scene.inspect();
    c.before(scene);
    const auto result = scene.act(c.action(snapshot));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(scene.fake->deliveries().empty());
    EXPECT_TRUE(scene.shown.empty()) << "a marker for an action that did not happen";
    EXPECT_EQ(std::count(scene.events.begin(), scene.events.end(), "committed"), c.committed ? 1 : 0);
    EXPECT_TRUE(scene.gate.try_lock()) << "the gate is let go on every path";
    EXPECT_TRUE(scene.only_saved_references_held()) << "a reference was kept on a refusal";
  }
}

TEST(SemanticAction, AFailedLookAfterTheActionIsReportedNotAnError) {
  FormScene scene;
  const auto snapshot = scene.inspect();
  // The window goes right after the press, while the gate is still held.
  scene.on_show = [](FormScene& s) { s.system.change([](ws::World& w) { w.windows->clear(); }); };
  const auto result = scene.act(press_action(snapshot, 1, "AXPress"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "performed");
  EXPECT_FALSE(result->inspection);
  EXPECT_EQ(result->inspection_error, "The selected application has no visible window");
  EXPECT_EQ(scene.fake->deliveries().size(), 1u);
}

TEST(SemanticAction, TheWaitAfterAnActionEndsOnceTheApplicationIsQuiet) {
  struct Case {
    std::string name;
    std::vector<std::chrono::milliseconds> notifications;  // after the delivery
    std::chrono::milliseconds waited;
  };
  const std::vector<Case> cases = {
      {"nothing heard: the whole wait", {}, 250ms},
      {"one change: 80 ms after it", {10ms}, 90ms},
      {"changes every 50 ms: never quiet", {50ms, 100ms, 150ms, 200ms, 250ms, 300ms}, 250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FormScene scene;
    const auto snapshot = scene.inspect();
    support::Clock::Monotonic delivered{};
    scene.on_show = [&](FormScene& s) {
      delivered = s.clock->now();
      for (auto after : c.notifications) s.fake->notify(kSemanticPid, "AXValueChanged", after);
    };
    const auto result = scene.act(value_action(snapshot, 2, "x"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(scene.clock->now() - delivered, c.waited);
  }
}

// --- observation -------------------------------------------------------------

struct FormObserved {
  support::Result<computer::ComputerObservation> result = support::fail("not observed");
  std::chrono::nanoseconds took{};
};

FormObserved observe_form(FormScene& scene, std::uint64_t timeout_ms, const std::function<support::Status()>& check) {
  const auto started = scene.clock->now();
  FormObserved out;
  out.result = semantic::observe(scene.with, kSemanticBundle, timeout_ms, check);
  out.took = scene.clock->now() - started;
  return out;
}

TEST(SemanticObservation, ListensUntilQuietOrTheLimitThenLooksAgain) {
  struct Case {
    std::string name;
    std::uint64_t timeout_ms;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> notifications;
    std::chrono::milliseconds took;
    std::vector<std::string> names;
  };
  std::vector<std::pair<std::chrono::milliseconds, std::string>> every_50ms;
  for (int i = 1; i <= 40; ++i) every_50ms.emplace_back(50ms * i, "AXValueChanged");
  const std::vector<Case> cases = {
      {"nothing: the whole time", 100, {}, 100ms, {}},
      {"nothing, the longest allowed", 10000, {}, 10000ms, {}},
      {"a longer time-out still stops at the limit", 60000, {}, 10000ms, {}},
      {"no time at all: no listening", 0, {{0ms, "AXValueChanged"}}, 0ms, {}},
      {"one change: quiet 80 ms after it", 5000, {{30ms, "AXTitleChanged"}}, 110ms, {"AXTitleChanged"}},
      {"a change every 50 ms: the whole time, listed once", 1000, every_50ms, 1000ms, {"AXValueChanged"}},
      {"names in order of first arrival, each once", 5000,
       {{10ms, "AXTitleChanged"}, {20ms, "AXValueChanged"}, {30ms, "AXTitleChanged"}, {40ms, "AXLayoutChanged"}},
       120ms, {"AXTitleChanged", "AXValueChanged", "AXLayoutChanged"}},
      {"a change after the limit is not heard", 100, {{150ms, "AXValueChanged"}}, 100ms, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FormScene scene;
    // Registration happens inside the call: queue on the first pass.
    int passes = 0;
    const auto observed = observe_form(scene, c.timeout_ms, [&]() -> support::Status {
      if (++passes == 3)
        for (const auto& [after, name] : c.notifications) scene.fake->notify(kSemanticPid, name, after);
      return support::ok();
    });
    ASSERT_TRUE(observed.result) << observed.result.error();
    EXPECT_EQ(observed.took, c.took);
    EXPECT_EQ(observed.result->notifications, c.names);
    EXPECT_EQ(observed.result->changed, !c.names.empty());
    EXPECT_EQ(observed.result->inspection.application.bundle_id, kSemanticBundle);
    EXPECT_TRUE(scene.snapshots.holds(observed.result->inspection.snapshot_id));
    EXPECT_TRUE(scene.only_saved_references_held());
  }
}

TEST(SemanticObservation, AChangeOfCircumstancesWhileListeningEndsIt) {
  struct Case {
    std::string name;
    std::function<void(FormScene&)> at_200ms;
    std::string error;
    bool paused = false;
  };
  const std::vector<Case> cases = {
      {"paused", [](FormScene&) {}, std::string(kFormPaused), true},
      {"permission revoked", [](FormScene& s) { s.fake->set_trusted(false); }, std::string(semantic::kRevoked)},
      {"the application closed",
       [](FormScene& s) { s.system.change([](ws::World& w) { w.running.clear(); }); }, std::string(desktop::kClosed)},
      {"the desktop locked",
       [](FormScene& s) { s.system.change([](ws::World& w) { w.session = ws::Session::locked; }); },
       std::string(desktop::kDesktopRefusal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FormScene scene;
    const auto started = scene.clock->now();
    bool changed = false;
    const auto observed = observe_form(scene, 5000, [&]() -> support::Status {
      if (scene.clock->now() - started < 200ms) return support::ok();
      if (!changed) c.at_200ms(scene);
      changed = true;
      return c.paused ? support::Status(support::fail(std::string(kFormPaused))) : support::ok();
    });
    ASSERT_FALSE(observed.result);
    EXPECT_EQ(observed.result.error(), c.error);
    EXPECT_EQ(observed.took, 200ms) << "ended at the first pass after the change";
    EXPECT_EQ(scene.snapshots.size(), 0u);
    EXPECT_TRUE(scene.only_saved_references_held());
  }
}

TEST(SemanticObservation, RefusesBeforeListening) {
  struct Case {
    std::string name;
    std::function<void(FormScene&)> before;
    std::function<support::Status()> check;
    std::string error;
  };
  auto ok = [] { return support::ok(); };
  const std::vector<Case> cases = {
      {"the caller's check", [](FormScene&) {}, [] { return support::Status(support::fail(std::string(kFormPaused))); },
       std::string(kFormPaused)},
      {"not running", [](FormScene& s) { s.system.change([](ws::World& w) { w.running.clear(); }); }, ok,
       std::string(desktop::kNotRunning)},
      {"no permission", [](FormScene& s) { s.fake->set_trusted(false); }, ok, std::string(semantic::kRevoked)},
      {"no notifications at all", [](FormScene& s) { s.fake->refuse_application(kSemanticPid); }, ok,
       std::string(semantic::kNoNotifications)},
      {"no notification can be registered", [](FormScene& s) { s.fake->destroy(s.app); }, ok,
       std::string(semantic::kNothingRegistered)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FormScene scene;
    c.before(scene);
    const auto observed = observe_form(scene, 1000, c.check);
    ASSERT_FALSE(observed.result);
    EXPECT_EQ(observed.result.error(), c.error);
    EXPECT_EQ(observed.took, 0ms);
    EXPECT_TRUE(scene.only_saved_references_held());
  }
}

// The observer registers the nine names on the application, its focused
// window and its focused element: a change heard from any of them counts.
TEST(SemanticObservation, AnObserverWithoutAFocusedWindowStillListensToTheApplication) {
  FormScene scene;
  scene.fake->forget(scene.app, ax::kFocusedElement);
  scene.fake->fail(scene.app, ax::kFocusedWindow, ax::kCannotComplete);
  auto observer = semantic::Observer::make(scene.fake, scene.clock, kSemanticPid);
  ASSERT_TRUE(observer) << observer.error();
  for (auto name : semantic::kNotificationNames) scene.fake->notify(kSemanticPid, name, 1ms);
  const auto names = observer->wait(1000ms, [] { return support::ok(); });
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, std::vector<std::string>(semantic::kNotificationNames.begin(), semantic::kNotificationNames.end()));
}

}  // namespace
