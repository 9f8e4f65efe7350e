// The helper's XTest poster on a real X display: one Xvfb display with
// openbox (an EWMH window manager), a session bus and the GTK fixture window
// per test process. Clicks press the fixture's button and typed text (also
// characters the keyboard layout has no key for) arrives in its field, both
// read back through AT-SPI, and the spare key code's mapping is given back.
// A window of the test's own, an X client that records what reaches it,
// shows the exact event stream of each kind of event, and stands in for the
// window that took the focus or covers the point: input for the fixture is
// then refused and nothing reaches either window. Skipped, saying why, only
// when Xvfb (or, for the AT-SPI reads, a session bus) is missing.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/input_action.hpp"
#include "helper/input_xtest.hpp"
#include "platform/accessibility/accessibility_linux.hpp"
#include "support/process.hpp"
#include "support/process_start.hpp"
#include "tests/harness/daemon.hpp"
#include "tests/harness/gtk_fixture.hpp"
#include "tests/harness/session_bus.hpp"
#include "tests/harness/xvfb.hpp"

// Xlib's macros (Status, None, Bool) come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "platform/window_system/x11_tree.hpp"

namespace {

namespace fs = std::filesystem;
namespace helper = computer_use_helper;
namespace ax = platform::accessibility;
using namespace std::chrono_literals;
using Event = helper::ComputerInputEvent;
using helper::ComputerInputPoint;

template <class F>
bool xt_eventually(F&& done, std::chrono::milliseconds limit = 5s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms))
    if (done()) return true;
  return done();
}

// One short-lived connection of the test's own.
template <class F>
auto xt_with_display(const std::string& name, F&& body) {
  Display* display = XOpenDisplay(name.c_str());
  EXPECT_NE(display, nullptr) << name;
  auto out = body(display);
  XCloseDisplay(display);
  return out;
}


// Whether the input focus lies in `window`'s top-level window.
bool xt_focused(const std::string& name, ::Window window) {
  return xt_with_display(name, [&](Display* display) {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == 0 || focus == PointerRoot) return false;
    return platform::window_system::x11::top_level(display, focus) == platform::window_system::x11::top_level(display, window);
  });
}

// Asks the window manager to activate `window`, as a pager does.
void xt_activate(const std::string& name, ::Window window) {
  xt_with_display(name, [&](Display* display) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
    return 0;
  });
}

// The whole keyboard mapping, as a client reads it.
std::vector<KeySym> xt_keyboard_mapping(const std::string& name) {
  return xt_with_display(name, [&](Display* display) {
    int min_code = 0, max_code = 0, per = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
    std::vector<KeySym> out(syms, syms + static_cast<std::size_t>(max_code - min_code + 1) * per);
    out.push_back(static_cast<KeySym>(per));
    XFree(syms);
    return out;
  });
}

// A window of the test's own: override-redirect (the manager leaves it where
// it is, above the managed windows), recording the buttons and keys that
// reach it as text lines.
class Probe {
 public:
  Probe(const std::string& name, int x, int y, int width, int height, bool override_redirect = true)
      : display_(XOpenDisplay(name.c_str())) {
    if (display_ == nullptr) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = override_redirect ? True : False;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask |
                            ExposureMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
    // Mapped once the server says so.
    XEvent event;
    for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
      if (XCheckTypedWindowEvent(display_, window_, MapNotify, &event)) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Probe() {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool ready() const { return display_ != nullptr && window_ != 0; }
  ::Window window() const { return window_; }

  // Gives the window an empty input shape (as the action marker's panel has):
  // pointer events at its place go to whatever lies below it. The SHAPE
  // call is looked up in libXext, which the process has loaded for XTest.
  bool pass_input_through() {
    using Combine = void (*)(Display*, ::Window, int, int, int, XRectangle*, int, int, int);
    const auto combine = reinterpret_cast<Combine>(::dlsym(RTLD_DEFAULT, "XShapeCombineRectangles"));
    if (combine == nullptr) return false;
    constexpr int kShapeInput = 2, kShapeSet = 0, kUnsorted = 0;
    combine(display_, window_, kShapeInput, 0, 0, nullptr, 0, kShapeSet, kUnsorted);
    XSync(display_, False);
    return true;
  }

  void take_focus() {
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }

  // What reached the window so far: "press 1 at 50,40", "release 3 at 5,6",
  // "key+ Control_L", "key- a ctrl", waiting up to `limit` for `count` lines.
  std::vector<std::string> heard(std::size_t count, std::chrono::milliseconds limit = 2s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ButtonPress || event.type == ButtonRelease) {
          lines_.push_back(std::string(event.type == ButtonPress ? "press " : "release ") +
                           std::to_string(event.xbutton.button) + " at " + std::to_string(event.xbutton.x) + "," +
                           std::to_string(event.xbutton.y));
        } else if (event.type == KeyPress || event.type == KeyRelease) {
          const KeySym keysym = XLookupKeysym(&event.xkey, 0);
          const char* keysym_name = XKeysymToString(keysym);
          std::string line = std::string(event.type == KeyPress ? "key+ " : "key- ") +
                             (keysym_name != nullptr ? keysym_name : "?");
          if (event.xkey.state & ShiftMask) line += " shift";
          if (event.xkey.state & ControlMask) line += " ctrl";
          lines_.push_back(line);
        }
      }
      if (lines_.size() >= count || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(5ms);
    }
    auto out = std::move(lines_);
    lines_.clear();
    return out;
  }

