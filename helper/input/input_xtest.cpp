#include "helper/input/input_xtest.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <poll.h>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "helper/input/input_xtest_guard.hpp"
#include "platform/x11/client_owner.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/properties.hpp"
#include "platform/x11/tree.hpp"
#include "platform/x11/window_manager.hpp"
#include "support/crypto.hpp"
#include "support/runtime.hpp"

// Xlib's macros (Status, None, Bool) come last and stay in this source: it
// builds outside the unity batches.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace computer_use_helper::input_xtest {

std::uint32_t xtest_scroll_clicks(std::int32_t distance) {
  if (distance == 0) return 0;
  const double points = std::fabs(static_cast<double>(distance));
  const auto clicks = static_cast<std::uint32_t>(std::lround(points / kXTestScrollPointsPerClick));
  if (clicks < 1) return 1;
  return clicks > kXTestScrollClickLimit ? kXTestScrollClickLimit : clicks;
}

std::optional<unsigned> xtest_vertical_button(std::int32_t dy) {
  if (dy == 0) return std::nullopt;
  return dy > 0 ? 4u : 5u;
}

std::optional<unsigned> xtest_horizontal_button(std::int32_t dx) {
  if (dx == 0) return std::nullopt;
  return dx > 0 ? 6u : 7u;
}

