// Walks up an X window tree. Each step is one request; the caller runs them
// inside an ErrorSection, which catches a window that is gone meanwhile.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/x11/connection.hpp"

namespace platform::x11 {

// How far up a walk goes before it gives up.
inline constexpr std::size_t kTreeDepthLimit = 64;

struct Ancestry {
  // The window itself first, then its parents, nearest first, the root left
  // out; the walk stops at the root, at a window it cannot query (kept, as
  // the last) or after kTreeDepthLimit windows.
  std::vector<WindowId> chain;
  bool reached_root = false;
};

Ancestry ancestors(_XDisplay* display, WindowId window);

// Whether `window` is `target` or lies inside it.
bool inside(_XDisplay* display, WindowId window, WindowId target);

// The child of the root that holds `window` (itself when it is one); 0 when
// the window is gone, is the root, or lies deeper than kTreeDepthLimit levels.
WindowId top_level(_XDisplay* display, WindowId window);

// The managed client window holding `window`: the first of it and its
// ancestors that a window manager gave a WM_STATE property (`wm_state`, the
// display's atom of that name); 0 for none.
WindowId client_window(_XDisplay* display, WindowId window, AtomId wm_state);

}  // namespace platform::x11
