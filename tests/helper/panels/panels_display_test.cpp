// The helper's panels on a real X display: one Xvfb display with openbox and
// the GTK fixture window per test process. The action marker and the
// monitoring badge go through their whole road (window list, checks, panels
// module) over the fixture's window and must appear as override-redirect
// windows with their titles, stacked directly above the fixture's frame, at
// the place their geometry gives, and never in the way of a click: the point
// at their centre still belongs to the fixture. GTK enters the process only
// with the first panel. Skipped, saying why, only when Xvfb is not installed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/marker/action_marker.hpp"
#include "helper/marker/monitoring_badge.hpp"
#include "helper/previews/preview_window.hpp"
#include "support/crypto.hpp"
#include "platform/window_system/window_system_linux.hpp"
#include "support/process.hpp"
#include "tests/harness/png_header.hpp"
#include "tests/harness/gtk_fixture.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

#include <glib.h>

// Xlib's macros (Status, None, Bool) come after every other header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
namespace cuh = computer_use_helper;
namespace ws = platform::window_system;
using namespace std::chrono_literals;

bool gtk_in_process() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libgtk-3") != std::string::npos) return true;
  return false;
}

const fs::path kModule =
    fs::path(ORVELLA_BIN_DIR) / "../Helpers/Orvella Edu Computer Use.app/Contents/Frameworks/libOrvellaPanels.so";

struct Desktop {
  std::string display;
  std::optional<support::process::Child> window_manager;
  std::optional<support::process::Child> fixture;
  unsigned long fixture_window = 0;
  std::optional<ws::Window> fixture_row;
  std::shared_ptr<ws::LinuxWindowSystem> system;
  std::shared_ptr<cuh::panels::Panels> panels;
  bool gtk_before_first_panel = true;
  std::string failure;
};

Desktop& desktop() {
  static Desktop* shared = [] {
    auto* out = new Desktop;  // lives as long as the process, as the display does
    out->gtk_before_first_panel = gtk_in_process();
    const auto xvfb = test_support::find_xvfb();
    if (!xvfb) return out;
    const auto display = test_support::shared_display(*xvfb);
    if (!display) {
      out->failure = "Xvfb did not start: " + display.error();
      return out;
    }
    out->display = *display;
    // The panels module opens the display DISPLAY names, without the
    // accessibility bridge (no bus here).
    ::setenv("DISPLAY", out->display.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);

    support::process::Options manager;
    manager.executable = "openbox";
    manager.arguments = {"--sm-disable"};
    manager.environment = std::vector<std::string>{"DISPLAY=" + out->display, "PATH=/usr/bin:/bin", "HOME=/tmp"};
    manager.stdout_ = support::process::Stdio::null;
    manager.stderr_ = support::process::Stdio::null;
    manager.die_with_parent = true;
    auto started = support::process::spawn(manager);
    if (!started) {
      out->failure = "openbox did not start (Debian package openbox): " + started.error();
      return out;
    }
    out->window_manager.emplace(std::move(*started));
    ws::LinuxWindowSystem::Options options;
    options.display = out->display;
    options.session = [] { return ws::Session::active; };  // no logind in a test container
    out->system = std::make_shared<ws::LinuxWindowSystem>(nullptr, options);
    if (!waits::until([&] { return out->system->status().window_manager; })) {
      out->failure = "openbox did not take the display";
      return out;
    }

    auto fixture = test_support::start_gtk_fixture(out->display, "Orvella Fixture", false);
    if (!fixture) {
      out->failure = "the fixture did not start: " + fixture.error();
      return out;
    }
    out->fixture_window = fixture->window;
    out->fixture.emplace(std::move(fixture->child));
    // Managed, placed and steady: the same on-screen row five looks in a row.
    int steady = 0;
    std::optional<ws::Window> last;
    const bool settled = waits::until([&] {
      std::optional<ws::Window> seen;
      if (auto rows = out->system->windows())
        for (const auto& row : *rows)
          if (row.number == out->fixture_window && row.on_screen) seen = row;
      steady = seen && seen == last ? steady + 1 : 0;
      last = seen;
      return steady >= 5;
    });
    if (!settled) {
      out->failure = "the fixture's window did not settle once openbox managed it";
      return out;
    }
    out->fixture_row = last;
    out->panels = cuh::panels::display_panels(kModule);
    return out;
  }();
  return *shared;
}