std::u32string xtest_code_points(std::u16string_view units) {
  std::u32string out;
  out.reserve(units.size());
  for (std::size_t at = 0; at < units.size(); ++at) {
    const char16_t unit = units[at];
    if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < units.size() && units[at + 1] >= 0xDC00 &&
        units[at + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[at + 1] - 0xDC00));
      ++at;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

std::uint32_t xtest_keysym(char32_t code_point) {
  if (code_point == U'\n') return XK_Return;
  if (code_point == U'\t') return XK_Tab;
  if ((code_point >= 0x20 && code_point <= 0x7E) || (code_point >= 0xA0 && code_point <= 0xFF)) return code_point;
  return 0x01000000 + static_cast<std::uint32_t>(code_point);
}

namespace {

// The errors of the poster's own connection that its open section recorded
// (a window gone, a refused mapping): they end what the section was doing. A
// connection that breaks shows in the section too; from then on no request
// reaches the server and every sync answers false.
int xtest_errors = 0;
const platform::x11::ErrorSection* xtest_open_section = nullptr;

// How a step ended; every value but `posted` is a refusal or a failure with
// its own answer (post_on_thread).
enum class XTestOutcome {
  posted,
  target_changed,
  foreign_window,
  device_taken,
  key_grabbed,
  button_grabbed,
  taken_at_press,
  unsupported,
  failed
};

// Whether the step was refused by a check (before or at a press), so that
// what it posted before stays with the target and nothing more is posted.
bool xtest_refused(XTestOutcome outcome) {
  return outcome != XTestOutcome::posted && outcome != XTestOutcome::unsupported && outcome != XTestOutcome::failed;
}

}  // namespace

struct XTestInput::State {
  // The poster's kept connection, made on first use; `display` is its open
  // display, none before it and once it broke.
  std::optional<platform::x11::Connection> connection;
  Display* display = nullptr;
  bool extension = false;
  // Whether the display speaks XInput 2 (the XTest devices are read with it).
  bool input2 = false;
  // Whether `display` is open with XTest, for any thread: the question
  // whether input can be posted then needs no turn of the owner thread.
  std::atomic<bool> usable{false};
  Atom active_window = 0, supporting_check = 0, supported = 0;

  // The keyboard mapping as read at the step's start.
  int min_code = 0, max_code = 0, per_code = 0;
  std::vector<KeySym> mapping;
  // Key codes without any keysym, and those of them holding a temporary one.
  std::vector<KeyCode> spares;
  struct Remapped {
    KeyCode code;
    KeySym keysym;
  };
  std::vector<Remapped> remapped;
  std::vector<KeySym> row;

  // The step's typed keysyms, per Unicode event: [offsets[i], offsets[i + 1]).
  std::vector<KeySym> typed;
  std::vector<std::size_t> offsets;

  // The step's target window (0 for none).
  ::Window target = 0;
  // The clock of the waits for the target's client, and whether the
  // helper's stop cuts them short.
  std::shared_ptr<support::Clock> clock;
  std::atomic<bool> stopping{false};

  // Whether the poster's connection holds the server grab: while it does, no
  // other client's request (a focus change, a grab) runs between the check
  // and the events it covers.
  bool server_held = false;
  // Whether a button the poster pressed is still down: its client (the
  // target, checked at the press) then holds the pointer's implicit grab.
  bool button_down = false;
  Atom wm_protocols = 0, wm_ping = 0, wm_state = 0;
  // The stamp of the ping whose answer the poster waits for: random, so that
  // no other client can answer it in the target's name.
  std::uint32_t ping_stamp = 0;

  // The presses of the step that a passive grab would match, and the windows
  // it could be held on (the probe's scratch).
  std::vector<input_xtest_guard::XTestPress> presses;
  std::vector<input_xtest_guard::WindowId> grab_windows;

  // What the focus was before an activation.
  bool ewmh = false;
  ::Window previous = 0;
  bool activated = false;

  void forget() {
    display = nullptr;
    extension = false;
    usable = false;
    server_held = false;
    button_down = false;
    remapped.clear();
  }
};

namespace {

using State = XTestInput::State;

// Runs `body` in an error section of the poster's connection; false when the
// connection broke (the display is then forgotten, never closed: Xlib may not
// touch it again).
template <class Body>
bool xtest_section(State& state, Body&& body) {
  bool broke = false;
  {
    const platform::x11::ErrorSection section(state.display, [](const platform::x11::Error&) { ++xtest_errors; });
    xtest_open_section = &section;
    xtest_errors = 0;
    body();
    xtest_open_section = nullptr;
  }
  broke = state.connection->broken();
  if (broke) state.forget();
  return !broke;
}

// Flushes the requests and answers whether the server refused none of them
// since the section started, and the connection holds.
bool xtest_synced(Display* display) {
  if (!platform::x11::all_answered(display)) XSync(display, False);
  return xtest_errors == 0 && (xtest_open_section == nullptr || !xtest_open_section->broken());
}

::Window xtest_root(Display* display) { return DefaultRootWindow(display); }

// The first item of a format-32 property, 0 when absent.
unsigned long xtest_cardinal(Display* display, ::Window window, Atom property, Atom type) {
  const auto items = platform::x11::items32(display, window, property, type, 1);
  return items.empty() ? 0 : items.front();
}

// Whether an EWMH manager runs and takes _NET_ACTIVE_WINDOW requests.
bool xtest_ewmh(Display* display, const State& state) {
  const ::Window root = xtest_root(display);
  const auto check = xtest_cardinal(display, root, state.supporting_check, XA_WINDOW);
  if (check == 0 || xtest_cardinal(display, check, state.supporting_check, XA_WINDOW) != check) return false;
  const auto atoms = platform::x11::atoms(display, root, state.supported, 4096);
  return std::find(atoms.begin(), atoms.end(), state.active_window) != atoms.end();
}

// The window holding the input focus, 0 for none or the pointer's root.
::Window xtest_focus(Display* display) {
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  return focus == PointerRoot ? 0 : focus;
}

// Whether `window` is `target` or lies inside it.
bool xtest_inside(Display* display, ::Window window, ::Window target) {
  return platform::x11::inside(display, window, target);
}

// A window-list coordinate as a root pixel: the pixel the point lies in.
int xtest_pixel(double value) {
  const double floor = std::floor(value);
  if (!(floor > -1e6 && floor < 1e6)) return 0;
  return static_cast<int>(floor);
}

// The pointer's root point now.
std::pair<int, int> xtest_pointer_at(Display* display) {
  ::Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  XQueryPointer(display, xtest_root(display), &root, &child, &root_x, &root_y, &x, &y, &mask);
  return {root_x, root_y};
}

// Whether the focus window, and every window inside it under the pointer
// (which takes the keys there), is a window of `pid` as the server names its
// client's process (never a property its client wrote): a request per client
// asked about. A window of another process inside one of `pid`'s does not
// pass, nor does a window whose process the server cannot name.
bool xtest_focus_of_process(Display* display, std::int32_t pid) {
  namespace guard = input_xtest_guard;
  if (pid <= 0) return false;
  const ::Window focus = xtest_focus(display);
  if (focus == 0 || platform::x11::ClientOwners::pid_of(display, focus) != pid) return false;
  const auto [x, y] = xtest_pointer_at(display);
  const auto path = guard::xtest_path_at(display, x, y);
  const auto at = std::find(path.begin(), path.end(), focus);
  if (at == path.end()) return true;
  const auto client = guard::xtest_client_base(display, focus);
  return std::all_of(std::next(at), path.end(), [&](::Window window) {
    return guard::xtest_client_base(display, window) == client ||
           platform::x11::ClientOwners::pid_of(display, window) == pid;
  });
}

// The check just before a step's events. Keyboard events: the focus lies in
// the target, and the focus window, the windows up to the target and those
// below the focus under the pointer (which take the keys there) are all the
// target's client's. Pointer events: at every point, the windows that take
// the input from the target down are all the target's client's (the window
// manager's frame above the target is not on that path).
XTestOutcome xtest_target_holds(Display* display, const State&, const input::InputDelivery& delivery,
                                std::span<const input_plan::ComputerInputEvent> events) {
  namespace guard = input_xtest_guard;
  const ::Window target = delivery.window ? static_cast<::Window>(*delivery.window) : 0;
  bool keyboard = false;
  for (const auto& event : events) keyboard = keyboard || !event.pointer();
  if (keyboard) {
    const ::Window focus = xtest_focus(display);
    if (target != 0) {
      if (!xtest_inside(display, focus, target)) return XTestOutcome::target_changed;
      if (!guard::xtest_focus_of_target(display, focus, target)) return XTestOutcome::foreign_window;
      const auto [x, y] = xtest_pointer_at(display);
      if (!guard::xtest_path_below_of_target(display, guard::xtest_path_at(display, x, y), focus, target))
        return XTestOutcome::foreign_window;
    } else if (!xtest_focus_of_process(display, delivery.pid)) {
      return XTestOutcome::target_changed;
    }
  }
  // One check asks for the windows at each pixel once.
  std::optional<std::pair<int, int>> asked;
  for (const auto& event : events) {
    const auto point = event.point();
    if (!point) continue;
    if (target == 0) return XTestOutcome::target_changed;
    const std::pair pixel{xtest_pixel(point->x), xtest_pixel(point->y)};
    if (pixel == asked) continue;
    const auto path = guard::xtest_path_at(display, pixel.first, pixel.second);
    if (path.empty() || path.front() != platform::x11::top_level(display, target)) return XTestOutcome::target_changed;
    if (!guard::xtest_path_of_target(display, path, target))
      return std::find(path.begin(), path.end(), target) == path.end() ? XTestOutcome::target_changed
                                                                       : XTestOutcome::foreign_window;
    asked = pixel;
  }
  return xtest_synced(display) ? XTestOutcome::posted : XTestOutcome::target_changed;
}

// Whether no other client holds (or keeps frozen) a device the step uses:
// X gives every key event to a client holding the keyboard and every button
// event to one holding the pointer, whatever the focus or the window under the
// point. The poster's own grab on the root answers AlreadyGrabbed or
// GrabFrozen then, and is released at once when it succeeds. While a button
// the poster pressed is down, the pointer's grab is the implicit one of the
// window that took the press.
bool xtest_devices_free(Display* display, const State& state, std::span<const input_plan::ComputerInputEvent> events) {
  bool keyboard = false, pointer = false;
  for (const auto& event : events) (event.pointer() ? pointer : keyboard) = true;
  const ::Window root = xtest_root(display);
  if (keyboard) {
    if (XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) return false;
    XUngrabKeyboard(display, CurrentTime);
  }
  if (pointer && !state.button_down) {
    if (XGrabPointer(display, root, False, 0, GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime) != GrabSuccess)
      return false;
    XUngrabPointer(display, CurrentTime);
  }
  return true;
}

struct XTestKey {
  KeyCode code = 0;
  bool shift = false;
};

XTestKey xtest_key_for(const State& state, KeySym keysym);

// Whether another client holds a passive grab that one of the step's presses
// would set off: each key press (a modifier's own press included) with the
// modifiers down at it, on the root and every window from the focus up; each
// button press on the root and every window at its point but the target
// itself (where a window manager holds the grab of its click-to-focus, which
// hands the press on to the target).
XTestOutcome xtest_passive_grabs(Display* display, State& state,
                                 std::span<const input_plan::ComputerInputEvent> events) {
  namespace guard = input_xtest_guard;
  using guard::XTestPress;
  const unsigned base = guard::xtest_modifier_state(display);
  const KeyCode shift_code = XKeysymToKeycode(display, XK_Shift_L);
  const unsigned shift_mask = shift_code != 0 ? guard::xtest_modifier_of(display, shift_code) : 0;
  const ::Window root = xtest_root(display);
  const ::Window target = state.target;
  auto& presses = state.presses;
  presses.clear();
  std::size_t unicode = 0;
  for (const auto& event : events) {
    if (const auto* key = std::get_if<input_plan::ComputerInputEvent::Key>(&event.value)) {
      unsigned modifiers = base;
      for (const auto& modifier : input_action::computer_input_modifiers()) {
        if ((key->flags & modifier.flag) == 0) continue;
        const KeyCode code = XKeysymToKeycode(display, modifier.keysym);
        presses.push_back({code, modifiers});
        modifiers |= guard::xtest_modifier_of(display, code);
      }
      const auto* row = input_action::computer_input_key_for_code(key->code);
      if (row != nullptr) presses.push_back({XKeysymToKeycode(display, row->keysym), modifiers});
    } else if (std::holds_alternative<input_plan::ComputerInputEvent::Unicode>(event.value)) {
      for (std::size_t at = state.offsets[unicode]; at < state.offsets[unicode + 1]; ++at) {
        auto typed = xtest_key_for(state, state.typed[at]);
        if (typed.code != 0 && typed.shift && shift_code == 0) typed = {};
        if (typed.code == 0) {
          // A spare key code, whichever the step maps.
          for (const KeyCode spare : state.spares) presses.push_back({spare, base});
        } else if (typed.shift) {
          presses.push_back({shift_code, base});
          presses.push_back({typed.code, base | shift_mask});
        } else {
          presses.push_back({typed.code, base});
        }
      }
      ++unicode;
    }
  }
  if (!presses.empty()) {
    auto& windows = state.grab_windows;
    windows = platform::x11::ancestors(display, xtest_focus(display)).chain;
    windows.push_back(root);
    if (guard::xtest_keys_grabbed(display, windows, presses)) return XTestOutcome::key_grabbed;
  }
  std::optional<std::pair<int, int>> asked;
  for (const auto& event : events) {
    presses.clear();
    if (const auto* down = std::get_if<input_plan::ComputerInputEvent::Down>(&event.value)) {
      presses.push_back({down->right ? 3u : 1u, base});
    } else if (const auto* scroll = std::get_if<input_plan::ComputerInputEvent::Scroll>(&event.value)) {
      if (const auto button = xtest_vertical_button(scroll->dy)) presses.push_back({*button, base});
      if (const auto button = xtest_horizontal_button(scroll->dx)) presses.push_back({*button, base});
    }
    const auto point = event.point();
    if (presses.empty() || !point) continue;
    const std::pair pixel{xtest_pixel(point->x), xtest_pixel(point->y)};
    auto& windows = state.grab_windows;
    windows.assign(1, root);
    for (const ::Window window : guard::xtest_path_at(display, pixel.first, pixel.second))
      if (window != target) windows.push_back(window);
    if (guard::xtest_buttons_grabbed(display, windows, presses)) return XTestOutcome::button_grabbed;
  }
  return XTestOutcome::posted;
}

// Takes the server grab and checks the target under it; the events posted
// until xtest_let_go reach what the check saw. A refusal (the grab given up)
// when the XTest devices no longer feed their masters, another client holds
// a device the step uses, the target no longer holds or another client holds
// a passive grab of one of the step's presses. Nothing more when the grab is
// held already.
XTestOutcome xtest_hold(Display* display, State& state, const input::InputDelivery& delivery,
                        std::span<const input_plan::ComputerInputEvent> events) {
  if (state.server_held) return XTestOutcome::posted;
  XGrabServer(display);
  state.server_held = true;
  XTestOutcome held = XTestOutcome::posted;
  if (!state.input2 || !input_xtest_guard::xtest_devices_attached(display))
    held = XTestOutcome::device_taken;
  else if (!xtest_devices_free(display, state, events))
    held = XTestOutcome::target_changed;
  if (held == XTestOutcome::posted) held = xtest_target_holds(display, state, delivery, events);
  if (held == XTestOutcome::posted) held = xtest_passive_grabs(display, state, events);
  if (held == XTestOutcome::posted) return held;
  XUngrabServer(display);
  XFlush(display);
  state.server_held = false;
  return held;
}

// Gives the server grab back, so that other clients' requests run again.
void xtest_let_go(Display* display, State& state) {
  if (!state.server_held) return;
  XUngrabServer(display);
  XFlush(display);
  state.server_held = false;
}

// The managed client window holding `window` (the first of it and its
// ancestors that its manager gave a WM_STATE), 0 for none.
::Window xtest_client_of(Display* display, const State& state, ::Window window) {
  return platform::x11::client_window(display, window, state.wm_state);
}

// Remembers who has the focus, to give it back after the step.
void xtest_remember(Display* display, State& state) {
  state.ewmh = xtest_ewmh(display, state);
  if (state.ewmh) {
    // The window that holds the input focus is the truth; the manager's
    // _NET_ACTIVE_WINDOW may still name the one before it.
    const ::Window focus = xtest_focus(display);
    const ::Window client = focus != 0 ? xtest_client_of(display, state, focus) : 0;
    state.previous =
        client != 0 ? client : xtest_cardinal(display, xtest_root(display), state.active_window, XA_WINDOW);
  } else {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    state.previous = focus;
  }
  state.activated = true;
}

// Gives `target` the focus as the desktop does; remembers who had it.
void xtest_activate(Display* display, State& state, ::Window target) {
  xtest_remember(display, state);
  if (state.ewmh) {
    platform::x11::request_activation(display, target, state.active_window);
  } else {
    XRaiseWindow(display, target);
    XSetInputFocus(display, target, RevertToParent, CurrentTime);
  }
  XSync(display, False);
}

// Waits (at most kXTestFocusWaitMs) until no client holds the pointer: a
// window manager that took a press through a grab of its own has then
// handled it (given the focus, handed the press on).
void xtest_pointer_settled(Display* display, const State& state) {
  if (state.button_down) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kXTestFocusWaitMs);
  for (;;) {
    if (XGrabPointer(display, xtest_root(display), False, 0, GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime) ==
        GrabSuccess) {
      XUngrabPointer(display, CurrentTime);
      XSync(display, False);
      return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool xtest_catch_up(Display* display, State& state);

// Gives the focus back to whoever had it before the activation. With a
// manager, once the target's client has read what came before: a client that
// carries out the activation's WM_TAKE_FOCUS late (GTK answers it with a focus
// request of its own, at the time the manager gave) would otherwise take the
// focus back after it was given away.
void xtest_give_back(Display* display, State& state, ::Window target) {
  if (!state.activated) return;
  state.activated = false;
  if (state.ewmh) {
    if (state.previous != 0 && state.previous != target) {
      xtest_pointer_settled(display, state);
      (void)xtest_catch_up(display, state);
      platform::x11::request_activation(display, state.previous, state.active_window);
    }
  } else if (state.previous == 0 || state.previous == PointerRoot) {
    XSetInputFocus(display, state.previous, RevertToPointerRoot, CurrentTime);
  } else if (state.previous != target) {
    const ::Window top = platform::x11::top_level(display, state.previous);
    if (top != 0) XRaiseWindow(display, top);
    XSetInputFocus(display, state.previous, RevertToParent, CurrentTime);
  }
  XSync(display, False);
}

// Reads the keyboard mapping and its spare key codes into the state.
bool xtest_read_mapping(Display* display, State& state) {
  XDisplayKeycodes(display, &state.min_code, &state.max_code);
  state.mapping.clear();
  state.spares.clear();
  if (state.max_code < state.min_code) return false;
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(state.min_code),
                                     state.max_code - state.min_code + 1, &per);
  if (syms == nullptr || per < 1) {
    if (syms != nullptr) XFree(syms);
    return false;
  }
  state.per_code = per;
  const auto total = static_cast<std::size_t>(state.max_code - state.min_code + 1) * static_cast<std::size_t>(per);
  state.mapping.assign(syms, syms + total);
  XFree(syms);
  for (int code = state.min_code; code <= state.max_code; ++code) {
    bool empty = true;
    for (int level = 0; level < per; ++level)
      if (state.mapping[static_cast<std::size_t>(code - state.min_code) * per + level] != NoSymbol) empty = false;
    if (empty) state.spares.push_back(static_cast<KeyCode>(code));
  }
  return true;
}

// The key of the layout that types `keysym` on its first or shifted level.
XTestKey xtest_key_for(const State& state, KeySym keysym) {
  XTestKey shifted;
  for (int code = state.min_code; code <= state.max_code; ++code) {
    const KeySym* row = state.mapping.data() + static_cast<std::size_t>(code - state.min_code) * state.per_code;
    if (row[0] == keysym) return {static_cast<KeyCode>(code), false};
    KeySym second = state.per_code > 1 ? row[1] : NoSymbol;
    if (second == NoSymbol && row[0] != NoSymbol) {
      KeySym lower = 0, upper = 0;
      XConvertCase(row[0], &lower, &upper);
      if (upper != lower) second = upper;
    }
    if (second == keysym && shifted.code == 0) shifted = {static_cast<KeyCode>(code), true};
  }
  return shifted;
}

bool xtest_key(Display* display, KeyCode code, bool press) {
  XTestFakeKeyEvent(display, code, press ? True : False, CurrentTime);
  return xtest_synced(display);
}

// Whether `window` answers _NET_WM_PING.
bool xtest_answers_ping(Display* display, const State& state, ::Window window) {
  Atom* protocols = nullptr;
  int count = 0;
  bool found = false;
  if (XGetWMProtocols(display, window, &protocols, &count) != 0 && protocols != nullptr) {
    for (int at = 0; at < count; ++at) found = found || protocols[at] == state.wm_ping;
  }
  if (protocols != nullptr) XFree(protocols);
  return found;
}

// What the poster heard of the target's client while it waited for its
// answer to a ping.
enum class XTestPing { waiting, answered, window_gone };

// Whether a client message answers the ping stamped `stamp` for the target:
// its stamp (a 32-bit timestamp field) and the window it names (data.l[2]
// of an answer) must both match.
bool xtest_ping_answer(const XClientMessageEvent& message, const State& state, std::uint32_t stamp) {
  return message.message_type == state.wm_protocols && message.format == 32 &&
         static_cast<Atom>(message.data.l[0]) == state.wm_ping &&
         (static_cast<unsigned long>(message.data.l[1]) & 0xFFFFFFFFul) == stamp &&
         static_cast<::Window>(message.data.l[2]) == state.target;
}

// Reads the poster's events for at most `left`, or until the helper stops:
// the answer to the ping stamped `stamp`, or the end of the target window.
XTestPing xtest_ping_heard(Display* display, const State& state, std::uint32_t stamp, std::chrono::nanoseconds left) {
  const auto until = std::chrono::steady_clock::now() + left;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ClientMessage && xtest_ping_answer(event.xclient, state, stamp)) return XTestPing::answered;
      if (event.type == DestroyNotify && event.xdestroywindow.window == state.target) return XTestPing::window_gone;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until || state.stopping.load()) return XTestPing::waiting;
    // Nothing is queued: the next event comes through the connection.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    ::poll(&connection, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 50)));
  }
}

