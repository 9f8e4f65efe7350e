// Requests to an EWMH window manager, sent as the client messages the
// manager listens for on the root window. The caller runs them inside an
// ErrorSection.
#pragma once

#include "platform/x11/connection.hpp"

namespace platform::x11 {

// Asks the window manager to activate `window` (_NET_ACTIVE_WINDOW, whose atom
// is `active_window`) as a pager does on the user's behalf: raise it, show its
// desktop and give it the focus. Nothing is waited for.
void request_activation(_XDisplay* display, WindowId window, AtomId active_window);

}  // namespace platform::x11
