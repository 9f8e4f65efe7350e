/*
 * Each question is answered from one upward walk: ancestors collects the chain with XQueryTree,
 * and the other functions search it or take its last entry. Nothing is cached, so every call walks
 * again.
 */
#include "platform/x11/tree.hpp"

#include "platform/x11/properties.hpp"

// Xlib's macros (Status, None, Bool) come last and stay in this source: it
// builds outside the unity batches.
#include <X11/Xlib.h>

namespace platform::x11 {

Ancestry ancestors(_XDisplay* display, WindowId window) {
  Ancestry out;
  const ::Window root = DefaultRootWindow(display);
  while (window != 0 && window != root && out.chain.size() < kTreeDepthLimit) {
    out.chain.push_back(window);
    ::Window found_root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    const bool queried = XQueryTree(display, window, &found_root, &parent, &children, &count) != 0;
    if (children != nullptr) XFree(children);
    // reached_root stays false here, which keeps top_level from taking the end of a partial chain
    // for a child of the root.
    if (!queried) return out;
    window = parent;
  }
  // Starting at the root gives true with an empty chain, hence top_level's second check.
  out.reached_root = window == root;
  return out;
}

bool inside(_XDisplay* display, WindowId window, WindowId target) {
  for (const WindowId step : ancestors(display, window).chain)
    if (step == target) return true;
  return false;
}

WindowId top_level(_XDisplay* display, WindowId window) {
  const auto walk = ancestors(display, window);
  return walk.reached_root && !walk.chain.empty() ? walk.chain.back() : 0;
}

WindowId client_window(_XDisplay* display, WindowId window, AtomId wm_state) {
  for (const WindowId step : ancestors(display, window).chain)
    if (has_property(display, step, wm_state)) return step;
  return 0;
}

}  // namespace platform::x11
