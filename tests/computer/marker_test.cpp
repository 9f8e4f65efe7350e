// The action marker: where it goes on a scripted desktop (the focused window's
// exact frame in the window list, the control inside it), the "input.marker"
// request through the stub helper (its payload byte for byte, nothing for a
// process that quit, one request waiting at most while the helper hangs), and
// the previews' anchor for the application's own windows.
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/app.hpp"
#include "host/window.hpp"
#include "platform/accessibility/accessibility_fake.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "src/computer/desktop/computer_activation.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/actions/computer_marker.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/stub_helper.hpp"
#include "tests/harness/waits.hpp"

namespace {

namespace ax = platform::accessibility;
namespace ws = platform::window_system;
namespace desktop = computer::desktop;
using desktop::MarkerPlacement;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The two process ids need only differ: cases give a control or a list row to the second one to
// show that a marker needs the application's own process.
constexpr std::int32_t kMarkerPid = 4242;
constexpr std::int32_t kMarkerOtherPid = 5151;
// 64 bits wide like the window list's numbers, yet small enough for 32 bits, so the narrowing cast
// in marker_at loses nothing.
constexpr std::uint64_t kMarkerWindow = 4194310;
// Spans x 10 to 650 and y 20 to 500, with its centre at (330, 260). The edge cases below are
// worked out from these numbers, so a change here changes their expected results too.
constexpr ws::Bounds kMarkerFrame{10, 20, 640, 480};

// Notes: its focused window at kMarkerFrame, listed on screen under
// kMarkerWindow; a button in it at (300, 250) sized 61 x 20.5 (centre 330.5,
// 260.25); a second window of the application.
struct MarkerScene {
  // Shared with the fake tree and handed to action_marker by place(), so the cost of scripted
  // reads and the time limit run on one clock. It must stay declared before `fake`, and `fake`
  // before `app`, because each initializer uses the one above it.
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<ax::FakeAccessibility> fake = std::make_shared<ax::FakeAccessibility>(clock);
  ws::FakeWindowSystem system;
  ax::Element app = fake->app(kMarkerPid);
  ax::Element window;
  ax::Element other_window;
  ax::Element button;
  ws::World world;

  // Builds a scene in which a marker can be placed on the button. Most cases then change one
  // thing, so a missing marker can be put down to that change.
  MarkerScene() {
    window = add(app, "AXWindow");
    other_window = add(app, "AXWindow");
    button = add(window, "AXButton");
    fake->set(app, ax::kFocusedWindow, window);
    frame(window, kMarkerFrame);
    frame(other_window, {700, 20, 300, 200});
    // Ties the button to the focused window. The window itself gets no AXWindow, so asking for a
    // marker on it has to work without one.
    fake->set(button, ax::kWindow, window);
    frame(button, {300, 250, 61, 20.5});
    // The order matters: row() takes the focused window by its index, 1. The row before it belongs
    // to the other process and covers the whole desktop, so neither the first row nor one that
    // merely contains the point is the right match.
    world.windows = std::vector<ws::Window>{
        {77, kMarkerOtherPid, 0, true, {0, 0, 1920, 1080}},
        {kMarkerWindow, kMarkerPid, 0, true, kMarkerFrame},
        {kMarkerWindow + 1, kMarkerPid, 0, true, {700, 20, 300, 200}},
    };
    // The last value is the start time in milliseconds; the payload carries it in seconds.
    world.running = {{kMarkerPid, "org.example.Notes", "org.example.Notes.desktop", 1766000000123}};
  }

  // Creates the element under kMarkerPid and hangs it below `parent`. A case that needs a foreign
  // element changes its process afterwards with set_pid.
  ax::Element add(ax::Element parent, std::string_view role) {
    ax::Element made = fake->add(kMarkerPid, role);
    fake->adopt(parent, made);
    return made;
  }
  // Position and size are two separate attributes, so a case can forget just one of them, and
  // reading a frame costs two reads.
  void frame(ax::Element element, ws::Bounds b) {
    fake->set(element, ax::kPosition, ax::Point{b.x, b.y});
    fake->set(element, ax::kSize, ax::Size{b.width, b.height});
  }
  // The window list's row of the focused window.
  ws::Window& row() { return (*world.windows)[1]; }
  // The focused window at `b`, in the accessibility tree and the window list alike.
  void window_at(ws::Bounds b) {
    // Both sources change together, so the tiny-window cases are decided by the size and not by a
    // mismatch between the tree and the list.
    frame(window, b);
    row().bounds = b;
  }

