// Reading one X window's pixels: through shared memory (MIT-SHM) when the
// display offers it, else with XGetImage, as 8-bit B, G, R, A rows (opaque),
// and the box-filter scaling of such rows. Needs only Xlib and its shared
// memory extension, so the small capture tool uses it as the helper does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/window_system/frame_pixels.hpp"

struct _XDisplay;

namespace platform::window_system::x11 {

struct WindowPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;  // width × 4 bytes per row, top to bottom
};

// A window's pixels as one shared frame (frame_pixels.hpp).
struct WindowFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const FramePixels> bgra;
};

enum class WindowReadFailure {
  gone,          // no such window on the display
  not_viewable,  // unmapped, an input-only window, or of no size
  unreadable,    // the image could not be read
};

// Reads `window` on `display`. X errors must reach the caller's error handler,
// which sets `x_failed`; the reader clears it before each step it checks.
std::variant<WindowPixels, WindowReadFailure> read_window_pixels(_XDisplay* display, unsigned long window,
                                                                 volatile bool& x_failed);

// Reads of windows again and again on one connection: shared-memory segments
// and their images are kept while the window keeps its size, and made again
// when it changes. A frame read through one is handed over in it: the next
// read goes into a segment that no frame holds any more (a new one while
// fewer than kKeptSegments are kept, else the pixels are read without
// shared memory), and a held frame keeps its segment mapped even past the
// reader's end. The reader asks for the window's structure events;
// while none arrives (no resize, unmapping, reparenting or end) the next read
// is the image request alone, otherwise the window is looked at first as in
// `read_window_pixels`. The same errors reach `x_failed` as above.
class WindowImageReader {
 public:
  explicit WindowImageReader(_XDisplay* display);
  static constexpr std::size_t kKeptSegments = 8;

  // Releases the segments; the display must still be open (see `abandon`).
  ~WindowImageReader();
  WindowImageReader(const WindowImageReader&) = delete;
  WindowImageReader& operator=(const WindowImageReader&) = delete;

  // Reads `window` into `out`, reusing its buffer; the failure, if any (`out`
  // is then unchanged).
  std::optional<WindowReadFailure> read(unsigned long window, volatile bool& x_failed, WindowPixels& out);
  // Reads `window` as a new frame into `out`; the failure, if any (`out` is
  // then unchanged).
  std::optional<WindowReadFailure> read(unsigned long window, volatile bool& x_failed, WindowFrame& out);
  // The display broke: forgets the segments without another request to it.
  void abandon();

 private:
  struct Pool;
  void release();
  _XDisplay* display_;
  // Structure events arrived for the watched window (drains the queue).
  bool structure_changed();
  std::unique_ptr<Pool> pool_;
  bool shm_offered_ = false;
  bool shm_known_ = false;
  unsigned long watched_ = 0;  // the window whose structure events are asked for
  bool settled_ = false;       // the segments fit it, as of its last look
};

// One row of `width` little-endian 32-bit B, G, R, padding pixels from `in`
// as B, G, R, A (opaque) into `out`; the two do not overlap.
void opaque_row(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width);

// `source` drawn at exactly `width` × `height` (each target pixel the average
// of the source pixels whose centres fall in the area it covers, at least one).
WindowPixels scale_pixels(const WindowPixels& source, std::uint32_t width, std::uint32_t height);
// The same into `out`, reusing its buffer.
void scale_pixels_into(const WindowPixels& source, std::uint32_t width, std::uint32_t height, WindowPixels& out);
// The same of `source_width` × `source_height` pixels at `source`.
void scale_pixels_into(const std::uint8_t* source, std::uint32_t source_width, std::uint32_t source_height,
                       std::uint32_t width, std::uint32_t height, WindowPixels& out);

}  // namespace platform::window_system::x11
