#include "platform/window_system/x11_window_image.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>

namespace platform::window_system::x11 {

namespace {

// The channel of one colour mask as 8 bits.
unsigned mask_channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1ul) == 0) ++shift;
  const unsigned long bits = mask >> shift;
  const unsigned long value = (pixel & mask) >> shift;
  return static_cast<unsigned>((value * 255ul + bits / 2) / bits);
}

struct SharedSegment {
  Display* display = nullptr;
  XShmSegmentInfo info{};
  bool attached = false;
  ~SharedSegment() {
    if (attached) {
      XShmDetach(display, &info);
      XSync(display, False);
    }
    if (info.shmaddr != nullptr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
  }
};

// The window's image through shared memory; nullptr when that path is not
// available (the caller falls back to XGetImage).
XImage* read_shared(Display* display, ::Window window, const XWindowAttributes& attributes, SharedSegment& shared,
                    volatile bool& x_failed) {
  if (!XShmQueryExtension(display)) return nullptr;
  XImage* image = XShmCreateImage(display, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap,
                                  nullptr, &shared.info, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height));
  if (image == nullptr) return nullptr;
  const auto bytes = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
  shared.info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shared.info.shmid < 0) {
    XDestroyImage(image);
    return nullptr;
  }
  shared.info.shmaddr = image->data = static_cast<char*>(shmat(shared.info.shmid, nullptr, 0));
  // Marked for removal at once: it goes when the last process detaches,
  // whatever way the process ends.
  shmctl(shared.info.shmid, IPC_RMID, nullptr);
  if (shared.info.shmaddr == reinterpret_cast<char*>(-1)) {
    image->data = nullptr;
    XDestroyImage(image);
    return nullptr;
  }
  shared.info.readOnly = False;
  shared.display = display;
  x_failed = false;
  XShmAttach(display, &shared.info);
  XSync(display, False);
  if (x_failed) {
    image->data = nullptr;
    XDestroyImage(image);
    return nullptr;
  }
  shared.attached = true;
  if (!XShmGetImage(display, window, image, 0, 0, AllPlanes) || (XSync(display, False), x_failed)) {
    image->data = nullptr;
    XDestroyImage(image);
    return nullptr;
  }
  return image;
}

}  // namespace

std::variant<WindowPixels, WindowReadFailure> read_window_pixels(_XDisplay* display, unsigned long window,
                                                                 volatile bool& x_failed) {
  XWindowAttributes attributes{};
  x_failed = false;
  if (!XGetWindowAttributes(display, window, &attributes) || x_failed) return WindowReadFailure::gone;
  if (attributes.map_state != IsViewable || attributes.width <= 0 || attributes.height <= 0 ||
      attributes.c_class != InputOutput)
    return WindowReadFailure::not_viewable;
  SharedSegment shared;
  XImage* image = read_shared(display, window, attributes, shared, x_failed);
  if (image == nullptr) {
    x_failed = false;
    image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                      static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    XSync(display, False);
    if (x_failed && image != nullptr) {
      XDestroyImage(image);
      image = nullptr;
    }
  }
  if (image == nullptr) return WindowReadFailure::unreadable;
  WindowPixels out;
  out.width = static_cast<std::uint32_t>(image->width);
  out.height = static_cast<std::uint32_t>(image->height);
  out.bgra.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000ul && image->green_mask == 0xff00ul &&
                      image->blue_mask == 0xfful && image->byte_order == LSBFirst;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::uint8_t* row = out.bgra.data() + static_cast<std::size_t>(y) * out.width * 4;
    if (direct) {
      const auto* in = reinterpret_cast<const std::uint8_t*>(image->data) +
                       static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line);
      for (std::uint32_t x = 0; x < out.width; ++x, in += 4, row += 4) {
        row[0] = in[0];
        row[1] = in[1];
        row[2] = in[2];
        row[3] = 255;
      }
      continue;
    }
    for (std::uint32_t x = 0; x < out.width; ++x, row += 4) {
      const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      row[0] = static_cast<std::uint8_t>(mask_channel(pixel, image->blue_mask));
      row[1] = static_cast<std::uint8_t>(mask_channel(pixel, image->green_mask));
      row[2] = static_cast<std::uint8_t>(mask_channel(pixel, image->red_mask));
      row[3] = 255;
    }
  }
  if (shared.attached) image->data = nullptr;  // the segment is released by `shared`
  XDestroyImage(image);
  return out;
}

WindowPixels scale_pixels(const WindowPixels& source, std::uint32_t width, std::uint32_t height) {
  if (source.width == width && source.height == height) return source;
  WindowPixels out;
  out.width = width;
  out.height = height;
  out.bgra.resize(static_cast<std::size_t>(width) * height * 4);
  if (width == 0 || height == 0 || source.width == 0 || source.height == 0) return out;
  const double fx = static_cast<double>(source.width) / width;
  const double fy = static_cast<double>(source.height) / height;
  auto span = [](std::uint32_t index, double factor, std::uint32_t limit) {
    auto from = static_cast<std::uint32_t>(std::floor(index * factor));
    auto to = static_cast<std::uint32_t>(std::ceil((index + 1) * factor));
    from = std::min(from, limit - 1);
    to = std::min(to, limit);
    if (to <= from) to = from + 1;
    return std::pair{from, to};
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto [y0, y1] = span(y, fy, source.height);
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto [x0, x1] = span(x, fx, source.width);
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        const auto* in = source.bgra.data() + (static_cast<std::size_t>(sy) * source.width + x0) * 4;
        for (std::uint32_t sx = x0; sx < x1; ++sx, in += 4)
          for (int c = 0; c < 4; ++c) sum[c] += in[c];
      }
      const std::uint64_t count = static_cast<std::uint64_t>(y1 - y0) * (x1 - x0);
      auto* target = out.bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      for (int c = 0; c < 4; ++c) target[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
    }
  }
  return out;
}

}  // namespace platform::window_system::x11
