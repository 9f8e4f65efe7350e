#include "helper/input_xtest.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <limits>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/window_system/x11_desktop.hpp"

// Xlib's macros (Status, None, Bool) come last and stay in this source: it
// builds outside the unity batches.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/window_system/x11_tree.hpp"

namespace computer_use_helper {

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

// Xlib's error handlers are process-wide: one X section at a time in the
// process holds them (the lock the window system's looks take too). Errors of the poster's own connection are counted (a
// window gone, a refused mapping) and end what the section was doing; a
// connection that breaks makes Xlib call the exit handler, which jumps back to
// the section's start. Between the jump's start and any Xlib call nothing owns
// a resource the jump would skip: the section works in buffers the state owns.
std::jmp_buf xtest_broke;
Display* xtest_watched = nullptr;
int xtest_errors = 0;

int xtest_note_error(Display* display, XErrorEvent*) {
  if (display == xtest_watched) ++xtest_errors;
  return 0;
}
int xtest_ignore_io_error(Display*) { return 0; }
void xtest_escape_io_exit(Display*, void*) { std::longjmp(xtest_broke, 1); }

enum class XTestOutcome { posted, target_changed, unsupported, failed };

}  // namespace

struct XTestInput::State {
  Display* display = nullptr;
  bool extension = false;
  Atom active_window = 0, supporting_check = 0, supported = 0, wm_pid = 0;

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
  Atom wm_protocols = 0, wm_ping = 0, wm_state = 0;
  long ping_stamp = 0;

  // What the focus was before an activation.
  bool ewmh = false;
  ::Window previous = 0;
  bool activated = false;

  void forget() {
    display = nullptr;
    extension = false;
    remapped.clear();
  }
};

namespace {

using State = XTestInput::State;

// Runs `body` with the poster's error handlers; false when the connection broke
// (the display is then forgotten, never closed: Xlib may not touch it again).
template <class Body>
bool xtest_section(State& state, Body&& body) {
  std::lock_guard hold(platform::window_system::x11::error_handler_lock());
  const auto previous = XSetErrorHandler(xtest_note_error);
  const auto previous_io = XSetIOErrorHandler(xtest_ignore_io_error);
  xtest_watched = state.display;
  xtest_errors = 0;
  XSetIOErrorExitHandler(state.display, xtest_escape_io_exit, nullptr);
  volatile bool broke = false;
  if (setjmp(xtest_broke) == 0)
    body();
  else
    broke = true;
  xtest_watched = nullptr;
  XSetIOErrorHandler(previous_io);
  XSetErrorHandler(previous);
  if (broke) state.forget();
  return !broke;
}

// Flushes the requests and answers whether the server refused none of them
// since the section started.
bool xtest_synced(Display* display) {
  XSync(display, False);
  return xtest_errors == 0;
}

::Window xtest_root(Display* display) { return DefaultRootWindow(display); }

// The first item of a format-32 property, 0 when absent.
unsigned long xtest_cardinal(Display* display, ::Window window, Atom property, Atom type) {
  std::vector<unsigned long> items;
  platform::window_system::x11::read_cardinals(display, window, property, type, items, 1);
  return items.empty() ? 0 : items.front();
}

// Whether an EWMH manager runs and takes _NET_ACTIVE_WINDOW requests.
bool xtest_ewmh(Display* display, const State& state) {
  const ::Window root = xtest_root(display);
  const auto check = xtest_cardinal(display, root, state.supporting_check, XA_WINDOW);
  if (check == 0 || xtest_cardinal(display, check, state.supporting_check, XA_WINDOW) != check) return false;
  std::vector<unsigned long> atoms;
  platform::window_system::x11::read_cardinals(display, root, state.supported, XA_ATOM, atoms, 4096);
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
  const ::Window root = xtest_root(display);
  for (int steps = 0; window != 0 && window != root && steps < 64; ++steps) {
    if (window == target) return true;
    ::Window found_root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &found_root, &parent, &children, &count)) return false;
    if (children != nullptr) XFree(children);
    window = parent;
  }
  return false;
}