 private:
  Display* display_ = nullptr;
  ::Window window_ = 0;
  std::vector<std::string> lines_;
};

using Fixture = test_support::GtkFixture;

// What every test here shares: the display, its manager, the bus and the fixture.
struct Desktop {
  std::string display;
  std::optional<support::process::Child> window_manager;
  std::optional<Fixture> fixture;
  std::string failure;
  std::string no_bus;
};

Desktop& xt_desktop() {
  static Desktop* shared = [] {
    auto* out = new Desktop;  // lives as long as the process, as the display does
    const auto xvfb = test_support::find_xvfb();
    if (!xvfb) return out;
    const auto display = test_support::shared_display(*xvfb);
    if (!display) {
      out->failure = "Xvfb did not start: " + display.error();
      return out;
    }
    out->display = *display;
    if (const auto daemon = test_support::find_dbus_daemon()) {
      const auto bus = test_support::shared_session_bus(*daemon);
      if (!bus) out->no_bus = "dbus-daemon did not start: " + bus.error();
    } else {
      out->no_bus = "no dbus-daemon on PATH (Debian package dbus-daemon)";
    }

    support::process::Options manager;
    manager.executable = "openbox";
    manager.arguments = {"--sm-disable"};
    manager.environment = std::vector<std::string>{"DISPLAY=" + out->display, "PATH=/usr/bin:/bin", "HOME=/tmp"};
    manager.stdout_ = support::process::Stdio::null;
    manager.stderr_ = support::process::Stdio::null;
    auto started = support::process::spawn(manager);
    if (!started) {
      out->failure = "openbox did not start (Debian package openbox): " + started.error();
      return out;
    }
    out->window_manager.emplace(std::move(*started));
    const bool managed = xt_eventually([&] {
      return xt_with_display(out->display, [](Display* display) {
        return XGetSelectionOwner(display, XInternAtom(display, "WM_S0", False)) != 0;
      });
    });
    if (!managed) {
      out->failure = "openbox did not take the display";
      return out;
    }
    auto fixture = test_support::start_gtk_fixture(out->display, "Orvella Fixture");
    if (!fixture) {
      out->failure = fixture.error();
      return out;
    }
    out->fixture.emplace(std::move(*fixture));
    // Framed by the manager and focused.
    const auto window = out->fixture->window;
    if (!xt_eventually([&] {
          return xt_with_display(out->display, [&](Display* display) {
            return platform::window_system::x11::top_level(display, window) != window && platform::window_system::x11::top_level(display, window) != 0;
          });
        })) {
      out->failure = "openbox did not frame the fixture's window";
      return out;
    }
    return out;
  }();
  return *shared;
}

class XTestDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::find_xvfb()) GTEST_SKIP() << "no Xvfb binary on PATH: the XTest tests need one (Debian package xvfb)";
    ASSERT_TRUE(xt_desktop().failure.empty()) << xt_desktop().failure;
    poster = std::make_unique<helper::XTestInput>(display());
    ASSERT_TRUE(poster->allowed()) << "Xvfb offers no XTest extension";
  }
  const std::string& display() { return xt_desktop().display; }
  const Fixture& fixture() { return *xt_desktop().fixture; }

  // The fixture's window in front with the focus.
  void bring_fixture_forward() {
    xt_activate(display(), fixture().window);
    ASSERT_TRUE(xt_eventually([&] { return xt_focused(display(), fixture().window); }))
        << "the fixture did not take the focus";
  }

  helper::InputDelivery for_fixture(bool activate = false) {
    helper::InputDelivery delivery;
    delivery.pid = fixture().child.pid();
    delivery.window = static_cast<std::uint32_t>(fixture().window);
    delivery.activate = activate;
    return delivery;
  }

  std::unique_ptr<helper::XTestInput> poster;
};

std::vector<Event> xt_click(ComputerInputPoint at, bool right = false) {
  return {Event{Event::Move{at, false}}, Event{Event::Down{at, right}}, Event{Event::Up{at, right}}};
}

std::vector<Event> xt_typing(std::u16string text) { return {Event{Event::Unicode{std::move(text)}}}; }

std::vector<Event> xt_key(std::string_view name, std::uint64_t flags) {
  return {Event{Event::Key{*helper::computer_input_keycode(name), flags}}};
}

// --- The exact event stream, seen by a window of the test's own --------------

TEST_F(XTestDesktop, EachKindOfEventReachesTheWindowAsItsXEvents) {
  Probe probe(display(), 600, 500, 200, 150);
  ASSERT_TRUE(probe.ready());
  ASSERT_TRUE(xt_eventually([&] {
    probe.take_focus();
    return xt_focused(display(), probe.window());
  }));
  helper::InputDelivery delivery;
  delivery.pid = static_cast<std::int32_t>(::getpid());
  delivery.window = static_cast<std::uint32_t>(probe.window());
  const ComputerInputPoint at{650.7, 540.2};  // the pixel (650, 540): 50,40 inside the window
  const auto scroll = [&](std::int32_t dx, std::int32_t dy) {
    return std::vector<Event>{Event{Event::Scroll{at, dx, dy}}};
  };
  struct Row {
    const char* what;
    std::vector<Event> events;
    std::vector<std::string> heard;
  };
  const Row rows[] = {
      {"a left click", xt_click(at), {"press 1 at 50,40", "release 1 at 50,40"}},
      {"a right click", xt_click(at, true), {"press 3 at 50,40", "release 3 at 50,40"}},
      {"a held move between press and release",
       {Event{Event::Down{at, false}}, Event{Event::Move{{700, 600}, true}}, Event{Event::Up{{700, 600}, false}}},
       {"press 1 at 50,40", "release 1 at 100,100"}},
      {"scrolling down 80 points: two clicks of button 5", scroll(0, -80),
       {"press 5 at 50,40", "release 5 at 50,40", "press 5 at 50,40", "release 5 at 50,40"}},
      {"scrolling up and right: button 4, then three clicks of 7", scroll(-120, 40),
       {"press 4 at 50,40", "release 4 at 50,40", "press 7 at 50,40", "release 7 at 50,40", "press 7 at 50,40",
        "release 7 at 50,40", "press 7 at 50,40", "release 7 at 50,40"}},
      {"scrolling left 10 points: one click of button 6", scroll(10, 0), {"press 6 at 50,40", "release 6 at 50,40"}},
      {"Control+a: the modifier around the key", xt_key("a", helper::kInputControlFlag),
       {"key+ Control_L", "key+ a ctrl", "key- a ctrl", "key- Control_L ctrl"}},
      // (A combination the window manager does not take for itself.)
      {"Meta+Alt+Shift+z: pressed in a fixed order, released in reverse",
       xt_key("z", helper::kInputCommandFlag | helper::kInputAlternateFlag | helper::kInputShiftFlag),
       {"key+ Shift_L", "key+ Alt_L shift", "key+ Super_L shift", "key+ z shift", "key- z shift",
        "key- Super_L shift", "key- Alt_L shift", "key- Shift_L shift"}},
      {"Enter alone", xt_key("Enter", 0), {"key+ Return", "key- Return"}},
      {"typed text: Shift for the shifted level, Return for a line feed", xt_typing(u"aB\n"),
       {"key+ a", "key- a", "key+ Shift_L", "key+ b shift", "key- b shift", "key- Shift_L shift", "key+ Return",
        "key- Return"}},
  };
  for (const auto& row : rows) {
    const auto posted = poster->post(delivery, row.events);
    ASSERT_TRUE(posted) << row.what << ": " << posted.error();
    EXPECT_EQ(probe.heard(row.heard.size()), row.heard) << row.what;
  }
}

