/*
 * Answers yes-or-no questions about the X server's state before synthetic input is posted: whose
 * windows would take the input, whether the XTest devices still feed their masters, and whether a
 * press is already grabbed. Ownership tests compare id bases from xtest_client_base, over a path
 * that xtest_path_at collects for a point or over the ancestors of the focus window. The functions
 * keep no state between calls, so an answer holds only while the caller keeps other clients from
 * changing the server.
 */
#include "helper/input/input_xtest_guard.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/x11/tree.hpp"

// Xlib's macros (Status, None, Bool) come last and stay in this source: it
// builds outside the unity batches.
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <xcb/xcb.h>

namespace computer_use_helper::input_xtest_guard {

WindowId xtest_client_base(_XDisplay* display, WindowId id) {
  xcb_connection_t* connection = XGetXCBConnection(display);
  const xcb_setup_t* setup = connection != nullptr ? xcb_get_setup(connection) : nullptr;
  // Without the setup every id counts as its own client: nothing matches.
  if (setup == nullptr) return id;
  // The server gives each connection its own id range, and the mask covers the bits a client picks
  // itself. With a mask of 0x1fffff, id 0x3a00007 gives base 0x3a00000, as does every other window
  // of that connection.
  return id & ~static_cast<WindowId>(setup->resource_id_mask);
}

// XIQueryVersion also announces to the server which version this client speaks, so it belongs
// before the other XInput 2 requests on the connection.
bool xtest_input2(_XDisplay* display) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 0;
  return XIQueryVersion(display, &major, &minor) == Success && major >= 2;
}

bool xtest_devices_attached(_XDisplay* display) {
  int master_pointer = 0;
  if (!XIGetClientPointer(display, None, &master_pointer)) return false;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  if (devices == nullptr) return false;
  const XIDeviceInfo* pointer = nullptr;
  // The entry must still be a master pointer. The pointer kept here points into the devices array,
  // which therefore stays allocated until the end.
  for (int at = 0; at < count; ++at)
    if (devices[at].deviceid == master_pointer && devices[at].use == XIMasterPointer) pointer = &devices[at];
  bool attached = false;
  constexpr std::string_view kPointerSuffix = " pointer";
  if (pointer != nullptr && pointer->name != nullptr) {
    const std::string_view master_name = pointer->name;
    if (master_name.ends_with(kPointerSuffix)) {
      // The server names a master pair's XTest slaves after it.
      const std::string base(master_name.substr(0, master_name.size() - kPointerSuffix.size()));
      // For a master named "Virtual core pointer" the base is "Virtual core", so the slaves sought
      // are "Virtual core XTEST pointer" and "Virtual core XTEST keyboard". A master pointer's
      // attachment is its paired master keyboard, hence the second master id.
      const struct {
        std::string name;
        int use;
        int master;
      } wanted[] = {{base + " XTEST pointer", XISlavePointer, pointer->deviceid},
                    {base + " XTEST keyboard", XISlaveKeyboard, pointer->attachment}};
      attached = true;
      for (const auto& slave : wanted) {
        int named = 0;
        bool fed = false;
        for (int at = 0; at < count; ++at) {
          if (devices[at].name == nullptr || slave.name != devices[at].name) continue;
          ++named;
          fed = devices[at].use == slave.use && devices[at].attachment == slave.master;
        }
        // Exactly one device may bear the name: with none there is nothing to judge, and with two
        // the name no longer tells which one is meant. A detached slave is reported as floating,
        // so its use fails the comparison above.
        attached = attached && named == 1 && fed;
      }
    }
  }
  XIFreeDeviceInfo(devices);
  return attached;
}

// Returns the windows under a root point from the root's child down to the deepest; the root
// itself is left out, and a point over bare root gives an empty path.
std::vector<WindowId> xtest_path_at(_XDisplay* display, int x, int y) {
  std::vector<WindowId> path;
  const ::Window root = DefaultRootWindow(display);
  ::Window parent = root;
  while (path.size() < platform::x11::kTreeDepthLimit) {
    int child_x = 0, child_y = 0;
    ::Window child = 0;
    // The source stays the root on each pass, so x and y remain root coordinates while only the
    // destination moves down.
    if (!XTranslateCoordinates(display, root, parent, x, y, &child_x, &child_y, &child) || child == 0) break;
    path.push_back(child);
    parent = child;
  }
  return path;
}

// Relies on the top-down order of the path: the windows checked are the target and those after it,
// so a window manager's frame before it does not matter.
bool xtest_path_of_target(_XDisplay* display, std::span<const WindowId> path, WindowId target) {
  const auto at = std::find(path.begin(), path.end(), target);
  if (at == path.end()) return false;
  const WindowId client = xtest_client_base(display, target);
  return std::all_of(at, path.end(), [&](WindowId window) { return xtest_client_base(display, window) == client; });
}

