// The delivery of one step of an input action, and what outlives a step:
// - `deliver`: every event of the step must be possible for the target (a
//   pointer event needs a verified window), then the step check runs once
//   more, then, under the core's control lock and only while the request's
//   control epoch is current (Core::commit), the step is posted as one unit:
//   the held-button bookkeeping, the choice to give a background
//   application's window the focus around pointer input
//   (InputDelivery::activate), the post itself, the last pointer position and
//   the action marker where the input landed. A poster's refusal is the
//   step's failure and leaves the bookkeeping, the position and the marker
//   as they were.
// - `ComputerInputRelease`: how to let go of the left button a drag holds,
//   also after a pause; one shared instance, released by
//   computer_helper_cancel_input (the end of a drag, the helper's stop, a
//   user's stop of sharing, every control synchronisation that interrupts).
// - `computer_input_position`: where the last pointer step went, for the
//   next action in the same window and control epoch.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "helper/core.hpp"
#include "helper/facilities.hpp"
#include "helper/input_plan.hpp"
#include "helper/input_target.hpp"
#include "support/result.hpp"

namespace computer_use_helper {

inline constexpr std::string_view kInputMouseNeedsWindow = "Mouse input requires a verified window";
inline constexpr std::string_view kInputScrollNeedsWindow = "Scrolling requires a verified window";

// A typing or key step shows the marker this far inside the window's corner.
inline constexpr double kInputKeyboardMarkerInset = 24;

class ComputerInputRelease {
 public:
  using Cleanup = std::function<void(ComputerInputPoint)>;

  // The button is held at `at`; `cleanup` lets go of it. A cleanup already
  // there is dropped without running.
  void hold(ComputerInputPoint at, Cleanup cleanup);
  // The held button moved.
  void moved(ComputerInputPoint to);
  // Runs the cleanup once, at the last held point, outside the lock; a second
  // cancel does nothing.
  void cancel();
  bool armed() const;

 private:
  mutable std::mutex lock_;
  Cleanup cleanup_;
  ComputerInputPoint point_;
};

ComputerInputRelease& computer_input_release();

// Lets go of a held button (the core calls it when input must stop at once).
void computer_helper_cancel_input();

// The last pointer position posted, under the lock of its own.
std::optional<ComputerInputPosition> computer_input_position();
void computer_input_record_position(const ComputerInputPosition& position);

// A request to show the action marker (the arguments of
// ov_computer_action_indicator_show).
struct ComputerInputMarkerShow {
  std::int32_t pid = 0;
  std::uint32_t window = 0;
  ComputerInputPoint point;
  ComputerInputRect bounds;
  std::uint64_t epoch = 0;
  friend bool operator==(const ComputerInputMarkerShow&, const ComputerInputMarkerShow&) = default;
};
using ComputerInputMarker = std::function<void(const ComputerInputMarkerShow&)>;
// Hands the request to the action marker.
void computer_input_show_marker(const ComputerInputMarkerShow& show);

// Shows the marker at `point` when the target has a window whose frame
// contains it; otherwise nothing.
void computer_input_marker(const ComputerInputTarget& target, ComputerInputPoint point, std::uint64_t epoch,
                           const ComputerInputMarker& marker);

// Whether the event can be posted for this target at all: a pointer event
// needs a window (number not 0).
support::Status computer_input_buildable(const ComputerInputEvent& event, const ComputerInputTarget& target);

// The cleanup of a drag: lets go of the left button at the point given, only
// while the process with the target's pid is still the one launched at the
// target's launch time. Checks neither control nor the window.
ComputerInputRelease::Cleanup computer_input_drag_cleanup(const HelperFacilities& facilities,
                                                          const ComputerInputTarget& target);

// What a request supplies to each of its steps.
struct ComputerInputDelivery {
  Core& core;
  const HelperFacilities& facilities;
  const ComputerInputTarget& target;
  std::uint64_t epoch = 0;
  std::int64_t number = 0;
  std::function<support::Status()> check;
  // For a drag: armed by its press.
  ComputerInputRelease::Cleanup cleanup;
  ComputerInputRelease* release = &computer_input_release();
  ComputerInputMarker marker = computer_input_show_marker;
};

support::Status deliver(const ComputerInputDelivery& request, std::span<const ComputerInputEvent> events);

}  // namespace computer_use_helper