// A window above the point whose input shape is empty (the marker panel's
// kind) takes no pointer input: the click is posted and reaches the window
// below it.
TEST_F(XTestDesktop, AWindowWithAnEmptyInputShapeDoesNotCoverThePoint) {
  Probe below(display(), 600, 500, 200, 150);
  ASSERT_TRUE(below.ready());
  Probe above(display(), 620, 520, 100, 100);
  ASSERT_TRUE(above.ready());
  helper::InputDelivery delivery;
  delivery.pid = static_cast<std::int32_t>(::getpid());
  delivery.window = static_cast<std::uint32_t>(below.window());
  const ComputerInputPoint at{650, 540};

  EXPECT_EQ(poster->post(delivery, xt_click(at)), support::fail(std::string(helper::kInputTargetChanged)));
  EXPECT_EQ(below.heard(1, 200ms), std::vector<std::string>{});
  ASSERT_TRUE(above.pass_input_through()) << "no SHAPE extension call in the process";
  const auto posted = poster->post(delivery, xt_click(at));
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(below.heard(2), (std::vector<std::string>{"press 1 at 50,40", "release 1 at 50,40"}));
  EXPECT_EQ(above.heard(1, 200ms), std::vector<std::string>{});
}

// --- Refusals: the fixture is not where its input would land -----------------

TEST_F(XTestDesktop, InputIsRefusedWhenAnotherWindowHasTheFocusOrCoversThePoint) {
  bring_fixture_forward();
  // A point inside the fixture's client area.
  const auto inside = xt_with_display(display(), [&](Display* display) {
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display, fixture().window, DefaultRootWindow(display), 160, 120, &x, &y, &child);
    return ComputerInputPoint{static_cast<double>(x), static_cast<double>(y)};
  });
  const auto mapping = xt_keyboard_mapping(display());

  struct Row {
    const char* what;
    bool cover;  // a window of the test's own over the point (else it has the focus)
    bool activate;
    std::vector<Event> events;
  };
  const Row rows[] = {
      {"typing while another window has the focus", false, false, xt_typing(u"nope é中")},
      {"a key while another window has the focus", false, false, xt_key("Enter", 0)},
      {"a click where another window covers the point", true, false, xt_click(inside)},
      {"scrolling where another window covers the point", true, false, {Event{Event::Scroll{inside, 0, -40}}}},
      // Activation raises the fixture among managed windows; a window above
      // them all still covers the point.
      {"a click with activation under a window above the managed ones", true, true, xt_click(inside)},
  };
  for (const auto& row : rows) {
    std::optional<Probe> other;
    if (row.cover) {
      other.emplace(display(), static_cast<int>(inside.x) - 20, static_cast<int>(inside.y) - 20, 60, 60);
    } else {
      other.emplace(display(), 900, 800, 60, 60);
      // (Asked again until it holds: the manager may still be finishing the
      // fixture's activation of the row before.)
      ASSERT_TRUE(xt_eventually([&] {
        other->take_focus();
        return xt_focused(display(), other->window());
      })) << row.what;
    }
    ASSERT_TRUE(other->ready()) << row.what;
    const auto posted = poster->post(for_fixture(row.activate), row.events);
    EXPECT_EQ(posted, support::fail(std::string(helper::kInputTargetChanged))) << row.what;
    // Nothing reached the window that would have taken it.
    EXPECT_EQ(other->heard(1, 200ms), std::vector<std::string>{}) << row.what;
    other.reset();
    EXPECT_EQ(xt_keyboard_mapping(display()), mapping) << row.what;
    if (!row.cover) bring_fixture_forward();
  }
}

// --- Through AT-SPI: the fixture's button and field --------------------------