// A key goes to a window under the pointer only if that lies inside the focus window. When `from`
// is not on the path, no such window exists and the answer is true.
bool xtest_path_below_of_target(_XDisplay* display, std::span<const WindowId> path, WindowId from, WindowId target) {
  const auto at = std::find(path.begin(), path.end(), from);
  if (at == path.end()) return true;
  const WindowId client = xtest_client_base(display, target);
  return std::all_of(at, path.end(), [&](WindowId window) { return xtest_client_base(display, window) == client; });
}

// Succeeds only on reaching the target with each window visited so far, the target included,
// having its client base. A chain that ends without the target is refused.
bool xtest_focus_of_target(_XDisplay* display, WindowId focus, WindowId target) {
  if (focus == 0 || target == 0) return false;
  const WindowId client = xtest_client_base(display, target);
  for (const WindowId window : platform::x11::ancestors(display, focus).chain) {
    if (xtest_client_base(display, window) != client) return false;
    if (window == target) return true;
  }
  return false;
}

unsigned xtest_modifier_state(_XDisplay* display) {
  ::Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y, &mask);
  // The low eight bits are Shift, Lock, Control and Mod1 to Mod5; the pointer button bits above
  // them are dropped. Control with button 1 down reads 0x104 and gives 0x04.
  return mask & 0xFF;
}

unsigned xtest_modifier_of(_XDisplay* display, unsigned code) {
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  unsigned mask = 0;
  // The map is eight rows of max_keypermod key codes, padded with 0, which is why code 0 must
  // never match. With four per row, a code at index 8 is in row 2 and gives mask 4, Control; a key
  // in several rows gets all their bits.
  for (int modifier = 0; modifier < 8; ++modifier)
    for (int at = 0; at < map->max_keypermod; ++at)
      if (code != 0 && map->modifiermap[modifier * map->max_keypermod + at] == code) mask |= 1u << modifier;
  XFreeModifiermap(map);
  return mask;
}

namespace {

// Tries each press's grab on each window and lets go of every one at once:
// true when the server answered BadAccess to any of them. Other errors (a
// window gone meanwhile) are left to the checks of the window.
template <class Grab, class Ungrab>
bool xtest_grabbed(_XDisplay* display, std::span<const WindowId> windows, std::span<const XTestPress> presses,
                   Grab grab, Ungrab ungrab) {
  std::vector<XTestPress> distinct;
  for (const auto& press : presses)
    if (std::find(distinct.begin(), distinct.end(), press) == distinct.end()) distinct.push_back(press);
  bool refused = false;
  {
    // Handles errors for the grabs and ungrabs alike, and must outlive the XSync below, since Xlib
    // reports a failed request only when its error is read.
    const platform::x11::ErrorSection section(
        display, [&](const platform::x11::Error& error) { refused = refused || error.code == BadAccess; });
    for (const WindowId window : windows)
      for (const auto& press : distinct) grab(window, press);
    // One round trip after the whole batch brings back the errors of all the grabs.
    XSync(display, False);
    // Ungrabbing a combination that was refused does nothing, so no record of successes is needed.
    // It would, however, drop a passive grab this connection already held on the same window and
    // combination.
    for (const WindowId window : windows)
      for (const auto& press : distinct) ungrab(window, press);
  }
  return refused;
}

}  // namespace

bool xtest_keys_grabbed(_XDisplay* display, std::span<const WindowId> windows, std::span<const XTestPress> presses) {
  return xtest_grabbed(
      display, windows, presses,
      [&](WindowId window, const XTestPress& press) {
        // The grab is passive and only registers the combination, so trying it does not take the
        // keyboard. Modifiers match exactly, but another client's grab for any modifier conflicts
        // as well.
        XGrabKey(display, static_cast<int>(press.detail), press.modifiers, window, False, GrabModeAsync, GrabModeAsync);
      },
      [&](WindowId window, const XTestPress& press) {
        XUngrabKey(display, static_cast<int>(press.detail), press.modifiers, window);
      });
}

bool xtest_buttons_grabbed(_XDisplay* display, std::span<const WindowId> windows, std::span<const XTestPress> presses) {
  return xtest_grabbed(
      display, windows, presses,
      [&](WindowId window, const XTestPress& press) {
        XGrabButton(display, press.detail, press.modifiers, window, False, ButtonPressMask, GrabModeAsync,
                    GrabModeAsync, None, None);
      },
      [&](WindowId window, const XTestPress& press) { XUngrabButton(display, press.detail, press.modifiers, window); });
}

}  // namespace computer_use_helper::input_xtest_guard
