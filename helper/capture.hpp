// The helper's one window capture: it streams a window of another
// application from the `capture` facility while the application keeps
// renewing its lease, publishes each converted frame to the previews window
// and a PNG data URL (at most every 0.45 s) in its status, marks the shared
// window with the monitoring badge, and turns every failure into a stop or a
// recoverable pause.
//
// Everything but the frame path runs on the helper's main thread. The frame
// path runs on the stream's thread; `lock_` guards what both touch. Frames
// stay in memory: they are never logged or written anywhere.
//
// The C entries (`ov_computer_capture` and companions) run requests against
// the capture installed for the process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "helper/capture_preview.hpp"
#include "helper/capture_source.hpp"
#include "helper/capture_state.hpp"
#include "helper/main_scheduler.hpp"
#include "helper/permissions.hpp"
#include "helper/preview_scope.hpp"
#include "support/clock.hpp"

extern "C" {
// A JSON request in, a newly allocated (malloc) JSON result out; null for a
// request that is null, not JSON or not an object. Waits for the main thread.
char* ov_computer_capture(const char* request);
// The same entry under the name the previews code uses.
char* ov_computer_preview_capture(const char* request);
void ov_computer_capture_free(char* text);
// This desktop has no system window picker: the configuration is dropped.
void ov_computer_capture_picker_configure(const char* configuration);
}

namespace computer_use_helper {

using Json = nlohmann::json;

inline constexpr std::string_view kProjectChanged =
    "The active project changed. Inspect its windows before sharing again.";

// Previews hooks that do nothing (until the previews window is connected).
class NoCapturePreview final : public CapturePreviewHooks {
 public:
  void capture_started(const std::string&, const std::optional<std::string>&) override {}
  void capture_frame(const CaptureImage&, const std::string&) override {}
  void capture_heartbeat() override {}
  void capture_paused(bool) override {}
  void capture_resumed() override {}
  void capture_replaced() override {}
};

struct CaptureContext {
  // now(): the uptime; continuous(): the capture clock; wall_now(): the frame throttles.
  std::shared_ptr<support::Clock> clock;
  std::shared_ptr<Permissions> permissions;
  std::shared_ptr<CaptureSource> source;
  std::shared_ptr<MainScheduler> scheduler;
  std::shared_ptr<CapturePreviewHooks> previews;
  ComputerPreviewScopeGate* scope_gate = nullptr;  // the process's gate when null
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
  Json status(bool capturing);
  void stop(std::optional<std::string> reason, bool user = false, bool replacing = false);
  void pause(std::optional<std::string> error = {});
  void expire_lease();
  // Clears the user's stop so that "follow" captures again.
  void allow_follow();
  // The previews window's close of the card `identity`: a stop by the user
  // when it names the captured window (the stop handler is called).
  void stop_from_preview(const std::string& identity);
  // One request of `ov_computer_capture`, decoded (main thread).
  Json perform(const Json& request);

  // For tests and the stream: a copy of the state under the lock.
  ComputerCaptureState state() const;
  bool streaming() const { return stream_ != nullptr; }
  bool watching() const { return watchdog_.has_value(); }
  const CaptureContext& context() const { return context_; }

 private:
  struct Target {
    std::uint32_t window = 0;
    std::optional<std::string> owner;
    CaptureApplication application;
  };

  double continuous() const;
  double uptime() const;
  bool fresh_locked() const;
  bool fresh() const;
  std::optional<CaptureApplication> find_application(std::uint32_t window, const std::string& bundle);
  void detach();
  void attempt(const std::string& generation);
  void failure(const CaptureError& error, const std::string& generation);
  void stream_stopped(std::uint64_t serial, const CaptureError& error);
  void sample(std::uint64_t serial, const CaptureSample& sample);
  void deliver_preview(std::uint64_t serial, const CaptureImage& image);
  ComputerPreviewScopeGate& scope_gate() const;

  CaptureContext context_;

  // Main thread.
  std::unique_ptr<CaptureStream> stream_;
  std::uint64_t stream_serial_ = 0;
  std::uint64_t next_serial_ = 0;
  std::string generation_;
  std::optional<Target> target_;
  std::optional<double> checked_;  // uptime; the distant past when never
  ComputerCaptureConsent consent_;
  ComputerCaptureRequest requests_;
  std::optional<MainScheduler::TimerId> watchdog_;

  mutable std::mutex lock_;
  std::uint64_t output_serial_ = 0;  // 0: no stream
  ComputerCaptureLease lease_;
  bool preview_pending_ = false;
  ComputerCaptureState state_;

  // The stream's thread (the frame queue).
  std::mutex frame_lock_;
  CaptureFrameThrottle throttle_;
};

// The process's capture, installed at start-up; none before (a test installs
// its own and removes it afterwards with nullptr).
void install_computer_capture(std::shared_ptr<ComputerCapture> capture);
std::shared_ptr<ComputerCapture> installed_computer_capture();

// Whether `epoch` is the capture epoch the core holds (false when absent or
// when no epoch handler is set).
bool computer_capture_epoch_matches(std::optional<std::uint64_t> epoch);

// A JSON integer that fits the type: no fraction, no sign where there is none
// to have, no boolean.
std::optional<std::uint64_t> json_u64(const Json& value);

}  // namespace computer_use_helper
