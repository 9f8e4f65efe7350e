// Inspections on a scripted desktop and accessibility tree: what one returns
// and saves, and every change before or during the walk that must refuse it
// with nothing saved and every reference given back.
#include <unistd.h>

#include <gtest/gtest.h>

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

// A live process, as the foreground rule wants the application alive.
const std::int32_t kInspectPid = static_cast<std::int32_t>(::getpid());
constexpr std::string_view kInspectOwn = "edu.orvella.desk.desktop";
constexpr std::string_view kInspectBundle = "org.example.Notes.desktop";

// One desktop, tree and snapshot store per scene. Members are initialised in the order they are
// declared, so `clock` has to come before `fake`, and `fake` before the store and the elements
// made from it.
struct InspectScene {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<ax::FakeAccessibility> fake = std::make_shared<ax::FakeAccessibility>(clock);
  ws::FakeWindowSystem system;
  desktop::accessibility::Snapshots snapshots{fake, clock};
  ws::RunningApplication notes{kInspectPid, "org.example.Notes", std::string(kInspectBundle), std::nullopt};
  ax::Element app = fake->app(kInspectPid);
  ax::Element window = fake->add(kInspectPid, "AXWindow");
  ax::Element other = fake->add(kInspectPid, "AXWindow");
  ax::Element field = fake->add(kInspectPid, "AXTextField");
  int checks = 0;
  // Run at the given call of the caller's check (1: before the walk, 2: after
  // it, 3: after the window re-check).
  std::function<support::Status(InspectScene&, int)> during = [](InspectScene&, int) { return support::ok(); };

  // Two windows share one pid, on the desktop as well as in the tree, so a change of window can be
  // told apart from a change of application. 41 is first in the desktop's list and `window` has
  // the focus; `other` exists to take the focus over in one case.
  InspectScene() {
    ws::World world;
    world.entries = {{std::string(kInspectBundle), "Notes", "/usr/share/applications/org.example.Notes.desktop"}};
    world.running = {notes};
    world.foreground = kInspectPid;
    world.windows = std::vector<ws::Window>{{41, kInspectPid, ws::normal_layer, true, {10, 20, 640, 480}},
                                            {42, kInspectPid, ws::normal_layer, true, {700, 20, 640, 480}}};
    system.set_world(world);
    fake->adopt(app, window);
    fake->adopt(app, other);
    fake->adopt(window, field);
    fake->set(window, ax::kTitle, std::string("Draft"));
    fake->set(field, ax::kValue, std::string("Dear reader"));
    fake->set(app, ax::kFocusedWindow, window);
  }

  // `checks` is raised before `during` runs, so the first call sees 1. The hook gets the scene
  // itself and can therefore change the desktop or the tree at a chosen point of an inspection
  // that is under way.
  support::Result<computer::ComputerInspection> inspect(bool require_foreground = false) {
    return desktop::inspect_window(system, snapshots, notes,
                                   [this] { return during(*this, ++checks); }, require_foreground, kInspectOwn);
  }
};

TEST(Inspection, ReturnsTheWalkTheWindowBoundsAndASelectableSnapshot) {
  InspectScene scene;
  auto inspection = scene.inspect();
  ASSERT_TRUE(inspection) << inspection.error();
  EXPECT_EQ(scene.checks, 3);
  EXPECT_EQ(inspection->application.bundle_id, kInspectBundle);
  EXPECT_EQ(inspection->text, "Draft\nDear reader");
  EXPECT_FALSE(inspection->truncated);
  EXPECT_EQ(inspection->bounds.x, 10);
  EXPECT_EQ(inspection->bounds.width, 640);
  // The focused window and its field. The application's second window is not walked, or there
  // would be three elements.
  ASSERT_EQ(inspection->elements.size(), 2u);
  EXPECT_EQ(inspection->snapshot_id.size(), 36u);
  EXPECT_EQ(scene.fake->messaging_timeout(scene.app), ax::kMessagingTimeout);
  // Elements are numbered from 0 in walk order: the window is 0 and the field 1. The lookup takes
  // the bundle, the snapshot's id and the pid to find the saved element again.
  auto found = scene.snapshots.selected(kInspectBundle, inspection->snapshot_id, 1, kInspectPid);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, scene.field);
}

