// orvella-region-capture -x -o -R X,Y,WIDTH,HEIGHT PATH
//
// Writes the rectangle (X, Y, WIDTH, HEIGHT) of the X screen on $DISPLAY, in
// pixels (fractions are widened to whole pixels), to PATH as an 8-bit RGBA PNG,
// created new (an existing file or link at PATH is an error). Parts of the
// rectangle outside the screen are black. "-x" and "-o" are accepted and change
// nothing (no sound, no window shadow to leave out). Exit status 0 on success,
// 1 on any failure, with one line on standard error.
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
    "PNG, created new: an existing file or link at PATH is an error. Parts outside the screen\n"
    "are black. -x and -o are accepted and change nothing. Exit status 0 when the image is\n"
    "written, 1 otherwise (with one line on standard error saying why).\n";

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

  const long left = static_cast<long>(std::floor(rect[0]));
  const long top = static_cast<long>(std::floor(rect[1]));
  const long right = static_cast<long>(std::ceil(rect[0] + rect[2]));
  const long bottom = static_cast<long>(std::ceil(rect[1] + rect[3]));
  const auto width = static_cast<unsigned>(std::max(1L, right - left));
  const auto height = static_cast<unsigned>(std::max(1L, bottom - top));

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    return fail("cannot open the X display \"" + std::string(name != nullptr ? name : "") + "\"");
  }
  XSetErrorHandler(note_x_error);
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const long screen_width = DisplayWidth(display, screen);
  const long screen_height = DisplayHeight(display, screen);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4, 0);
  for (std::size_t at = 3; at < rgba.size(); at += 4) rgba[at] = 255;

  // The part of the rectangle that lies on the screen.
  const long x0 = std::max(0L, left), y0 = std::max(0L, top);
  const long x1 = std::min(screen_width, right), y1 = std::min(screen_height, bottom);
  if (x1 > x0 && y1 > y0) {
    x_failed = false;
    XImage* image = XGetImage(display, root, static_cast<int>(x0), static_cast<int>(y0), static_cast<unsigned>(x1 - x0),
                              static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    XSync(display, False);
    if (image == nullptr || x_failed) {
      if (image != nullptr) XDestroyImage(image);
      XCloseDisplay(display);
      return fail("the screen could not be read");
    }
    for (long y = y0; y < y1; ++y) {
      for (long x = x0; x < x1; ++x) {
        const unsigned long pixel = XGetPixel(image, static_cast<int>(x - x0), static_cast<int>(y - y0));
        auto* out = &rgba[(static_cast<std::size_t>(y - top) * width + static_cast<std::size_t>(x - left)) * 4];
        out[0] = static_cast<std::uint8_t>(channel(pixel, image->red_mask));
        out[1] = static_cast<std::uint8_t>(channel(pixel, image->green_mask));
        out[2] = static_cast<std::uint8_t>(channel(pixel, image->blue_mask));
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  if (!capture_tools::write_png(path, rgba, width, height))
    return fail("the image could not be written to " + std::string(path));
  return 0;
}