// What the X server says of a window the panels made.
struct Seen {
  unsigned long window = 0;
  bool override_redirect = false;
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
  int stacking = -1;  // its place among the root's children, bottom first
};

class XConnection {
 public:
  explicit XConnection(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~XConnection() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }
  ::Window root() const { return DefaultRootWindow(display_); }

  std::vector<::Window> stacking() const {
    ::Window found_root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<::Window> out;
    if (XQueryTree(display_, root(), &found_root, &parent, &children, &count) == 0) return out;
    out.assign(children, children + count);
    if (children != nullptr) XFree(children);
    return out;
  }

  ::Window top_level(::Window window) const {
    for (int steps = 0; steps < 64; ++steps) {
      ::Window found_root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display_, window, &found_root, &parent, &children, &count) == 0) return 0;
      if (children != nullptr) XFree(children);
      if (parent == root()) return window;
      window = parent;
    }
    return 0;
  }

  // The child of the root titled `title`, as the server sees it.
  std::optional<Seen> titled(const std::string& title) const {
    const auto windows = stacking();
    for (std::size_t index = 0; index < windows.size(); ++index) {
      char* name = nullptr;
      if (XFetchName(display_, windows[index], &name) == 0 || name == nullptr) continue;
      const bool same = title == name;
      XFree(name);
      if (!same) continue;
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_, windows[index], &attributes) == 0) return std::nullopt;
      return Seen{windows[index], attributes.override_redirect != 0, attributes.map_state == IsViewable,
                  attributes.x, attributes.y, attributes.width, attributes.height, static_cast<int>(index)};
    }
    return std::nullopt;
  }

  // The child of the root a click at (x, y) of the root lands in; the input
  // shape of each window counts.
  ::Window under(int x, int y) const {
    int at_x = 0, at_y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display_, root(), root(), x, y, &at_x, &at_y, &child);
    return child;
  }

 private:
  Display* display_;
};

int index_of(const std::vector<::Window>& windows, ::Window window) {
  for (std::size_t index = 0; index < windows.size(); ++index)
    if (windows[index] == window) return static_cast<int>(index);
  return -1;
}

// The core's gate: control is current until the test pauses it.
class WhileCurrent final : public cuh::seams::MarkerGate {
 public:
  bool marker(std::uint64_t) override { return current.load(); }
  std::atomic<bool> current{true};
};

class HelperPanels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    auto& d = desktop();
    ASSERT_TRUE(d.failure.empty()) << d.failure;
    context_ = cuh::indicator_context::IndicatorContext{clock_, cuh::permissions::make_fake_permissions({true, true}),
                                                        d.system, d.panels, scheduler_};
  }
  void settle_gtk() {
    for (int round = 0; round < 20 && g_main_context_iteration(nullptr, FALSE); ++round) {
    }
  }

  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::shared_ptr<cuh::main_scheduler::ManualScheduler> scheduler_ =
      std::make_shared<cuh::main_scheduler::ManualScheduler>(clock_);
  cuh::indicator_context::IndicatorContext context_;
};

TEST_F(HelperPanels, TheMarkerSitsAboveTheFixtureAtItsFrameAndLetsClicksThrough) {
  auto& d = desktop();
  const auto row = *d.fixture_row;
  WhileCurrent gate;
  cuh::action_marker::ActionMarker markers;
  markers.attach(std::make_shared<cuh::action_marker::ComputerActionIndicator>(context_, &gate));
  const cuh::panels::PanelPoint point{row.bounds.x + 40, row.bounds.y + 60};
  markers.show({static_cast<std::int32_t>(*row.owner), static_cast<std::uint32_t>(row.number), point.x, point.y,
                row.bounds.x, row.bounds.y, row.bounds.width, row.bounds.height, 1});
  scheduler_->run_posted();
  EXPECT_FALSE(d.gtk_before_first_panel) << "GTK was in the process before any panel was shown";
  EXPECT_TRUE(gtk_in_process());
  settle_gtk();

  XConnection x(d.display);
  ASSERT_NE(x.get(), nullptr);
  const auto seen = x.titled(std::string(cuh::panels::kMarkerPanelTitle));
  ASSERT_TRUE(seen) << "no window titled \"Orvella action feedback\"";
  EXPECT_TRUE(seen->override_redirect);
  EXPECT_TRUE(seen->viewable);
  EXPECT_EQ(seen->x, static_cast<int>(point.x) - 14);
  EXPECT_EQ(seen->y, static_cast<int>(point.y) - 14);
  EXPECT_EQ(seen->width, 64);
  EXPECT_EQ(seen->height, 64);
  const ::Window frame = x.top_level(d.fixture_window);
  ASSERT_NE(frame, 0u);
  EXPECT_EQ(seen->stacking, index_of(x.stacking(), frame) + 1) << "not directly above the fixture's frame";
  EXPECT_EQ(x.under(seen->x + 32, seen->y + 32), frame) << "a click at the marker's centre must reach the fixture";

  // Never a normal window of the window list: no target for an action.
  const auto rows = d.system->windows();
  ASSERT_TRUE(rows);
  for (const auto& listed : *rows) {
    if (listed.number == seen->window) {
      EXPECT_NE(listed.layer, ws::normal_layer);
    }
  }

  // A pause takes it away at the next tick.
  gate.current = false;
  scheduler_->advance(40ms);
  settle_gtk();
  // The unmap reaches the server on the panels' own connection: this one
  // sees it once the server has taken it.
  EXPECT_TRUE(waits::until([&] {
    const auto after = x.titled(std::string(cuh::panels::kMarkerPanelTitle));
    return after && !after->viewable;
  }));
}

