#include "platform/window_system/x11_window_image.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

void opaque_pixels(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::uint32_t from,
                   std::uint32_t to) {
  for (std::uint32_t x = from; x < to; ++x) {
    std::uint32_t pixel;
    std::memcpy(&pixel, in + static_cast<std::size_t>(x) * 4, 4);
    pixel |= 0xff000000u;
    std::memcpy(out + static_cast<std::size_t>(x) * 4, &pixel, 4);
  }
}

}  // namespace

// One row of little-endian 32-bit B, G, R, padding pixels made opaque. A
// frame is megabytes that the reader does not read again: four pixels at a
// time, written past the cache (and fenced, so the thread the frame is
// handed to sees them).
//
// A load whose address matches a store still in flight in its low 12 bits
// waits for that store, and one written past the cache takes long to leave.
// A target a little ahead of its source within the page (a buffer of its own
// mapping starts 16 bytes in, the image's segment at the page's start) would
// have every load wait for the store just before it: such a row is walked
// from its end, where each load lies below the stores in flight.
void opaque_row(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::uint32_t width) {
#if defined(__SSE2__)
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  std::uint32_t x = 0;
  while (x < width && reinterpret_cast<std::uintptr_t>(out + static_cast<std::size_t>(x) * 4) % 16 != 0) ++x;
  const std::uint32_t vectors = (width - x) / 4;
  const std::uint32_t end = x + vectors * 4;
  const auto ahead = (reinterpret_cast<std::uintptr_t>(out) - reinterpret_cast<std::uintptr_t>(in)) % 4096;
  if (ahead != 0 && ahead < 2048) {
    opaque_pixels(in, out, end, width);
    for (std::uint32_t at = end; at > x;) {
      at -= 4;
      const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + static_cast<std::size_t>(at) * 4));
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + static_cast<std::size_t>(at) * 4), _mm_or_si128(pixels, alpha));
    }
    opaque_pixels(in, out, 0, x);
  } else {
    opaque_pixels(in, out, 0, x);
    for (std::uint32_t at = x; at < end; at += 4) {
      const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + static_cast<std::size_t>(at) * 4));
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + static_cast<std::size_t>(at) * 4), _mm_or_si128(pixels, alpha));
    }
    opaque_pixels(in, out, end, width);
  }
  _mm_sfence();
#else
  opaque_pixels(in, out, 0, width);
#endif
}

namespace {

// Rows of an image as B, G, R, A (opaque) into `out`, which is sized to fit.
void convert_rows(XImage* image, WindowPixels& out) {
  out.width = static_cast<std::uint32_t>(image->width);
  out.height = static_cast<std::uint32_t>(image->height);
  out.bgra.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000ul && image->green_mask == 0xff00ul &&
                      image->blue_mask == 0xfful && image->byte_order == LSBFirst;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::uint8_t* row = out.bgra.data() + static_cast<std::size_t>(y) * out.width * 4;
    if (direct) {
      // Already B, G, R and a padding byte, little-endian: only the alpha is set.
      const auto* in = reinterpret_cast<const std::uint8_t*>(image->data) +
                       static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line);
      opaque_row(in, row, out.width);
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
}

// An image without its pixels, which belong to a shared segment.
void destroy_shared_image(XImage* image) {
  image->data = nullptr;
  XDestroyImage(image);
}

// A segment's memory mapped into this process, kept by the segment and by
// every frame read into it; unmapped when the last of them lets it go.
struct Mapping {
  char* address = nullptr;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (address != nullptr && address != reinterpret_cast<char*>(-1)) shmdt(address);
  }
};

// The size, depth and visual of the windows a segment reads.
struct Shape {
  int width = 0;
  int height = 0;
  int depth = 0;
  Visual* visual = nullptr;

  bool fits(const XWindowAttributes& attributes) const {
    return width == attributes.width && height == attributes.height && depth == attributes.depth &&
           visual == attributes.visual;
  }
};

// One shared-memory segment attached to the display, with the image that
// reads into it.
struct Segment {
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool attached = false;
  std::shared_ptr<Mapping> mapping = std::make_shared<Mapping>();