// Waits until the target's client has read the keys posted so far: a client
// reads its events in order, so its answer to a _NET_WM_PING sent after them
// (sent back to the root window) comes once it has read them. A window that
// ends meanwhile answers no ping, and no client reads keys for it any more.
// False when the client takes pings and answered none within
// kXTestPingWaitMs (or before the helper's stop). A client that takes no
// pings is given kXTestRemapSettleMs.
bool xtest_catch_up(Display* display, State& state) {
  const ::Window root = xtest_root(display);
  const int before = xtest_errors;
  if (state.target == 0 || !xtest_answers_ping(display, state, state.target) || xtest_errors != before) {
    xtest_errors = before;
    runtime::block_for(*state.clock, std::chrono::milliseconds(kXTestRemapSettleMs));
    return true;
  }
  // An unguessable stamp, never 0 (CurrentTime); without one the client is
  // taken as not having shown that it read its keys.
  const auto random = support::crypto::random_bytes(4);
  if (!random) return false;
  std::uint32_t stamp = 0;
  for (const char byte : *random) stamp = (stamp << 8) | static_cast<unsigned char>(byte);
  stamp = stamp & 0x7FFFFFFFu;
  if (stamp == 0) stamp = 1;
  state.ping_stamp = stamp;
  XSelectInput(display, root, SubstructureNotifyMask);
  XSelectInput(display, state.target, StructureNotifyMask);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.send_event = True;
  event.xclient.display = display;
  event.xclient.window = state.target;
  event.xclient.message_type = state.wm_protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(state.wm_ping);
  event.xclient.data.l[1] = static_cast<long>(stamp);
  event.xclient.data.l[2] = static_cast<long>(state.target);
  XSendEvent(display, state.target, False, NoEventMask, &event);
  XSync(display, False);
  // A window that ended before the ping (its selection or the ping refused).
  XTestPing heard = xtest_errors != before ? XTestPing::window_gone : XTestPing::waiting;
  if (heard == XTestPing::waiting)
    runtime::wait_on(*state.clock, state.clock->now() + std::chrono::milliseconds(kXTestPingWaitMs),
                     [&](std::chrono::nanoseconds left) {
                       heard = xtest_ping_heard(display, state, stamp, left);
                       return heard != XTestPing::waiting || state.stopping.load();
                     });
  XSelectInput(display, state.target, NoEventMask);
  XSelectInput(display, root, NoEventMask);
  XSync(display, True);  // what the root and the window sent meanwhile is dropped
  xtest_errors = before;
  return heard != XTestPing::waiting;
}