// One pixel of a window as its red, green, blue and alpha (its own depth's
// values: a window of the ARGB visual keeps its premultiplied pixels).
struct Pixel {
  int red = 0, green = 0, blue = 0, alpha = 255;
};

std::optional<Pixel> pixel_of(Display* display, ::Window window, int x, int y) {
  XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const unsigned long value = XGetPixel(image, 0, 0);
  const Pixel out{static_cast<int>(value >> 16 & 0xff), static_cast<int>(value >> 8 & 0xff),
                  static_cast<int>(value & 0xff), image->depth == 32 ? static_cast<int>(value >> 24 & 0xff) : 255};
  XDestroyImage(image);
  return out;
}

bool shape_holds(Display* display, ::Window window, int kind, int x, int y) {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, window, kind, &count, &ordering);
  bool inside = false;
  for (int index = 0; index < count; ++index)
    inside = inside || (x >= rects[index].x && x < rects[index].x + rects[index].width && y >= rects[index].y &&
                        y < rects[index].y + rects[index].height);
  if (rects != nullptr) XFree(rects);
  return inside;
}

// The marker's picture and shape as the server holds them: the light disc
// and the dark arrow at the tip, the window cut to the disc (no compositor
// runs here), no input anywhere, the picture dimmed in place while it fades,
// and the window unmapped at its end.
TEST_F(HelperPanels, TheMarkerShowsItsDiscCutToShapeAndFadesInPlace) {
  auto& d = desktop();
  const auto row = *d.fixture_row;
  WhileCurrent gate;
  cuh::action_marker::ActionMarker markers;
  markers.attach(std::make_shared<cuh::action_marker::ComputerActionIndicator>(context_, &gate));
  const cuh::panels::PanelPoint point{row.bounds.x + 120, row.bounds.y + 90};
  markers.show({static_cast<std::int32_t>(*row.owner), static_cast<std::uint32_t>(row.number), point.x, point.y,
                row.bounds.x, row.bounds.y, row.bounds.width, row.bounds.height, 1});
  scheduler_->run_posted();

  XConnection x(d.display);
  ASSERT_NE(x.get(), nullptr);
  const auto seen = x.titled(std::string(cuh::panels::kMarkerPanelTitle));
  ASSERT_TRUE(seen && seen->viewable) << "the marker is not on screen";
  ASSERT_EQ(seen->x, static_cast<int>(point.x) - 14);
  ASSERT_EQ(seen->width, 64);
  // The tip at (14, 14) of the window, the disc's centre 18 right and below.
  EXPECT_TRUE(shape_holds(x.get(), seen->window, ShapeBounding, 32, 32));
  for (const auto& [corner_x, corner_y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}})
    EXPECT_FALSE(shape_holds(x.get(), seen->window, ShapeBounding, corner_x, corner_y))
        << "the corner " << corner_x << "," << corner_y << " is not cut away";
  EXPECT_FALSE(shape_holds(x.get(), seen->window, ShapeInput, 32, 32)) << "the marker takes input";

  // A point of the disc clear of the arrow: 0.9 grey at 0.94, premultiplied.
  const auto disc = pixel_of(x.get(), seen->window, 48, 46);
  ASSERT_TRUE(disc);
  EXPECT_NEAR(disc->red, 216, 4);
  EXPECT_NEAR(disc->green, 216, 4);
  EXPECT_NEAR(disc->blue, 216, 4);
  // Just inside the arrow, along its edge from the tip.
  const auto arrow = pixel_of(x.get(), seen->window, 18, 22);
  ASSERT_TRUE(arrow);
  EXPECT_LT(arrow->red, 60) << "no dark arrow at the tip";

  // 0.72 s after the show: the fade's alpha 0.52 scales the same pixel. The
  // new picture reaches the server on the panels' own connection.
  scheduler_->advance(720ms);
  std::optional<Pixel> faded;
  EXPECT_TRUE(waits::until([&] {
    faded = pixel_of(x.get(), seen->window, 48, 46);
    return faded && std::abs(faded->red - 216 * 0.52) <= 4;
  })) << "the disc's red stayed "
      << (faded ? faded->red : -1);
  ASSERT_TRUE(faded);
  EXPECT_NEAR(faded->alpha, disc->alpha * 0.52, 4);

  scheduler_->advance(160ms);
  EXPECT_TRUE(waits::until([&] {
    const auto after = x.titled(std::string(cuh::panels::kMarkerPanelTitle));
    return after && !after->viewable;
  }));
}

