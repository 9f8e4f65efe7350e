// A plain X window (no toolkit) that claims to be the GTK fixture's: its
// WM_CLASS and _GTK_APPLICATION_ID say "edu.orvella.fixture", and with a
// PID argument its _NET_WM_PID names that process (the fixture's). It is
// 320 × 240 at (100, 120), where the fixture places its own, and raised above
// it.
//
//   claiming_window [PID]
//
// Once the window is mapped it writes "ready <X window id>" and a line feed to
// its standard output; it ends when its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include "support/command_line.hpp"

// Xlib's macros come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

int main(int argc, char** argv) {
  static constexpr support::command_line::Program program{
      "claiming_window", "[PID]", "Shows a plain X window that names the GTK fixture as its application.", {}, 0, 1};
  const auto line = support::command_line::parse_main(program, argc, argv);
  if (!line.parsed) return line.exit_code;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "claiming_window: no X display\n");
    return 2;
  }
  const ::Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 120, 320, 240, 0, 0, WhitePixel(display, 0));
  constexpr std::string_view claimed = "edu.orvella.fixture";
  XClassHint hint{const_cast<char*>(claimed.data()), const_cast<char*>(claimed.data())};
  XSetClassHint(display, window, &hint);
  XChangeProperty(display, window, XInternAtom(display, "_GTK_APPLICATION_ID", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(claimed.data()), static_cast<int>(claimed.size()));
  if (!line.parsed->arguments.empty()) {
    const long pid = std::strtol(line.parsed->arguments.front().c_str(), nullptr, 10);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  XSelectInput(display, window, StructureNotifyMask);
  XMapRaised(display, window);
  for (XEvent event;;) {
    XNextEvent(display, &event);
    if (event.type == MapNotify && event.xmap.window == window) break;
  }
  std::printf("ready %lu\n", static_cast<unsigned long>(window));
  std::fflush(stdout);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}
