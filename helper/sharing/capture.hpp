// The helper's one window capture: it streams a window of another
// application from the `capture` facility while the application keeps
// renewing its lease, publishes each converted frame to the previews window
// and a frame (at most every 0.45 s) to its status, whose PNG data URL is made
// when a status shows the image and that frame is new, marks the shared
// window with the monitoring badge, and turns every failure into a stop or a
// recoverable pause.
//
// Everything but the frame path runs on the helper's main thread. The frame
// path runs on the stream's thread; `lock_` guards what both touch. Frames
// stay in memory: they are never logged or written anywhere.
//
// The core drives it through CaptureOnMain (seams::CaptureControl), which
// brings each request to the main thread; the capture reports a stop by the
// user and reads the capture epoch through seams::CaptureReports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "helper/capture/capture_preview.hpp"
#include "helper/capture/capture_source.hpp"
#include "helper/capture/capture_state.hpp"
#include "helper/base/main_scheduler.hpp"
#include "helper/base/permissions.hpp"
#include "helper/base/preview_scope.hpp"
#include "helper/link/seams.hpp"
#include "support/clock.hpp"

namespace computer_use_helper::monitoring_badge {
class ComputerMonitoringIndicator;
}  // namespace computer_use_helper::monitoring_badge

namespace computer_use_helper::capture {

using Json = nlohmann::json;

inline constexpr std::size_t kPngLimit = 4'000'000;  // bytes: a larger PNG is never shown
inline constexpr double kRecheckInterval = 1.5;      // seconds between window checks from status
inline constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";

inline constexpr std::string_view kWindowGone = "The selected window is no longer available. Choose the window again.";
inline constexpr std::string_view kProjectChanged =
    "The active project changed. Inspect its windows before sharing again.";

// Previews hooks that do nothing (until the previews window is connected).
class NoCapturePreview final : public capture_preview::CapturePreviewHooks {
 public:
  void capture_started(const std::string&, const std::optional<std::string>&) override {}
  void capture_frame(const capture_preview::CaptureImage&, const std::string&) override {}
  void capture_heartbeat() override {}
  void capture_paused(bool) override {}
  void capture_resumed() override {}
  void capture_replaced() override {}
};

// Encodes BGRA pixels as a PNG; nothing when it cannot. The PNG writer a
// capture is handed by default.
std::optional<std::string> capture_png(const capture_preview::CaptureImage& image);

struct CaptureContext {
  // now(): the uptime; continuous(): the capture clock; wall_now(): the frame throttles.
  std::shared_ptr<support::Clock> clock;
  std::shared_ptr<permissions::Permissions> permissions;
  std::shared_ptr<capture_source::CaptureSource> source;
  std::shared_ptr<main_scheduler::MainScheduler> scheduler;
  std::shared_ptr<capture_preview::CapturePreviewHooks> previews;
  preview_scope::ComputerPreviewScopeGate* scope_gate = nullptr;  // the process's gate when null
  // The core: a stop by the user is reported there, and the capture epoch
  // read from it (no epoch matches without it).
  seams::CaptureReports* reports = nullptr;
  // Hidden when the stream goes (nothing without it).
  seams::MarkerControl* marker = nullptr;
  // Marks the shared window (nothing without it).
  std::shared_ptr<monitoring_badge::ComputerMonitoringIndicator> badge;
  // Makes the PNG of the status image; nothing when it cannot.
  std::function<std::optional<std::string>(const capture_preview::CaptureImage&)> encode = capture_png;
};

class ComputerCapture : public std::enable_shared_from_this<ComputerCapture> {
 public:
  explicit ComputerCapture(CaptureContext context);
  ~ComputerCapture();
  ComputerCapture(const ComputerCapture&) = delete;
  ComputerCapture& operator=(const ComputerCapture&) = delete;