// Whether the focus window or one of its ancestors is a window of `pid`.
bool xtest_focus_of_process(Display* display, const State& state, std::int32_t pid) {
  const ::Window root = xtest_root(display);
  ::Window window = xtest_focus(display);
  for (int steps = 0; window != 0 && window != root && steps < 64; ++steps) {
    if (xtest_cardinal(display, window, state.wm_pid, XA_CARDINAL) == static_cast<unsigned long>(pid) && pid > 0)
      return true;
    ::Window found_root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &found_root, &parent, &children, &count)) return false;
    if (children != nullptr) XFree(children);
    window = parent;
  }
  return false;
}

// A window-list coordinate as a root pixel: the pixel the point lies in.
int xtest_pixel(double value) {
  const double floor = std::floor(value);
  if (!(floor > -1e6 && floor < 1e6)) return 0;
  return static_cast<int>(floor);
}

// The top-level window that takes pointer input at a root point: the server
// skips unmapped windows and those whose input shape leaves the point out.
::Window xtest_top_at(Display* display, int x, int y) {
  const ::Window root = xtest_root(display);
  int child_x = 0, child_y = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(display, root, root, x, y, &child_x, &child_y, &child)) return 0;
  return child;
}

// The check just before a step's events: the focus for keyboard events, the
// top-level at every pointer point for pointer events.
bool xtest_target_holds(Display* display, const State& state, const InputDelivery& delivery,
                        std::span<const ComputerInputEvent> events) {
  const ::Window target = delivery.window ? static_cast<::Window>(*delivery.window) : 0;
  bool keyboard = false;
  for (const auto& event : events) keyboard = keyboard || !event.pointer();
  if (keyboard) {
    if (target != 0) {
      if (!xtest_inside(display, xtest_focus(display), target)) return false;
    } else if (!xtest_focus_of_process(display, state, delivery.pid)) {
      return false;
    }
  }
  ::Window top = 0;
  for (const auto& event : events) {
    const auto point = event.point();
    if (!point) continue;
    if (target == 0) return false;
    if (top == 0) top = platform::window_system::x11::top_level(display, target);
    if (top == 0) return false;
    const ::Window at = xtest_top_at(display, xtest_pixel(point->x), xtest_pixel(point->y));
    if (at != top) return false;
  }
  return xtest_synced(display);
}

