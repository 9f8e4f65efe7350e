// The desktop's `capture` facility: windows and their applications from the
// window system, frames read from the X display (x11_window_image.hpp) on a
// stream thread every 1/12 s and scaled to the stream's size. A window that
// is gone ends the stream as one with no capture source; an unmapped one
// delivers nothing (the window checks then pause the capture); one that
// cannot be read ends it with a failure of its own.
#pragma once

#include <memory>
#include <string>

#include "helper/capture/capture_source.hpp"
#include "platform/window_system/window_system.hpp"

namespace computer_use_helper::capture_x11 {

// The code of a window image that could not be read (domain "other").
inline constexpr int kWindowUnreadable = 1;

class X11CaptureSource final : public capture_source::CaptureSource {
 public:
  X11CaptureSource(std::shared_ptr<platform::window_system::WindowSystem> windows, std::string display);

  std::optional<capture_source::CaptureApplication> application(std::uint32_t window) override;
  std::optional<bool> listed(std::uint32_t window, std::int32_t pid) override;
  bool terminated(std::int32_t pid) override;
  bool hidden(std::int32_t pid) override;
  std::variant<capture_source::CaptureContent, capture_state::CaptureError> content(std::uint32_t window,
                                                                                    std::int32_t pid) override;
  std::variant<std::unique_ptr<capture_source::CaptureStream>, capture_state::CaptureError> start(
      std::uint32_t window, capture_state::CapturePixelSize size, OnSample on_sample, OnStopped on_stopped) override;

 private:
  std::shared_ptr<platform::window_system::WindowSystem> windows_;
  std::string display_;
};

}  // namespace computer_use_helper::capture_x11