class XTestFixture : public XTestDesktop {
 protected:
  void SetUp() override {
    XTestDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!xt_desktop().no_bus.empty()) GTEST_SKIP() << "no session bus for the AT-SPI reads: " << xt_desktop().no_bus;
    facility = ax::linux_accessibility();
    const auto available = facility->available();
    ASSERT_TRUE(available) << available.error();
    bring_fixture_forward();
  }

  struct Control {
    std::string role;
    std::string title;
    std::string value;
    ComputerInputPoint centre;
  };

  // The fixture's controls as AT-SPI reads them now (the first 64 children of
  // each element, 12 levels deep).
  std::vector<Control> look() {
    std::vector<Control> out;
    auto app = facility->application(fixture().child.pid());
    if (!app) return out;
    walk(*app, 0, out);
    facility->release(*app);
    return out;
  }

  std::optional<Control> find(std::string_view role, std::string_view title) {
    std::optional<Control> found;
    xt_eventually([&] {
      for (auto& control : look())
        if (control.role == role && control.title == title) found = control;
      return found.has_value();
    });
    return found;
  }

  // The text of the label that counts the button's presses.
  std::string presses() {
    for (const auto& control : look())
      for (const auto* text : {&control.value, &control.title})
        if (text->starts_with("Pressed ")) return *text;
    return "";
  }

  // Clicks into the fixture's text field. A GTK entry sent keys at once after
  // a click sometimes (on a loaded machine) applies a select-all before the
  // click's own handling ends; the test leaves it a moment, as a typist does.
  void click_into(const Control& field) {
    const auto posted = poster->post(for_fixture(), xt_click(field.centre));
    ASSERT_TRUE(posted) << posted.error();
    std::this_thread::sleep_for(300ms);
  }

  std::string field_text() {
    for (const auto& control : look())
      if (control.role == "AXTextField" && control.title == "Name") return control.value;
    return "<no field>";
  }

  std::shared_ptr<ax::Accessibility> facility;

 private:
  void walk(ax::Element element, int depth, std::vector<Control>& out) {
    const auto deadline = support::Clock::system()->now() + 2s;
    const auto text = [&](std::string_view name) {
      auto read = facility->attribute(element, name, deadline);
      return read && std::holds_alternative<std::string>(*read) ? std::get<std::string>(*read) : std::string();
    };
    Control control{text(ax::kRole), text(ax::kTitle), text(ax::kValue), {}};
    const auto position = facility->attribute(element, ax::kPosition, deadline);
    const auto size = facility->attribute(element, ax::kSize, deadline);
    if (position && size && std::holds_alternative<ax::Point>(*position) && std::holds_alternative<ax::Size>(*size)) {
      const auto p = std::get<ax::Point>(*position);
      const auto s = std::get<ax::Size>(*size);
      control.centre = {p.x + s.width / 2, p.y + s.height / 2};
    }
    out.push_back(std::move(control));
    if (depth == 12) return;
    auto children = facility->values(element, ax::kChildren, 0, 64, deadline);
    if (!children) return;
    for (auto child : *children) {
      walk(child, depth + 1, out);
      facility->release(child);
    }
  }
};

TEST_F(XTestFixture, AClickPressesTheButtonAndTypedTextArrivesInTheField) {
  const auto button = find("AXButton", "Press me");
  const auto field = find("AXTextField", "Name");
  ASSERT_TRUE(button && field) << "the fixture's button and field were not read";
  std::string before;
  ASSERT_TRUE(xt_eventually([&] { return !(before = presses()).empty(); }));
  const int count = std::stoi(before.substr(8));

  auto posted = poster->post(for_fixture(), xt_click(button->centre));
  ASSERT_TRUE(posted) << posted.error();
  const auto expected = "Pressed " + std::to_string(count + 1) + " times";
  EXPECT_TRUE(xt_eventually([&] { return presses() == expected; })) << presses();

  // Into the field, emptied first; "é" is on no key of the US layout, "€",
  // "ж" and "中" are on none at all: each goes through a spare key code.
  const auto mapping = xt_keyboard_mapping(display());
  click_into(*field);
  posted = poster->post(for_fixture(), xt_key("a", helper::kInputControlFlag));
  ASSERT_TRUE(posted) << posted.error();
  for (const auto* chunk : {u"Hé€ж中 ok", u"\U0001F600!"}) {
    posted = poster->post(for_fixture(), xt_typing(chunk));
    ASSERT_TRUE(posted) << posted.error();
  }
  const std::string typed = "Hé€ж中 ok\U0001F600!";
  EXPECT_TRUE(xt_eventually([&] { return field_text() == typed; })) << field_text();
  EXPECT_EQ(xt_keyboard_mapping(display()), mapping) << "a spare key code kept its temporary keysym";
}