// Gives every remapped spare key code its empty mapping back, after the
// target's client has read the keys typed with it (with `settle`). False when
// the mapping was not given back, or the client did not show in time that it
// had read the keys: they were given back all the same, and a key the client
// reads later is lost or read as another.
bool xtest_restore(Display* display, State& state, bool settle) {
  if (state.remapped.empty()) return true;
  // The client reads the new mapping (and answers the ping) through requests
  // of its own, which wait while the server is held.
  xtest_let_go(display, state);
  const bool read = !settle || xtest_catch_up(display, state);
  state.row.assign(static_cast<std::size_t>(state.per_code), NoSymbol);
  const int before = xtest_errors;
  for (const auto& entry : state.remapped)
    XChangeKeyboardMapping(display, entry.code, state.per_code, state.row.data(), 1);
  XSync(display, False);
  if (xtest_errors != before) return false;
  state.remapped.clear();
  return read;
}

// A spare key code holding `keysym` for this step, mapping one when needed;
// 0 when none is left.
KeyCode xtest_spare_for(Display* display, State& state, KeySym keysym) {
  for (const auto& entry : state.remapped)
    if (entry.keysym == keysym) return entry.code;
  if (state.remapped.size() >= state.spares.size()) {
    // Every spare holds another keysym of this step: give them back first.
    // The step ends here when the client did not show it read their keys.
    if (!xtest_restore(display, state, true)) return 0;
  }
  for (const KeyCode code : state.spares) {
    bool used = false;
    for (const auto& entry : state.remapped) used = used || entry.code == code;
    if (used) continue;
    state.row.assign(static_cast<std::size_t>(state.per_code), NoSymbol);
    state.row[0] = keysym;
    if (state.per_code > 1) state.row[1] = keysym;
    // Noted before the request, so that every path gives it back.
    state.remapped.push_back({code, keysym});
    XChangeKeyboardMapping(display, code, state.per_code, state.row.data(), 1);
    if (!xtest_synced(display)) return 0;
    return code;
  }
  return 0;
}

