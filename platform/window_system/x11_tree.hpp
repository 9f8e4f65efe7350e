// Small reads of an X display shared by the sources that talk Xlib (the window
// system's looks, the helper's input poster and its tests). This header
// includes Xlib, whose macros (Status, None, Bool) stay out of the unity
// batches: include it only from a source built outside them.
#pragma once

#include <vector>

#include <X11/Xlib.h>

namespace platform::window_system::x11 {

// The child of the root that holds `window` (itself when it is one); 0 when
// the window is gone or lies deeper than 64 levels.
inline ::Window top_level(Display* display, ::Window window) {
  const ::Window root = DefaultRootWindow(display);
  for (int steps = 0; window != 0 && window != root && steps < 64; ++steps) {
    ::Window found_root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &found_root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    if (parent == root) return window;
    window = parent;
  }
  return 0;
}

// A property's items of format 32 (as unsigned longs, Xlib's form), at most
// `limit` of them, or none. `out` is filled in place so that no owned object
// lives across the request.
inline void read_cardinals(Display* display, ::Window window, Atom property, Atom type,
                           std::vector<unsigned long>& out, long limit = 65536) {
  out.clear();
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, limit, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 32 && actual == type) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
}

}  // namespace platform::window_system::x11
