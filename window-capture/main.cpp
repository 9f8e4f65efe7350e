// orvella-window-capture -x -o -l WINDOW PATH
//
// Reads the image of the X window WINDOW (decimal) on $DISPLAY and writes it
// to PATH as an 8-bit RGBA PNG (opaque), created new (an existing file or link
// at PATH is an error). "-x" and "-o" are accepted and change nothing: there
// is no sound to silence and no shadow in an X window's own image. Exit status
// 0 on success, 1 on any failure (a partly written file is removed). Nothing
// is printed on success; a failure prints one line without the image.
//
// The pixels are read with XShmGetImage when the display offers shared memory
// (no copy through the socket), else with XGetImage.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/window_system/x11_window_image.hpp"
#include "window-capture/png_file.hpp"

namespace {

volatile bool x_failed = false;
int note_x_error(Display*, XErrorEvent*) {
  x_failed = true;
  return 0;
}

int fail(const char* why) {
  std::fprintf(stderr, "orvella-window-capture: %s\n", why);
  return 1;
}

bool parse_window(const char* text, Window& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || value > 0xffffffffull || text[0] == '-' || text[0] == '+')
    return false;
  out = static_cast<Window>(value);
  return true;
}


constexpr const char* kUsage = "usage: orvella-window-capture -x -o -l WINDOW PATH";

constexpr const char* kHelp =
    "usage: orvella-window-capture -x -o -l WINDOW PATH\n"
    "\n"
    "Writes the image of the X window WINDOW (its decimal id) on $DISPLAY to PATH as a PNG,\n"
    "created new: an existing file or link at PATH is an error. -x and -o are accepted and\n"
    "change nothing. Exit status 0 when the image is written, 1 otherwise (with one line on\n"
    "standard error saying why).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc != 6 || std::strcmp(argv[1], "-x") != 0 || std::strcmp(argv[2], "-o") != 0 ||
      std::strcmp(argv[3], "-l") != 0)
    return fail(kUsage);
  Window window = 0;
  if (!parse_window(argv[4], window))
    return fail(("the window must be a number from 1 to 4294967295, not \"" + std::string(argv[4]) + "\"").c_str());
  const char* path = argv[5];
  if (*path == '\0') return fail("no image path");

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    return fail(("cannot open the X display \"" + std::string(name != nullptr ? name : "") + "\"").c_str());
  }
  XSetErrorHandler(note_x_error);
  XWindowAttributes attributes{};
  x_failed = false;
  if (!XGetWindowAttributes(display, window, &attributes) || x_failed) {
    XCloseDisplay(display);
    return fail(("no window " + std::string(argv[4]) + " on the display").c_str());
  }
  if (attributes.map_state != IsViewable || attributes.width <= 0 || attributes.height <= 0 ||
      attributes.c_class != InputOutput) {
    XCloseDisplay(display);
    return fail(("window " + std::string(argv[4]) + " is not viewable").c_str());
  }
  int status = 1;
  {
    auto read = platform::window_system::x11::read_window_pixels(display, window, x_failed);
    if (std::holds_alternative<platform::window_system::x11::WindowReadFailure>(read)) {
      XCloseDisplay(display);
      return fail(("the image of window " + std::string(argv[4]) + " could not be read").c_str());
    }
    auto& pixels = std::get<platform::window_system::x11::WindowPixels>(read);
    // B, G, R, A to R, G, B, A.
    for (std::size_t at = 0; at + 3 < pixels.bgra.size(); at += 4) std::swap(pixels.bgra[at], pixels.bgra[at + 2]);
    status = capture_tools::write_png(path, pixels.bgra, pixels.width, pixels.height) ? 0 : 1;
  }
  XCloseDisplay(display);
  if (status != 0) return fail(("the image could not be written to " + std::string(path)).c_str());
  return 0;
}