  // Hands `world` to the window system only now, so edits a case made to it after construction
  // count. The result is empty when no marker can be placed.
  std::optional<MarkerPlacement> place(ax::Element element) {
    system.set_world(world);
    ws::RunningApplication application{kMarkerPid, "org.example.Notes", "org.example.Notes.desktop", 1766000000123};
    return desktop::action_marker(fake, clock, system, application, element);
  }
};

// Builds an expected placement. The bounds default to the focused window's frame and the process
// is fixed to kMarkerPid, so a case spells out only the point and whatever else differs.
MarkerPlacement marker_at(double x, double y, ws::Bounds b = kMarkerFrame,
                          std::uint32_t number = static_cast<std::uint32_t>(kMarkerWindow)) {
  return {{b.x, b.y, b.width, b.height}, x, y, kMarkerPid, number};
}

// Turns a placement into text so that a failed comparison prints the numbers, and so that "no
// marker" compares like any other result.
std::string marker_describe(const std::optional<MarkerPlacement>& placement) {
  if (!placement) return "no marker";
  return Json{{"x", placement->x}, {"y", placement->y}, {"window", placement->window}, {"pid", placement->pid},
              {"bounds", {placement->bounds.x, placement->bounds.y, placement->bounds.width,
                          placement->bounds.height}}}
      .dump();
}

// Runs each case on a fresh scene and compares the whole placement: point, window number, process
// and bounds. It also checks that the accessibility references balance, including on the paths
// that end without a marker.
TEST(ActionMarkerPlacement, TheControlsCentreInsideTheFocusedWindowsExactListedFrame) {
  struct Case {
    const char* name;
    std::function<void(MarkerScene&)> change;
    bool on_window;  // the marker is asked for the focused window itself
    std::optional<MarkerPlacement> expected;
  };
  // 4294967295 is the largest number that the 32-bit field of a placement can hold. The case with
  // 4294967296 expects no marker; cut to 32 bits it would become 0.
  const std::uint32_t highest = std::numeric_limits<std::uint32_t>::max();
  // The left edge belongs to the window and the right edge does not: a button at x 0, 20 wide, has
  // its centre at 10 and gets a marker, while one at x 630, 40 wide, has its centre at 650 (10 +
  // 640) and gets none. At 60 ms each, the three window reads take 180 ms; at 100 ms they take 300
  // ms and overrun the limit.
  const std::vector<Case> cases = {
      {"a control inside the focused window", [](MarkerScene&) {}, false, marker_at(330.5, 260.25)},
      {"the focused window itself, without its AXWindow read", [](MarkerScene&) {}, true, marker_at(330, 260)},
      {"a control whose AXWindow is another window of the application",
       [](MarkerScene& s) { s.fake->set(s.button, ax::kWindow, s.other_window); }, false, std::nullopt},
      {"a control without an AXWindow", [](MarkerScene& s) { s.fake->forget(s.button, ax::kWindow); },
       false, std::nullopt},
      {"a control scrolled half out, its centre outside the window",
       [](MarkerScene& s) { s.frame(s.button, {640, 250, 40, 20}); }, false, std::nullopt},
      {"a centre on the window's right edge", [](MarkerScene& s) { s.frame(s.button, {630, 250, 40, 20}); }, false,
       std::nullopt},
      {"a centre on the window's left edge", [](MarkerScene& s) { s.frame(s.button, {0, 250, 20, 20}); }, false,
       marker_at(10, 260)},
      {"a control without a frame", [](MarkerScene& s) { s.fake->forget(s.button, ax::kSize); }, false, std::nullopt},
      {"a control of another process", [](MarkerScene& s) { s.fake->set_pid(s.button, kMarkerOtherPid); }, false,
       std::nullopt},
      {"a window list frame a fraction of a point wider",
       [](MarkerScene& s) { s.row().bounds.width = 640.25; }, false, std::nullopt},
      {"a window list frame a fraction of a point lower", [](MarkerScene& s) { s.row().bounds.y = 20.5; }, false,
       std::nullopt},
      {"a focused window missing from the list",
       [](MarkerScene& s) { s.world.windows->erase(s.world.windows->begin() + 1); }, false, std::nullopt},
      {"a focused window that is off screen", [](MarkerScene& s) { s.row().on_screen = false; }, false, std::nullopt},
      {"a focused window on another layer", [](MarkerScene& s) { s.row().layer = 3; }, false, std::nullopt},
      {"a focused window listed for another process", [](MarkerScene& s) { s.row().owner = kMarkerOtherPid; }, false,
       std::nullopt},
      {"a focused window whose row names no process", [](MarkerScene& s) { s.row().owner = std::nullopt; }, false,
       std::nullopt},
      {"a 1-point-wide window", [](MarkerScene& s) { s.window_at({10, 20, 1, 480}); }, true, std::nullopt},
      {"a 1-point-high window", [](MarkerScene& s) { s.window_at({10, 20, 480, 1}); }, true, std::nullopt},
      {"a 2-by-2 window", [](MarkerScene& s) { s.window_at({10, 20, 2, 2}); }, true,
       marker_at(11, 21, {10, 20, 2, 2})},
      {"a window numbered 0", [](MarkerScene& s) { s.row().number = 0; }, false, std::nullopt},
      {"a window numbered beyond 32 bits", [](MarkerScene& s) { s.row().number = 4294967296ULL; }, false,
       std::nullopt},
      {"a window numbered 2^32 - 1", [&](MarkerScene& s) { s.row().number = highest; }, false,
       marker_at(330.5, 260.25, kMarkerFrame, highest)},
      {"another window of the process with the same frame",
       [](MarkerScene& s) { s.world.windows->push_back({kMarkerWindow + 9, kMarkerPid, 0, true, kMarkerFrame}); },
       false, std::nullopt},
      {"the same window listed twice",
       [](MarkerScene& s) { s.world.windows->push_back(s.row()); }, false, std::nullopt},
      {"another process's window with the same frame in front",
       [](MarkerScene& s) {
         // Moves the focused window to index 2, so row() no longer names it after this. An equal
         // frame of another process does not make the match ambiguous, whereas one of the same
         // process does.
         s.world.windows->insert(s.world.windows->begin(), {kMarkerWindow + 9, kMarkerOtherPid, 0, true, kMarkerFrame});
       },
       false, marker_at(330.5, 260.25)},
      {"no window list", [](MarkerScene& s) { s.world.windows = std::nullopt; }, false, std::nullopt},
      {"no focused window", [](MarkerScene& s) { s.fake->forget(s.app, ax::kFocusedWindow); }, false, std::nullopt},
      {"a focused window that is not an element",
       [](MarkerScene& s) { s.fake->set(s.app, ax::kFocusedWindow, std::string("Notes")); }, false, std::nullopt},
      {"a focused window without a frame", [](MarkerScene& s) { s.fake->forget(s.window, ax::kPosition); }, false,
       std::nullopt},
      {"no application element", [](MarkerScene& s) { s.fake->refuse_application(kMarkerPid); }, false,
       std::nullopt},
      // Three reads of 100 ms: the focused window, its position, its size; the
      // control's frame comes after the 250 ms.
      {"the 250 ms spent before the control's frame",
       [](MarkerScene& s) { s.fake->set_read_cost(100ms); }, false, std::nullopt},
      {"reads of 60 ms that fit in 250 ms", [](MarkerScene& s) { s.fake->set_read_cost(60ms); }, true,
       marker_at(330, 260)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarkerScene scene;
    c.change(scene);
    // Counted after the change and before the call, so that only references taken by action_marker
    // itself can make a difference.
    const long before = scene.fake->outstanding();
    const ax::Element element = c.on_window ? scene.window : scene.button;
    const auto placement = scene.place(element);
    EXPECT_EQ(marker_describe(placement), marker_describe(c.expected));
    EXPECT_EQ(scene.fake->outstanding(), before) << "every reference taken is given back";
    EXPECT_EQ(scene.fake->over_released(), 0);
    if (c.on_window) {
      // The fake logs a read as the element's handle, a space and the attribute name. This is the
      // entry that would appear if the focused window were asked for its own AXWindow.
      const std::string skipped = std::to_string(scene.window.handle()) + " " + std::string(ax::kWindow);
      for (const auto& read : scene.fake->reads()) EXPECT_NE(read, skipped);
    }
  }
}

TEST(ActionMarkerPlacement, AsksTheApplicationWithTheMarkersOwnTimeOut) {
  MarkerScene scene;
  // The marker has to be placed first: the time-out is set on the application element during that
  // call and can only be seen afterwards.
  ASSERT_TRUE(scene.place(scene.button));
  EXPECT_EQ(scene.fake->messaging_timeout(scene.app), ax::kMarkerMessagingTimeout);
}

// ---- the payload ----

TEST(ActionMarkerPayload, MembersInByteOrderAndNumbersThatAreNotFiniteAsNull) {
  struct Case {
    const char* name;
    MarkerPlacement placement;
    ws::RunningApplication running;
    // Empty when no payload may be made at all, as opposed to a payload with null members.
    std::optional<std::string> expected;
  };
  // The start time 1766000000123 ms appears in the payload as 1766000000.123 s. "bundleId" takes
  // the third value, the desktop entry, and not the name before it.
  const ws::RunningApplication notes{kMarkerPid, "org.example.Notes", "org.example.Notes.desktop", 1766000000123};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The texts are compared whole, so key order and number form count: 480 is written as 480.0,
  // while "pid" and "windowId" stay integers. In the case with numbers that are not finite, only
  // those members turn to null; y stays 20.0.
  const std::vector<Case> cases = {
      {"a placement", marker_at(330.5, 260.25), notes,
       R"({"bounds":{"height":480.0,"width":640.0,"x":10.0,"y":20.0},"bundleId":"org.example.Notes.desktop",)"
       R"("launch":1766000000.123,"pid":4242,"point":{"x":330.5,"y":260.25},"windowId":4194310})"},
      {"numbers that are not finite", {{nan, 20, inf, -inf}, nan, 1.5, kMarkerPid, 1}, notes,
       R"({"bounds":{"height":null,"width":null,"x":null,"y":20.0},"bundleId":"org.example.Notes.desktop",)"
       R"("launch":1766000000.123,"pid":4242,"point":{"x":null,"y":1.5},"windowId":1})"},
      {"the highest window number", marker_at(1, 2, kMarkerFrame, 4294967295U), notes,
       R"({"bounds":{"height":480.0,"width":640.0,"x":10.0,"y":20.0},"bundleId":"org.example.Notes.desktop",)"
       R"("launch":1766000000.123,"pid":4242,"point":{"x":1.0,"y":2.0},"windowId":4294967295})"},
      {"a process without an installed entry", marker_at(1, 2),
       {kMarkerPid, "stray", std::nullopt, 1766000000123}, std::nullopt},
      {"a process without a start time", marker_at(1, 2),
       {kMarkerPid, "org.example.Notes", "org.example.Notes.desktop", std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = desktop::marker_payload(c.placement, c.running);
    // Has to stop the case on a mismatch, because the comparison below reads `expected` whenever
    // there is a payload.
    ASSERT_EQ(payload.has_value(), c.expected.has_value());
    if (payload) {
      EXPECT_EQ(support::json::Json(*payload).dump(), *c.expected);
    }
  }
}

// ---- the request ----

class ActionMarkerRequest : public ::testing::Test {
 public:
  ActionMarkerRequest() {
    world_.running = {{kMarkerPid, "org.example.Notes", "org.example.Notes.desktop", 1766000000123}};
    system_.set_world(world_);
    // The epoch is shared by the whole process, so the value found here is kept for TearDown to
    // put back after a test has stored its own.
    epoch_ = computer::control::EPOCH.load();
  }
  void TearDown() override {
    computer::control::EPOCH.store(epoch_);
    // The link closes: a request still waiting fails and its task ends.
    computer_helper::testing::reset();
    // Whether a marker is waiting is also state of the whole process. Without this wait, a request
    // left over from one test could make the next test's marker be dropped.
    EXPECT_TRUE(waits::until([] { return !desktop::testing::marker_waiting(); }));
  }

  // The raw lines of "input.marker" requests the stub received.
  std::vector<std::string> marker_lines() const {
    // Returns the text as received and parses it only to pick the lines out, since a parsed and
    // rewritten line could no longer show what was sent byte for byte.
    std::vector<std::string> out;
    for (const auto& line : stub_.records("line")) {
      const auto text = line["text"].get<std::string>();
      if (Json::parse(text, nullptr, false).value("action", "") == "input.marker") out.push_back(text);
    }
    return out;
  }

  test_support::StubHelper stub_;
  ws::World world_;
  ws::FakeWindowSystem system_;
  std::uint64_t epoch_ = 0;
};

TEST_F(ActionMarkerRequest, ThePayloadReachesTheHelperByteForByteUnderTheCurrentEpoch) {
  // Set before the marker is shown, as the request carries the epoch; the last check looks for
  // this 7.
  computer::control::EPOCH.store(7);
  desktop::show_action_marker(system_, marker_at(330.5, 260.25));
  // The call returns without waiting for the helper, so the line has to be waited for.
  ASSERT_TRUE(waits::until([&] { return marker_lines().size() == 1; }));
  const auto line = marker_lines()[0];
  const std::string payload =
      R"("payload":{"bounds":{"height":480.0,"width":640.0,"x":10.0,"y":20.0},"bundleId":"org.example.Notes.desktop",)"
      R"("launch":1766000000.123,"pid":4242,"point":{"x":330.5,"y":260.25},"windowId":4194310})";
  // Looks for the payload in the raw line, which leaves the request's other members free to vary.
  EXPECT_NE(line.find(payload), std::string::npos) << line;
  EXPECT_EQ(Json::parse(line)["epoch"], 7);
}

TEST_F(ActionMarkerRequest, NothingIsSentWithoutAPlacementOrForAProcessThatQuit) {
  desktop::show_action_marker(system_, std::nullopt);
  // Empties the process list while the placement stays valid, so it is the lookup of the process
  // when the marker is shown that stops the request.
  system_.change([](ws::World& world) { world.running.clear(); });
  desktop::show_action_marker(system_, marker_at(330.5, 260.25));
  EXPECT_FALSE(desktop::testing::marker_waiting()) << "no request was made";
  // Not even the helper was started: a marker that cannot be sent must not launch it.
  EXPECT_EQ(stub_.launches(), 0u);
  EXPECT_TRUE(marker_lines().empty());
}

TEST_F(ActionMarkerRequest, WhileOneMarkerWaitsForAHangingHelperANewerOneIsDroppedAndNoCallerWaits) {
  // The script stays in force for the whole test, so the later marker is held as well.
  stub_.script({{"actions", {{"input.marker", {{"do", "hold"}}}}}});
  desktop::show_action_marker(system_, marker_at(330.5, 260.25));
  // Makes sure the first request has reached the helper before the second call is made; otherwise
  // the second might not meet a waiting one.
  ASSERT_TRUE(waits::until([&] { return stub_.records("held").size() == 1; }));

  // The helper holds the first request: the second caller returns at once and
  // its marker is never sent.
  auto second = std::async(std::launch::async, [&] { desktop::show_action_marker(system_, marker_at(11, 21)); });
  // Run on its own thread with a limit, so a caller that does block is reported as a failure here.
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(desktop::testing::marker_waiting()) << "the first request is still waiting";

  const auto launched = stub_.records("launch");
  // One launch means that its pid is the process holding the request, the one the signal must
  // reach.
  ASSERT_EQ(launched.size(), 1u);
  ::kill(launched[0]["pid"].get<int>(), SIGUSR1);  // the stub answers what it holds
  // The count below is taken only once the first request has ended, so a second marker that had
  // been queued rather than dropped would have had its chance to start.
  ASSERT_TRUE(waits::until([] { return !desktop::testing::marker_waiting(); }));
  EXPECT_EQ(marker_lines().size(), 1u) << "the marker made while the first waited was dropped";

  // Once the first is answered, the next marker goes through.
  desktop::show_action_marker(system_, marker_at(12, 22));
  // The records add up: the first request stays counted after it was answered, so the new one
  // makes two. It is still held when the test ends, and TearDown closes the link to end it.
  ASSERT_TRUE(waits::until([&] { return stub_.records("held").size() == 2; }));
  EXPECT_EQ(marker_lines().size(), 2u);
  // The second line carries the third marker's point, (12, 22); the dropped one at (11, 21) left
  // no line.
  EXPECT_NE(marker_lines()[1].find(R"("point":{"x":12.0,"y":22.0})"), std::string::npos);
}

// ---- the previews' anchor ----

// Runs `work` on the application's main thread and gives its answer.
template <class F>
auto marker_on_main(test_support::FakeApp& app, F work) {
  // The posted job refers to `answer` and `work` on this stack frame. The get() at the end returns
  // only once the job has set its value, which keeps both alive for as long as it needs them.
  // `work` must return a value.
  std::promise<decltype(work())> answer;
  app.app().post_to_main([&] { answer.set_value(work()); });
  auto future = answer.get_future();
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  return future.get();
}

// The anchor's text, released as its caller must; "NULL" for none.
std::string marker_anchor_text(char* made) {
  // The caller owns the text and has to give it back with free, so it is copied into a string
  // first.
  if (made == nullptr) return "NULL";
  std::string text(made);
  std::free(made);
  return text;
}

// Asks for anchors with good and bad pointers on the main thread, then with a good one off it, and
// finally after the application is unbound.
TEST(PreviewAnchor, NamesOnlyTheApplicationsOwnOpenWindowsOnItsMainThread) {
  test_support::FakeApp app;
  // The anchor function takes no application argument; it finds the windows through this binding,
  // so the binding comes before the first call.
  computer::activation::bind(app.app());
  auto main = app.app().create_window({.label = "main"});
  ASSERT_TRUE(main) << main.error();
  auto closed = app.app().create_window({.label = "workflow-1"});
  ASSERT_TRUE(closed) << closed.error();
  host::Window* main_window = main->get();
  host::Window* closed_window = closed->get();
  // The expected texts are built from this number, so it must be a real one and not 0.
  ASSERT_GT(main_window->number(), 0u);
  (*closed)->destroy();
  // Its address stands for a pointer that was never a window. It has to be recognised by
  // comparison alone, since there is no window behind it to read.
  int foreign = 0;

  struct Case {
    const char* name;
    void* window;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the main window", main_window, Json{{"main", main_window->number()}}.dump()},
      {"NULL", nullptr, "NULL"},
      {"a pointer that is no window of the application", &foreign, "NULL"},
      {"a window that has closed", closed_window, "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy and the free happen inside the posted job too, so only a plain string crosses back
    // to the test's thread.
    EXPECT_EQ(marker_on_main(app, [&] { return marker_anchor_text(ov_computer_preview_anchor(c.window)); }), c.expected);
  }
  EXPECT_EQ(marker_anchor_text(ov_computer_preview_anchor(main_window)), "NULL") << "off the main thread";
  // The text of the earlier call for this window has already been freed, so this one must be a
  // fresh allocation with the same content.
  const std::string again =
      marker_on_main(app, [&] { return marker_anchor_text(ov_computer_preview_anchor(main_window)); });
  EXPECT_EQ(again, Json({{"main", main_window->number()}}).dump()) << "each call a new text";
  app.stop();
  computer::activation::unbind();
  EXPECT_EQ(marker_anchor_text(ov_computer_preview_anchor(main_window)), "NULL") << "nothing bound";
}

}  // namespace
