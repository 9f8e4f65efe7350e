// What the XTest poster asks the X server, never another client, about where
// a press will go: which client made each window on the way to the target,
// whether the XTest devices still feed their master devices, and whether
// another client holds a passive grab that a press would set off.
//
// A window's client is read from its id: the server gives every client one
// base and one mask for the ids it makes (the mask is the same for every
// client of a server, the base differs), so `id & ~mask` names the client
// that made the window, whoever reparented it since. The root and the other
// windows of the server itself have base 0.
//
// The XTest devices: the server posts a client's synthetic events through the
// XTest slave devices of its client pointer's master pair ("Virtual core
// XTEST pointer" and "... XTEST keyboard" for the core pair). A client that
// grabs such a slave through XInput 2, actively or when a passive grab of its
// own activates, detaches it from its master for the grab: its events then
// reach that client alone, while the core grabs of the master still succeed.
//
// Passive grabs: another client's grab of a key or button combination on a
// window shows only as a BadAccess answer to the same grab tried on that
// window (a grab of AnyKey or AnyModifier conflicts with every combination it
// covers). The probe tries the grab and lets go of it at once, under the
// caller's server grab, so no press of any device runs meanwhile. It cannot
// tell who holds the grab (the target's own client included) and does not see
// XInput 2 passive grabs on a device the core grab does not conflict with.
//
// Every call runs on the poster's thread inside its error section; each probe
// opens a section of its own for the answers it reads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/x11/connection.hpp"

namespace computer_use_helper::input_xtest_guard {

using platform::x11::WindowId;

// The client base of a resource id on `display`'s server.
WindowId xtest_client_base(_XDisplay* display, WindowId id);

// Whether the display speaks XInput 2 (asked once per connection, before any
// other call here that reads devices).
bool xtest_input2(_XDisplay* display);

// Whether both XTest slave devices of this connection's master pair are
// attached to their masters (and named once each). False without XInput 2.
bool xtest_devices_attached(_XDisplay* display);

// The windows that take pointer input at a root point, from the root's child
// down to the deepest (as XTranslateCoordinates finds them: unmapped windows
// and those whose input shape leaves the point out are skipped; InputOnly
// windows count).
std::vector<WindowId> xtest_path_at(_XDisplay* display, int x, int y);

// Whether `target` lies on `path` and every window on it from `target` down
// was made by `target`'s client.
bool xtest_path_of_target(_XDisplay* display, std::span<const WindowId> path, WindowId target);

// Whether every window on `path` below `from` (when `from` lies on it) was
// made by `target`'s client: the windows inside the focus window under the
// pointer, which take the keys there.
bool xtest_path_below_of_target(_XDisplay* display, std::span<const WindowId> path, WindowId from, WindowId target);

// Whether `focus` is `target` or lies inside it, with every window from the
// focus up to the target made by the target's client.
bool xtest_focus_of_target(_XDisplay* display, WindowId focus, WindowId target);

// One press as a passive grab would match it: the key code or button, and
// the modifier state at the press.
struct XTestPress {
  unsigned detail = 0;
  unsigned modifiers = 0;
  bool operator==(const XTestPress&) const = default;
};

// The modifiers down now (the core state of Shift, Lock, Control, Mod1 to
// Mod5, locked ones included), and the modifier a key code sets (0 for none).
unsigned xtest_modifier_state(_XDisplay* display);
unsigned xtest_modifier_of(_XDisplay* display, unsigned code);

// Whether another client holds a passive grab of one of the presses on one
// of the windows.
bool xtest_keys_grabbed(_XDisplay* display, std::span<const WindowId> windows, std::span<const XTestPress> presses);
bool xtest_buttons_grabbed(_XDisplay* display, std::span<const WindowId> windows, std::span<const XTestPress> presses);

}  // namespace computer_use_helper::input_xtest_guard
