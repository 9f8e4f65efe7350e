// Reading a window's pixels again and again on one connection, on a display
// that offers shared memory and on one that does not: both give the pixels
// the window shows, as opaque B, G, R, A rows, from the first read on, in the
// reads that follow, and after the window changed its size. Skipped, saying
// why, only when Xvfb is not installed.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/window_system/x11_desktop.hpp"
#include "tests/harness/x_display_test.hpp"

// Xlib's macros (Status, None, Bool) come after every other header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

namespace image = platform::window_system::x11;

// A display whose server offers shared memory, and one whose server does not.
class SharedDisplay : public test_support::XDisplayTest {};
class UnsharedDisplay : public test_support::XDisplayTest {
 protected:
  support::Result<std::string> display_for(const std::filesystem::path& xvfb) override {
    return test_support::unshared_display(xvfb);
  }
};

// The colour of a pixel of the painted pattern: every pixel its own.
std::uint32_t pattern_pixel(int x, int y, int seed) {
  return static_cast<std::uint32_t>((x * 37 + y * 11 + seed * 101) & 0xff) << 16 |
         static_cast<std::uint32_t>((x * 5 + y * 53 + seed) & 0xff) << 8 |
         static_cast<std::uint32_t>((x * 91 + y * 3 + seed * 7) & 0xff);
}

// An override-redirect window (no manager moves it) at a place of its own.
::Window make_window(Display* display, int width, int height) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0;
  const ::Window window = XCreateWindow(display, DefaultRootWindow(display), 200, 120, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWBackPixel, &attributes);
  XMapWindow(display, window);
  XSync(display, False);
  return window;
}

// Paints the pattern over the whole window and returns it as the reader
// should give it.
std::vector<std::uint8_t> paint(Display* display, ::Window window, int width, int height, int seed) {
  const int screen = DefaultScreen(display);
  XImage* picture =
      XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                   ZPixmap, 0, nullptr, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  picture->data = static_cast<char*>(std::calloc(static_cast<std::size_t>(picture->bytes_per_line) * height, 1));
  std::vector<std::uint8_t> expected;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const auto pixel = pattern_pixel(x, y, seed);
      XPutPixel(picture, x, y, pixel);
      expected.insert(expected.end(), {static_cast<std::uint8_t>(pixel), static_cast<std::uint8_t>(pixel >> 8),
                                       static_cast<std::uint8_t>(pixel >> 16), 255});
    }
  GC gc = XCreateGC(display, window, 0, nullptr);
  XPutImage(display, window, gc, picture, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(display, gc);
  XDestroyImage(picture);  // frees the pixels too
  XSync(display, False);
  return expected;
}

// Reads the window as the capture stream does, on a connection of the
// reader's own: the first read, a second one of the same pixels, a read after
// a repaint, then after the window grew and shrank (a change the reader may
// learn of only when its image request fails).
void reads_what_the_window_shows(Display* own, const std::string& name) {
  struct Step {
    const char* what;
    int width, height, seed;
  };
  const Step steps[] = {{"first read", 37, 23, 1},
                        {"the same pixels again", 37, 23, 1},
                        {"after a repaint", 37, 23, 2},
                        {"after growing", 64, 41, 3},
                        {"after shrinking", 9, 5, 4}};
  const ::Window window = make_window(own, steps[0].width, steps[0].height);
  {
    image::WindowReader reader(name, window);
    image::WindowPixels pixels;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      XResizeWindow(own, window, static_cast<unsigned>(step.width), static_cast<unsigned>(step.height));
      const auto expected = paint(own, window, step.width, step.height, step.seed);
      const auto read = reader.read(pixels);
      ASSERT_TRUE(read) << read.error();
      ASSERT_FALSE(*read) << static_cast<int>(**read);
      EXPECT_EQ(pixels.width, static_cast<std::uint32_t>(step.width));
      EXPECT_EQ(pixels.height, static_cast<std::uint32_t>(step.height));
      EXPECT_EQ(pixels.bgra, expected);
    }
  }
  XDestroyWindow(own, window);
  XSync(own, False);
}

TEST_F(SharedDisplay, WindowReadsThroughSharedMemoryGiveTheWindowsPixels) {
  ASSERT_TRUE(XShmQueryExtension(display_)) << "the shared display offers no shared memory: the reads would not use it";
  reads_what_the_window_shows(display_, name);
}

TEST_F(UnsharedDisplay, WindowReadsWithoutSharedMemoryGiveTheWindowsPixels) {
  ASSERT_FALSE(XShmQueryExtension(display_)) << "the display offers shared memory: the plain reads go untested";
  reads_what_the_window_shows(display_, name);
}

}  // namespace
