// Where the window capture meets the previews window: the capture stream tells
// the previews window what it does through these hooks, on the main thread,
// and hands it each converted frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_system/frame_pixels.hpp"

namespace computer_use_helper::capture_preview {

using CapturePixels = platform::window_system::FramePixels;

// One captured frame: 32-bit pixels in B, G, R, A byte order, rows top to
// bottom, `width * 4` bytes per row. Shared, never changed once read (a frame
// read from a window is made opaque when its pixels are first asked for).
struct CaptureImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const CapturePixels> bgra;
};

// The previews window's capture hooks. An identity is the captured window's
// bundle identifier, a colon and its window number in decimal.
class CapturePreviewHooks {
 public:
  virtual ~CapturePreviewHooks() = default;
  // A target was set for a capture started under `owner`.
  virtual void capture_started(const std::string& identity, const std::optional<std::string>& owner) = 0;
  virtual void capture_frame(const CaptureImage& image, const std::string& identity) = 0;
  // The lease was renewed while a stream runs.
  virtual void capture_heartbeat() = 0;
  // Paused (stopped false) or stopped without a new target replacing it.
  virtual void capture_paused(bool stopped) = 0;
  // A new stream was created.
  virtual void capture_resumed() = 0;
  // A new target replaces the old one.
  virtual void capture_replaced() = 0;
};

}  // namespace computer_use_helper::capture_preview
