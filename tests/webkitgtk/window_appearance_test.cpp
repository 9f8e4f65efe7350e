// The icon choice and the window material on real windows (WebKitGTK, the
// test's own Xvfb): the main page's choice becomes the icon the window
// manager reads from the main window (_NET_WM_ICON), and a conversation window
// that the main page opens through the framework has an alpha visual and shows
// the material, active, once its page asks.
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/app.hpp"
#include "src/config/context.hpp"
#include "src/menubar/appearance.hpp"
#include "src/menubar/dock_artwork.hpp"
#include "src/menubar/material.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/real_app.hpp"
#include "tests/harness/real_page.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"

// Xlib's macros come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using support::json::Json;

// The main page creates the window under this label, and later calls address its page by it.
const std::string kConversation = "main-chat-ses_01J9ZC7Q8W3K5M2N4P6R8T0V1X";

// The window's _NET_WM_ICON as 32-bit cardinals (width, height, ARGB pixels...).
std::vector<std::uint32_t> net_wm_icon(const std::string& display_name, unsigned long window) {
  std::vector<std::uint32_t> out;
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return out;
  const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units, so up to 1,048,576 values are read; a 256 by 256 icon
  // needs 65,538.
  if (XGetWindowProperty(display, window, icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) == Success &&
      data && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);  // Xlib hands 32-bit items as longs
    out.assign(values, values + items);
  }
  // Freed outside the branch above, because Xlib can hand back data whose format is not 32.
  if (data) XFree(data);
  XCloseDisplay(display);
  return out;
}

// Gives 0 when the display can't be opened or the attributes can't be read, which no comparison
// with a real depth matches.
int depth_of(const std::string& display_name, unsigned long window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return 0;
  XWindowAttributes attributes{};
  const int depth = XGetWindowAttributes(display, window, &attributes) ? attributes.depth : 0;
  XCloseDisplay(display);
  return depth;
}

class RealAppearance : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto display = test_support::open_display();
    ASSERT_TRUE(display) << display.error();
    if (!*display) GTEST_SKIP() << test_support::kNoXvfb;
    display_ = **display;
    // Reset here and again in TearDown, so a choice made by one test does not carry into the next.
    // GoogleTest runs TearDown even when SetUp fails or skips.
    appearance::testing::reset();
    auto app = test_support::real_app(test_support::dirs_under(scratch_.path()));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }
  void TearDown() override { appearance::testing::reset(); }

  // Calls `command` from the page of `label` and gives the reply's JSON text,
  // or "error: ..." (bounded).
  std::string call(const std::string& label, const std::string& command, const Json& args) {
    const std::string slot = "window.__appearanceReply";
    // The script only starts the command and returns 'called' at once; the promise stores its
    // outcome in the slot later. Clearing the slot first keeps a second call on the same page from
    // reading the first one's reply. dump() quotes and escapes the command name, and undefined is
    // stored as null because JSON.stringify(undefined) gives no string.
    const auto started = test_support::evaluate(
        *app_, label,
        slot + " = ''; window.__RIDAVAVOVIZ__.invoke(" + Json(command).dump() + ", " + args.dump() + ").then(" +
            "(v) => { " + slot + " = JSON.stringify(v === undefined ? null : v); }, " + "(e) => { " + slot +
            " = 'error: ' + String(e); }); 'called'");
    if (!started) return "error: " + started.error();
    // An empty slot means no reply yet, so the wait goes on until either handler has filled it.
    return test_support::wait_for(*app_, label, slot + " || ''");
  }
  // Gives 0 both when no window has this label and when the main-thread call yields no value, so 0
  // is never a usable window.
  unsigned long number_of(const std::string& label) {
    const auto number = test_support::on_main<std::uint64_t>(
        *app_,
        [this, label](auto done) {
          const auto window = app_->window(label);
          done(window ? window->number() : 0);
        });
    return number ? static_cast<unsigned long>(*number) : 0;
  }
  void open_main() {
    test_support::on_main<bool>(
        *app_,
        [this](auto done) {
          host::WindowOptions options;
          options.label = "main";
          options.url = context::asset_origin() + "/index.html";
          options.title = "Orvella Edu";
          options.geometry = host::Geometry{40, 40, 700, 500};
          done(static_cast<bool>(app_->create_window(std::move(options))));
        });
    // Waits for the page to mark its body with "ok", so commands are sent only to a page that has
    // loaded and run its script.
    ASSERT_EQ(test_support::wait_for(*app_, "main", "document.body && document.body.dataset.replied || ''"),
              "ok");
  }

  std::string display_;
  test_support::ScratchDir scratch_;
  std::shared_ptr<host::App> app_;
};

