// The typed interfaces through which the helper's modules reach each other:
// the core drives the capture, the action marker and the previews window
// through them, and the capture and the marker ask the core back through
// them. Start-up makes the objects and hands each its collaborators; nothing
// here knows the classes that implement them, so none of those modules
// includes another to reach it.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helper/base/preview_scope.hpp"
#include "support/result.hpp"

namespace computer_use_helper::seams {

inline constexpr std::string_view kNoNativeResult = "The native Computer Use operation returned no result";

using Json = nlohmann::json;

// What the capture and the system picker tell the core (Core implements it).
class CaptureReports {
 public:
  virtual ~CaptureReports() = default;
  // The user stopped sharing.
  virtual void stopped() = 0;
  // The capture epoch, 0 while there is none.
  virtual std::uint64_t epoch() = 0;
  // A window was picked in the system picker: its JSON text (null or text
  // that is not JSON does nothing).
  virtual void selected(const char* json_text) = 0;
};

// Whether control is current for an action's control epoch (Core implements
// it; the action marker asks before and while it shows).
class MarkerGate {
 public:
  virtual ~MarkerGate() = default;
  virtual bool marker(std::uint64_t control_epoch) = 0;
};

// The window capture as the core drives it. Each call runs on the helper's
// main thread; a caller on another thread waits for it.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  // A "capture.request" payload that passed the core's gate; the capture's
  // status object.
  virtual Json request(const Json& request) = 0;
  // Stops the capture because control changed (reason "unavailable").
  virtual void invalidate() = 0;
  // Stops the capture as a stop by the user (the helper's stop).
  virtual void stop() = 0;
  // Clears the user's stop so that "follow" may capture again.
  virtual void allow_follow() = 0;
  // The sharing picker's configuration ("enabled" already decided).
  virtual void configure_picker(const Json& configuration) = 0;
};

// A request to show the action marker where input landed: the point and the
// window's frame in the window list's space, for the action's control epoch.
struct MarkerShow {
  std::int32_t pid = 0;
  std::uint32_t window = 0;
  double point_x = 0;
  double point_y = 0;
  double bounds_x = 0;
  double bounds_y = 0;
  double bounds_width = 0;
  double bounds_height = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const MarkerShow&, const MarkerShow&) = default;
};

// The action marker, from any thread.
class MarkerControl {
 public:
  virtual ~MarkerControl() = default;
  virtual void show(const MarkerShow& request) = 0;
  // Takes the marker off the screen and cancels every show still queued.
  virtual void hide() = 0;
};

// The previews window as the core drives it.
class PreviewControl {
 public:
  virtual ~PreviewControl() = default;
  // On the main thread: empties and hides the window.
  virtual void clear() = 0;
  // On the main thread: a sharing scope was accepted (or repeated).
  virtual void scope_changed(const preview_scope::ComputerPreviewScope& scope) = 0;
  // A "preview.request" payload that passed the core's gate, run on the
  // main thread (a caller elsewhere waits): the events to answer.
  virtual support::Result<Json> request(const Json& payload) = 0;
};

// Collaborators that do nothing: no capture (every request sees the stopped
// status), no marker, no previews window (a request has no result).
CaptureControl& no_capture();
MarkerControl& no_marker();
PreviewControl& no_previews();

}  // namespace computer_use_helper::seams
