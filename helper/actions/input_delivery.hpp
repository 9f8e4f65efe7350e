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
// - `ComputerInputRelease` (input_release.hpp): how to let go of the left
//   button a drag holds.
// - `computer_input_position`: where the last pointer step went, for the
//   next action in the same window and control epoch.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "helper/link/core.hpp"
#include "helper/desktop/facilities.hpp"
#include "helper/input/input_plan.hpp"
#include "helper/input/input_release.hpp"
#include "helper/actions/input_target.hpp"
#include "helper/link/seams.hpp"
#include "support/result.hpp"

namespace computer_use_helper::input_delivery {

inline constexpr std::string_view kInputMouseNeedsWindow = "Mouse input requires a verified window";
inline constexpr std::string_view kInputScrollNeedsWindow = "Scrolling requires a verified window";

// A typing or key step shows the marker this far inside the window's corner.
inline constexpr double kInputKeyboardMarkerInset = 24;

// The last pointer position posted, under the lock of its own.
std::optional<input_plan::ComputerInputPosition> computer_input_position();
void computer_input_record_position(const input_plan::ComputerInputPosition& position);

// A request to show the action marker.
struct ComputerInputMarkerShow {
  std::int32_t pid = 0;
  std::uint32_t window = 0;
  input_action::ComputerInputPoint point;
  input_action::ComputerInputRect bounds;
  std::uint64_t epoch = 0;
  friend bool operator==(const ComputerInputMarkerShow&, const ComputerInputMarkerShow&) = default;
};
using ComputerInputMarker = std::function<void(const ComputerInputMarkerShow&)>;
// Hands each request to the action marker `marker`.
ComputerInputMarker computer_input_marker_to(seams::MarkerControl& marker);

// Shows the marker at `point` when the target has a window whose frame
// contains it; otherwise nothing.
void computer_input_marker(const input_target::ComputerInputTarget& target, input_action::ComputerInputPoint point,
                           std::uint64_t epoch, const ComputerInputMarker& marker);

// Whether the event can be posted for this target at all: a pointer event
// needs a window (number not 0).
support::Status computer_input_buildable(const input_plan::ComputerInputEvent& event,
                                         const input_target::ComputerInputTarget& target);

// The cleanup of a drag: lets go of the left button at the point given, only
// while the process with the target's pid is still the one launched at the
// target's launch time. Checks neither control nor the window.
input_release::ComputerInputRelease::Cleanup computer_input_drag_cleanup(
    const facilities::HelperFacilities& facilities, const input_target::ComputerInputTarget& target);

// What a request supplies to each of its steps.
struct ComputerInputDelivery {
  core::Core& core;
  const facilities::HelperFacilities& facilities;
  const input_target::ComputerInputTarget& target;
  std::uint64_t epoch = 0;
  std::int64_t number = 0;
  // The step check: answers the application in front as its look saw it.
  std::function<support::Result<std::optional<std::int32_t>>()> check;
  // For a drag: armed by its press.
  input_release::ComputerInputRelease::Cleanup cleanup;
  input_release::ComputerInputRelease* release = &input_release::computer_input_release();
  ComputerInputMarker marker;
};

support::Status deliver(const ComputerInputDelivery& request, std::span<const input_plan::ComputerInputEvent> events);

}  // namespace computer_use_helper::input_delivery
