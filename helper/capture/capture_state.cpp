/*
 * Keeps the rules of a window capture as plain state that is told the time and starts no timer or
 * thread. The capture state stays stopped until start(), the lease ages between renewals, the
 * request lets one attempt run at a time, and the throttle spaces out frames. Other functions work
 * out the stream's size, word its errors and read integers from JSON. Nothing here locks, so
 * callers must serialise access to a shared object.
 */
#include "helper/capture/capture_state.hpp"

#include <algorithm>
#include <cmath>

#include "support/crypto.hpp"

namespace computer_use_helper::capture_state {

namespace {

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::chrono::duration<double> seconds_between(std::chrono::system_clock::time_point from,
                                              std::chrono::system_clock::time_point to) {
  return to - from;
}

}  // namespace

void ComputerCaptureState::start() {
  phase = "starting";
  reason.reset();
  image.reset();
  error.reset();
  revision = 0;
}

// Without a data URL the old image stays, yet the revision goes up and the phase turns live, which
// also ends a pause. A stopped capture ignores late frames.
void ComputerCaptureState::frame(std::optional<std::string> data_url) {
  if (phase == "stopped") return;
  if (data_url) image = std::move(data_url);
  ++revision;
  phase = "live";
  reason.reset();
  error.reset();
}

void ComputerCaptureState::show(std::string data_url) {
  if (phase == "stopped") return;
  image = std::move(data_url);
}

void ComputerCaptureState::pause(std::string why, bool clear_frame, std::optional<std::string> failure) {
  if (phase == "stopped") return;
  phase = "paused";
  reason = std::move(why);
  if (clear_frame) image.reset();
  if (failure) error = std::move(failure);
}

void ComputerCaptureState::stop(std::optional<std::string> why) {
  phase = "stopped";
  reason = std::move(why);
  image.reset();
  error.reset();
}

Json ComputerCaptureState::payload() const {
  Json out = Json::object();
  out["active"] = phase == "live";
  out["starting"] = phase == "starting";
  out["phase"] = phase;
  out["pauseReason"] = text_or_null(reason);
  out["recoverable"] = recoverable();
  out["revision"] = revision;
  out["image"] = text_or_null(image);
  out["error"] = text_or_null(error);
  return out;
}

// Hides the image in a copy, so the real state is untouched and shows again once authorized. A
// stopped state has no image left to hide.
Json ComputerCaptureState::inspected(bool authorized) const {
  if (authorized || phase == "stopped") return payload();
  auto hidden = *this;
  hidden.phase = "paused";
  hidden.reason = reason.value_or("unavailable");
  hidden.image.reset();
  return hidden.payload();
}

void ComputerCaptureLease::start(double now) {
  phase = Phase::active;
  heartbeat = now;
}

bool ComputerCaptureLease::authorized(double now) const {
  return phase == Phase::active && now - heartbeat < kLeaseFresh;
}

// Checks the age itself, since poll() may not have run yet: a renewal that comes too late expires
// the lease, and it then stays expired until start(). A paused lease becomes active again.
bool ComputerCaptureLease::renew(double now) {
  if (phase == Phase::stopped || phase == Phase::expired) return false;
  if (now - heartbeat >= kLeaseLifetime) {
    phase = Phase::expired;
    return false;
  }
  heartbeat = now;
  phase = Phase::active;
  return true;
}

// Returns a phase just when it changes, so repeated polling reports a step once. A late poll can
// go from active straight to expired.
std::optional<ComputerCaptureLease::Phase> ComputerCaptureLease::poll(double now) {
  if (phase == Phase::stopped || phase == Phase::expired) return std::nullopt;
  const double age = now - heartbeat;
  const auto next = age >= kLeaseLifetime ? Phase::expired : age >= kLeaseFresh ? Phase::paused : Phase::active;
  if (next == phase) return std::nullopt;
  phase = next;
  return next;
}

std::optional<std::string> ComputerCaptureRequest::begin(double now) {
  if (token) return std::nullopt;
  token = support::crypto::uuid_v4();
  started = now;
  expired = false;
  return token;
}

// Reports the timeout once and keeps the token, so begin() goes on refusing until finish() is
// called with it.
bool ComputerCaptureRequest::expire(double now) {
  if (!token || expired || now - started < kAttemptLimit) return false;
  expired = true;
  return true;
}

// A token from an earlier attempt does not match and leaves the current one running.
void ComputerCaptureRequest::finish(const std::string& finished) {
  if (token && *token == finished) token.reset();
}

bool ComputerCaptureConsent::admit(bool explicit_choice) {
  if (explicit_choice) {
    stopped = false;
    return true;
  }
  return !stopped;
}

// Fits the longer side into `limit` without enlarging beyond the scale; a scale below 1 counts as
// 1. With limit 1280 and scale 2, 1600 by 900 gets factor 0.8 and becomes 1280 by 720, while 400
// by 300 gets factor 2 and becomes 800 by 600.
CapturePixelSize computer_capture_pixel_size(double width, double height, double scale, std::uint32_t limit) {
  const double longer = std::max(width, height);
  const double ratio = longer > 1 ? limit / longer : limit;
  const double factor = scale >= 1 ? std::min(ratio, scale) : std::min(ratio, 1.0);
  auto side = [&](double points) {
    const double pixels = std::round(points * factor);  // halves away from zero
    // The negated test also sends NaN to 2. The cap below keeps the conversion within 32 bits,
    // outside which it is undefined.
    if (!(pixels >= 2)) return std::uint32_t{2};
    return static_cast<std::uint32_t>(std::min(pixels, 4'294'967'295.0));
  };
  return {side(width), side(height)};
}

std::string computer_capture_error(const CaptureError& error) {
  const auto code = std::to_string(error.code);
  if (error.domain != CaptureError::Domain::stream)
    return "macOS could not capture this window (error " + code + "). Try sharing the window again.";
  using namespace capture_codes;
  std::string_view text = "macOS window capture failed";
  switch (error.code) {
    case kNoCaptureSource:
    case kNoDisplayList:
    case kNoWindowList:
      text = "macOS could not find an available window to capture";
      break;
    case kInvalidParameter:
      text = "macOS rejected the window capture configuration";
      break;
    case kConnectionInterrupted:
    case kConnectionInvalid:
      text = "The connection to the shared application was interrupted";
      break;
    case kMissingEntitlements:
      text = "The application is missing a required screen capture entitlement";
      break;
    case kFailedToStart:
      text = "macOS could not start window capture";
      break;
    default:
      break;
  }
  return std::string(text) + " (ScreenCaptureKit " + code + "). Try sharing the window again.";
}

bool computer_capture_user_stopped(const CaptureError& error) {
  // This desktop has no system release before which the system's own stop
  // would be reported differently: both codes count.
  return error.domain == CaptureError::Domain::stream &&
         (error.code == capture_codes::kUserStopped || error.code == capture_codes::kSystemStopped);
}

// An incomplete frame is refused without moving `frame_at_`, so it does not use up the interval
// and a complete one right after it can pass.
bool CaptureFrameThrottle::convert(Wall now, bool complete) {
  if (frame_at_ && seconds_between(*frame_at_, now).count() < kFrameInterval) return false;
  if (!complete) return false;
  frame_at_ = now;
  return true;
}

bool CaptureFrameThrottle::png_due(Wall now) const {
  return !png_at_ || seconds_between(*png_at_, now).count() >= kPngInterval;
}

void CaptureFrameThrottle::publish(Wall now) { png_at_ = now; }

void CaptureFrameThrottle::reset() {
  frame_at_.reset();
  png_at_.reset();
}

// The unsigned read comes first because values above the signed 64-bit range would not survive the
// signed one. Numbers built from signed C++ integers take the second branch.
std::optional<std::uint64_t> json_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

}  // namespace computer_use_helper::capture_state