void xtest_send_active(Display* display, const State& state, ::Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.serial = 0;
  event.xclient.send_event = True;
  event.xclient.display = display;
  event.xclient.window = window;
  event.xclient.message_type = state.active_window;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // the source: a pager, on the user's behalf
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  XSendEvent(display, xtest_root(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

// The managed client window holding `window` (the first of it and its
// ancestors that its manager gave a WM_STATE), 0 for none.
::Window xtest_client_of(Display* display, const State& state, ::Window window) {
  const ::Window root = xtest_root(display);
  for (int steps = 0; window != 0 && window != root && steps < 64; ++steps) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool managed = XGetWindowProperty(display, window, state.wm_state, 0, 0, False, AnyPropertyType, &actual,
                                            &format, &count, &after, &data) == Success &&
                         actual != 0;
    if (data != nullptr) XFree(data);
    if (managed) return window;
    ::Window found_root = 0, parent = 0, *children = nullptr;
    unsigned int child_count = 0;
    if (!XQueryTree(display, window, &found_root, &parent, &children, &child_count)) return 0;
    if (children != nullptr) XFree(children);
    window = parent;
  }
  return 0;
}

// Gives `target` the focus as the desktop does; remembers who had it.
void xtest_activate(Display* display, State& state, ::Window target) {
  state.ewmh = xtest_ewmh(display, state);
  if (state.ewmh) {
    // The window that holds the input focus is the truth; the manager's
    // _NET_ACTIVE_WINDOW may still name the one before it.
    const ::Window focus = xtest_focus(display);
    const ::Window client = focus != 0 ? xtest_client_of(display, state, focus) : 0;
    state.previous =
        client != 0 ? client : xtest_cardinal(display, xtest_root(display), state.active_window, XA_WINDOW);
    xtest_send_active(display, state, target);
  } else {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    state.previous = focus;
    XRaiseWindow(display, target);
    XSetInputFocus(display, target, RevertToParent, CurrentTime);
  }
  state.activated = true;
  XSync(display, False);
}

// Gives the focus back to whoever had it before the activation.
void xtest_give_back(Display* display, State& state, ::Window target) {
  if (!state.activated) return;
  state.activated = false;
  if (state.ewmh) {
    if (state.previous != 0 && state.previous != target) xtest_send_active(display, state, state.previous);
  } else if (state.previous == 0 || state.previous == PointerRoot) {
    XSetInputFocus(display, state.previous, RevertToPointerRoot, CurrentTime);
  } else if (state.previous != target) {
    const ::Window top = platform::window_system::x11::top_level(display, state.previous);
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

struct XTestKey {
  KeyCode code = 0;
  bool shift = false;
};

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

// Waits until the target's client has read the keys posted so far: a client
// reads its events in order, so its answer to a _NET_WM_PING sent after them
// (sent back to the root window) comes once it has read them. A client that
// takes no pings, or answers none in time, is given kXTestRemapSettleMs.
void xtest_catch_up(Display* display, State& state) {
  const ::Window root = xtest_root(display);
  const int before = xtest_errors;
  if (state.target == 0 || !xtest_answers_ping(display, state, state.target) || xtest_errors != before) {
    xtest_errors = before;
    std::this_thread::sleep_for(std::chrono::milliseconds(kXTestRemapSettleMs));
    return;
  }
  const long stamp = ++state.ping_stamp;
  XSelectInput(display, root, SubstructureNotifyMask);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.send_event = True;
  event.xclient.display = display;
  event.xclient.window = state.target;
  event.xclient.message_type = state.wm_protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(state.wm_ping);
  event.xclient.data.l[1] = stamp;
  event.xclient.data.l[2] = static_cast<long>(state.target);
  XSendEvent(display, state.target, False, NoEventMask, &event);
  XFlush(display);
  bool answered = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kXTestPingWaitMs);
  while (!answered) {
    while (!answered && XPending(display) > 0) {
      XNextEvent(display, &event);
      answered = event.type == ClientMessage && event.xclient.message_type == state.wm_protocols &&
                 static_cast<Atom>(event.xclient.data.l[0]) == state.wm_ping && event.xclient.data.l[1] == stamp;
    }
    if (answered || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  XSelectInput(display, root, NoEventMask);
  XSync(display, True);  // what the root sent meanwhile is dropped
  xtest_errors = before;
  if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(kXTestRemapSettleMs));
}

// Gives every remapped spare key code its empty mapping back, after the
// target's client has read the keys typed with it.
bool xtest_restore(Display* display, State& state, bool settle) {
  if (state.remapped.empty()) return true;
  if (settle) xtest_catch_up(display, state);
  state.row.assign(static_cast<std::size_t>(state.per_code), NoSymbol);
  const int before = xtest_errors;
  for (const auto& entry : state.remapped)
    XChangeKeyboardMapping(display, entry.code, state.per_code, state.row.data(), 1);
  XSync(display, False);
  if (xtest_errors != before) return false;
  state.remapped.clear();
  return true;
}

// A spare key code holding `keysym` for this step, mapping one when needed;
// 0 when none is left.
KeyCode xtest_spare_for(Display* display, State& state, KeySym keysym) {
  for (const auto& entry : state.remapped)
    if (entry.keysym == keysym) return entry.code;
  if (state.remapped.size() >= state.spares.size()) {
    // Every spare holds another keysym of this step: give them back first.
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

// Types one keysym: its key (with Shift on the shifted level) or a spare key code.
bool xtest_type(Display* display, State& state, KeySym keysym, KeyCode shift_code) {
  auto key = xtest_key_for(state, keysym);
  if (key.code != 0 && key.shift && shift_code == 0) key = {};
  if (key.code == 0) {
    const KeyCode spare = xtest_spare_for(display, state, keysym);
    if (spare == 0) return false;
    key = {spare, false};
  }
  if (key.shift && !xtest_key(display, shift_code, true)) return false;
  const bool typed = xtest_key(display, key.code, true) && xtest_key(display, key.code, false);
  if (key.shift && !xtest_key(display, shift_code, false)) return false;
  return typed;
}

bool xtest_motion(Display* display, ComputerInputPoint point) {
  XTestFakeMotionEvent(display, DefaultScreen(display), xtest_pixel(point.x), xtest_pixel(point.y), CurrentTime);
  return xtest_synced(display);
}

bool xtest_button(Display* display, unsigned button, bool press) {
  XTestFakeButtonEvent(display, button, press ? True : False, CurrentTime);
  return xtest_synced(display);
}

// Whether every key of the step can be typed: the named keys and modifiers
// on the layout, a spare key code for keysyms the layout lacks.
bool xtest_keys_available(Display* display, const State& state, std::span<const ComputerInputEvent> events) {
  for (const auto& event : events) {
    if (const auto* key = std::get_if<ComputerInputEvent::Key>(&event.value)) {
      const auto* row = computer_input_key_for_code(key->code);
      if (row == nullptr || XKeysymToKeycode(display, row->keysym) == 0) return false;
      for (const auto& modifier : computer_input_modifiers())
        if ((key->flags & modifier.flag) != 0 && XKeysymToKeycode(display, modifier.keysym) == 0) return false;
    }
  }
  if (state.spares.empty()) {
    for (const KeySym keysym : state.typed)
      if (xtest_key_for(state, keysym).code == 0) return false;
  }
  return true;
}

// Posts the step's events in order; false at the first the server refused.
bool xtest_events(Display* display, State& state, std::span<const ComputerInputEvent> events) {
  const KeyCode shift_code = XKeysymToKeycode(display, XK_Shift_L);
  std::size_t unicode = 0;
  for (const auto& event : events) {
    bool done = true;
    if (const auto* move = std::get_if<ComputerInputEvent::Move>(&event.value)) {
      done = xtest_motion(display, move->point);
    } else if (const auto* down = std::get_if<ComputerInputEvent::Down>(&event.value)) {
      done = xtest_motion(display, down->point) && xtest_button(display, down->right ? 3 : 1, true);
    } else if (const auto* up = std::get_if<ComputerInputEvent::Up>(&event.value)) {
      done = xtest_motion(display, up->point) && xtest_button(display, up->right ? 3 : 1, false);
    } else if (std::holds_alternative<ComputerInputEvent::Unicode>(event.value)) {
      for (std::size_t at = state.offsets[unicode]; done && at < state.offsets[unicode + 1]; ++at)
        done = xtest_type(display, state, state.typed[at], shift_code);
      ++unicode;
    } else if (const auto* key = std::get_if<ComputerInputEvent::Key>(&event.value)) {
      const auto modifiers = computer_input_modifiers();
      const auto* row = computer_input_key_for_code(key->code);
      const KeyCode code = row != nullptr ? XKeysymToKeycode(display, row->keysym) : 0;
      if (code == 0) return false;
      std::size_t pressed = 0;
      for (; done && pressed < modifiers.size(); ++pressed)
        if ((key->flags & modifiers[pressed].flag) != 0)
          done = xtest_key(display, XKeysymToKeycode(display, modifiers[pressed].keysym), true);
      if (done) done = xtest_key(display, code, true) && xtest_key(display, code, false);
      // Every modifier pressed is released, also after a refusal.
      while (pressed > 0) {
        --pressed;
        if ((key->flags & modifiers[pressed].flag) != 0)
          done = xtest_key(display, XKeysymToKeycode(display, modifiers[pressed].keysym), false) && done;
      }
    } else if (const auto* scroll = std::get_if<ComputerInputEvent::Scroll>(&event.value)) {
      done = xtest_motion(display, scroll->point);
      const std::int32_t distances[] = {scroll->dy, scroll->dx};
      const std::optional<unsigned> buttons[] = {xtest_vertical_button(scroll->dy),
                                                 xtest_horizontal_button(scroll->dx)};
      for (int axis = 0; done && axis < 2; ++axis) {
        if (!buttons[axis]) continue;
        for (std::uint32_t click = 0; done && click < xtest_scroll_clicks(distances[axis]); ++click)
          done = xtest_button(display, *buttons[axis], true) && xtest_button(display, *buttons[axis], false);
      }
    }
    if (!done) return false;
  }
  return true;
}

XTestOutcome xtest_step(Display* display, State& state, const InputDelivery& delivery,
                        std::span<const ComputerInputEvent> events) {
  if (!state.typed.empty() && !xtest_read_mapping(display, state)) return XTestOutcome::failed;
  if (!xtest_keys_available(display, state, events)) return XTestOutcome::unsupported;

  const ::Window target = delivery.window ? static_cast<::Window>(*delivery.window) : 0;
  state.target = target;
  bool holds = xtest_target_holds(display, state, delivery, events);
  if (!holds && delivery.activate && target != 0) {
    xtest_activate(display, state, target);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kXTestFocusWaitMs);
    for (;;) {
      xtest_errors = 0;
      holds = xtest_inside(display, xtest_focus(display), target) &&
              xtest_target_holds(display, state, delivery, events);
      if (holds || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!holds) {
      // The pointer check alone decides for pointer steps.
      xtest_errors = 0;
      holds = xtest_target_holds(display, state, delivery, events);
    }
  }
  if (!holds) {
    xtest_give_back(display, state, target);
    return XTestOutcome::target_changed;
  }
  xtest_errors = 0;
  const bool posted = xtest_events(display, state, events);
  const bool restored = xtest_restore(display, state, true);
  xtest_give_back(display, state, target);
  return posted && restored ? XTestOutcome::posted : XTestOutcome::failed;
}

}  // namespace

XTestInput::XTestInput(std::string display) : display_name_(std::move(display)), state_(std::make_unique<State>()) {
  if (display_name_.empty()) {
    const char* from_environment = std::getenv("DISPLAY");
    if (from_environment != nullptr) display_name_ = from_environment;
  }
}

XTestInput::~XTestInput() {
  restore_keyboard_mapping();
  std::lock_guard hold(mutex_);
  auto& state = *state_;
  if (state.display == nullptr) return;
  Display* display = state.display;
  // A connection that broke meanwhile is left as it is.
  xtest_section(state, [&] { XCloseDisplay(display); });
  state.forget();
}

namespace {

// Opens the display on first use (and after it broke) and asks for XTest.
bool xtest_connect(State& state, const std::string& name) {
  if (state.display != nullptr) return true;
  if (name.empty()) return false;
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return false;
  state.display = display;
  return xtest_section(state, [&] {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    state.extension = XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == True;
    state.active_window = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    state.supporting_check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    state.supported = XInternAtom(display, "_NET_SUPPORTED", False);
    state.wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    state.wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    state.wm_ping = XInternAtom(display, "_NET_WM_PING", False);
    state.wm_state = XInternAtom(display, "WM_STATE", False);
  });
}

}  // namespace

bool XTestInput::allowed() {
  std::lock_guard hold(mutex_);
  return xtest_connect(*state_, display_name_) && state_->extension;
}

// (Status is an Xlib macro here.)
support::Result<void> XTestInput::post(const InputDelivery& delivery, std::span<const ComputerInputEvent> events) {
  std::lock_guard hold(mutex_);
  auto& state = *state_;
  if (!xtest_connect(state, display_name_) || !state.extension) return support::fail(std::string(kXTestNoDisplay));

  // The typed keysyms, worked out before the X section.
  state.typed.clear();
  state.offsets.assign(1, 0);
  for (const auto& event : events) {
    if (const auto* text = std::get_if<ComputerInputEvent::Unicode>(&event.value)) {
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
    if (!state.remapped.empty()) xtest_restore(display, state, outcome != XTestOutcome::target_changed);
  });
  state.typed.assign(state.typed.size(), 0);
  state.typed.clear();
  if (!whole) return support::fail(std::string(kXTestNoDisplay));
  switch (outcome) {
    case XTestOutcome::posted:
      return {};
    case XTestOutcome::target_changed:
      return support::fail(std::string(kInputTargetChanged));
    case XTestOutcome::unsupported:
      return support::fail(std::string(kInputKeyNotSupported));
    case XTestOutcome::failed:
      break;
  }
  return support::fail(std::string(kXTestNoDisplay));
}

void XTestInput::release_left(ComputerInputPoint point) {
  std::lock_guard hold(mutex_);
  auto& state = *state_;
  if (!xtest_connect(state, display_name_) || !state.extension) return;
  Display* display = state.display;
  xtest_section(state, [&] {
    xtest_motion(display, point);
    xtest_button(display, 1, false);
  });
}

void XTestInput::restore_keyboard_mapping() {
  std::unique_lock hold(mutex_, std::chrono::milliseconds(kXTestStopWaitMs));
  if (!hold.owns_lock()) return;
  auto& state = *state_;
  if (state.display == nullptr || state.remapped.empty()) return;
  Display* display = state.display;
  xtest_section(state, [&] { xtest_restore(display, state, false); });
}

}  // namespace computer_use_helper