TEST_F(RealAppearance, TheChosenIconIsTheMainWindowsIconOnTheScreen) {
  test_support::drive_app(*app_, [&] {
    open_main();
    const auto reply = call("main", "dock_icon_update", {{"choice", "graphite"}});
    // Only the start of the reply is compared, as more fields follow; the message is cut to 200
    // characters.
    ASSERT_TRUE(reply.starts_with(R"({"supported":true,"selected":"graphite")")) << reply.substr(0, 200);
    const auto window = number_of("main");
    ASSERT_NE(window, 0u);
    auto png = appearance::png(appearance::DockIconChoice::Graphite);
    ASSERT_TRUE(png);
    auto pixels = dock_artwork::decode(*png);
    ASSERT_TRUE(pixels);
    // The property starts with width and height, so 65,536 pixels make 65,538 values in all.
    std::vector<std::uint32_t> expected{256, 256};
    for (std::size_t i = 0; i < pixels->rgba.size(); i += 4) {
      const auto* p = pixels->rgba.data() + i;
      // Reorders RGBA bytes into one ARGB value: opaque red, bytes 255, 0, 0, 255, becomes
      // 0xFFFF0000.
      expected.push_back(std::uint32_t(p[3]) << 24 | std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
    std::vector<std::uint32_t> icon;
    (void)waits::until([&] {
      // Read again on each try, since the property may change after the command has replied. The
      // result of the wait is dropped because the assertions below judge the last icon read.
      icon = net_wm_icon(display_, window);
      return icon == expected;
    });
    ASSERT_EQ(icon.size(), expected.size());
    EXPECT_TRUE(icon == expected) << "the main window's icon is not the graphite artwork";
  });
}

TEST_F(RealAppearance, AConversationWindowShowsTheMaterialActive) {
  test_support::drive_app(*app_, [&] {
    open_main();
    // "null" is the text call() gives for a command that succeeds without a value; a rejection
    // would start with "error: ".
    ASSERT_EQ(call("main", "webview.create_webview_window", {{"label", kConversation}, {"url", "index.html"}}),
              "null");
    ASSERT_EQ(
        test_support::wait_for(*app_, kConversation, "document.body && document.body.dataset.replied || ''"),
        "ok");
    // Depth 32 leaves 8 bits for alpha beside the 24 of colour.
    EXPECT_EQ(depth_of(display_, number_of(kConversation)), 32) << "the conversation window has no alpha visual";
    // The whole reply is compared as text, so the order of its fields matters as well as their
    // values.
    EXPECT_EQ(call(kConversation, "sidebar_material_update", {{"enabled", true}, {"mode", "dark"}}),
              R"({"supported":true,"requested":true,"active":true,"reduceTransparency":false,"mode":"dark","error":null})");
    // Asking for the status with no arguments has to repeat the update's reply, which shows that
    // the state was kept for this window.
    EXPECT_EQ(call(kConversation, "sidebar_material_status", Json::object()),
              R"({"supported":true,"requested":true,"active":true,"reduceTransparency":false,"mode":"dark","error":null})");
    // Switching off still takes the new mode: requested and active turn false while mode moves
    // from dark to light.
    EXPECT_EQ(call(kConversation, "sidebar_material_update", {{"enabled", false}, {"mode", "light"}}),
              R"({"supported":true,"requested":false,"active":false,"reduceTransparency":false,"mode":"light","error":null})");
  });
}

}  // namespace