bool xtest_motion(Display* display, input_action::ComputerInputPoint point) {
  XTestFakeMotionEvent(display, DefaultScreen(display), xtest_pixel(point.x), xtest_pixel(point.y), CurrentTime);
  return xtest_synced(display);
}

bool xtest_button(Display* display, unsigned button, bool press) {
  XTestFakeButtonEvent(display, button, press ? True : False, CurrentTime);
  return xtest_synced(display);
}

// Whether a grab took the press just posted, still under the server grab:
// the keyboard's when the poster's own grab of it answers that another client
// holds it, the XTest keyboard's when it no longer feeds its master.
bool xtest_keyboard_taken(Display* display) {
  if (XGrabKeyboard(display, xtest_root(display), False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess)
    return true;
  XUngrabKeyboard(display, CurrentTime);
  return !input_xtest_guard::xtest_devices_attached(display);
}

// Presses a key and checks that no grab took it; a key a grab took is let
// go at once (its release goes where the press went) and ends the step.
XTestOutcome xtest_key_press(Display* display, KeyCode code) {
  if (!xtest_key(display, code, true)) return XTestOutcome::failed;
  if (!xtest_keyboard_taken(display)) return XTestOutcome::posted;
  (void)xtest_key(display, code, false);
  return XTestOutcome::taken_at_press;
}

// Presses a button and checks that no grab took it: one outside the target
// makes the target's window see the pointer leave it for the grab, and one
// of the XTest pointer's own detaches it. A button a grab took is let go at
// once and ends the step. (A grab on the target's window itself, as the
// window manager's click-to-focus holds one, shows nothing.)
XTestOutcome xtest_button_press(Display* display, State& state, unsigned button) {
  const ::Window target = state.target;
  XSelectInput(display, target, LeaveWindowMask);
  XSync(display, False);
  XEvent event;
  while (XCheckTypedWindowEvent(display, target, LeaveNotify, &event) == True) {
  }
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  const bool pressed = xtest_synced(display);
  bool taken = !input_xtest_guard::xtest_devices_attached(display);
  while (XCheckTypedWindowEvent(display, target, LeaveNotify, &event) == True)
    taken = taken || event.xcrossing.mode == NotifyGrab;
  XSelectInput(display, target, NoEventMask);
  if (!pressed) return XTestOutcome::failed;
  if (!taken) return XTestOutcome::posted;
  (void)xtest_button(display, button, false);
  return XTestOutcome::taken_at_press;
}

// The server grab and the check for one step's events (xtest_hold).
struct XTestHold {
  Display* display;
  State& state;
  const input::InputDelivery& delivery;
  std::span<const input_plan::ComputerInputEvent> events;
  XTestOutcome operator()() const { return xtest_hold(display, state, delivery, events); }
};

// Types one keysym: its key (with Shift on the shifted level) or a spare key
// code. Mapping a spare may give the server grab back (to give the spares of
// earlier keys back); the press comes under the grab, taken again with its
// check when needed.
XTestOutcome xtest_type(Display* display, State& state, KeySym keysym, KeyCode shift_code, const XTestHold& hold) {
  auto key = xtest_key_for(state, keysym);
  if (key.code != 0 && key.shift && shift_code == 0) key = {};
  if (key.code == 0) {
    const KeyCode spare = xtest_spare_for(display, state, keysym);
    if (spare == 0) return XTestOutcome::failed;
    key = {spare, false};
  }
  if (const auto held = hold(); held != XTestOutcome::posted) return held;
  if (key.shift) {
    const auto shifted = xtest_key_press(display, shift_code);
    if (shifted != XTestOutcome::posted) return shifted;
  }
  auto typed = xtest_key_press(display, key.code);
  if (typed == XTestOutcome::posted && !xtest_key(display, key.code, false)) typed = XTestOutcome::failed;
  if (key.shift && !xtest_key(display, shift_code, false)) return XTestOutcome::failed;
  return typed;
}

// Whether every key of the step can be typed: the named keys and modifiers
// on the layout, a spare key code for keysyms the layout lacks.
bool xtest_keys_available(Display* display, const State& state,
                          std::span<const input_plan::ComputerInputEvent> events) {
  for (const auto& event : events) {
    if (const auto* key = std::get_if<input_plan::ComputerInputEvent::Key>(&event.value)) {
      const auto* row = input_action::computer_input_key_for_code(key->code);
      if (row == nullptr || XKeysymToKeycode(display, row->keysym) == 0) return false;
      for (const auto& modifier : input_action::computer_input_modifiers())
        if ((key->flags & modifier.flag) != 0 && XKeysymToKeycode(display, modifier.keysym) == 0) return false;
    }
  }
  if (state.spares.empty()) {
    for (const KeySym keysym : state.typed)
      if (xtest_key_for(state, keysym).code == 0) return false;
  }
  return true;
}

// Posts the step's events in order, each under the server grab of a check
// (xtest_hold): failed at the first the server refused, the check's refusal
// when it no longer holds, taken_at_press at the first press a grab took.
XTestOutcome xtest_events(Display* display, State& state, const XTestHold& hold) {
  const KeyCode shift_code = XKeysymToKeycode(display, XK_Shift_L);
  std::size_t unicode = 0;
  for (const auto& event : hold.events) {
    if (std::holds_alternative<input_plan::ComputerInputEvent::Unicode>(event.value)) {
      // Each key of the text is checked for on its own (xtest_type).
      for (std::size_t at = state.offsets[unicode]; at < state.offsets[unicode + 1]; ++at) {
        const auto typed = xtest_type(display, state, state.typed[at], shift_code, hold);
        if (typed != XTestOutcome::posted) return typed;
      }
      ++unicode;
      continue;
    }
    if (const auto held = hold(); held != XTestOutcome::posted) return held;
    bool done = true;
    if (const auto* move = std::get_if<input_plan::ComputerInputEvent::Move>(&event.value)) {
      done = xtest_motion(display, move->point);
    } else if (const auto* down = std::get_if<input_plan::ComputerInputEvent::Down>(&event.value)) {
      done = xtest_motion(display, down->point);
      if (done) {
        const auto pressed = xtest_button_press(display, state, down->right ? 3 : 1);
        if (pressed != XTestOutcome::posted) return pressed;
      }
      state.button_down = state.button_down || done;
    } else if (const auto* up = std::get_if<input_plan::ComputerInputEvent::Up>(&event.value)) {
      done = xtest_motion(display, up->point) && xtest_button(display, up->right ? 3 : 1, false);
      state.button_down = state.button_down && !done;
    } else if (const auto* key = std::get_if<input_plan::ComputerInputEvent::Key>(&event.value)) {
      const auto modifiers = input_action::computer_input_modifiers();
      const auto* row = input_action::computer_input_key_for_code(key->code);
      const KeyCode code = row != nullptr ? XKeysymToKeycode(display, row->keysym) : 0;
      if (code == 0) return XTestOutcome::failed;
      XTestOutcome outcome = XTestOutcome::posted;
      std::size_t pressed = 0;
      for (; outcome == XTestOutcome::posted && pressed < modifiers.size(); ++pressed)
        if ((key->flags & modifiers[pressed].flag) != 0)
          outcome = xtest_key_press(display, XKeysymToKeycode(display, modifiers[pressed].keysym));
      // (A modifier a grab took is released already.)
      if (outcome == XTestOutcome::taken_at_press) --pressed;
      if (outcome == XTestOutcome::posted) {
        outcome = xtest_key_press(display, code);
        if (outcome == XTestOutcome::posted && !xtest_key(display, code, false)) outcome = XTestOutcome::failed;
      }
      // Every modifier pressed is released, also after a refusal.
      while (pressed > 0) {
        --pressed;
        if ((key->flags & modifiers[pressed].flag) != 0 &&
            !xtest_key(display, XKeysymToKeycode(display, modifiers[pressed].keysym), false) &&
            outcome == XTestOutcome::posted)
          outcome = XTestOutcome::failed;
      }
      if (outcome != XTestOutcome::posted) return outcome;
    } else if (const auto* scroll = std::get_if<input_plan::ComputerInputEvent::Scroll>(&event.value)) {
      done = xtest_motion(display, scroll->point);
      const std::int32_t distances[] = {scroll->dy, scroll->dx};
      const std::optional<unsigned> buttons[] = {xtest_vertical_button(scroll->dy),
                                                 xtest_horizontal_button(scroll->dx)};
      for (int axis = 0; done && axis < 2; ++axis) {
        if (!buttons[axis]) continue;
        for (std::uint32_t click = 0; done && click < xtest_scroll_clicks(distances[axis]); ++click) {
          const auto pressed = xtest_button_press(display, state, *buttons[axis]);
          if (pressed != XTestOutcome::posted) return pressed;
          done = xtest_button(display, *buttons[axis], false);
        }
      }
    }
    if (!done) return XTestOutcome::failed;
  }
  return XTestOutcome::posted;
}

XTestOutcome xtest_step(Display* display, State& state, const input::InputDelivery& delivery,
                        std::span<const input_plan::ComputerInputEvent> events) {
  if (!state.typed.empty() && !xtest_read_mapping(display, state)) return XTestOutcome::failed;
  if (!xtest_keys_available(display, state, events)) return XTestOutcome::unsupported;

  const ::Window target = delivery.window ? static_cast<::Window>(*delivery.window) : 0;
  state.target = target;
  if (delivery.activate && target != 0 &&
      xtest_target_holds(display, state, delivery, events) == XTestOutcome::posted) {
    // A window manager that focuses the window it is clicked in (through a
    // grab of its own that hands the press on) takes the focus from the
    // window the user was in: it is given back after the step as after an
    // activation.
    xtest_remember(display, state);
    // (Without a manager a click moves no focus.)
    state.activated = state.ewmh;
  } else if (delivery.activate && target != 0) {
    // The manager moves the focus through requests of its own: the wait runs
    // without the server grab, and the check under it decides.
    xtest_activate(display, state, target);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kXTestFocusWaitMs);
    for (;;) {
      xtest_errors = 0;
      if (xtest_inside(display, xtest_focus(display), target) &&
          xtest_target_holds(display, state, delivery, events) == XTestOutcome::posted)
        break;
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  xtest_errors = 0;
  const XTestOutcome posted = xtest_events(display, state, XTestHold{display, state, delivery, events});
  xtest_let_go(display, state);
  if (xtest_refused(posted)) {
    xtest_give_back(display, state, target);
    return posted;
  }
  const bool restored = xtest_restore(display, state, true);
  xtest_give_back(display, state, target);
  return posted == XTestOutcome::posted && restored ? XTestOutcome::posted : XTestOutcome::failed;
}

}  // namespace

XTestInput::XTestInput(std::string display, std::shared_ptr<support::Clock> clock)
    : display_name_(std::move(display)),
      clock_(support::Clock::system()),
      state_(std::make_unique<State>()),
      owner_("xtest-input", clock_) {
  // The owner thread's limits run on the system clock; only the waits for the
  // target's client run on the clock given.
  state_->clock = clock ? std::move(clock) : clock_;
  if (display_name_.empty()) {
    const char* from_environment = std::getenv("DISPLAY");
    if (from_environment != nullptr) display_name_ = from_environment;
  }
}

XTestInput::~XTestInput() {
  restore_keyboard_mapping();
  // The state's connection closes with it on its thread (one that broke is
  // left as it is), after what was asked before.
  owner_.post([this] { state_.reset(); });
  owner_.stop();
}

support::owner_thread::Deadline XTestInput::deadline(int milliseconds) const {
  return clock_->now() + std::chrono::milliseconds(milliseconds);
}

namespace {

// Opens the display on first use (and after it broke) and asks for XTest.
bool xtest_connect(State& state, const std::string& name) {
  if (state.display != nullptr) return true;
  if (name.empty()) return false;
  if (!state.connection) state.connection.emplace(name);
  const auto opened = state.connection->open();
  if (!opened) return false;
  Display* display = *opened;
  state.display = display;
  const bool held = xtest_section(state, [&] {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    state.extension = XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == True;
    state.input2 = input_xtest_guard::xtest_input2(display);
    state.active_window = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    state.supporting_check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    state.supported = XInternAtom(display, "_NET_SUPPORTED", False);
    state.wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    state.wm_ping = XInternAtom(display, "_NET_WM_PING", False);
    state.wm_state = XInternAtom(display, "WM_STATE", False);
  });
  state.usable = held && state.extension;
  return held;
}

}  // namespace

bool XTestInput::allowed() {
  // An open connection answers as the owner thread would: without a request.
  if (state_->usable) return true;
  return owner_.ask<bool>(deadline(kXTestPostLimitMs), false,
                          [this] { return xtest_connect(*state_, display_name_) && state_->extension; });
}

// (Status is an Xlib macro here.)
support::Result<void> XTestInput::post(const input::InputDelivery& delivery,
                                       std::span<const input_plan::ComputerInputEvent> events) {
  // The step's own copy: a caller that gave up leaves it to the thread.
  return owner_.ask<support::Result<void>>(
      deadline(kXTestPostLimitMs), support::fail(std::string(kXTestNoDisplay)),
      [this, delivery, events = std::vector<input_plan::ComputerInputEvent>(events.begin(), events.end())]() mutable {
        auto posted = post_on_thread(delivery, events);
        events.clear();
        return posted;
      });
}

support::Result<void> XTestInput::post_on_thread(const input::InputDelivery& delivery,
                                                 std::span<const input_plan::ComputerInputEvent> events) {
  auto& state = *state_;
  if (!xtest_connect(state, display_name_) || !state.extension) return support::fail(std::string(kXTestNoDisplay));

  // The typed keysyms, worked out before the X section.
  state.typed.clear();
  state.offsets.assign(1, 0);
  for (const auto& event : events) {
    if (const auto* text = std::get_if<input_plan::ComputerInputEvent::Unicode>(&event.value)) {
      for (const char32_t code_point : xtest_code_points(text->units)) state.typed.push_back(xtest_keysym(code_point));
      state.offsets.push_back(state.typed.size());
    }
  }
  state.remapped.reserve(state.remapped.size() + state.typed.size());
  state.row.reserve(64);
  state.activated = false;

  Display* display = state.display;
  XTestOutcome outcome = XTestOutcome::failed;
  const bool whole = xtest_section(state, [&] {
    outcome = xtest_step(display, state, delivery, events);
    // A refusal or an X error midway still gives every spare key code back.
    if (!state.remapped.empty()) xtest_restore(display, state, !xtest_refused(outcome));
  });
  state.typed.assign(state.typed.size(), 0);
  state.typed.clear();
  if (!whole) return support::fail(std::string(kXTestNoDisplay));
  switch (outcome) {
    case XTestOutcome::posted:
      return {};
    case XTestOutcome::target_changed:
      return support::fail(std::string(input::kInputTargetChanged));
    case XTestOutcome::foreign_window:
      return support::fail(std::string(kXTestForeignWindow));
    case XTestOutcome::device_taken:
      return support::fail(std::string(kXTestDeviceTaken));
    case XTestOutcome::key_grabbed:
      return support::fail(std::string(kXTestKeyGrabbed));
    case XTestOutcome::button_grabbed:
      return support::fail(std::string(kXTestButtonGrabbed));
    case XTestOutcome::taken_at_press:
      return support::fail(std::string(kXTestTakenAtPress));
    case XTestOutcome::unsupported:
      return support::fail(std::string(input_action::kInputKeyNotSupported));
    case XTestOutcome::failed:
      break;
  }
  return support::fail(std::string(kXTestNoDisplay));
}

void XTestInput::release_left(input_action::ComputerInputPoint point) {
  (void)owner_.ask<bool>(deadline(kXTestPostLimitMs), false, [this, point] {
    auto& state = *state_;
    if (!xtest_connect(state, display_name_) || !state.extension) return false;
    Display* display = state.display;
    xtest_section(state, [&] {
      xtest_motion(display, point);
      xtest_button(display, 1, false);
    });
    state.button_down = false;
    return true;
  });
}

void XTestInput::restore_keyboard_mapping() {
  // A step waiting for its target's client gives its spares back now.
  state_->stopping = true;
  (void)owner_.ask<bool>(deadline(kXTestStopWaitMs), false, [this] {
    auto& state = *state_;
    if (state.display == nullptr || state.remapped.empty()) return false;
    Display* display = state.display;
    xtest_section(state, [&] { xtest_restore(display, state, false); });
    return true;
  });
}

}  // namespace computer_use_helper::input_xtest
