// The helper's XTest poster on a real X display: one Xvfb display with
// openbox (an EWMH window manager), a session bus and the GTK fixture window
// per test process. Clicks press the fixture's button and typed text (also
// characters the keyboard layout has no key for) arrives in its field, both
// read back through AT-SPI, and the spare key code's mapping is given back.
// A window of the test's own, an X client that records what reaches it,
// shows the exact event stream of each kind of event, and stands in for the
// window that took the focus or covers the point: input for the fixture is
// then refused and nothing reaches either window. Windows of clients of the
// test's own hold the keyboard or the pointer (input needing that device is
// refused) or take the focus at a step's first key (every key of the step
// still reaches the window checked before it). Clients of the test's own
// also attack the step the ways any client of the desktop can: a passive grab
// of one of its keys or buttons (and openbox's own shortcut), an XInput 2 grab
// of the synthetic devices, a window inside the target, forged ping answers;
// and a click into a window in view under openbox leaves the focus where the
// user had it. Skipped, saying why, only when Xvfb (or, for the AT-SPI reads,
// a session bus) is missing.
#include <dlfcn.h>
#include <csignal>
#include <unistd.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/input/input_action.hpp"
#include "helper/input/input_xtest.hpp"
#include "platform/accessibility/accessibility_linux.hpp"
#include "platform/x11/properties.hpp"
#include "platform/x11/tree.hpp"
#include "support/process.hpp"
#include "support/process_start.hpp"
#include "support/runtime.hpp"
#include "tests/harness/daemon.hpp"
#include "tests/harness/gtk_fixture.hpp"
#include "tests/harness/session_bus.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

// Xlib's macros (Status, None, Bool) come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>


namespace {

namespace fs = std::filesystem;
namespace helper = computer_use_helper;
namespace ax = platform::accessibility;
using namespace std::chrono_literals;
using Event = helper::input_plan::ComputerInputEvent;
using helper::input_action::ComputerInputPoint;

// One short-lived connection of the test's own.
template <class F>
auto xt_with_display(const std::string& name, F&& body) {
  Display* display = XOpenDisplay(name.c_str());
  EXPECT_NE(display, nullptr) << name;
  auto out = body(display);
  XCloseDisplay(display);
  return out;
}

// The top-level window at a root point.
::Window xt_top_at(const std::string& name, int x, int y) {
  return xt_with_display(name, [&](Display* display) {
    int child_x = 0, child_y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display, DefaultRootWindow(display), DefaultRootWindow(display), x, y, &child_x, &child_y,
                          &child);
    return child;
  });
}