TEST(Inspection, RefusesEveryChangeBeforeOrDuringTheWalkAndSavesNothing) {
  // `before` prepares the scene ahead of the inspection; `after_walk` makes its change while the
  // inspection runs. `require_foreground` comes last with a default, so the one case that needs it
  // can add it and the others leave it out.
  struct Case {
    std::string name;
    std::function<void(InspectScene&)> before;
    std::function<void(InspectScene&)> after_walk;  // at the second check
    std::string error;
    bool require_foreground = false;
  };
  auto nothing = [](InspectScene&) {};
  // Used both as a starting state and as a change during the walk: the same refusal is expected
  // either way, which shows that the desktop and the application are looked at again after the
  // walk.
  auto lock = [](InspectScene& s) { s.system.change([](ws::World& w) { w.session = ws::Session::locked; }); };
  auto quit = [](InspectScene& s) { s.system.change([](ws::World& w) { w.running.clear(); }); };
  const std::vector<Case> cases = {
      {"the caller's check refuses", [](InspectScene& s) {
         s.during = [](InspectScene&, int) { return support::Status(support::fail("Computer Use is paused")); };
       }, nothing, "Computer Use is paused"},
      {"no permission", [](InspectScene& s) { s.fake->set_trusted(false); }, nothing,
       std::string(desktop::kNotTrusted)},
      {"a locked desktop", lock, nothing, std::string(desktop::kDesktopRefusal)},
      {"the application quit", quit, nothing, std::string(desktop::kClosed)},
      {"not in front when sampling",
       [](InspectScene& s) { s.system.change([](ws::World& w) { w.foreground = std::nullopt; }); }, nothing,
       std::string(desktop::kNoForeground), true},
      {"no visible window", [](InspectScene& s) { s.system.change([](ws::World& w) { w.windows->clear(); }); },
       nothing, "The selected application has no visible window"},
      {"no application element", [](InspectScene& s) { s.fake->refuse_application(kInspectPid); }, nothing,
       std::string(desktop::kNoResult)},
      {"no focused window", [](InspectScene& s) { s.fake->forget(s.app, ax::kFocusedWindow); }, nothing,
       std::string(desktop::kNoAccessibleWindow)},
      {"permission revoked during the walk", nothing, [](InspectScene& s) { s.fake->set_trusted(false); },
       std::string(desktop::kRevokedDuringInspection)},
      {"locked during the walk", nothing, lock, std::string(desktop::kDesktopRefusal)},
      {"quit during the walk", nothing, quit, std::string(desktop::kClosed)},
      {"another window came in front during the walk", nothing,
       [](InspectScene& s) {
         // Window 42 moves to the first place while the pid stays the same, so the order of the
         // windows is what gives the change away.
         s.system.change([](ws::World& w) { std::swap((*w.windows)[0], (*w.windows)[1]); });
       },
       std::string(desktop::kActiveWindowChanged)},
      {"the focused accessible window changed during the walk", nothing,
       [](InspectScene& s) { s.fake->set(s.app, ax::kFocusedWindow, s.other); },
       std::string(desktop::kAccessibleWindowChanged)},
      {"the focused window cannot be read again", nothing,
       [](InspectScene& s) { s.fake->fail(s.app, ax::kFocusedWindow, ax::kCannotComplete); },
       std::string(desktop::kNotRechecked)},
      {"paused after the re-check", [](InspectScene& s) {
         s.during = [](InspectScene&, int call) {
           return call == 3 ? support::Status(support::fail("Computer Use is paused")) : support::ok();
         };
       }, nothing, "Computer Use is paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InspectScene scene;
    c.before(scene);
    if (c.after_walk) {
      // The hook set by `before` is copied out before it is replaced; calling `scene.during` from
      // the new hook would call the new hook again. The change is made first and the check itself
      // still succeeds, so the refusal has to come from what the inspection reads afterwards.
      auto earlier = scene.during;
      auto change = c.after_walk;
      scene.during = [earlier, change](InspectScene& s, int call) {
        if (call == 2) change(s);
        return earlier(s, call);
      };
    }
    auto inspection = scene.inspect(c.require_foreground);
    ASSERT_FALSE(inspection);
    EXPECT_EQ(inspection.error(), c.error);
    EXPECT_EQ(scene.snapshots.size(), 0u);
    // The scene still holds its own elements here, so the count is of references the inspection
    // took.
    EXPECT_EQ(scene.fake->outstanding(), 0) << "a reference was kept on a refusal";
  }
}

TEST(Inspection, AMovedOrResizedWindowIsNoChangeAndTheBoundsAreThoseReadFirst) {
  InspectScene scene;
  scene.during = [](InspectScene& s, int call) {
    // Window 41 jumps from x 10 to x 50 after the walk. It keeps its number and its place in the
    // list, so the inspection succeeds, and the answer still says 10.
    if (call == 2) s.system.change([](ws::World& w) { (*w.windows)[0].bounds = {50, 60, 800, 600}; });
    return support::ok();
  };
  auto inspection = scene.inspect();
  ASSERT_TRUE(inspection) << inspection.error();
  EXPECT_EQ(inspection->bounds.x, 10);
  EXPECT_EQ(scene.snapshots.size(), 1u);
}

TEST(Inspection, WithoutAccessibilityTheFacilitysOwnRefusalIsGiven) {
  InspectScene scene;
  auto none = std::make_shared<ax::NoAccessibility>();
  // A store of its own, as the scene's is bound to the fake tree. Notes is still running with a
  // visible window, so the absent accessibility is what refuses.
  desktop::accessibility::Snapshots snapshots{none, scene.clock};
  auto inspection = desktop::inspect_window(scene.system, snapshots, scene.notes,
                                            [] { return support::ok(); }, false, kInspectOwn);
  ASSERT_FALSE(inspection);
  EXPECT_EQ(inspection.error(), ax::NoAccessibility::kUnavailable);
}

}  // namespace