// Control+a selects the field's text, and what is typed next replaces it.
TEST_F(XTestFixture, ControlASelectsTheTextThatTypingThenReplaces) {
  const auto field = find("AXTextField", "Name");
  ASSERT_TRUE(field);
  click_into(*field);
  support::Result<void> posted;
  for (const auto& step : {xt_key("a", helper::kInputControlFlag), xt_typing(u"old text"),
                           xt_key("a", helper::kInputControlFlag), xt_typing(u"new")}) {
    posted = poster->post(for_fixture(), step);
    ASSERT_TRUE(posted) << posted.error();
  }
  EXPECT_TRUE(xt_eventually([&] { return field_text() == "new"; })) << field_text();
}

// Wheel clicks reach the fixture's scrolled list: its first row moves up as
// the list scrolls down, and back as it scrolls up.
TEST_F(XTestFixture, ScrollingMovesTheFixturesList) {
  const auto first = find("AXStaticText", "Row 1");
  ASSERT_TRUE(first) << "the fixture's list was not read";
  const auto row_one_y = [&] {
    for (const auto& control : look())
      if (control.role == "AXStaticText" && control.title == "Row 1") return control.centre.y;
    return -1e9;
  };
  // Into the list, a little below its first row.
  const ComputerInputPoint at{first->centre.x, first->centre.y + 10};
  auto posted = poster->post(for_fixture(), std::vector<Event>{Event{Event::Scroll{at, 0, -400}}});
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_TRUE(xt_eventually([&] { return row_one_y() < first->centre.y - 20; })) << row_one_y();
  posted = poster->post(for_fixture(), std::vector<Event>{Event{Event::Scroll{at, 0, 2000}}});
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_TRUE(xt_eventually([&] { return row_one_y() == first->centre.y; })) << row_one_y();
}

// A key for a target without a window goes to the focused window when it
// belongs to the target's process, and is refused otherwise.
TEST_F(XTestFixture, AKeyWithoutAWindowNeedsTheFocusInTheTargetsProcess) {
  helper::InputDelivery delivery;
  delivery.pid = fixture().child.pid();
  const auto posted = poster->post(delivery, xt_key("Home", 0));
  EXPECT_TRUE(posted) << posted.error();

  Probe other(display(), 900, 800, 60, 60);
  ASSERT_TRUE(other.ready());
  ASSERT_TRUE(xt_eventually([&] {
    other.take_focus();
    return xt_focused(display(), other.window());
  }));
  EXPECT_EQ(poster->post(delivery, xt_key("Home", 0)), support::fail(std::string(helper::kInputTargetChanged)));
  EXPECT_EQ(other.heard(1, 200ms), std::vector<std::string>{});
  delivery.pid = static_cast<std::int32_t>(::getpid());  // the probe's process names no window of its own
  EXPECT_EQ(poster->post(delivery, xt_key("Home", 0)), support::fail(std::string(helper::kInputTargetChanged)));
}

// A click with activation for the fixture behind another application's
// window: the fixture comes forward for the click, and the focus goes back.
TEST_F(XTestFixture, ActivationBringsTheFixtureForwardForTheClickAndGivesTheFocusBack) {
  const auto button = find("AXButton", "Press me");
  ASSERT_TRUE(button);
  auto other = test_support::start_gtk_fixture(display(), "Orvella Other");
  ASSERT_TRUE(other) << other.error();
  // The other window over the fixture's, with the focus.
  xt_with_display(display(), [&](Display* display) {
    XMoveWindow(display, other->window, 100, 120);
    XSync(display, False);
    return 0;
  });
  xt_activate(display(), other->window);
  ASSERT_TRUE(xt_eventually([&] {
    return xt_focused(display(), other->window) && xt_with_display(display(), [&](Display* display) {
             int x = 0, y = 0;
             ::Window child = 0;
             XTranslateCoordinates(display, DefaultRootWindow(display), DefaultRootWindow(display),
                                   static_cast<int>(button->centre.x), static_cast<int>(button->centre.y), &x, &y,
                                   &child);
             return child == platform::window_system::x11::top_level(display, other->window);
           });
  })) << "the other window did not come over the fixture's button";
  std::string before;
  ASSERT_TRUE(xt_eventually([&] { return !(before = presses()).empty(); }));
  const int count = std::stoi(before.substr(8));

  // Without activation the click is refused: the other window covers the button.
  EXPECT_EQ(poster->post(for_fixture(false), xt_click(button->centre)),
            support::fail(std::string(helper::kInputTargetChanged)));
  const auto posted = poster->post(for_fixture(true), xt_click(button->centre));
  ASSERT_TRUE(posted) << posted.error();
  const auto expected = "Pressed " + std::to_string(count + 1) + " times";
  EXPECT_TRUE(xt_eventually([&] { return presses() == expected; })) << presses();
  EXPECT_TRUE(xt_eventually([&] { return xt_focused(display(), other->window); }))
      << "the focus did not go back to the other window";
}