// Whether the input focus lies in `window`'s top-level window.
bool xt_focused(const std::string& name, ::Window window) {
  return xt_with_display(name, [&](Display* display) {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == 0 || focus == PointerRoot) return false;
    return platform::x11::top_level(display, focus) == platform::x11::top_level(display, window);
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

// How many key codes of the mapping (as xt_keyboard_mapping reads it) have
// no keysym.
std::size_t xt_spare_codes(const std::vector<KeySym>& mapping) {
  const auto per = static_cast<std::size_t>(mapping.back());
  std::size_t spares = 0;
  for (std::size_t row = 0; row + per < mapping.size(); row += per)
    spares += std::all_of(mapping.begin() + row, mapping.begin() + row + per, [](KeySym sym) { return sym == 0; });
  return spares;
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
    (void)waits::until([&] { return XCheckTypedWindowEvent(display_, window_, MapNotify, &event) == True; });
  }
  ~Probe() {
    if (display_ == nullptr) return;
    if (window_ != 0) XDestroyWindow(display_, window_);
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

  // Makes the window take _NET_WM_PING, as a GTK window does: the probe
  // answers a ping when it reads it, after the events that came before it
  // (with `answer` false it answers none, as a client busy elsewhere).
  bool take_pings(bool answer = true) {
    Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
    const bool set = XSetWMProtocols(display_, window_, &ping, 1) != 0;
    XSync(display_, False);
    answers_pings_ = answer;
    return set;
  }

  // Sends answers to _NET_WM_PING in `window`'s name, as its client would,
  // for every stamp from 1 to `last`; the server has handled them all when
  // this returns.
  void forge_ping_answers(::Window window, long last) {
    const ::Window root = DefaultRootWindow(display_);
    for (long stamp = 1; stamp <= last; ++stamp) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = root;
      event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "_NET_WM_PING", False));
      event.xclient.data.l[1] = stamp;
      event.xclient.data.l[2] = static_cast<long>(window);
      XSendEvent(display_, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
    }
    XSync(display_, False);
  }

  // Ends the window, as a dialog closed by its last key; the probe hears
  // nothing more.
  void close() {
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
  }

  void take_focus(::Window window = 0) {
    XSetInputFocus(display_, window != 0 ? window : window_, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }

  // An active grab of the keyboard or the pointer for the window, as a menu
  // or a screen locker takes one; with `freeze_other` the other device's
  // events are held back until the grab ends. The grab lasts as long as the
  // window.
  bool grab_keyboard(bool freeze_other = false) {
    const int status = XGrabKeyboard(display_, window_, False, freeze_other ? GrabModeSync : GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
    XSync(display_, False);
    return status == GrabSuccess;
  }
  bool grab_pointer(bool freeze_other = false) {
    const int status = XGrabPointer(display_, window_, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
                                    freeze_other ? GrabModeSync : GrabModeAsync, 0, 0, CurrentTime);
    XSync(display_, False);
    return status == GrabSuccess;
  }

  // A passive grab on the root (or `window`), as a global shortcut or a
  // window manager holds one: a key (AnyKey for every key) with exact
  // modifiers (or AnyModifier), or every button. What it takes reaches this
  // probe. (The grabs must not meet one of the window manager's.)
  bool grab_key_passively(KeySym keysym, unsigned modifiers, ::Window window = 0) {
    const int code = keysym == 0 ? AnyKey : XKeysymToKeycode(display_, keysym);
    XGrabKey(display_, code, modifiers, window != 0 ? window : DefaultRootWindow(display_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(display_, False);
    return keysym == 0 || code != 0;
  }
  bool grab_buttons_passively() {
    XGrabButton(display_, AnyButton, AnyModifier, DefaultRootWindow(display_), False,
                ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync, None, None);
    XSync(display_, False);
    return true;
  }

  // XInput 2 grabs of the devices that carry synthetic events: an active grab
  // of an XTest slave, or a passive one of a key on the XTest keyboard or on
  // the master keyboard, which becomes active at the key's press.
  int device(const char* name) {
    int count = 0, id = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int at = 0; at < count; ++at)
      if (std::string_view(devices[at].name) == name) id = devices[at].deviceid;
    XIFreeDeviceInfo(devices);
    return id;
  }
  bool grab_device(const char* name) {
    int major = 2, minor = 0;
    XIQueryVersion(display_, &major, &minor);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_ButtonPress);
    XIEventMask mask{XIAllDevices, sizeof bits, bits};
    const int status = XIGrabDevice(display_, device(name), DefaultRootWindow(display_), CurrentTime, None,
                                    XIGrabModeAsync, XIGrabModeAsync, False, &mask);
    XSync(display_, False);
    return status == Success;
  }
  bool grab_device_key_passively(const char* name, KeySym keysym) {
    int major = 2, minor = 0;
    XIQueryVersion(display_, &major, &minor);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    XIEventMask mask{XIAllDevices, sizeof bits, bits};
    XIGrabModifiers modifiers{static_cast<int>(XIAnyModifier), 0};
    const int failed =
        XIGrabKeycode(display_, device(name), XKeysymToKeycode(display_, keysym), DefaultRootWindow(display_),
                      XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1, &modifiers);
    XSync(display_, False);
    return failed == 0;
  }

  // A child window of this probe's client inside `parent` (another client's
  // window, or its own), mapped, InputOnly or InputOutput; with `focus` it
  // takes the focus.
  ::Window add_child(::Window parent, int x, int y, int width, int height, bool input_only, bool focus = false) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    const ::Window child =
        XCreateWindow(display_, parent, x, y, width, height, 0, input_only ? 0 : CopyFromParent,
                      input_only ? InputOnly : InputOutput, CopyFromParent, CWEventMask, &attributes);
    XMapWindow(display_, child);
    XSync(display_, False);
    if (focus) take_focus(child);
    return child;
  }

  // What reached the window so far: "press 1 at 50,40", "release 3 at 5,6",
  // "key+ Control_L", "key- a ctrl", waiting (within the bound) for `count` lines.
  std::vector<std::string> heard(std::size_t count) {
    (void)waits::until([&] {
      read();
      return lines_.size() >= count;
    });
    return take_lines();
  }

  // Everything that reached the window before a mark it sends itself now:
  // the server handles the mark after every request made before it, so what
  // those requests gave the window comes first.
  std::vector<std::string> heard_all() {
    XEvent mark{};
    mark.xclient.type = ClientMessage;
    mark.xclient.window = window_;
    mark.xclient.message_type = XInternAtom(display_, "ORVELLA_TEST_MARK", False);
    mark.xclient.format = 32;
    mark.xclient.data.l[0] = ++marks_;
    XSendEvent(display_, window_, False, NoEventMask, &mark);
    XFlush(display_);
    (void)waits::until([&] { return read(marks_); });
    return take_lines();
  }

  // Waits, reading as the events come, for the first key press; what was
  // read stays for `heard_all`.
  bool await_key_press() {
    return waits::until([&] {
      read();
      return std::any_of(lines_.begin(), lines_.end(), [](const auto& line) { return line.starts_with("key+ "); });
    });
  }

 private:
  // Reads what arrived into the lines; true when the mark numbered `mark`
  // was among it.
  bool read(long mark = 0) {
    bool marked = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == XInternAtom(display_, "WM_PROTOCOLS", False)) {
        if (answers_pings_ &&
            static_cast<Atom>(event.xclient.data.l[0]) == XInternAtom(display_, "_NET_WM_PING", False)) {
          const ::Window root = DefaultRootWindow(display_);
          event.xclient.window = root;
          XSendEvent(display_, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
          XFlush(display_);
        }
      } else if (event.type == ClientMessage) {
        marked = marked || (mark != 0 && event.xclient.data.l[0] == mark);
      } else if (event.type == MappingNotify) {
        // Key events read after this look their keysyms up in the new mapping.
        XRefreshKeyboardMapping(&event.xmapping);
      } else if (event.type == ButtonPress || event.type == ButtonRelease) {
        lines_.push_back(std::string(event.type == ButtonPress ? "press " : "release ") +
                         std::to_string(event.xbutton.button) + " at " + std::to_string(event.xbutton.x) + "," +
                         std::to_string(event.xbutton.y));
      } else if (event.type == KeyPress || event.type == KeyRelease) {
        const KeySym keysym = XLookupKeysym(&event.xkey, 0);
        const char* keysym_name = XKeysymToString(keysym);
        std::string line =
            std::string(event.type == KeyPress ? "key+ " : "key- ") + (keysym_name != nullptr ? keysym_name : "?");
        if (event.xkey.state & ShiftMask) line += " shift";
        if (event.xkey.state & ControlMask) line += " ctrl";
        lines_.push_back(line);
      }
    }
    return marked;
  }

  std::vector<std::string> take_lines() {
    auto out = std::move(lines_);
    lines_.clear();
    return out;
  }

  Display* display_ = nullptr;
  ::Window window_ = 0;
  std::vector<std::string> lines_;
  long marks_ = 0;
  bool answers_pings_ = false;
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
    const bool managed = waits::until([&] {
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
    if (!waits::until([&] {
          return xt_with_display(out->display, [&](Display* display) {
            return platform::x11::top_level(display, window) != window && platform::x11::top_level(display, window) != 0;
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
    poster = std::make_unique<helper::input_xtest::XTestInput>(display());
    ASSERT_TRUE(poster->allowed()) << "Xvfb offers no XTest extension";
  }
  const std::string& display() { return xt_desktop().display; }
  const Fixture& fixture() { return *xt_desktop().fixture; }

  // The fixture's window in front with the focus.
  // Activates the fixture and waits until it has the focus and its client
  // has handled the window manager's WM_TAKE_FOCUS (it answers a ping sent
  // after it), so that no focus change of the activation comes later.
  void bring_fixture_forward() {
    xt_activate(display(), fixture().window);
    ASSERT_TRUE(waits::until([&] { return xt_focused(display(), fixture().window); }))
        << "the fixture did not take the focus";
    ASSERT_TRUE(test_support::answers_ping(display(), fixture().window)) << "the fixture did not answer a ping";
    ASSERT_TRUE(xt_focused(display(), fixture().window)) << "the fixture did not keep the focus";
  }

  // Gives `probe` the focus and waits until the server says it has it. The
  // fixture is brought forward first: the window manager has then handled
  // every focus change before (a focused window of an earlier step or row
  // that went away makes it focus another window when it gets to it), so
  // none of its own comes after the probe's.
  bool focus(Probe& probe) {
    bring_fixture_forward();
    if (::testing::Test::HasFatalFailure()) return false;
    return waits::until([&] {
      probe.take_focus();
      return xt_focused(display(), probe.window());
    });
  }

  helper::input::InputDelivery for_fixture(bool activate = false) {
    helper::input::InputDelivery delivery;
    delivery.pid = fixture().child.pid();
    delivery.window = static_cast<std::uint32_t>(fixture().window);
    delivery.activate = activate;
    return delivery;
  }

  std::unique_ptr<helper::input_xtest::XTestInput> poster;
};

std::vector<Event> xt_click(ComputerInputPoint at, bool right = false) {
  return {Event{Event::Move{at, false}}, Event{Event::Down{at, right}}, Event{Event::Up{at, right}}};
}

std::vector<Event> xt_typing(std::u16string text) { return {Event{Event::Unicode{std::move(text)}}}; }

std::vector<Event> xt_key(std::string_view name, std::uint64_t flags) {
  return {Event{Event::Key{*helper::input_action::computer_input_keycode(name), flags}}};
}

// --- The exact event stream, seen by a window of the test's own --------------

TEST_F(XTestDesktop, EachKindOfEventReachesTheWindowAsItsXEvents) {
  Probe probe(display(), 600, 500, 200, 150);
  ASSERT_TRUE(probe.ready());
  ASSERT_TRUE(focus(probe));
  helper::input::InputDelivery delivery;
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
      {"scrolling down 80 points: two clicks of button 5",
       scroll(0, -80),
       {"press 5 at 50,40", "release 5 at 50,40", "press 5 at 50,40", "release 5 at 50,40"}},
      {"scrolling up and right: button 4, then three clicks of 7",
       scroll(-120, 40),
       {"press 4 at 50,40", "release 4 at 50,40", "press 7 at 50,40", "release 7 at 50,40", "press 7 at 50,40",
        "release 7 at 50,40", "press 7 at 50,40", "release 7 at 50,40"}},
      {"scrolling left 10 points: one click of button 6", scroll(10, 0), {"press 6 at 50,40", "release 6 at 50,40"}},
      {"Control+a: the modifier around the key",
       xt_key("a", helper::input_action::kInputControlFlag),
       {"key+ Control_L", "key+ a ctrl", "key- a ctrl", "key- Control_L ctrl"}},
      // (A combination the window manager does not take for itself.)
      {"Meta+Alt+Shift+z: pressed in a fixed order, released in reverse",
       xt_key("z", helper::input_action::kInputCommandFlag | helper::input_action::kInputAlternateFlag |
                       helper::input_action::kInputShiftFlag),
       {"key+ Shift_L", "key+ Alt_L shift", "key+ Super_L shift", "key+ z shift", "key- z shift", "key- Super_L shift",
        "key- Alt_L shift", "key- Shift_L shift"}},
      {"Enter alone", xt_key("Enter", 0), {"key+ Return", "key- Return"}},
      {"typed text: Shift for the shifted level, Return for a line feed",
       xt_typing(u"aB\n"),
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
  helper::input::InputDelivery delivery;
  delivery.pid = static_cast<std::int32_t>(::getpid());
  delivery.window = static_cast<std::uint32_t>(below.window());
  const ComputerInputPoint at{650, 540};

  EXPECT_EQ(poster->post(delivery, xt_click(at)), support::fail(std::string(helper::input::kInputTargetChanged)));
  EXPECT_EQ(below.heard_all(), std::vector<std::string>{});
  ASSERT_TRUE(above.pass_input_through()) << "no SHAPE extension call in the process";
  const auto posted = poster->post(delivery, xt_click(at));
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(below.heard(2), (std::vector<std::string>{"press 1 at 50,40", "release 1 at 50,40"}));
  EXPECT_EQ(above.heard_all(), std::vector<std::string>{});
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
      ASSERT_TRUE(waits::until([&] {
        other->take_focus();
        return xt_focused(display(), other->window());
      })) << row.what;
    }
    ASSERT_TRUE(other->ready()) << row.what;
    const auto posted = poster->post(for_fixture(row.activate), row.events);
    EXPECT_EQ(posted, support::fail(std::string(helper::input::kInputTargetChanged))) << row.what;
    // Nothing reached the window that would have taken it.
    EXPECT_EQ(other->heard_all(), std::vector<std::string>{}) << row.what;
    other.reset();
    EXPECT_EQ(xt_keyboard_mapping(display()), mapping) << row.what;
    if (!row.cover) bring_fixture_forward();
  }
}

// --- Another client holding a device, or taking the focus midway -----------

helper::input::InputDelivery xt_for_probe(const Probe& probe) {
  helper::input::InputDelivery delivery;
  delivery.pid = static_cast<std::int32_t>(::getpid());
  delivery.window = static_cast<std::uint32_t>(probe.window());
  return delivery;
}

// X gives every key event to a client that holds the keyboard, and every
// button event to one that holds the pointer, whatever the focus and the
// window under the point: a step that uses a device another client holds, or
// keeps frozen, is refused, and nothing reaches either window. A grab of the
// other device alone leaves the step to the target.
TEST_F(XTestDesktop, AStepIsRefusedWhileAnotherClientHoldsTheDeviceItUses) {
  const ComputerInputPoint at{650.7, 540.2};  // 50,40 inside the target
  enum class Grab { keyboard, pointer, keyboard_freezing_pointer, pointer_freezing_keyboard };
  struct Row {
    const char* what;
    Grab grab;
    std::vector<Event> events;
    bool refused;
    std::vector<std::string> target_heard;
  };
  const Row rows[] = {
      {"typing while another client holds the keyboard", Grab::keyboard, xt_typing(u"ok"), true, {}},
      {"a key while another client holds the keyboard", Grab::keyboard, xt_key("Enter", 0), true, {}},
      {"a click while another client holds the pointer", Grab::pointer, xt_click(at), true, {}},
      {"scrolling while another client holds the pointer", Grab::pointer, {Event{Event::Scroll{at, 0, -40}}}, true, {}},
      {"typing while another client's pointer grab freezes the keyboard", Grab::pointer_freezing_keyboard,
       xt_typing(u"ok"), true, {}},
      {"a click while another client's keyboard grab freezes the pointer", Grab::keyboard_freezing_pointer,
       xt_click(at), true, {}},
      {"a click while another client holds only the keyboard", Grab::keyboard, xt_click(at), false,
       {"press 1 at 50,40", "release 1 at 50,40"}},
      {"typing while another client holds only the pointer", Grab::pointer, xt_typing(u"ok"), false,
       {"key+ o", "key- o", "key+ k", "key- k"}},
  };
  for (const auto& row : rows) {
    Probe target(display(), 600, 500, 200, 150);
    Probe holder(display(), 900, 800, 60, 60);
    ASSERT_TRUE(target.ready() && holder.ready()) << row.what;
    ASSERT_TRUE(focus(target)) << row.what;
    const bool grabbed = row.grab == Grab::keyboard                  ? holder.grab_keyboard()
                         : row.grab == Grab::keyboard_freezing_pointer ? holder.grab_keyboard(true)
                         : row.grab == Grab::pointer                   ? holder.grab_pointer()
                                                                       : holder.grab_pointer(true);
    ASSERT_TRUE(grabbed) << row.what;
    const auto posted = poster->post(xt_for_probe(target), row.events);
    if (row.refused)
      EXPECT_EQ(posted, support::fail(std::string(helper::input::kInputTargetChanged))) << row.what;
    else
      EXPECT_TRUE(posted) << row.what << ": " << posted.error();
    EXPECT_EQ(target.heard_all(), row.target_heard) << row.what;
    EXPECT_EQ(holder.heard_all(), std::vector<std::string>{}) << row.what;
  }
}

// A passive grab on the root (a global shortcut, a window manager's key)
// becomes active at the press itself and takes it, whatever the focus: a step
// with a press another client grabs so is refused before its first event,
// and nothing reaches either window. Grabs of other keys or of the other
// device leave the step to the target.
TEST_F(XTestDesktop, AStepIsRefusedBeforeItsFirstEventWhenAnotherClientGrabsOneOfItsPresses) {
  const ComputerInputPoint at{650.7, 540.2};  // 50,40 inside the target
  const auto key_refused = support::fail(std::string(helper::input_xtest::kXTestKeyGrabbed));
  const auto button_refused = support::fail(std::string(helper::input_xtest::kXTestButtonGrabbed));
  enum class Grab { the_e_key, j_with_any_modifier, every_key_on_the_target, every_button };
  struct Row {
    const char* what;
    Grab grab;
    std::vector<Event> events;
    support::Result<void> posted;
    std::vector<std::string> target_heard;
  };
  const Row rows[] = {
      {"typing text with the grabbed key", Grab::the_e_key, xt_typing(u"test"), key_refused, {}},
      {"Control+j while another client grabs j with any modifier",
       Grab::j_with_any_modifier,
       xt_key("j", helper::input_action::kInputControlFlag),
       key_refused,
       {}},
      {"a key while another client grabs every key on the target's window",
       Grab::every_key_on_the_target,
       xt_key("Enter", 0),
       key_refused,
       {}},
      {"Shift+a while another client grabs every key: the modifier's own press counts",
       Grab::every_key_on_the_target,
       xt_key("a", helper::input_action::kInputShiftFlag),
       key_refused,
       {}},
      {"a click while another client grabs every button", Grab::every_button, xt_click(at), button_refused, {}},
      {"scrolling while another client grabs every button",
       Grab::every_button,
       {Event{Event::Scroll{at, 0, -40}}},
       button_refused,
       {}},
      {"typing text without the grabbed key",
       Grab::the_e_key,
       xt_typing(u"ok"),
       support::ok(),
       {"key+ o", "key- o", "key+ k", "key- k"}},
      {"a click while another client grabs every key",
       Grab::every_key_on_the_target,
       xt_click(at),
       support::ok(),
       {"press 1 at 50,40", "release 1 at 50,40"}},
  };
  for (const auto& row : rows) {
    Probe target(display(), 600, 500, 200, 150);
    Probe holder(display(), 900, 800, 60, 60);
    ASSERT_TRUE(target.ready() && holder.ready()) << row.what;
    ASSERT_TRUE(focus(target)) << row.what;
    const bool grabbed = row.grab == Grab::the_e_key             ? holder.grab_key_passively(XK_e, 0)
                         : row.grab == Grab::j_with_any_modifier ? holder.grab_key_passively(XK_j, AnyModifier)
                         : row.grab == Grab::every_key_on_the_target
                             ? holder.grab_key_passively(0, AnyModifier, target.window())
                             : holder.grab_buttons_passively();
    ASSERT_TRUE(grabbed) << row.what;
    EXPECT_EQ(poster->post(xt_for_probe(target), row.events), row.posted) << row.what;
    EXPECT_EQ(target.heard_all(), row.target_heard) << row.what;
    EXPECT_EQ(holder.heard_all(), std::vector<std::string>{}) << row.what;
  }
}

// The window manager's own shortcuts are passive grabs on the root too:
// openbox's Control+Alt+Right (the next desktop) is refused, and the desktop
// stays where it was.
TEST_F(XTestDesktop, AWindowManagersShortcutIsRefused) {
  Probe target(display(), 600, 500, 200, 150);
  ASSERT_TRUE(target.ready());
  ASSERT_TRUE(focus(target));
  const auto desktop = [&] {
    return xt_with_display(display(), [](Display* display) {
      const auto items = platform::x11::items32(display, DefaultRootWindow(display),
                                                XInternAtom(display, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 1);
      return items.empty() ? -1L : static_cast<long>(items.front());
    });
  };
  const long before = desktop();
  EXPECT_EQ(poster->post(xt_for_probe(target), xt_key("ArrowRight", helper::input_action::kInputControlFlag |
                                                                        helper::input_action::kInputAlternateFlag)),
            support::fail(std::string(helper::input_xtest::kXTestKeyGrabbed)));
  EXPECT_EQ(target.heard_all(), std::vector<std::string>{});
  EXPECT_EQ(desktop(), before);
  EXPECT_TRUE(xt_focused(display(), target.window()));
}

// A client of the test's own takes the devices that carry synthetic events
// through XInput 2: an active grab of an XTest device refuses every step
// that uses it, and a passive grab that the first check cannot see (one of
// XInput 2 on a device) takes its key at the press: that press is let go at
// once and the step stops there, so the target keeps the keys before it and
// gets none after it.
TEST_F(XTestDesktop, AGrabOfTheSyntheticDevicesRefusesTheStepOrStopsItAtThePressItTakes) {
  const ComputerInputPoint at{650.7, 540.2};  // 50,40 inside the target
  const auto device_taken = support::fail(std::string(helper::input_xtest::kXTestDeviceTaken));
  const auto taken_at_press = support::fail(std::string(helper::input_xtest::kXTestTakenAtPress));
  enum class Grab { xtest_keyboard, xtest_pointer, e_on_the_xtest_keyboard, e_on_the_master_keyboard };
  struct Row {
    const char* what;
    Grab grab;
    std::vector<Event> events;
    support::Result<void> posted;
    std::vector<std::string> target_heard;
  };
  const Row rows[] = {
      {"typing while another client grabs the XTest keyboard",
       Grab::xtest_keyboard,
       xt_typing(u"ok"),
       device_taken,
       {}},
      {"a click while another client grabs the XTest pointer", Grab::xtest_pointer, xt_click(at), device_taken, {}},
      {"typing past a key grabbed on the XTest keyboard",
       Grab::e_on_the_xtest_keyboard,
       xt_typing(u"tea"),
       taken_at_press,
       {"key+ t", "key- t"}},
      {"typing past a key grabbed on the master keyboard",
       Grab::e_on_the_master_keyboard,
       xt_typing(u"tea"),
       taken_at_press,
       {"key+ t", "key- t"}},
  };
  for (const auto& row : rows) {
    Probe target(display(), 600, 500, 200, 150);
    std::optional<Probe> holder(std::in_place, display(), 900, 800, 60, 60);
    ASSERT_TRUE(target.ready() && holder->ready()) << row.what;
    ASSERT_TRUE(focus(target)) << row.what;
    const bool grabbed = row.grab == Grab::xtest_keyboard  ? holder->grab_device("Virtual core XTEST keyboard")
                         : row.grab == Grab::xtest_pointer ? holder->grab_device("Virtual core XTEST pointer")
                         : row.grab == Grab::e_on_the_xtest_keyboard
                             ? holder->grab_device_key_passively("Virtual core XTEST keyboard", XK_e)
                             : holder->grab_device_key_passively("Virtual core keyboard", XK_e);
    ASSERT_TRUE(grabbed) << row.what;
    EXPECT_EQ(poster->post(xt_for_probe(target), row.events), row.posted) << row.what;
    EXPECT_EQ(target.heard_all(), row.target_heard) << row.what;
    // Once the grab ends, the devices carry the next step again.
    holder.reset();
    const auto posted = poster->post(xt_for_probe(target), xt_typing(u"a"));
    EXPECT_TRUE(posted) << row.what << ": " << posted.error();
    EXPECT_EQ(target.heard(2), (std::vector<std::string>{"key+ a", "key- a"})) << row.what;
  }
}

// --- Windows of another client inside the target ----------------------------

// A window that another client makes inside the target (an invisible InputOnly
// one included) would take the input at its place, and a child of another
// client holding the focus, or lying under the pointer inside the focus
// window, would take the keys: the step is refused and nothing reaches
// either. Windows of the target's own client inside it take the input as the
// target does.
TEST_F(XTestDesktop, AWindowOfAnotherClientInsideTheTargetRefusesTheStep) {
  const ComputerInputPoint at{650.7, 540.2};  // 50,40 inside the target
  const auto foreign = support::fail(std::string(helper::input_xtest::kXTestForeignWindow));
  enum class Child {
    input_only_at_the_point,
    input_output_at_the_point,
    holding_the_focus,
    under_the_pointer,
    own_input_only_at_the_point,
    own_holding_the_focus
  };
  struct Row {
    const char* what;
    Child child;
    std::vector<Event> events;
    support::Result<void> posted;
  };
  const Row rows[] = {
      {"a click on another client's InputOnly child", Child::input_only_at_the_point, xt_click(at), foreign},
      {"scrolling on another client's InputOutput child",
       Child::input_output_at_the_point,
       {Event{Event::Scroll{at, 0, -40}}},
       foreign},
      {"typing while another client's 1x1 child holds the focus", Child::holding_the_focus, xt_typing(u"ok"), foreign},
      {"a key while another client's child lies under the pointer in the focus", Child::under_the_pointer,
       xt_key("Enter", 0), foreign},
      {"a click on a child of the target's own client", Child::own_input_only_at_the_point, xt_click(at),
       support::ok()},
      {"typing while a child of the target's own client holds the focus", Child::own_holding_the_focus,
       xt_typing(u"ok"), support::ok()},
  };
  for (const auto& row : rows) {
    Probe target(display(), 600, 500, 200, 150);
    Probe other(display(), 900, 800, 60, 60);
    ASSERT_TRUE(target.ready() && other.ready()) << row.what;
    ASSERT_TRUE(focus(target)) << row.what;
    const bool own = row.child == Child::own_input_only_at_the_point || row.child == Child::own_holding_the_focus;
    Probe& maker = own ? target : other;
    const bool focus = row.child == Child::holding_the_focus || row.child == Child::own_holding_the_focus;
    const bool input_only = row.child != Child::input_output_at_the_point;
    const ::Window child = focus ? maker.add_child(target.window(), 0, 0, 1, 1, input_only, true)
                                 : maker.add_child(target.window(), 30, 20, 60, 60, input_only);
    ASSERT_NE(child, 0u) << row.what;
    if (focus) {
      ASSERT_TRUE(waits::until([&] { return xt_focused(display(), target.window()); })) << row.what;
    }
    if (row.child == Child::under_the_pointer) {
      xt_with_display(display(), [&](Display* display) {
        XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, static_cast<int>(at.x),
                     static_cast<int>(at.y));
        XSync(display, False);
        return 0;
      });
    }
    const auto posted = poster->post(xt_for_probe(target), row.events);
    EXPECT_EQ(posted, row.posted) << row.what << ": " << (posted ? "posted" : posted.error());
    const auto heard_by_other = other.heard_all();
    if (!own) {
      EXPECT_EQ(heard_by_other, std::vector<std::string>{}) << row.what;
      EXPECT_EQ(target.heard_all(), std::vector<std::string>{}) << row.what;
    }
  }
}

// A key for a target without a window goes to the focus window when the
// server names the target's process as that window's client's, whatever the
// window's _NET_WM_PID says: another process's window claiming the target's
// pid, or another process's child holding the focus inside the target's
// window, takes nothing; a window of the target's own that writes no pid
// takes the key.
TEST_F(XTestDesktop, AKeyWithoutAWindowGoesOnlyToAWindowOfTheTargetsProcessAsTheServerNamesIt) {
  enum class Focus { claiming_window, foreign_child_in_the_target, own_window_naming_no_pid, targets_own_window };
  struct Row {
    const char* what;
    Focus focus;
    bool to_fixture;  // the target is the fixture's process (else this test's)
    support::Result<void> posted;
  };
  const auto changed = support::fail(std::string(helper::input::kInputTargetChanged));
  const Row rows[] = {
      {"another process's window claiming the target's pid", Focus::claiming_window, true, changed},
      {"another process's 1x1 child in the target's window", Focus::foreign_child_in_the_target, true, changed},
      {"a window of the target's process naming no pid", Focus::own_window_naming_no_pid, false, support::ok()},
      {"the target's own window", Focus::targets_own_window, true, support::ok()},
  };
  for (const auto& row : rows) {
    Probe probe(display(), 900, 800, 60, 60);
    ASSERT_TRUE(probe.ready()) << row.what;
    std::optional<Fixture> claimer;
    ::Window focus = 0;
    switch (row.focus) {
      case Focus::claiming_window: {
        auto started = test_support::start_claiming_window(display(), fixture().child.pid());
        ASSERT_TRUE(started) << started.error();
        claimer.emplace(std::move(*started));
        focus = claimer->window;
        break;
      }
      case Focus::foreign_child_in_the_target:
        bring_fixture_forward();
        focus = probe.add_child(fixture().window, 0, 0, 1, 1, true);
        break;
      case Focus::own_window_naming_no_pid:
        focus = probe.window();
        break;
      case Focus::targets_own_window:
        bring_fixture_forward();
        break;
    }
    const auto take_focus = [&] {
      return focus == 0 || waits::until([&] {
               probe.take_focus(focus);
               return xt_with_display(display(), [&](Display* display) {
                 ::Window now = 0;
                 int revert = 0;
                 XGetInputFocus(display, &now, &revert);
                 return now == focus;
               });
             });
    };
    ASSERT_TRUE(take_focus()) << row.what;
    helper::input::InputDelivery delivery;
    delivery.pid = row.to_fixture ? fixture().child.pid() : static_cast<std::int32_t>(::getpid());
    auto posted = poster->post(delivery, xt_key("Home", 0));
    // The window manager may still move the focus for a window an earlier row
    // took away (its fallback comes when it gets to it): a step the check
    // refused posted nothing, so a step that is to go through is tried again
    // with the focus taken again until it does.
    if (row.posted && !posted)
      (void)waits::until([&] {
        posted = take_focus() ? poster->post(delivery, xt_key("Home", 0)) : posted;
        return posted.has_value();
      });
    EXPECT_EQ(posted, row.posted) << row.what << ": " << (posted ? "posted" : posted.error());
    const auto heard = probe.heard_all();
    if (row.focus == Focus::own_window_naming_no_pid)
      EXPECT_EQ(heard, (std::vector<std::string>{"key+ Home", "key- Home"})) << row.what;
    else
      EXPECT_EQ(heard, std::vector<std::string>{}) << row.what;
    if (claimer) {
      claimer->child.take_stdin();
      (void)claimer->child.wait();
    }
  }
}

// A drag posts its press, its held moves and its release as separate steps:
// the press gives the target's client the pointer's implicit grab, which
// refuses none of the moves that follow it.
TEST_F(XTestDesktop, ADragsHeldMovesGoOnUnderThePressOfItsOwn) {
  Probe target(display(), 600, 500, 200, 150);
  ASSERT_TRUE(target.ready());
  const std::vector<Event> steps[] = {{Event{Event::Down{{650, 540}, false}}},
                                      {Event{Event::Move{{700, 600}, true}}},
                                      {Event{Event::Move{{720, 610}, true}}}};
  for (const auto& step : steps) {
    const auto posted = poster->post(xt_for_probe(target), step);
    ASSERT_TRUE(posted) << posted.error();
  }
  poster->release_left({720, 610});
  EXPECT_EQ(target.heard_all(), (std::vector<std::string>{"press 1 at 50,40", "release 1 at 120,110"}));
  // With the button up, a click is checked against other clients' grabs again.
  Probe holder(display(), 900, 800, 60, 60);
  ASSERT_TRUE(holder.ready() && holder.grab_pointer());
  EXPECT_EQ(poster->post(xt_for_probe(target), xt_click({650, 540})),
            support::fail(std::string(helper::input::kInputTargetChanged)));
}

// A client that takes the focus as soon as the first key of a step arrives
// gets none of the step's keys: the target that held the focus at the check
// receives all of them, and the focus moves after the step.
TEST_F(XTestDesktop, EveryKeyOfAStepReachesTheWindowThatHeldTheFocusAtTheCheck) {
  Probe target(display(), 600, 500, 200, 150);
  Probe thief(display(), 900, 800, 60, 60);
  ASSERT_TRUE(target.ready() && thief.ready());
  ASSERT_TRUE(focus(target));
  const std::u16string text = u"abcdefghijklmnopqrst";  // one step of twenty keys
  support::Result<void> posted;
  std::thread step([&] { posted = poster->post(xt_for_probe(target), xt_typing(text)); });
  const bool pressed = target.await_key_press();
  if (pressed) thief.take_focus();
  step.join();
  ASSERT_TRUE(pressed) << "no key of the step reached the target";
  ASSERT_TRUE(posted) << posted.error();
  std::vector<std::string> every_key;
  for (const char16_t unit : text)
    for (const char* edge : {"key+ ", "key- "}) every_key.push_back(edge + std::string(1, static_cast<char>(unit)));
  EXPECT_EQ(target.heard_all(), every_key);
  EXPECT_EQ(thief.heard_all(), std::vector<std::string>{});
  EXPECT_TRUE(waits::until([&] { return xt_focused(display(), thief.window()); }))
      << "the thief never took the focus: the test showed nothing";
}

// Text that needs more spare key codes than the display has gives the spares
// back midway, letting other clients' requests run meanwhile: a client that
// took the focus at the first key gets none of the keys after that point
// either. The step is refused there, unless it ended before the focus moved.
TEST_F(XTestDesktop, KeysAfterTheSpareKeyCodesAreGivenBackGoOnlyToAWindowCheckedAgain) {
  ASSERT_LT(xt_spare_codes(xt_keyboard_mapping(display())), 20u) << "the display has a spare key code for each letter";
  Probe target(display(), 600, 500, 200, 150);
  Probe thief(display(), 900, 800, 60, 60);
  ASSERT_TRUE(target.ready() && thief.ready());
  ASSERT_TRUE(focus(target));
  const std::u16string text = u"αβγδεζηθικλμνξοπρστυ";  // on no key of the layout
  support::Result<void> posted;
  std::thread step([&] { posted = poster->post(xt_for_probe(target), xt_typing(text)); });
  const bool pressed = target.await_key_press();
  if (pressed) thief.take_focus();
  step.join();
  ASSERT_TRUE(pressed) << "no key of the step reached the target";
  const auto heard = target.heard_all();
  if (posted) {
    EXPECT_EQ(heard.size(), 2 * text.size());
  } else {
    EXPECT_EQ(posted, support::fail(std::string(helper::input::kInputTargetChanged)));
    EXPECT_LT(heard.size(), 2 * text.size());
  }
  EXPECT_EQ(thief.heard_all(), std::vector<std::string>{});
  EXPECT_TRUE(waits::until([&] { return xt_focused(display(), thief.window()); }))
      << "the thief never took the focus: the test showed nothing";
}

// A client looks a key's keysym up when it reads the key, which on a loaded
// machine can be long after the key was posted: a spare key code keeps the
// keysym it was given until the client has answered a ping sent after its
// keys, at the step's end and where the step needs its spares again midway,
// or its window has ended (no key is read for it any more). A client that
// answers no ping in time, or the helper's stop meanwhile, leaves the step
// failed, with every spare given back.
TEST_F(XTestDesktop, SpareKeyCodesKeepTheirKeysymsUntilASlowClientHasReadTheirKeys) {
  const auto mapping = xt_keyboard_mapping(display());
  const std::u16string greek = u"αβγδεζηθικλμνξοπρστυ";  // on no key of the layout
  ASSERT_LT(xt_spare_codes(mapping), greek.size()) << "the display has a spare key code for each letter";
  const auto keys_of = [](std::u16string_view text) {
    std::vector<std::string> out;
    for (const char32_t code_point : helper::input_xtest::xtest_code_points(text))
      for (const char* edge : {"key+ ", "key- "})
        out.push_back(edge + std::string(XKeysymToString(helper::input_xtest::xtest_keysym(code_point))));
    return out;
  };
  enum class Client { answers_late, answers_none, closes_its_window, stopped_meanwhile };
  struct Row {
    const char* what;
    Client client;
    std::u16string text;
    support::Result<void> posted;
  };
  const auto no_display = support::fail(std::string(helper::input_xtest::kXTestNoDisplay));
  const Row rows[] = {
      {"a client that answers each ping late", Client::answers_late, greek, support::ok()},
      {"a client that answers no ping", Client::answers_none, greek, no_display},
      {"a client that reads its keys and closes its window", Client::closes_its_window, u"αβγ", support::ok()},
      {"the helper's stop while the step waits", Client::stopped_meanwhile, greek, no_display},
  };
  for (const auto& row : rows) {
    const auto clock = std::make_shared<support::ManualClock>();
    helper::input_xtest::XTestInput clocked(display(), clock);
    ASSERT_TRUE(clocked.allowed());
    Probe target(display(), 600, 500, 200, 150);
    ASSERT_TRUE(target.ready() && target.take_pings(row.client == Client::answers_late)) << row.what;
    ASSERT_TRUE(focus(target)) << row.what;
    std::atomic<bool> done{false};
    support::Result<void> posted;
    std::thread step([&] {
      posted = clocked.post(xt_for_probe(target), xt_typing(row.text));
      done = true;
    });
    // Each time the poster waits for the client, the client reads what came
    // only once the poster's clock is just short of the wait's bound.
    const auto waiting = [&] { return runtime::await_sleepers(*clock, 1, 0ms); };
    std::vector<std::string> heard;
    bool waited_on = true, taken = true;
    while (taken && waits::until([&] { return done.load() || waiting(); }) && !done.load()) {
      if (row.client == Client::answers_none || row.client == Client::stopped_meanwhile) {
        if (row.client == Client::answers_none)
          clock->advance(std::chrono::milliseconds(helper::input_xtest::kXTestPingWaitMs));
        else
          clocked.restore_keyboard_mapping();
        taken = waits::until([&] { return done.load() || !waiting(); });
        continue;
      }
      clock->advance(std::chrono::milliseconds(helper::input_xtest::kXTestPingWaitMs - 1));
      waited_on = waited_on && runtime::await_sleepers_past(*clock, 1, clock->now(), waits::bound());
      if (row.client == Client::closes_its_window) {
        for (auto& line : target.heard_all()) heard.push_back(std::move(line));
        target.close();
        taken = runtime::await_sleepers_below(*clock, 1, waits::bound());
        continue;
      }
      // The client reads (and answers the ping) until the poster's wait ends.
      taken = waits::until([&] {
        for (auto& line : target.heard_all()) heard.push_back(std::move(line));
        return runtime::await_sleepers_below(*clock, 1, 0ms);
      });
    }
    // (A poster still waiting after a failure above gives up.)
    if (!done.load()) clock->advance(std::chrono::hours(1));
    step.join();
    EXPECT_TRUE(taken) << row.what << ": the poster went on waiting";
    EXPECT_EQ(posted, row.posted) << row.what << ": " << (posted ? "posted" : posted.error());
    EXPECT_EQ(xt_keyboard_mapping(display()), mapping) << row.what << ": a spare key code kept its temporary keysym";
    if (!row.posted) continue;
    EXPECT_TRUE(waited_on) << row.what << ": the poster stopped waiting for the client before the bound";
    if (row.client == Client::answers_late)
      for (auto& line : target.heard_all()) heard.push_back(std::move(line));
    EXPECT_EQ(heard, keys_of(row.text)) << row.what;
  }
}

// Another client answers pings in the target's name, for every stamp it can
// guess, while the poster waits for the target's client to read a key typed
// through a spare key code: none of those answers ends the wait, and the
// step fails once the wait's bound passes, as with no answer at all.
TEST_F(XTestDesktop, PingAnswersForgedByAnotherClientDoNotEndTheWaitForTheTarget) {
  const auto clock = std::make_shared<support::ManualClock>();
  helper::input_xtest::XTestInput clocked(display(), clock);
  ASSERT_TRUE(clocked.allowed());
  Probe target(display(), 600, 500, 200, 150);
  Probe forger(display(), 900, 800, 60, 60);
  ASSERT_TRUE(target.ready() && forger.ready() && target.take_pings(false));
  ASSERT_TRUE(focus(target));
  std::atomic<bool> done{false};
  support::Result<void> posted;
  std::thread step([&] {
    posted = clocked.post(xt_for_probe(target), xt_typing(u"é"));  // on no key of the layout
    done = true;
  });
  const bool waiting = waits::until([&] { return runtime::await_sleepers(*clock, 1, 0ms); });
  if (waiting) forger.forge_ping_answers(target.window(), 400);
  clock->advance(std::chrono::milliseconds(helper::input_xtest::kXTestPingWaitMs));
  if (!waits::until([&] { return done.load(); })) clock->advance(std::chrono::hours(1));
  step.join();
  ASSERT_TRUE(waiting) << "the poster never waited for the target's client";
  EXPECT_EQ(posted, support::fail(std::string(helper::input_xtest::kXTestNoDisplay)));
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
    return out;
  }

  std::optional<Control> find(std::string_view role, std::string_view title) {
    std::optional<Control> found;
    waits::until([&] {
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
  void walk(const ax::Element& element, int depth, std::vector<Control>& out) {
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
    for (const auto& child : *children) walk(child, depth + 1, out);
  }
};

TEST_F(XTestFixture, AClickPressesTheButtonAndTypedTextArrivesInTheField) {
  const auto button = find("AXButton", "Press me");
  const auto field = find("AXTextField", "Name");
  ASSERT_TRUE(button && field) << "the fixture's button and field were not read";
  std::string before;
  ASSERT_TRUE(waits::until([&] { return !(before = presses()).empty(); }));
  const int count = std::stoi(before.substr(8));

  auto posted = poster->post(for_fixture(), xt_click(button->centre));
  ASSERT_TRUE(posted) << posted.error();
  const auto expected = "Pressed " + std::to_string(count + 1) + " times";
  EXPECT_TRUE(waits::until([&] { return presses() == expected; })) << presses();

  // Into the field, emptied first; "é" is on no key of the US layout, "€",
  // "ж" and "中" are on none at all: each goes through a spare key code. The
  // twenty Greek letters of one step need more spare key codes than the
  // display has: the step gives them back midway and goes on.
  const auto mapping = xt_keyboard_mapping(display());
  ASSERT_LT(xt_spare_codes(mapping), 20u) << "the display has a spare key code for each Greek letter";
  click_into(*field);
  posted = poster->post(for_fixture(), xt_key("a", helper::input_action::kInputControlFlag));
  ASSERT_TRUE(posted) << posted.error();
  for (const auto* chunk : {u"Hé€ж中 ok", u"\U0001F600!", u"αβγδεζηθικλμνξοπρστυ"}) {
    posted = poster->post(for_fixture(), xt_typing(chunk));
    ASSERT_TRUE(posted) << posted.error();
  }
  const std::string typed = "Hé€ж中 ok\U0001F600!αβγδεζηθικλμνξοπρστυ";
  EXPECT_TRUE(waits::until([&] { return field_text() == typed; })) << field_text();
  EXPECT_EQ(xt_keyboard_mapping(display()), mapping) << "a spare key code kept its temporary keysym";
}

// Control+a selects the field's text, and what is typed next replaces it.
TEST_F(XTestFixture, ControlASelectsTheTextThatTypingThenReplaces) {
  const auto field = find("AXTextField", "Name");
  ASSERT_TRUE(field);
  click_into(*field);
  support::Result<void> posted;
  for (const auto& step : {xt_key("a", helper::input_action::kInputControlFlag), xt_typing(u"old text"),
                           xt_key("a", helper::input_action::kInputControlFlag), xt_typing(u"new")}) {
    posted = poster->post(for_fixture(), step);
    ASSERT_TRUE(posted) << posted.error();
  }
  EXPECT_TRUE(waits::until([&] { return field_text() == "new"; })) << field_text();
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
  EXPECT_TRUE(waits::until([&] { return row_one_y() < first->centre.y - 20; })) << row_one_y();
  posted = poster->post(for_fixture(), std::vector<Event>{Event{Event::Scroll{at, 0, 2000}}});
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_TRUE(waits::until([&] { return row_one_y() == first->centre.y; })) << row_one_y();
}

// A key for a target without a window goes to the focused window when it
// belongs to the target's process, and is refused otherwise.
TEST_F(XTestFixture, AKeyWithoutAWindowNeedsTheFocusInTheTargetsProcess) {
  helper::input::InputDelivery delivery;
  delivery.pid = fixture().child.pid();
  const auto posted = poster->post(delivery, xt_key("Home", 0));
  EXPECT_TRUE(posted) << posted.error();

  Probe other(display(), 900, 800, 60, 60);
  ASSERT_TRUE(other.ready());
  ASSERT_TRUE(focus(other));
  EXPECT_EQ(poster->post(delivery, xt_key("Home", 0)), support::fail(std::string(helper::input::kInputTargetChanged)));
  EXPECT_EQ(other.heard_all(), std::vector<std::string>{});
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
  // The focus is read once both GTK windows have answered a ping: a focus
  // request still queued in either (the fixture's own, from before) has then
  // been carried out, and the focus read is the window system's settled answer.
  ASSERT_TRUE(waits::until([&] {
    if (!test_support::answers_ping(display(), fixture().window) || !test_support::answers_ping(display(), other->window)) return false;
    if (!xt_focused(display(), other->window)) {
      xt_activate(display(), other->window);
      return false;
    }
    return xt_with_display(display(), [&](Display* display) {
             int x = 0, y = 0;
             ::Window child = 0;
             XTranslateCoordinates(display, DefaultRootWindow(display), DefaultRootWindow(display),
                                   static_cast<int>(button->centre.x), static_cast<int>(button->centre.y), &x, &y,
                                   &child);
             return child == platform::x11::top_level(display, other->window);
           });
  })) << "the other window did not come over the fixture's button";
  std::string before;
  ASSERT_TRUE(waits::until([&] { return !(before = presses()).empty(); }));
  const int count = std::stoi(before.substr(8));

  // Without activation the click is refused: the other window covers the button.
  EXPECT_EQ(poster->post(for_fixture(false), xt_click(button->centre)),
            support::fail(std::string(helper::input::kInputTargetChanged)));
  const auto posted = poster->post(for_fixture(true), xt_click(button->centre));
  ASSERT_TRUE(posted) << posted.error();
  const auto expected = "Pressed " + std::to_string(count + 1) + " times";
  EXPECT_TRUE(waits::until([&] { return presses() == expected; })) << presses();
  EXPECT_TRUE(waits::until([&] {
    return test_support::answers_ping(display(), fixture().window) && test_support::answers_ping(display(), other->window) &&
           xt_focused(display(), other->window);
  })) << "the focus did not go back to the other window";
}

// A click into the fixture while it is in view but another application has
// the focus needs no activation; openbox focuses a window it is clicked in
// all the same. The click presses the button and the focus goes back to the
// window the user was in.
TEST_F(XTestFixture, AClickIntoAWindowInViewGivesTheFocusBackToTheWindowTheUserWasIn) {
  const auto button = find("AXButton", "Press me");
  ASSERT_TRUE(button);
  auto other = test_support::start_gtk_fixture(display(), "Orvella Other");
  ASSERT_TRUE(other) << other.error();
  // The other window beside the fixture's button, with the focus.
  xt_with_display(display(), [&](Display* display) {
    XMoveWindow(display, other->window, static_cast<int>(button->centre.x) + 300, 100);
    XSync(display, False);
    return 0;
  });
  xt_activate(display(), other->window);
  ASSERT_TRUE(waits::until([&] {
    if (!test_support::answers_ping(display(), fixture().window) ||
        !test_support::answers_ping(display(), other->window))
      return false;
    if (!xt_focused(display(), other->window)) {
      xt_activate(display(), other->window);
      return false;
    }
    return xt_top_at(display(), static_cast<int>(button->centre.x), static_cast<int>(button->centre.y)) ==
           xt_with_display(display(),
                           [&](Display* display) { return platform::x11::top_level(display, fixture().window); });
  })) << "the other window did not take the focus beside the fixture's button";
  std::string before;
  ASSERT_TRUE(waits::until([&] { return !(before = presses()).empty(); }));
  const int count = std::stoi(before.substr(8));

  const auto posted = poster->post(for_fixture(true), xt_click(button->centre));
  ASSERT_TRUE(posted) << posted.error();
  const auto expected = "Pressed " + std::to_string(count + 1) + " times";
  EXPECT_TRUE(waits::until([&] { return presses() == expected; })) << presses();
  EXPECT_TRUE(waits::until([&] {
    return test_support::answers_ping(display(), fixture().window) &&
           test_support::answers_ping(display(), other->window) && xt_focused(display(), other->window);
  })) << "the focus stayed with the window clicked in";
}

// --- A display without a window manager ------------------------------------

// A second display of the process's own, without a manager: raise and focus
// stand in for the manager's activation.
support::Result<std::string> xt_bare_display() {
  const auto xvfb = test_support::find_xvfb();
  if (!xvfb) return support::fail("no Xvfb");
  return test_support::bare_display(*xvfb);
}

// An Xvfb of the test's own that it can end, on display `number`; ready once
// it wrote its number, a failure when another server holds that display.
struct XtServer {
  support::process::Child child;
  std::string display;
};
support::Result<XtServer> xt_server_on(int number) {
  const auto xvfb = test_support::find_xvfb();
  if (!xvfb) return support::fail("no Xvfb");
  int fds[2];
  if (::pipe(fds) != 0) return support::fail("pipe failed");
  support::UniqueFd read_end(fds[0]);
  support::UniqueFd write_end(fds[1]);
  support::process::Options options;
  options.executable = *xvfb;
  options.stderr_ = support::process::Stdio::null;
  for (const auto& argument : {":" + std::to_string(number), std::string("-displayfd"), std::to_string(write_end.get()),
                               std::string("-screen"), std::string("0"), std::string("320x240x24"),
                               std::string("-nolisten"), std::string("tcp")})
    options.arguments.push_back(argument);
  options.keep_fds = {write_end.get()};
  options.die_with_parent = true;
  auto child = TRY(support::process::spawn(options));
  write_end.reset();
  support::process::LineReader reader(std::move(read_end), 64);
  auto line = TRY(reader.next(std::chrono::seconds(20)));
  if (line.kind != support::process::LineReader::Kind::line || line.text.empty())
    return support::fail("Xvfb gave no display number for :" + std::to_string(number));
  return XtServer{std::move(child), ":" + line.text};
}

// A server that picks its own display takes the lowest free number, so a
// display this test frees could go to another test's server before the test
// starts its own there again: its server takes a number far above theirs.
support::Result<XtServer> xt_own_server() {
  const int first = 3000 + static_cast<int>(::getpid() % 20000);
  for (int number = first; number < first + 50; ++number)
    if (auto server = xt_server_on(number)) return server;
  return support::fail("no display free from :" + std::to_string(first) + " to :" + std::to_string(first + 49));
}

// The poster's server ends under it: its next step finds the connection gone
// and answers no display (the process lives on); once a server answers on
// that display again, the poster connects to it anew.
TEST(XTestLostDisplay, APosterWhoseServerEndedConnectsAnewToTheNextOne) {
  if (!test_support::find_xvfb()) GTEST_SKIP() << "no Xvfb binary on PATH: the XTest tests need one (Debian package xvfb)";
  ::signal(SIGPIPE, SIG_IGN);  // as the helper does
  auto first = xt_own_server();
  ASSERT_TRUE(first) << first.error();
  helper::input_xtest::XTestInput poster(first->display);
  ASSERT_TRUE(poster.allowed());
  ASSERT_TRUE(first->child.kill(SIGKILL));
  ASSERT_TRUE(first->child.wait());

  poster.release_left({1, 1});
  EXPECT_FALSE(poster.allowed()) << "no server answers the display";
  helper::input::InputDelivery keyboard;
  keyboard.pid = static_cast<std::int32_t>(::getpid());
  EXPECT_EQ(poster.post(keyboard, xt_typing(u"x")), support::fail(std::string(helper::input_xtest::kXTestNoDisplay)));

  auto second = xt_server_on(std::stoi(first->display.substr(1)));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(poster.allowed());
  poster.release_left({2, 2});
  EXPECT_TRUE(poster.allowed());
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
  ASSERT_TRUE(waits::until([&] {
    other.take_focus();
    return xt_focused(*display, other.window());
  }));
  ASSERT_EQ(xt_top_at(*display, 150, 140), other.window());
  helper::input_xtest::XTestInput poster(*display);
  ASSERT_TRUE(poster.allowed());
  const auto delivery = [&](bool activate) {
    helper::input::InputDelivery out;
    out.pid = static_cast<std::int32_t>(::getpid());
    out.window = static_cast<std::uint32_t>(target.window());
    out.activate = activate;
    return out;
  };
  const ComputerInputPoint at{150, 140};

  // Without activation: the other window covers the point and has the focus.
  EXPECT_EQ(poster.post(delivery(false), xt_click(at)), support::fail(std::string(helper::input::kInputTargetChanged)));
  EXPECT_EQ(poster.post(delivery(false), xt_typing(u"x")),
            support::fail(std::string(helper::input::kInputTargetChanged)));
  EXPECT_EQ(other.heard_all(), std::vector<std::string>{});
  EXPECT_EQ(target.heard_all(), std::vector<std::string>{});

  // With activation: raised and focused for the click, then the other window
  // is raised and focused again.
  const auto posted = poster.post(delivery(true), xt_click(at));
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(target.heard(2), (std::vector<std::string>{"press 1 at 50,40", "release 1 at 50,40"}));
  EXPECT_EQ(other.heard_all(), std::vector<std::string>{});
  EXPECT_TRUE(xt_focused(*display, other.window()));
  EXPECT_EQ(xt_top_at(*display, 150, 140), other.window());
}

}  // namespace
