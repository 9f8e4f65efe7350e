// The target of an input request: its strict parsing, `matches` over
// window-list rows, `verify` over a scripted desktop, and the bounded read of
// the focused field over a scripted accessibility tree.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper/desktop/fake_world.hpp"
#include "helper/actions/input_target.hpp"
#include "platform/accessibility/accessibility_fake.hpp"
#include "platform/window_system/window_system_fake.hpp"

namespace {

namespace helper = computer_use_helper;
namespace ax = platform::accessibility;
namespace ws = platform::window_system;
using helper::input_action::ComputerInputRect;
using helper::input_target::ComputerInputFocus;
using helper::input_target::ComputerInputTarget;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int32_t kTargetPid = 812;
constexpr std::uint32_t kTargetWindow = 4194310;
constexpr double kTargetLaunch = 1766000000.25;

Json target_payload() {
  return {{"bundleId", "org.example.Notes.desktop"},
          {"pid", kTargetPid},
          {"launch", kTargetLaunch},
          {"windowId", kTargetWindow},
          {"bounds", {{"x", 10}, {"y", 20}, {"width", 640}, {"height", 480}}},
          {"action", {{"type", "whatever"}}}};
}

TEST(InputTargetParse, RefusesEachFaultWithItsTextInOrder) {
  struct Case {
    const char* name;
    Json set;                          // members replaced (null stays a JSON null)
    std::vector<std::string> remove;   // members removed
    std::vector<std::string> bounds_remove = {};
    const char* error;
  };
  const std::string long_bundle(257, 'a');
  const Case cases[] = {
      {"no bundleId", Json::object(), {"bundleId"}, {}, "Computer input requires an application identity"},
      {"an empty bundleId", {{"bundleId", ""}}, {}, {}, "Computer input requires an application identity"},
      {"a bundleId of 257 bytes", {{"bundleId", long_bundle}}, {}, {}, "Computer input requires an application identity"},
      {"a numeric bundleId", {{"bundleId", 5}}, {}, {}, "Computer input requires an application identity"},
      {"a bad bundleId before a bad pid", {{"bundleId", 5}, {"pid", 0}}, {}, {}, "Computer input requires an application identity"},
      {"no pid", Json::object(), {"pid"}, {}, "Computer input has an invalid number"},
      {"a textual pid", {{"pid", "812"}}, {}, {}, "Computer input has an invalid number"},
      {"a Boolean pid", {{"pid", true}}, {}, {}, "Computer input has an invalid number"},
      {"no launch", Json::object(), {"launch"}, {}, "Computer input has an invalid number"},
      {"pid 0", {{"pid", 0}}, {}, {}, "Computer input has an invalid process identity"},
      {"pid -5", {{"pid", -5}}, {}, {}, "Computer input has an invalid process identity"},
      {"pid 12.5", {{"pid", 12.5}}, {}, {}, "Computer input has an invalid process identity"},
      {"pid 2^31", {{"pid", 2147483648LL}}, {}, {}, "Computer input has an invalid process identity"},
      {"launch 0", {{"launch", 0}}, {}, {}, "Computer input has an invalid process identity"},
      {"a bad pid before a bad focus policy", {{"pid", 0}, {"strictFocus", 1}}, {}, {}, "Computer input has an invalid process identity"},
      {"strictFocus 1", {{"strictFocus", 1}}, {}, {}, "Computer input has an invalid focus policy"},
      {"strictFocus null", {{"strictFocus", nullptr}}, {}, {}, "Computer input has an invalid focus policy"},
      {"windowId 0", {{"windowId", 0}}, {}, {}, "Computer input has an invalid window identity"},
      {"windowId 1.5", {{"windowId", 1.5}}, {}, {}, "Computer input has an invalid window identity"},
      {"windowId 2^32", {{"windowId", 4294967296LL}}, {}, {}, "Computer input has an invalid window identity"},
      {"a textual windowId", {{"windowId", "4194310"}}, {}, {}, "Computer input has an invalid number"},
      {"a windowId without bounds", Json::object(), {"bounds"}, {}, "Computer input has an invalid window identity"},
      {"bounds as a list", {{"bounds", Json::array({10, 20, 640, 480})}}, {}, {}, "Computer input has an invalid window identity"},
      {"bounds without x", Json::object(), {}, {"x"}, "Computer input has an invalid number"},
      {"a width of exactly 1", {{"bounds", {{"x", 10}, {"y", 20}, {"width", 1}, {"height", 480}}}}, {}, {}, "Computer input has invalid window geometry"},
      {"a height of 0", {{"bounds", {{"x", 10}, {"y", 20}, {"width", 640}, {"height", 0}}}}, {}, {}, "Computer input has invalid window geometry"},
      {"a right edge beyond the doubles", {{"bounds", {{"x", 1e308}, {"y", 20}, {"width", 1e308}, {"height", 480}}}}, {}, {}, "Computer input has invalid window geometry"},
      {"a null windowId with bounds", {{"windowId", nullptr}}, {}, {}, "Computer input has incomplete window identity"},
      {"bounds without a windowId", Json::object(), {"windowId"}, {}, "Computer input has incomplete window identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = target_payload();
    for (const auto& [key, value] : c.set.items()) payload[key] = value;
    for (const auto& key : c.remove) payload.erase(key);
    for (const auto& key : c.bounds_remove) payload["bounds"].erase(key);
    const auto target = ComputerInputTarget::parse(payload);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error(), c.error);
  }
}

TEST(InputTargetParse, AcceptsTheWindowedAndTheWindowlessForms) {
  struct Case {
    const char* name;
    Json set;
    std::vector<std::string> remove;
    ComputerInputTarget expected;
  };
  const ComputerInputRect frame{10, 20, 640, 480};
  const std::string bundle = "org.example.Notes.desktop";
  const Case cases[] = {
      {"a window", Json::object(), {}, {bundle, kTargetPid, kTargetLaunch, kTargetWindow, frame, false}},
      {"strict focus", {{"strictFocus", true}}, {}, {bundle, kTargetPid, kTargetLaunch, kTargetWindow, frame, true}},
      {"a bundleId of 256 bytes", {{"bundleId", std::string(256, 'b')}}, {},
       {std::string(256, 'b'), kTargetPid, kTargetLaunch, kTargetWindow, frame, false}},
      {"the largest pid and window", {{"pid", 2147483647}, {"windowId", 4294967295LL}}, {},
       {bundle, 2147483647, kTargetLaunch, 4294967295u, frame, false}},
      {"a width of 1.5", {{"bounds", {{"x", -5}, {"y", 0}, {"width", 1.5}, {"height", 2}}}}, {},
       {bundle, kTargetPid, kTargetLaunch, kTargetWindow, ComputerInputRect{-5, 0, 1.5, 2}, false}},
      {"no window at all", Json::object(), {"windowId", "bounds"}, {bundle, kTargetPid, kTargetLaunch, {}, {}, false}},
      {"null window and bounds", {{"windowId", nullptr}, {"bounds", nullptr}}, {},
       {bundle, kTargetPid, kTargetLaunch, {}, {}, false}},
      {"strictFocus false with a null window", {{"windowId", nullptr}, {"strictFocus", false}}, {"bounds"},
       {bundle, kTargetPid, kTargetLaunch, {}, {}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = target_payload();
    for (const auto& [key, value] : c.set.items()) payload[key] = value;
    for (const auto& key : c.remove) payload.erase(key);
    const auto target = ComputerInputTarget::parse(payload);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, c.expected);
  }
}

ws::Window target_row(std::uint64_t number, std::int64_t owner, ws::Bounds bounds, std::int64_t layer = 0,
                      bool on_screen = true) {
  return {number, owner, layer, on_screen, bounds};
}

TEST(InputTargetMatches, NeedsTheSameAppAndItsFrontmostUnmovedUnambiguousWindow) {
  const ws::Bounds frame{10, 20, 640, 480};
  const auto window = target_row(kTargetWindow, kTargetPid, frame);
  std::vector<ws::Window> crowded(10'000, target_row(9, 999, {0, 0, 50, 50}));
  crowded.front() = window;
  auto overfull = crowded;
  overfull.push_back(target_row(9, 999, {0, 0, 50, 50}));

  struct Case {
    const char* name;
    bool windowless = false;
    bool strict = false;
    std::optional<std::string> bundle = "org.example.Notes.desktop";
    std::int32_t pid = kTargetPid;
    std::optional<double> launch = kTargetLaunch;
    std::optional<std::int32_t> foreground = 77;
    std::vector<ws::Window> rows;
    bool matches;
  };
  const Case cases[] = {
      {.name = "the window alone", .rows = {window}, .matches = true},
      {.name = "no bundle identifier", .bundle = std::nullopt, .rows = {window}, .matches = false},
      {.name = "another bundle identifier", .bundle = "org.example.Other.desktop", .rows = {window}, .matches = false},
      {.name = "another process", .pid = 813, .rows = {window}, .matches = false},
      {.name = "no launch time", .launch = std::nullopt, .rows = {window}, .matches = false},
      {.name = "a launch 1 ms later", .launch = kTargetLaunch + 0.001, .rows = {window}, .matches = false},
      {.name = "strict and another app in front", .strict = true, .rows = {window}, .matches = false},
      {.name = "strict and nothing in front", .strict = true, .foreground = std::nullopt, .rows = {window}, .matches = false},
      {.name = "strict and in front", .strict = true, .foreground = kTargetPid, .rows = {window}, .matches = true},
      {.name = "10,000 rows", .rows = crowded, .matches = true},
      {.name = "10,001 rows", .rows = overfull, .matches = false},
      {.name = "two windows with one frame", .rows = {window, target_row(5, kTargetPid, frame)}, .matches = false},
      {.name = "another window of the app in front", .rows = {target_row(5, kTargetPid, {0, 0, 300, 200}), window}, .matches = false},
      {.name = "a 79-wide window of the app in front", .rows = {target_row(5, kTargetPid, {0, 0, 79, 200}), window}, .matches = true},
      {.name = "a 59-high window of the app in front", .rows = {target_row(5, kTargetPid, {0, 0, 300, 59}), window}, .matches = true},
      {.name = "a panel of the app in front", .rows = {target_row(5, kTargetPid, {0, 0, 300, 200}, 3), window}, .matches = true},
      {.name = "an off-screen window of the app in front", .rows = {target_row(5, kTargetPid, {0, 0, 300, 200}, 0, false), window}, .matches = true},
      {.name = "another app's window in front", .rows = {target_row(5, 900, frame), window}, .matches = true},
      {.name = "a row without an owner in front", .rows = {{5, std::nullopt, 0, true, frame}, window}, .matches = true},
      {.name = "the window moved by a point", .rows = {target_row(kTargetWindow, kTargetPid, {11, 20, 640, 480})}, .matches = false},
      {.name = "the window gone", .rows = {}, .matches = false},
      {.name = "no window wanted, none there", .windowless = true, .rows = {target_row(5, kTargetPid, {0, 0, 79, 60})}, .matches = true},
      {.name = "no window wanted, one there", .windowless = true, .rows = {target_row(5, kTargetPid, {0, 0, 80, 60})}, .matches = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComputerInputTarget target{"org.example.Notes.desktop", kTargetPid, kTargetLaunch, kTargetWindow,
                               ComputerInputRect{10, 20, 640, 480}, c.strict};
    if (c.windowless) target.window.reset(), target.bounds.reset();
    EXPECT_EQ(target.matches(c.bundle, c.pid, c.launch, c.foreground, c.rows), c.matches);
  }
}

TEST(InputTargetVerify, AsksTrustTheSessionTheProcessAndTheWindowList) {
  const ws::Window window{kTargetWindow, kTargetPid, 0, true, {10, 20, 640, 480}};
  const ws::RunningApplication notes{kTargetPid, "org.example.Notes", "org.example.Notes.desktop",
                                     1766000000250};
  struct Case {
    const char* name;
    std::function<void(ws::World&)> change;
    bool trusted = true;
    const char* error;  // "" when it passes
  };
  const Case cases[] = {
      {"unchanged", [](ws::World&) {}, true, ""},
      {"no Accessibility trust", [](ws::World&) {}, false, "Allow Accessibility for Orvella Computer Use in System Settings"},
      {"a locked screen", [](ws::World& w) { w.session = ws::Session::locked; }, true,
       "Computer access requires your unlocked, active desktop session"},
      {"an inactive session", [](ws::World& w) { w.session = ws::Session::inactive; }, true,
       "Computer access requires your unlocked, active desktop session"},
      {"the process gone", [](ws::World& w) { w.running.clear(); }, true,
       "The observed app or window changed; input was cancelled"},
      {"a launch 1 ms later", [](ws::World& w) { w.running[0].launched = 1766000000251; }, true,
       "The observed app or window changed; input was cancelled"},
      {"no desktop entry", [](ws::World& w) { w.running[0].entry.reset(); }, true,
       "The observed app or window changed; input was cancelled"},
      {"no window list", [](ws::World& w) { w.windows.reset(); }, true,
       "The observed app or window changed; input was cancelled"},
      {"the window hidden", [](ws::World& w) { (*w.windows)[0].on_screen = false; }, true,
       "The observed app or window changed; input was cancelled"},
      // The window system names owners as the server does: a window the
      // request took for the target's that another process (or none) owns.
      {"the window another process's", [](ws::World& w) { (*w.windows)[0].owner = 813; }, true,
       "The window's owner could not be verified as the selected application"},
      {"the window's owner unknown", [](ws::World& w) { (*w.windows)[0].owner.reset(); }, true,
       "The window's owner could not be verified as the selected application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws::World world;
    world.windows = std::vector<ws::Window>{window};
    world.running = {notes};
    world.foreground = 77;
    c.change(world);
    helper::fake_world::FakeWorld fake;
    fake.window_system = world;
    auto facilities = helper::fake_world::fake_facilities({.screen_recording = true, .accessibility = c.trusted}, fake);
    ASSERT_TRUE(facilities) << facilities.error();
    const auto target = ComputerInputTarget::parse(target_payload());
    ASSERT_TRUE(target);
    const auto verified = target->verify(*facilities);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(verified) << verified.error();
    } else {
      EXPECT_EQ(verified ? std::string() : verified.error(), c.error);
    }
  }
}

// A focused text field in a window of the target, under its application.
struct FocusTree {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<ax::FakeAccessibility> tree = std::make_shared<ax::FakeAccessibility>(clock);
  ax::Element app = tree->app(kTargetPid);
  ax::Element window = tree->add(kTargetPid, "AXWindow");
  ax::Element field = tree->add(kTargetPid, "AXTextField");

  FocusTree() {
    tree->adopt(app, window);
    tree->adopt(window, field);
    tree->set(window, ax::kPosition, ax::Point{10, 20});
    tree->set(window, ax::kSize, ax::Size{640, 480});
    tree->set(field, ax::kWindow, window);
    tree->set(field, "AXEnabled", true);
    tree->set(field, "AXFocused", true);
    tree->set_settable(field, ax::kValue, true);
    tree->set(app, ax::kFocusedWindow, window);
    tree->set(app, ax::kFocusedElement, field);
  }

  // Puts the field `levels` groups below the window; answers the lowest.
  ax::Element nest(int levels) {
    ax::Element parent = window;
    for (int level = 0; level < levels; ++level) {
      const auto group = tree->add(kTargetPid, "AXGroup");
      tree->adopt(parent, group);
      parent = group;
    }
    tree->set(field, ax::kParent, parent);
    return parent;
  }
};

TEST(InputTargetFocus, ReadsTheFocusedFieldAndRefusesWhatCannotBeTrusted) {
  struct Case {
    const char* name;
    std::function<void(FocusTree&)> change;
    bool editable;
    const char* error;  // "" when the read succeeds
    bool windowless = false;
  };
  const Case cases[] = {
      {"an editable text field", [](FocusTree&) {}, true, ""},
      {"a text area", [](FocusTree& t) { t.tree->set(t.field, ax::kRole, std::string("AXTextArea")); }, true, ""},
      {"a combo box", [](FocusTree& t) { t.tree->set(t.field, ax::kRole, std::string("AXComboBox")); }, true, ""},
      {"a button, not for typing", [](FocusTree& t) { t.tree->set(t.field, ax::kRole, std::string("AXButton")); }, false, ""},
      {"the window itself focused", [](FocusTree& t) { t.tree->set(t.app, ax::kFocusedElement, t.window); }, false, ""},
      {"12 levels up to the application",
       [](FocusTree& t) { t.nest(10); }, false, ""},
      {"13 levels up to the application", [](FocusTree& t) { t.nest(11); }, false,
       "The input target ancestry is too deep to verify"},
      {"a password field", [](FocusTree& t) { t.tree->set(t.field, ax::kRole, std::string("AXSecureTextField")); }, false,
       "Secure accessibility content is not available"},
      {"a password subrole", [](FocusTree& t) { t.tree->set(t.field, ax::kSubrole, std::string("AXSecureTextField")); },
       false, "Secure accessibility content is not available"},
      {"protected content in an ancestor", [](FocusTree& t) { t.tree->set(t.window, ax::kProtectedContent, true); },
       false, "Secure accessibility content is not available"},
      {"a protected flag that is not a Boolean",
       [](FocusTree& t) { t.tree->set(t.field, ax::kProtectedContent, std::string("no")); }, false,
       "Secure accessibility content is not available"},
      {"a subrole that is not text", [](FocusTree& t) { t.tree->set(t.field, ax::kSubrole, 3.0); }, false,
       "Secure accessibility content is not available"},
      {"a role that is not text", [](FocusTree& t) { t.tree->set(t.window, ax::kRole, 3.0); }, false,
       "The input target ancestry is ambiguous"},
      {"an ancestor of another process", [](FocusTree& t) {
         t.tree->set_pid(t.nest(1), 900);
       }, false, "The input target ancestry is ambiguous"},
      {"the field in another window", [](FocusTree& t) {
         const auto other = t.tree->add(kTargetPid, "AXWindow");
         t.tree->set(t.field, ax::kWindow, other);
       }, false, "The input field belongs to a different window"},
      {"the focused window one point off", [](FocusTree& t) { t.tree->set(t.window, ax::kSize, ax::Size{641, 480}); },
       false, "The input field belongs to a different window"},
      {"a window position that is not a point", [](FocusTree& t) { t.tree->set(t.window, ax::kPosition, 4.0); }, false,
       "The input field belongs to a different window"},
      {"no window size", [](FocusTree& t) { t.tree->forget(t.window, ax::kSize); }, false,
       "The focused window geometry is unavailable"},
      {"a target without a window", [](FocusTree&) {}, false, "The focused window geometry is unavailable", true},
      {"no focused window", [](FocusTree& t) { t.tree->forget(t.app, ax::kFocusedWindow); }, false,
       "The focused input target is unavailable"},
      {"a focused field of another process", [](FocusTree& t) { t.tree->set_pid(t.field, 900); }, false,
       "The input target belongs to a different application"},
      {"a failing read", [](FocusTree& t) { t.tree->fail(t.app, ax::kFocusedElement, ax::kFailure); }, false,
       "The input target could not be verified"},
      {"no application element", [](FocusTree& t) { t.tree->refuse_application(kTargetPid); }, false,
       "The input target could not be verified"},
      {"reads that outlast half a second", [](FocusTree& t) { t.tree->set_read_cost(100ms); }, false,
       "The input target check timed out"},
      {"a disabled field", [](FocusTree& t) { t.tree->set(t.field, "AXEnabled", false); }, true,
       "Focus a supported editable text field before typing from a device"},
      {"an unfocused field", [](FocusTree& t) { t.tree->forget(t.field, "AXFocused"); }, true,
       "Focus a supported editable text field before typing from a device"},
      {"a value that cannot be set", [](FocusTree& t) { t.tree->set_settable(t.field, ax::kValue, false); }, true,
       "Focus a supported editable text field before typing from a device"},
      {"a button for typing", [](FocusTree& t) { t.tree->set(t.field, ax::kRole, std::string("AXButton")); }, true,
       "Focus a supported editable text field before typing from a device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FocusTree tree;
    c.change(tree);
    ComputerInputTarget target{"org.example.Notes.desktop", kTargetPid, kTargetLaunch, kTargetWindow,
                               ComputerInputRect{10, 20, 640, 480}, false};
    if (c.windowless) target.window.reset(), target.bounds.reset();
    {
      auto focus = ComputerInputFocus::read(target, c.editable, tree.tree, *tree.clock);
      if (std::string(c.error).empty()) {
        ASSERT_TRUE(focus) << focus.error();
        EXPECT_EQ(focus->window(), tree.window);
        // The same read again names the same elements.
        auto again = ComputerInputFocus::read(target, c.editable, tree.tree, *tree.clock);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->same(*focus));
      } else {
        EXPECT_EQ(focus ? std::string() : focus.error(), c.error);
      }
    }
    // Every reference the read took is given back, on every path.
    EXPECT_EQ(tree.tree->outstanding(), 0);
    EXPECT_EQ(tree.tree->over_released(), 0);
    if (!std::string(c.name).starts_with("no application")) {
      EXPECT_EQ(tree.tree->messaging_timeout(tree.app), 0.06);
    }
  }
}

}  // namespace
