// The ping of test_support::answers_ping (gtk_fixture.hpp), in a file of its
// own: Xlib's macros (Status, None, Bool) would reach the harness's other
// sources in a unity batch (tests/CMakeLists.txt keeps it out of them).
#include <string>

#include "tests/harness/gtk_fixture.hpp"
#include "tests/harness/waits.hpp"

#include <X11/Xlib.h>

namespace test_support {

bool answers_ping(const std::string& display_name, unsigned long window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  const ::Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(ping);
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  const bool answered = waits::until([&] {
    while (XPending(display) > 0) {
      XEvent answer;
      XNextEvent(display, &answer);
      if (answer.type == ClientMessage && answer.xclient.message_type == protocols &&
          static_cast<Atom>(answer.xclient.data.l[0]) == ping &&
          static_cast<::Window>(answer.xclient.data.l[2]) == window)
        return true;
    }
    return false;
  });
  XCloseDisplay(display);
  return answered;
}

}  // namespace test_support