  // No frame holds it: the next image may go into it.
  bool free() const {
    if (mapping.use_count() != 1) return false;
    // Pairs with the release of the last frame's hold, whose reads (and
    // opacity writes) come before the next image's.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }
};

enum class Attached { yes, failed, refused };

// Makes `segment` for windows of `shape` and attaches it to the display:
// refused when the display cannot share memory with this process.
Attached attach_segment(Display* display, const Shape& shape, Segment& segment, volatile bool& x_failed) {
  segment.image =
      XShmCreateImage(display, shape.visual, static_cast<unsigned>(shape.depth), ZPixmap, nullptr, &segment.info,
                      static_cast<unsigned>(shape.width), static_cast<unsigned>(shape.height));
  if (segment.image == nullptr) return Attached::failed;
  const auto bytes =
      static_cast<std::size_t>(segment.image->bytes_per_line) * static_cast<std::size_t>(segment.image->height);
  segment.info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (segment.info.shmid < 0) return Attached::failed;
  segment.info.shmaddr = segment.image->data = static_cast<char*>(shmat(segment.info.shmid, nullptr, 0));
  segment.mapping->address = segment.info.shmaddr;
  // Marked for removal at once: it goes when the last process detaches,
  // whatever way the process ends.
  shmctl(segment.info.shmid, IPC_RMID, nullptr);
  if (segment.info.shmaddr == reinterpret_cast<char*>(-1)) return Attached::failed;
  segment.info.readOnly = False;
  x_failed = false;
  XShmAttach(display, &segment.info);
  XSync(display, False);
  if (x_failed) return Attached::refused;
  segment.attached = true;
  return Attached::yes;
}

// Forgets `segment` without a request to the display; its memory stays mapped
// while frames hold it.
void abandon_segment(Segment& segment) {
  if (segment.image != nullptr) destroy_shared_image(segment.image);
  segment.image = nullptr;
  segment.attached = false;
  segment.mapping.reset();
}

// The frame of what the last image request read into `segment`: the segment
// itself when its rows are already B, G, R and padding without gaps, else a
// converted copy.
void frame_of(Segment& segment, WindowFrame& out) {
  XImage* image = segment.image;
  const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000ul && image->green_mask == 0xff00ul &&
                      image->blue_mask == 0xfful && image->byte_order == LSBFirst &&
                      image->bytes_per_line == image->width * 4;
  if (direct) {
    out.width = static_cast<std::uint32_t>(image->width);
    out.height = static_cast<std::uint32_t>(image->height);
    out.bgra = std::make_shared<const FramePixels>(segment.mapping, reinterpret_cast<std::uint8_t*>(image->data),
                                                   static_cast<std::size_t>(out.width) * out.height * 4);
    return;
  }
  WindowPixels pixels;
  convert_rows(image, pixels);
  out.width = pixels.width;
  out.height = pixels.height;
  out.bgra = std::make_shared<const FramePixels>(std::move(pixels.bgra));
}

}  // namespace

// The kept segments, all for windows of one shape.
struct WindowImageReader::Pool {
  Shape shape;
  std::vector<std::unique_ptr<Segment>> segments;
};

WindowImageReader::WindowImageReader(_XDisplay* display) : display_(display) {}

WindowImageReader::~WindowImageReader() { release(); }

void WindowImageReader::release() {
  if (!pool_) return;
  bool detached = false;
  for (auto& segment : pool_->segments)
    if (segment->attached) {
      XShmDetach(display_, &segment->info);
      detached = true;
    }
  if (detached) XSync(display_, False);
  abandon();
}

void WindowImageReader::abandon() {
  if (!pool_) return;
  for (auto& segment : pool_->segments) abandon_segment(*segment);
  pool_.reset();
}

bool WindowImageReader::structure_changed() {
  bool changed = false;
  // Only what the last replies brought along: no request, no read.
  while (XEventsQueued(display_, QueuedAlready) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    changed = true;
  }
  return changed;
}

namespace {

// A kept segment that no frame holds, else a new one while fewer than `kept`
// are kept; nothing when neither can be had (`shm_offered` is cleared when the
// display refuses shared memory).
Segment* free_segment(Display* display, const Shape& shape, std::vector<std::unique_ptr<Segment>>& segments,
                      std::size_t kept, bool& shm_offered, volatile bool& x_failed) {
  for (auto& segment : segments)
    if (segment->free()) return segment.get();
  if (segments.size() >= kept) return nullptr;
  auto fresh = std::make_unique<Segment>();
  const auto attached = attach_segment(display, shape, *fresh, x_failed);
  if (attached != Attached::yes) {
    abandon_segment(*fresh);
    // A display that refuses the segment (one on another machine) refuses
    // every other one too.
    if (attached == Attached::refused) shm_offered = false;
    return nullptr;
  }
  segments.push_back(std::move(fresh));
  return segments.back().get();
}

}  // namespace

std::optional<WindowReadFailure> WindowImageReader::read(unsigned long window, volatile bool& x_failed,
                                                         WindowPixels& out) {
  WindowFrame frame;
  if (const auto failure = read(window, x_failed, frame)) return failure;
  out.width = frame.width;
  out.height = frame.height;
  out.bgra.assign(frame.bgra->begin(), frame.bgra->end());
  return std::nullopt;
}

