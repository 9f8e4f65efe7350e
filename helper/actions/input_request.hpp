// The helper's side of "input.act" and "input.marker", run on the actions
// queue once the core's input gate has passed:
//  1. control current for the request's epoch;
//  2. the target parsed from the payload and verified;
//  3. the request by name: "input.marker" shows the action marker at its
//     "point" (under the control lock) and answers {}; "input.act" parses its
//     "action", validates it against the window, needs posting to be allowed,
//     takes the next event number, reads the keyboard focus first where the
//     action needs it, sets the 5-second deadline, prepares a drag's release,
//     finds the cursor, runs the action's steps (each behind the step check
//     and delivered as in input_delivery.hpp) and answers {"status":"posted"}.
// The step check: control current, before the deadline, posting allowed, the
// target verified, and for keyboard input into a window the same focus (or
// the target still in front when no focus was read).
// Nothing here writes the payload, its text or its numbers anywhere.
#pragma once

#include <cstdint>
#include <string_view>

#include "helper/link/core.hpp"
#include "helper/desktop/facilities.hpp"
#include "helper/actions/input_delivery.hpp"
#include "support/result.hpp"

namespace computer_use_helper::input_request {

using Json = nlohmann::json;

inline constexpr std::string_view kInputNeedsPermission =
    "Orvella Computer Use needs permission to send input. Enable it in System Settings > Privacy & Security > "
    "Accessibility, then retry.";
inline constexpr std::string_view kInputTimedOut = "Computer input timed out; inspect before continuing";
inline constexpr std::string_view kInputKeyboardTargetChanged =
    "The keyboard target changed; inspect again before continuing";
inline constexpr std::string_view kInputFocusChanged = "The focused input target changed; input was cancelled";

// An action's steps must all run within this after its own checks.
inline constexpr double kInputActionSeconds = 5.0;

struct ComputerInputContext {
  core::Core& core;
  const facilities::HelperFacilities& facilities;
  // Where the action marker is shown (nowhere when empty).
  input_delivery::ComputerInputMarker marker;
  input_release::ComputerInputRelease* release = &input_release::computer_input_release();
  input_plan::ComputerInputNumber* number = &input_plan::computer_input_number();
};

support::Result<Json> computer_helper_input(const ComputerInputContext& context, std::string_view action,
                                            const Json& payload, std::uint64_t epoch);

}  // namespace computer_use_helper::input_request
