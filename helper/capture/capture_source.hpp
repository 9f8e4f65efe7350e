// The helper's `capture` facility: what the window capture asks of the
// desktop. It finds a window's application, says whether a window is still
// listed, shareable and on screen, and runs a stream that delivers the
// window's pixels (32-bit BGRA, at most the asked size) on a thread of its own
// at most 12 times a second. The desktop's source reads the X display; the
// fake one serves synthetic frames and scripted failures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "helper/capture/capture_preview.hpp"
#include "helper/capture/capture_state.hpp"

namespace computer_use_helper::capture_source {

inline constexpr std::chrono::milliseconds kStreamInterval{1000 / 12};

struct CaptureApplication {
  std::int32_t pid = 0;
  std::string bundle;
  friend bool operator==(const CaptureApplication&, const CaptureApplication&) = default;
};

// What the shareable content says of a window of a process.
struct CaptureContent {
  bool found = false;       // the window is in the content, owned by the process
  bool on_screen = false;
  double width = 0;         // points
  double height = 0;
  double scale = 1;         // pixels per point
};

// One delivered sample: `complete` is false for an idle or blank frame.
struct CaptureSample {
  capture_preview::CaptureImage image;
  bool complete = true;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Ends the deliveries; no callback runs once this returns. Idempotent.
  virtual void stop() = 0;
};

class CaptureSource {
 public:
  using OnSample = std::function<void(const CaptureSample&)>;
  // The stream ended by itself (the window went away, the user stopped it,
  // ...). Called at most once, on the stream's thread.
  using OnStopped = std::function<void(const capture_state::CaptureError&)>;

  virtual ~CaptureSource() = default;
  // The owner of the first window-list entry with this number; nothing when
  // there is no list or no entry.
  virtual std::optional<CaptureApplication> application(std::uint32_t window) = 0;
  // Whether the window list has the window owned by `pid`; nothing when the
  // list cannot be read.
  virtual std::optional<bool> listed(std::uint32_t window, std::int32_t pid) = 0;
  virtual bool terminated(std::int32_t pid) = 0;
  virtual bool hidden(std::int32_t pid) = 0;
  // The shareable content for the window, or the failure to read it.
  virtual std::variant<CaptureContent, capture_state::CaptureError> content(std::uint32_t window, std::int32_t pid) = 0;
  // Starts a stream of the window at `size`; deliveries begin after return.
  virtual std::variant<std::unique_ptr<CaptureStream>, capture_state::CaptureError> start(
      std::uint32_t window, capture_state::CapturePixelSize size, OnSample on_sample, OnStopped on_stopped) = 0;
};

}  // namespace computer_use_helper::capture_source