std::optional<WindowReadFailure> WindowImageReader::read(unsigned long window, volatile bool& x_failed,
                                                         WindowFrame& out) {
  if (window != watched_) settled_ = false;
  // Nothing changed since the last look: the image alone. A change that
  // arrives with it (the events come before the reply) voids the image.
  if (settled_ && pool_ && shm_offered_ && !structure_changed()) {
    if (Segment* segment =
            free_segment(display_, pool_->shape, pool_->segments, kKeptSegments, shm_offered_, x_failed)) {
      x_failed = false;
      if (XShmGetImage(display_, window, segment->image, 0, 0, AllPlanes) && !x_failed && !structure_changed()) {
        frame_of(*segment, out);
        return std::nullopt;
      }
    }
  }
  settled_ = false;
  XWindowAttributes attributes{};
  x_failed = false;
  if (window != watched_) {
    // Asked before the look, so any change after the look is reported.
    XSelectInput(display_, window, StructureNotifyMask);
    watched_ = window;
  }
  if (!XGetWindowAttributes(display_, window, &attributes) || x_failed) {
    watched_ = 0;
    return WindowReadFailure::gone;
  }
  (void)structure_changed();  // what came before the look is in it
  if (attributes.map_state != IsViewable || attributes.width <= 0 || attributes.height <= 0 ||
      attributes.c_class != InputOutput)
    return WindowReadFailure::not_viewable;

  if (!shm_known_) {
    shm_known_ = true;
    shm_offered_ = XShmQueryExtension(display_) != False;
  }
  if (shm_offered_ && !(pool_ && pool_->shape.fits(attributes))) {
    // Segments of another size go; frames still holding one keep its memory.
    release();
    pool_ = std::make_unique<Pool>();
    pool_->shape = Shape{attributes.width, attributes.height, attributes.depth, attributes.visual};
  }
  if (pool_ && shm_offered_) {
    if (Segment* segment =
            free_segment(display_, pool_->shape, pool_->segments, kKeptSegments, shm_offered_, x_failed)) {
      x_failed = false;
      if (XShmGetImage(display_, window, segment->image, 0, 0, AllPlanes) && !x_failed) {
        frame_of(*segment, out);
        settled_ = true;
        return std::nullopt;
      }
    }
  }
  // Without shared memory, or when it could not read this time.
  x_failed = false;
  XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  XSync(display_, False);
  if (x_failed && image != nullptr) {
    XDestroyImage(image);
    image = nullptr;
  }
  if (image == nullptr) return WindowReadFailure::unreadable;
  WindowPixels pixels;
  convert_rows(image, pixels);
  XDestroyImage(image);
  out.width = pixels.width;
  out.height = pixels.height;
  out.bgra = std::make_shared<const FramePixels>(std::move(pixels.bgra));
  return std::nullopt;
}

std::variant<WindowPixels, WindowReadFailure> read_window_pixels(_XDisplay* display, unsigned long window,
                                                                 volatile bool& x_failed) {
  WindowImageReader reader(display);
  WindowPixels out;
  if (const auto failure = reader.read(window, x_failed, out)) return *failure;
  return out;
}

WindowPixels scale_pixels(const WindowPixels& source, std::uint32_t width, std::uint32_t height) {
  if (source.width == width && source.height == height) return source;
  WindowPixels out;
  scale_pixels_into(source, width, height, out);
  return out;
}

void scale_pixels_into(const WindowPixels& source, std::uint32_t width, std::uint32_t height, WindowPixels& out) {
  scale_pixels_into(source.bgra.data(), source.width, source.height, width, height, out);
}

void scale_pixels_into(const std::uint8_t* pixels, std::uint32_t source_width, std::uint32_t source_height,
                       std::uint32_t width, std::uint32_t height, WindowPixels& out) {
  out.width = width;
  out.height = height;
  out.bgra.resize(static_cast<std::size_t>(width) * height * 4);
  if (source_width == width && source_height == height) {
    std::copy(pixels, pixels + out.bgra.size(), out.bgra.begin());
    return;
  }
  if (width == 0 || height == 0 || source_width == 0 || source_height == 0) {
    std::fill(out.bgra.begin(), out.bgra.end(), std::uint8_t{0});
    return;
  }
  const double fx = static_cast<double>(source_width) / width;
  const double fy = static_cast<double>(source_height) / height;
  auto span = [](std::uint32_t index, double factor, std::uint32_t limit) {
    auto from = static_cast<std::uint32_t>(std::floor(index * factor));
    auto to = static_cast<std::uint32_t>(std::ceil((index + 1) * factor));
    from = std::min(from, limit - 1);
    to = std::min(to, limit);
    if (to <= from) to = from + 1;
    return std::pair{from, to};
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto [y0, y1] = span(y, fy, source_height);
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto [x0, x1] = span(x, fx, source_width);
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        const auto* in = pixels + (static_cast<std::size_t>(sy) * source_width + x0) * 4;
        for (std::uint32_t sx = x0; sx < x1; ++sx, in += 4)
          for (int c = 0; c < 4; ++c) sum[c] += in[c];
      }
      const std::uint64_t count = static_cast<std::uint64_t>(y1 - y0) * (x1 - x0);
      auto* target = out.bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      for (int c = 0; c < 4; ++c) target[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
    }
  }
}

}  // namespace platform::window_system::x11