// --- A display without a window manager ------------------------------------

// A second display of the process's own, without a manager: raise and focus
// stand in for the manager's activation.
support::Result<std::string> xt_bare_display() {
  static const support::Result<std::string> display = []() -> support::Result<std::string> {
    const auto xvfb = test_support::find_xvfb();
    if (!xvfb) return support::fail("no Xvfb");
    support::process::Options options;
    options.executable = *xvfb;
    options.stderr_ = support::process::Stdio::null;
    auto number = TRY(test_support::start_daemon(
        std::move(options),
        [](int fd) {
          return std::vector<std::string>{"-displayfd", std::to_string(fd), "-screen", "0", "640x480x24",
                                          "-nolisten", "tcp", "-noreset"};
        },
        64, "Xvfb gave no display number"));
    return ":" + number;
  }();
  return display;
}

::Window xt_top_at(const std::string& name, int x, int y) {
  return xt_with_display(name, [&](Display* display) {
    int child_x = 0, child_y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display, DefaultRootWindow(display), DefaultRootWindow(display), x, y, &child_x, &child_y,
                          &child);
    return child;
  });
}

TEST(XTestBareDisplay, WithoutAManagerActivationRaisesAndFocusesAndGivesBothBack) {
  if (!test_support::find_xvfb()) GTEST_SKIP() << "no Xvfb binary on PATH: the XTest tests need one (Debian package xvfb)";
  const auto display = xt_bare_display();
  ASSERT_TRUE(display) << display.error();
  // Two plain top-level windows at one place; the later one is above and
  // holds the focus.
  Probe target(*display, 100, 100, 200, 150, false);
  Probe other(*display, 100, 100, 200, 150, false);
  ASSERT_TRUE(target.ready() && other.ready());
  ASSERT_TRUE(xt_eventually([&] {
    other.take_focus();
    return xt_focused(*display, other.window());
  }));
  ASSERT_EQ(xt_top_at(*display, 150, 140), other.window());
  helper::XTestInput poster(*display);
  ASSERT_TRUE(poster.allowed());
  const auto delivery = [&](bool activate) {
    helper::InputDelivery out;
    out.pid = static_cast<std::int32_t>(::getpid());
    out.window = static_cast<std::uint32_t>(target.window());
    out.activate = activate;
    return out;
  };
  const ComputerInputPoint at{150, 140};

  // Without activation: the other window covers the point and has the focus.
  EXPECT_EQ(poster.post(delivery(false), xt_click(at)), support::fail(std::string(helper::kInputTargetChanged)));
  EXPECT_EQ(poster.post(delivery(false), xt_typing(u"x")), support::fail(std::string(helper::kInputTargetChanged)));
  EXPECT_EQ(other.heard(1, 200ms), std::vector<std::string>{});
  EXPECT_EQ(target.heard(1, 200ms), std::vector<std::string>{});

  // With activation: raised and focused for the click, then the other window
  // is raised and focused again.
  const auto posted = poster.post(delivery(true), xt_click(at));
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(target.heard(2), (std::vector<std::string>{"press 1 at 50,40", "release 1 at 50,40"}));
  EXPECT_EQ(other.heard(1, 200ms), std::vector<std::string>{});
  EXPECT_TRUE(xt_focused(*display, other.window()));
  EXPECT_EQ(xt_top_at(*display, 150, 140), other.window());
}

}  // namespace
