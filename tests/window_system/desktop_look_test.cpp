// A look at a display without a manager (the test process's bare Xvfb): the
// facts of every top-level window the test makes, front to back, however many
// batches the look's questions take; windows that take no input left out, and
// the limit counting the windows kept. Every window's owner is this process,
// as the server says, whatever pid the window claims.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/window_system/x11_desktop.hpp"
#include "tests/harness/x_display_test.hpp"

// Xlib's macros (Status, None, Bool) come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace ws = platform::window_system;

class DesktopLook : public test_support::XDisplayTest {
 protected:
  support::Result<std::string> display_for(const std::filesystem::path& xvfb) override {
    return test_support::bare_display(xvfb);
  }

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  void set_cardinals(::Window window, const char* name, Atom type, const std::vector<long>& values) {
    XChangeProperty(display_, window, atom(name), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
  }
  void set_text(::Window window, Atom property, Atom type, const std::string& text) {
    XChangeProperty(display_, window, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  }
};

struct Kind {
  std::optional<long> pid;  // the _NET_WM_PID it claims, which decides nothing
  std::optional<std::string> application_id;
  std::optional<std::string> wm_class;  // as stored: instance, NUL, class, NUL
  const char* type;                     // _NET_WM_WINDOW_TYPE_…, or none
  std::vector<long> frame;              // _NET_FRAME_EXTENTS: left, right, top, bottom
  bool mapped;
  // What the look reads of it.
  std::int64_t layer;
  std::optional<std::string> instance, class_name;
};

TEST_F(DesktopLook, ReadsEveryWindowsFactsFrontToBackAcrossBatches) {
  const std::string both("editor\0Editor\0", 14), instance_only("panel\0", 6);
  const Kind kinds[] = {
      {4242, "org.example.Editor", both, "_NET_WM_WINDOW_TYPE_NORMAL", {}, true, 0, "editor", "Editor"},
      {0x1ffffffffL, std::nullopt, instance_only, "_NET_WM_WINDOW_TYPE_DOCK", {}, false, 2, "panel", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, nullptr, {2, 3, 20, 4}, true, 0, std::nullopt, std::nullopt},
      {7, "", std::nullopt, "_NET_WM_WINDOW_TYPE_DESKTOP", {5000, 0, 0, 0}, true, -1, std::nullopt, std::nullopt},
      {8, std::nullopt, std::nullopt, "_NET_WM_WINDOW_TYPE_TOOLTIP", {}, true, 1, std::nullopt, std::nullopt},
  };
  const Atom utf8 = atom("UTF8_STRING");
  const ::Window root = DefaultRootWindow(display_);
  // Three batches' worth, bottom to top, with a window that takes no input among them.
  constexpr int kMade = 150;
  std::vector<::Window> made;
  ::Window input_only = 0;
  for (int at = 0; at < kMade; ++at) {
    const auto& kind = kinds[at % std::size(kinds)];
    const ::Window window = XCreateSimpleWindow(display_, root, at, 2 * at, 10 + at % 7, 20 + at % 5, 0, 0, 0);
    if (kind.pid) set_cardinals(window, "_NET_WM_PID", XA_CARDINAL, {*kind.pid});
    if (kind.application_id) set_text(window, atom("_GTK_APPLICATION_ID"), utf8, *kind.application_id);
    if (kind.wm_class) set_text(window, XA_WM_CLASS, XA_STRING, *kind.wm_class);
    if (kind.type) set_cardinals(window, "_NET_WM_WINDOW_TYPE", XA_ATOM, {static_cast<long>(atom(kind.type))});
    if (!kind.frame.empty()) set_cardinals(window, "_NET_FRAME_EXTENTS", XA_CARDINAL, kind.frame);
    if (kind.mapped) XMapWindow(display_, window);
    made.push_back(window);
    if (at == kMade / 2) {
      XSetWindowAttributes attributes{};
      input_only = XCreateWindow(display_, root, 0, 0, 5, 5, 0, 0, InputOnly, CopyFromParent, 0, &attributes);
      XMapWindow(display_, input_only);
    }
  }
  XSync(display_, False);

  ws::x11::DesktopConnection looks(name);
  const auto desktop = looks.read_desktop(100000);
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_FALSE(desktop->window_manager);
  const std::set<std::uint64_t> ours(made.begin(), made.end());
  std::vector<ws::x11::WindowFacts> seen;
  for (const auto& facts : desktop->windows) {
    EXPECT_NE(facts.id, input_only) << "a window that takes no input was kept";
    if (ours.contains(facts.id)) seen.push_back(facts);
  }
  ASSERT_EQ(seen.size(), made.size());
  for (int at = 0; at < kMade; ++at) {
    SCOPED_TRACE("window " + std::to_string(at));
    const auto& kind = kinds[at % std::size(kinds)];
    const auto& facts = seen[kMade - 1 - at];  // front to back
    ASSERT_EQ(facts.id, made[at]);
    EXPECT_EQ(facts.viewable, kind.mapped);
    EXPECT_EQ(facts.layer, kind.layer);
    // Its owner is the process that made it, as the server names it.
    EXPECT_EQ(facts.pid, std::optional<std::int64_t>(::getpid()));
    EXPECT_EQ(facts.application_id,
              kind.application_id && !kind.application_id->empty() ? kind.application_id : std::nullopt);
    EXPECT_EQ(facts.wm_instance, kind.instance);
    EXPECT_EQ(facts.wm_class, kind.class_name);
    ws::Bounds bounds{static_cast<double>(at), static_cast<double>(2 * at), static_cast<double>(10 + at % 7),
                      static_cast<double>(20 + at % 5)};
    if (kind.frame.size() == 4 && kind.frame[0] <= 4096)
      bounds = {bounds.x - kind.frame[0], bounds.y - kind.frame[2], bounds.width + kind.frame[0] + kind.frame[1],
                bounds.height + kind.frame[2] + kind.frame[3]};
    EXPECT_EQ(facts.bounds, bounds);
  }

  // The limit counts what is kept: the frontmost windows, ours.
  const auto front = looks.read_desktop(3);
  ASSERT_TRUE(front) << front.error();
  ASSERT_EQ(front->windows.size(), 3u);
  for (std::size_t at = 0; at < 3; ++at) EXPECT_EQ(front->windows[at].id, made[kMade - 1 - at]);

  for (const auto window : made) XDestroyWindow(display_, window);
  XDestroyWindow(display_, input_only);
  XSync(display_, False);
}

}  // namespace
