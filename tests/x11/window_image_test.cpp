// Reading a window's pixels again and again on one connection, on a display
// that offers shared memory and on one that does not: both give the pixels
// the window shows, as opaque B, G, R, A rows, from the first read on, in the
// reads that follow, and after the window changed its size. Skipped, saying
// why, only when Xvfb is not installed.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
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

// Frames read one after another, each looked at first at a moment of its
// own and some held while the next ones are read (in shared memory, each in a
// segment of its own while held): every frame gives the pixels the window
// showed when it was read, whoever asks first and however many came after.
void frames_keep_their_pixels(Display* own, const std::string& name) {
  enum class Look { at_once, after_next, at_end, from_two_threads };
  struct Read {
    int width, height, seed;
    Look look;
    bool held;  // until the end of the case, else dropped once looked at
  };
  struct Case {
    const char* what;
    std::vector<Read> reads;
  };
  const Case cases[] = {
      {"each looked at and dropped at once",
       {{37, 23, 1, Look::at_once, false}, {37, 23, 2, Look::at_once, false}, {37, 23, 3, Look::at_once, false}}},
      {"each looked at only after the next read",
       {{37, 23, 1, Look::after_next, false}, {37, 23, 2, Look::after_next, false}, {37, 23, 3, Look::at_end, true}}},
      {"all held, looked at only at the end",
       {{37, 23, 1, Look::at_end, true}, {37, 23, 2, Look::at_end, true}, {37, 23, 3, Look::at_end, true}}},
      {"looked at at once, held while the next are read",
       {{37, 23, 1, Look::at_once, true}, {37, 23, 2, Look::at_once, true}, {37, 23, 3, Look::at_end, false}}},
      {"more held than segments are kept",
       {{16, 9, 1, Look::at_end, true},
        {16, 9, 2, Look::at_once, true},
        {16, 9, 3, Look::at_end, true},
        {16, 9, 4, Look::at_end, true},
        {16, 9, 5, Look::at_end, true},
        {16, 9, 6, Look::at_once, true},
        {16, 9, 7, Look::at_end, true},
        {16, 9, 8, Look::at_end, true},
        {16, 9, 9, Look::at_end, true},
        {16, 9, 10, Look::at_once, true},
        {16, 9, 11, Look::at_end, false}}},
      {"held across size changes",
       {{37, 23, 1, Look::at_end, true},
        {64, 41, 2, Look::at_end, true},
        {64, 41, 3, Look::after_next, false},
        {9, 5, 4, Look::at_once, true},
        {37, 23, 5, Look::at_end, true}}},
      {"first asked for by two threads at once",
       {{64, 41, 1, Look::from_two_threads, true}, {64, 41, 2, Look::from_two_threads, false}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const ::Window window = make_window(own, test.reads.front().width, test.reads.front().height);
    {
      image::WindowReader reader(name, window);
      struct Kept {
        std::size_t index;
        image::WindowFrame frame;
        std::vector<std::uint8_t> expected;
      };
      std::vector<Kept> kept;
      const auto check = [&test](const Kept& one) {
        SCOPED_TRACE("read " + std::to_string(one.index + 1));
        const auto& read = test.reads[one.index];
        EXPECT_EQ(one.frame.width, static_cast<std::uint32_t>(read.width));
        EXPECT_EQ(one.frame.height, static_cast<std::uint32_t>(read.height));
        ASSERT_TRUE(one.frame.bgra);
        if (read.look == Look::from_two_threads) {
          std::vector<std::uint8_t> seen[2];
          std::thread other([&] { seen[1] = one.frame.bgra->copy(); });
          seen[0] = one.frame.bgra->copy();
          other.join();
          EXPECT_EQ(seen[0], one.expected);
          EXPECT_EQ(seen[1], one.expected);
        }
        EXPECT_EQ(one.frame.bgra->copy(), one.expected);
      };
      for (std::size_t index = 0; index < test.reads.size(); ++index) {
        const auto& read = test.reads[index];
        XResizeWindow(own, window, static_cast<unsigned>(read.width), static_cast<unsigned>(read.height));
        Kept one{index, {}, paint(own, window, read.width, read.height, read.seed)};
        const auto result = reader.read(one.frame);
        ASSERT_TRUE(result) << result.error();
        ASSERT_FALSE(*result) << static_cast<int>(**result);
        // The one before that waited for this read.
        for (auto at = kept.begin(); at != kept.end();) {
          if (at->index + 1 == index && test.reads[at->index].look == Look::after_next) {
            check(*at);
            if (!test.reads[at->index].held) {
              at = kept.erase(at);
              continue;
            }
          }
          ++at;
        }
        if (read.look == Look::at_once || read.look == Look::from_two_threads) {
          check(one);
          if (!read.held) continue;
        }
        kept.push_back(std::move(one));
      }
      for (const auto& one : kept) check(one);
    }
    XDestroyWindow(own, window);
    XSync(own, False);
  }
}

TEST_F(SharedDisplay, FramesKeepTheirPixelsWhoeverLooksFirst) { frames_keep_their_pixels(display_, name); }

TEST_F(UnsharedDisplay, FramesKeepTheirPixelsWhoeverLooksFirst) { frames_keep_their_pixels(display_, name); }

// A frame read into shared memory is its segment: once dropped, the segment
// takes the next frame; while held, never. A size change makes new segments;
// frames of the old size outlive the reader that read them.
TEST_F(SharedDisplay, SegmentsAreReusedOnlyOnceTheirFramesAreDropped) {
  ASSERT_TRUE(XShmQueryExtension(display_));
  const ::Window window = make_window(display_, 37, 23);
  image::WindowFrame outliving;
  std::vector<std::uint8_t> outliving_expected;
  {
    image::WindowReader reader(name, window);
    const auto read = [&](image::WindowFrame& frame) {
      const auto result = reader.read(frame);
      ASSERT_TRUE(result) << result.error();
      ASSERT_FALSE(*result);
    };
    image::WindowFrame first;
    auto expected = paint(display_, window, 37, 23, 1);
    read(first);
    const std::uint8_t* const first_segment = first.bgra->data();
    EXPECT_EQ(first.bgra->copy(), expected);
    first.bgra.reset();

    image::WindowFrame second;
    expected = paint(display_, window, 37, 23, 2);
    read(second);
    EXPECT_EQ(second.bgra->data(), first_segment) << "a dropped frame's segment takes the next frame";
    EXPECT_EQ(second.bgra->copy(), expected);

    image::WindowFrame third;
    const auto third_expected = paint(display_, window, 37, 23, 3);
    read(third);
    EXPECT_NE(third.bgra->data(), first_segment) << "a held frame's segment was read into";
    EXPECT_EQ(second.bgra->copy(), expected);
    EXPECT_EQ(third.bgra->copy(), third_expected);

    XResizeWindow(display_, window, 64, 41);
    const auto grown_expected = paint(display_, window, 64, 41, 4);
    image::WindowFrame grown;
    read(grown);
    EXPECT_EQ(grown.width, 64u);
    EXPECT_EQ(grown.height, 41u);
    EXPECT_EQ(grown.bgra->copy(), grown_expected);
    EXPECT_EQ(third.width, 37u);
    EXPECT_EQ(third.bgra->copy(), third_expected);
    outliving = third;
    outliving_expected = third_expected;
  }
  // The reader and its connection are gone; the frame's segment is not.
  EXPECT_EQ(outliving.bgra->copy(), outliving_expected);
  XDestroyWindow(display_, window);
  XSync(display_, False);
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
