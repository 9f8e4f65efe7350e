// orvella-region-capture -x -o -R X,Y,WIDTH,HEIGHT PATH
//
// Writes the rectangle (X, Y, WIDTH, HEIGHT) of the X screen on $DISPLAY, in
// pixels (fractions are widened to whole pixels), to PATH as an 8-bit RGBA PNG,
// created new (an existing file or link at PATH is an error). Only the part of
// the rectangle on the screen is written: the rectangle is cut to the screen
// before anything is read or allocated, and one wholly off the screen is an
// error. "-x" and "-o" are accepted and change nothing (no sound, no window
// shadow to leave out). Exit status 0 on success, 1 on any failure, with one
// line on standard error.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "window-capture/png_file.hpp"

namespace {

volatile bool x_failed = false;
int note_x_error(Display*, XErrorEvent*) {
  x_failed = true;
  return 0;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "orvella-region-capture: %s\n", why.c_str());
  return 1;
}

constexpr const char* kUsage = "usage: orvella-region-capture -x -o -R X,Y,WIDTH,HEIGHT PATH";
constexpr const char* kHelp =
    "usage: orvella-region-capture -x -o -R X,Y,WIDTH,HEIGHT PATH\n"
    "\n"
    "Writes the rectangle X,Y,WIDTH,HEIGHT of the X screen on $DISPLAY (in pixels) to PATH as a\n"
    "PNG, created new: an existing file or link at PATH is an error. Only the part of the\n"
    "rectangle on the screen is written; a rectangle wholly off the screen is an error. -x and\n"
    "-o are accepted and change nothing. Exit status 0 when the image is written, 1 otherwise\n"
    "(with one line on standard error saying why).\n";

bool parse_rect(const std::string& text, double (&out)[4]) {
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const auto end = i < 3 ? text.find(',', at) : text.size();
    if (end == std::string::npos || end == at) return false;
    const std::string part = text.substr(at, end - at);
    char* stop = nullptr;
    out[i] = std::strtod(part.c_str(), &stop);
    if (stop == nullptr || *stop != '\0' || !std::isfinite(out[i])) return false;
    at = end + 1;
  }
  return out[2] > 0 && out[3] > 0 && out[2] <= 65535 && out[3] <= 65535;
}

int channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long bits = mask >> shift;
  return static_cast<int>(((pixel & mask) >> shift) * 255 / bits);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc != 6 || std::strcmp(argv[1], "-x") != 0 || std::strcmp(argv[2], "-o") != 0 ||
      std::strcmp(argv[3], "-R") != 0)
    return fail(kUsage);
  double rect[4];
  if (!parse_rect(argv[4], rect)) {
    return fail("the rectangle must be four numbers X,Y,WIDTH,HEIGHT with a positive size, not \"" +
                std::string(argv[4]) + "\"");
  }
  const char* path = argv[5];
  if (*path == '\0') return fail("no image path");

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    return fail("cannot open the X display \"" + std::string(name != nullptr ? name : "") + "\"");
  }
  XSetErrorHandler(note_x_error);
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const double screen_width = DisplayWidth(display, screen);
  const double screen_height = DisplayHeight(display, screen);

  // The whole pixels the rectangle touches, cut to the screen while still in
  // floating point: every bound then lies within the screen, whatever the
  // numbers given, and nothing larger than the screen is ever allocated.
  const double x0 = std::max(0.0, std::floor(rect[0]));
  const double y0 = std::max(0.0, std::floor(rect[1]));
  const double x1 = std::min(screen_width, std::ceil(rect[0] + rect[2]));
  const double y1 = std::min(screen_height, std::ceil(rect[1] + rect[3]));
  if (!(x1 > x0 && y1 > y0)) {
    XCloseDisplay(display);
    return fail("the rectangle " + std::string(argv[4]) + " lies outside the screen");
  }
  const auto left = static_cast<int>(x0), top = static_cast<int>(y0);
  const auto width = static_cast<unsigned>(x1 - x0), height = static_cast<unsigned>(y1 - y0);

  x_failed = false;
  XImage* image = XGetImage(display, root, left, top, width, height, AllPlanes, ZPixmap);
  XSync(display, False);
  if (image == nullptr || x_failed) {
    if (image != nullptr) XDestroyImage(image);
    XCloseDisplay(display);
    return fail("the screen could not be read");
  }
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4, 255);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      auto* out = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      out[0] = static_cast<std::uint8_t>(channel(pixel, image->red_mask));
      out[1] = static_cast<std::uint8_t>(channel(pixel, image->green_mask));
      out[2] = static_cast<std::uint8_t>(channel(pixel, image->blue_mask));
    }
  }
  XDestroyImage(image);
  XCloseDisplay(display);
  if (!capture_tools::write_png(path, rgba, width, height))
    return fail("the image could not be written to " + std::string(path));
  return 0;
}