TEST_F(HelperPanels, TheBadgeSitsInsideTheFixturesCornerAndLetsClicksThrough) {
  auto& d = desktop();
  const auto row = *d.fixture_row;
  cuh::monitoring_badge::ComputerMonitoringIndicator badge(context_);
  badge.show(static_cast<std::uint32_t>(row.number), static_cast<std::int32_t>(*row.owner));
  settle_gtk();

  XConnection x(d.display);
  ASSERT_NE(x.get(), nullptr);
  const auto seen = x.titled(std::string(cuh::panels::kBadgePanelTitle));
  ASSERT_TRUE(seen) << "no window titled \"Orvella monitoring\"";
  EXPECT_TRUE(seen->override_redirect);
  EXPECT_TRUE(seen->viewable);
  EXPECT_EQ(seen->x, static_cast<int>(row.bounds.x) + 4);
  EXPECT_EQ(seen->y, static_cast<int>(row.bounds.y) + 16);
  EXPECT_EQ(seen->width, 64);
  EXPECT_EQ(seen->height, 64);
  const ::Window frame = x.top_level(d.fixture_window);
  EXPECT_EQ(seen->stacking, index_of(x.stacking(), frame) + 1) << "not directly above the fixture's frame";
  EXPECT_EQ(x.under(seen->x + 32, seen->y + 32), frame) << "a click at the badge's centre must reach the fixture";

  badge.hide();
  settle_gtk();
  EXPECT_TRUE(waits::until([&] {
    const auto after = x.titled(std::string(cuh::panels::kBadgePanelTitle));
    return after && !after->viewable;
  }));
}

using test_support::png_header_url;

