// The small values the window capture keeps: its status and the JSON form
// every "capture.request" returns, the lease that keeps a capture alive only
// while the application keeps asking, the one capture attempt that may be
// outstanding, and the user's stop. Also the pure rules of the capture: the
// pixel size of a stream, the texts of capture failures, and the frame
// throttles of the frame queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace computer_use_helper::capture_state {

using Json = nlohmann::json;

inline constexpr double kLeaseFresh = 8;         // seconds without renewal before a lease pauses
inline constexpr double kLeaseLifetime = 3'600;  // seconds without renewal before it expires
inline constexpr double kAttemptLimit = 4;       // seconds before an attempt counts as too slow
inline constexpr double kFrameInterval = 0.075;  // seconds between converted frames
inline constexpr double kPngInterval = 0.45;     // seconds between frames published for the status image
inline constexpr std::uint32_t kCapturePixelLimit = 1'280;

// The status of the window capture.
struct ComputerCaptureState {
  std::string phase = "stopped";  // "stopped", "starting", "live" or "paused"
  std::optional<std::string> reason;
  std::int64_t revision = 0;
  std::optional<std::string> image;
  std::optional<std::string> error;

  void start();
  // A frame was published: the revision and the phase move on. The image is
  // the given one, or, without one, stays until `show` brings the image of
  // the published frame (made when a status shows it).
  void frame(std::optional<std::string> data_url = std::nullopt);
  // The image of the last published frame; nothing once stopped.
  void show(std::string data_url);
  void pause(std::string reason = "unavailable", bool clear_frame = false, std::optional<std::string> error = {});
  void stop(std::optional<std::string> reason = {});
  bool recoverable() const { return phase == "paused"; }
  Json payload() const;
  // What an inspection may see: a capture whose lease lapsed shows no frame.
  Json inspected(bool authorized) const;
};

// The heartbeat of a capture, on the continuous clock (seconds).
struct ComputerCaptureLease {
  enum class Phase { stopped, active, paused, expired };
  Phase phase = Phase::stopped;
  double heartbeat = 0;

  void start(double now);
  void stop() { phase = Phase::stopped; }
  bool authorized(double now) const;
  bool renew(double now);
  std::optional<Phase> poll(double now);
};

// The one capture attempt that may be outstanding, on the uptime clock (seconds).
struct ComputerCaptureRequest {
  std::optional<std::string> token;
  double started = 0;
  bool expired = false;

  bool pending() const { return token.has_value(); }
  std::optional<std::string> begin(double now);
  bool expire(double now);
  void finish(const std::string& finished);
};

// Whether the user stopped sharing.
struct ComputerCaptureConsent {
  bool stopped = false;

  void stop() { stopped = true; }
  bool admit(bool explicit_choice);
};

struct CapturePixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CapturePixelSize&, const CapturePixelSize&) = default;
};

// The stream's pixel size for a window of `width` × `height` points at
// `scale` pixels per point: never over `limit` on the longer side, never over
// the window's own scale (or 1 below that), at least 2 by 2.
CapturePixelSize computer_capture_pixel_size(double width, double height, double scale,
                                             std::uint32_t limit = kCapturePixelLimit);

// A failure of the capture source. Stream codes follow the platform's capture
// codes below; any other domain is reported with its bare code.
struct CaptureError {
  enum class Domain { stream, other };
  Domain domain = Domain::stream;
  int code = 0;
  friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

namespace capture_codes {
inline constexpr int kUserDeclined = -3801;
inline constexpr int kFailedToStart = -3802;
inline constexpr int kMissingEntitlements = -3803;
inline constexpr int kConnectionInvalid = -3804;
inline constexpr int kConnectionInterrupted = -3805;
inline constexpr int kInvalidParameter = -3812;
inline constexpr int kNoWindowList = -3813;
inline constexpr int kNoDisplayList = -3814;
inline constexpr int kNoCaptureSource = -3815;
inline constexpr int kUserStopped = -3817;
inline constexpr int kSystemStopped = -3821;
}  // namespace capture_codes

// The user-facing message of a capture failure.
std::string computer_capture_error(const CaptureError& error);
// The user (or the system, on the user's behalf) stopped the stream.
bool computer_capture_user_stopped(const CaptureError& error);

// The frame queue's two throttles on the wall clock: a sample is converted at
// most every kFrameInterval, a frame published for the status image at most
// every kPngInterval.
class CaptureFrameThrottle {
 public:
  using Wall = std::chrono::system_clock::time_point;
  // Whether a sample arriving at `now` is converted; marks the conversion.
  // An incomplete sample (an idle or blank frame) is dropped without moving
  // the conversion time.
  bool convert(Wall now, bool complete = true);
  // Whether a frame may be published at `now` (does not mark it).
  bool png_due(Wall now) const;
  // A frame was published at `now`.
  void publish(Wall now);
  // Both times back to the distant past (a new start).
  void reset();

 private:
  std::optional<Wall> frame_at_;
  std::optional<Wall> png_at_;
};

// A JSON integer that fits the type: no fraction, no sign where there is none
// to have, no boolean.
std::optional<std::uint64_t> json_u64(const Json& value);

}  // namespace computer_use_helper::capture_state