  // Main thread. Nothing, or the refusal message.
  std::optional<std::string> start(std::uint32_t window, const std::string& bundle, const std::string& owner,
                                   bool explicit_choice, std::optional<std::int32_t> expected_pid);
  void capture();
  // The payload; its image, when `image` is set, is the PNG of the latest
  // published frame, made now when that frame is new.
  Json status(bool capturing, bool image = true);
  void stop(std::optional<std::string> reason, bool user = false, bool replacing = false);
  void pause(std::optional<std::string> error = {});
  void expire_lease();
  // Clears the user's stop so that "follow" captures again.
  void allow_follow();
  // The previews window's close of the card `identity`: a stop by the user
  // when it names the captured window (the stop handler is called).
  void stop_from_preview(const std::string& identity);
  // One request, decoded (main thread).
  Json perform(const Json& request);
  // Whether `epoch` is the capture epoch the core holds (false when absent or
  // without a core).
  bool epoch_matches(std::optional<std::uint64_t> epoch) const;

  // For tests and the stream: a copy of the state under the lock.
  capture_state::ComputerCaptureState state() const;
  bool streaming() const { return stream_ != nullptr; }
  bool watching() const { return watchdog_.has_value(); }
  const CaptureContext& context() const { return context_; }

 private:
  struct Target {
    std::uint32_t window = 0;
    std::optional<std::string> owner;
    capture_source::CaptureApplication application;
  };

  double continuous() const;
  double uptime() const;
  bool fresh_locked() const;
  bool fresh() const;
  std::optional<capture_source::CaptureApplication> find_application(std::uint32_t window, const std::string& bundle);
  void detach();
  void attempt(const std::string& generation);
  void failure(const capture_state::CaptureError& error, const std::string& generation);
  void stream_stopped(std::uint64_t serial, const capture_state::CaptureError& error);
  void sample(std::uint64_t serial, const capture_source::CaptureSample& sample);
  void deliver_preview(std::uint64_t serial, const capture_preview::CaptureImage& image);
  // Publishes a converted frame for the status image (the stream's thread).
  void publish(std::uint64_t serial, const capture_preview::CaptureImage& image);
  // Makes the status image from the latest published frame when it is new.
  void refresh_image();
  // The status image's frame is gone with the image itself (under lock_).
  void forget_frame_locked();
  preview_scope::ComputerPreviewScopeGate& scope_gate() const;
  void report_stopped();

  CaptureContext context_;

  // Main thread.
  std::unique_ptr<capture_source::CaptureStream> stream_;
  std::uint64_t stream_serial_ = 0;
  std::uint64_t next_serial_ = 0;
  std::string generation_;
  std::optional<Target> target_;
  std::optional<double> checked_;  // uptime; the distant past when never
  capture_state::ComputerCaptureConsent consent_;
  capture_state::ComputerCaptureRequest requests_;
  std::optional<main_scheduler::MainScheduler::TimerId> watchdog_;

  mutable std::mutex lock_;
  std::uint64_t output_serial_ = 0;  // 0: no stream
  capture_state::ComputerCaptureLease lease_;
  bool preview_pending_ = false;
  capture_state::ComputerCaptureState state_;
  // The frame the status image is made from, numbered; frames numbered up to
  // `forgotten_` belong to an image since cleared.
  struct Published {
    capture_preview::CaptureImage image;
    std::uint64_t number = 0;
  };
  std::optional<Published> published_;
  std::uint64_t published_count_ = 0;
  std::uint64_t forgotten_ = 0;
  // Main thread: the number of the frame the last PNG was made (or tried) for.
  std::uint64_t encoded_ = 0;

  // The stream's thread (the frame queue).
  std::mutex frame_lock_;
  capture_state::CaptureFrameThrottle throttle_;
};

// The capture as the core drives it: each call brought to the capture's
// main thread (a caller elsewhere waits for it). Start-up attaches the
// capture once it is made; until then (and without one) a request sees the
// stopped status and the other calls do nothing.
class CaptureOnMain final : public seams::CaptureControl {
 public:
  void attach(std::shared_ptr<ComputerCapture> capture);
  std::shared_ptr<ComputerCapture> capture() const;

  Json request(const Json& request) override;
  void invalidate() override;
  void stop() override;
  void allow_follow() override;
  void configure_picker(const Json& configuration) override;
  // The previews window's close of a card (see ComputerCapture::stop_from_preview).
  void stop_from_preview(const std::string& identity);

 private:
  void on_main(const std::function<void(ComputerCapture&)>& work);

  mutable std::mutex lock_;
  std::shared_ptr<ComputerCapture> capture_;
};

}  // namespace computer_use_helper::capture
