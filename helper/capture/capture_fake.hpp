// The fake `capture` facility: a scripted set of windows whose streams
// deliver synthetic frames, with injectable failures. In the fake world file
// (fake_world.hpp) it is the "capture" member:
//
//   {"windows": [{"id": 42, "pid": 812, "bundle": "org.example.Editor",
//                 "width": 640, "height": 480, "scale": 1,
//                 "onScreen": true, "listed": true, "hidden": false,
//                 "terminated": false}],
//    "contentError": -3815,        the shareable content fails with this code
//    "startError": -3802,          starting a stream fails with this code
//    "stopAfter": {"frames": 3,    a stream ends by itself after so many
//                  "code": -3817}} frames (-3817: the user stopped it)
//
// Streams made from the world deliver a frame every 1/12 s on a thread of
// their own; a test may instead make the source manual and deliver samples
// itself. Frames are a flat colour that changes with each frame.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "helper/capture/capture_source.hpp"
#include "support/result.hpp"

namespace computer_use_helper::capture_fake {

struct FakeCaptureWindow {
  std::uint32_t id = 0;
  std::int32_t pid = 0;
  std::string bundle;
  double width = 640;
  double height = 480;
  double scale = 1;
  bool on_screen = true;
  bool listed = true;
  bool hidden = false;
  bool terminated = false;
};

struct FakeCaptureWorld {
  std::vector<FakeCaptureWindow> windows;
  std::optional<int> content_error;
  std::optional<int> start_error;
  std::optional<std::pair<int, int>> stop_after;  // frames, code
};

support::Result<FakeCaptureWorld> parse_fake_capture(const nlohmann::json& value);

// A synthetic frame of `width` × `height` whose pixels all hold `shade`.
capture_preview::CaptureImage fake_capture_image(std::uint32_t width, std::uint32_t height, std::uint8_t shade);

class FakeCaptureSource final : public capture_source::CaptureSource {
 public:
  // `automatic`: streams deliver frames on their own thread.
  explicit FakeCaptureSource(FakeCaptureWorld world, bool automatic = true);
  ~FakeCaptureSource() override;

  std::optional<capture_source::CaptureApplication> application(std::uint32_t window) override;
  std::optional<bool> listed(std::uint32_t window, std::int32_t pid) override;
  bool terminated(std::int32_t pid) override;
  bool hidden(std::int32_t pid) override;
  std::variant<capture_source::CaptureContent, capture_state::CaptureError> content(std::uint32_t window,
                                                                                    std::int32_t pid) override;
  std::variant<std::unique_ptr<capture_source::CaptureStream>, capture_state::CaptureError> start(
      std::uint32_t window, capture_state::CapturePixelSize size, OnSample on_sample, OnStopped on_stopped) override;

  // For tests: change a window, the failures, or drive the running stream.
  void change(std::uint32_t window, const std::function<void(FakeCaptureWindow&)>& edit);
  void set_content_error(std::optional<int> code);
  void set_start_error(std::optional<int> code);
  // Delivers a sample to the newest running stream (manual sources); false
  // when none runs.
  bool deliver(const capture_source::CaptureSample& sample);
  // The newest running stream ends by itself with `error`.
  bool end(const capture_state::CaptureError& error);
  int streams_started() const;
  int streams_running() const;
  std::optional<capture_state::CapturePixelSize> last_size() const;

 private:
  class Stream;
  friend class Stream;

  mutable std::mutex lock_;
  FakeCaptureWorld world_;
  bool automatic_;
  int started_ = 0;
  std::optional<capture_state::CapturePixelSize> last_size_;
  std::vector<Stream*> running_;
};

}  // namespace computer_use_helper::capture_fake