TEST_F(HelperPanels, ThePreviewsPanelLiesOverTheFixtureTransientForIt) {
  auto& d = desktop();
  const auto row = *d.fixture_row;
  auto panel = cuh::panels::display_previews_panel(kModule);
  const auto top = panel->screen_top();
  ASSERT_TRUE(top);
  cuh::preview_scope::ComputerPreviewScopeGate gate;
  gate.update({"project", 1});
  // The fixture stands for the main window: the owner rules are tested
  // elsewhere; here its real frame, turned into the window-system space.
  const cuh::preview_scope::ComputerPreviewOwner::Rect owner_frame{
      row.bounds.x, *top - row.bounds.y - row.bounds.height, row.bounds.width, row.bounds.height};
  cuh::preview_window::ComputerPreviewWindow previews({
      .clock = clock_,
      .scheduler = scheduler_,
      .panel = panel,
      .gate = &gate,
      .owner = [&](std::uint32_t id) -> std::optional<cuh::preview_scope::ComputerPreviewOwner::Snapshot> {
        if (id != d.fixture_window) return std::nullopt;
        return cuh::preview_scope::ComputerPreviewOwner::Snapshot{id, owner_frame};
      },
      .capture_stop_from_preview = {},
      .reduce_motion = {},
  });
  const nlohmann::json request = {{"owner", "project"},
                                  {"revision", 1},
                                  {"visible", true},
                                  {"anchor", {{"main", d.fixture_window}}},
                                  {"windows",
                                   {{{"id", "notes"}, {"title", "Notes"}, {"image", png_header_url(120, 90)}},
                                    {{"id", "mail"}, {"title", "Mail"}, {"image", png_header_url(120, 90)}}}},
                                  {"selected", "mail"}};
  EXPECT_EQ(previews.sync(request), nlohmann::json::array());
  settle_gtk();

  XConnection x(d.display);
  ASSERT_NE(x.get(), nullptr);
  const auto seen = x.titled(std::string(cuh::panels::kPreviewsPanelTitle));
  ASSERT_TRUE(seen) << "no window titled \"Orvella Application Previews\"";
  EXPECT_TRUE(seen->viewable);
  EXPECT_EQ(seen->x, static_cast<int>(row.bounds.x));
  EXPECT_EQ(seen->y, static_cast<int>(row.bounds.y));
  EXPECT_EQ(seen->width, static_cast<int>(row.bounds.width));
  EXPECT_EQ(seen->height, static_cast<int>(row.bounds.height));
  const ::Window frame = x.top_level(d.fixture_window);
  ASSERT_NE(frame, 0u);
  EXPECT_GT(seen->stacking, index_of(x.stacking(), frame)) << "not above the fixture";
  ::Window transient_for = 0;
  EXPECT_NE(XGetTransientForHint(x.get(), seen->window, &transient_for), 0);
  EXPECT_EQ(transient_for, d.fixture_window);
  XClassHint hint{};
  ASSERT_NE(XGetClassHint(x.get(), seen->window, &hint), 0);
  EXPECT_STREQ(hint.res_name, "orvella-computer-previews");
  XFree(hint.res_name);
  XFree(hint.res_class);

  // The pointer is taken over the card only; elsewhere clicks reach the fixture.
  scheduler_->advance(1s);  // the card moves into the panel's own size
  auto* stack = previews.stack();
  ASSERT_NE(stack, nullptr);
  const auto image = stack->card("notes")->image_rect();
  previews.pointer(cuh::preview_frames::PreviewPoint{owner_frame.x + image.mid_x(),
                                                     owner_frame.y + owner_frame.height - image.mid_y()});
  settle_gtk();
  EXPECT_EQ(x.under(seen->x + static_cast<int>(image.mid_x()), seen->y + static_cast<int>(image.mid_y())),
            seen->window)
      << "a click on the card must reach the panel; card image " << image.x << "," << image.y << " " << image.width << "x" << image.height << " in a panel "
      << seen->width << "x" << seen->height;
  EXPECT_EQ(x.under(seen->x + 5, seen->y + seen->height - 5), frame);

  // A real click on the card and a real key reach the stack through the
  // panel: the card is selected, then moved 10 points to the right.
  // A point of the back card "notes" that the front card does not cover.
  double free_x = image.x + 2;
  while (free_x < image.max_x() && stack->hit_card({free_x, image.mid_y()}) != "notes") free_x += 2;
  ASSERT_LT(free_x, image.max_x());
  const int click_x = seen->x + static_cast<int>(free_x) + 1;
  const int click_y = seen->y + static_cast<int>(image.mid_y());
  XTestFakeMotionEvent(x.get(), -1, click_x, click_y, CurrentTime);
  XTestFakeButtonEvent(x.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(x.get(), 1, False, CurrentTime);
  XSync(x.get(), False);
  EXPECT_TRUE(waits::until([&] {
    settle_gtk();
    return !stack->events().empty();
  }));
  EXPECT_EQ(stack->events(), nlohmann::json::array({{{"id", "notes"}, {"action", "select"}}}));
  EXPECT_EQ(stack->key_card(), "notes");
  const auto leader = stack->leader();
  const KeyCode left = XKeysymToKeycode(x.get(), XK_Left);
  XTestFakeKeyEvent(x.get(), left, True, CurrentTime);
  XTestFakeKeyEvent(x.get(), left, False, CurrentTime);
  XSync(x.get(), False);
  EXPECT_TRUE(waits::until([&] {
    settle_gtk();
    return stack->leader().x != leader.x;
  })) << "the Left key did not reach the focused card";
  EXPECT_EQ(stack->leader().x, leader.x - 10);

  previews.clear();
  settle_gtk();
  EXPECT_TRUE(waits::until([&] { return !x.titled(std::string(cuh::panels::kPreviewsPanelTitle)); }));
}

}  // namespace
