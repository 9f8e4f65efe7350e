/*
 * Fills one client message naming the window and queues it for the root window.
 */
#include "platform/x11/window_manager.hpp"

#include <X11/Xlib.h>

namespace platform::x11 {

void request_activation(Display* display, WindowId window, AtomId active_window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.serial = 0;
  event.xclient.send_event = True;
  event.xclient.display = display;
  event.xclient.window = window;
  event.xclient.message_type = active_window;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // the source: a pager, on the user's behalf
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  // The event mask picks the receivers: clients that selected either mask on the root, as a window
  // manager does. XSendEvent only queues the request; a later sync or flush sends it.
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace platform::x11
