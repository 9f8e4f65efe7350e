// The helper's `input` facility: where synthetic pointer and keyboard events
// leave the helper. The request code (target checks, plans, the step check)
// decides what to post and when; a poster only turns one step's events into
// the display's input, as one unit.
//
// Chosen once at start from the bundle: XTest on the X display, or a
// recording fake that keeps every event and every focus change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "helper/input/input_plan.hpp"
#include "support/result.hpp"

namespace computer_use_helper::input {

// The refusal of a step whose target is no longer where its input would land.
inline constexpr std::string_view kInputTargetChanged = "The observed app or window changed; input was cancelled";

// What a poster knows of one step's target.
struct InputDelivery {
  std::int32_t pid = 0;
  std::optional<std::uint32_t> window;      // absent for a target without a window
  std::optional<input_action::ComputerInputRect> bounds;  // the window's frame in window-list coordinates
  std::int64_t number = 0;                  // the action's event number
  // Pointer input for a window of an application that is not in front: the
  // window is given the focus for the step and the focus given back after it.
  bool activate = false;
};

class Input {
 public:
  virtual ~Input() = default;

  // Whether synthetic input can be posted at all.
  virtual bool allowed() = 0;

  // Posts one step's events in order, as one unit. Just before the first
  // event (after the activation, when asked for) the target window must hold
  // the input focus when the step has keyboard events and be the topmost
  // window at every pointer event's point; otherwise nothing of the step is
  // posted and the answer is kInputTargetChanged (a poster may refuse for
  // more reasons of its own, with texts of its own). What a step types never
  // appears in an answer.
  virtual support::Status post(const InputDelivery& delivery,
                               std::span<const input_plan::ComputerInputEvent> events) = 0;

  // Releases the left button at `point` (the end of a drag, also after a
  // pause); no target check.
  virtual void release_left(input_action::ComputerInputPoint point) = 0;
};

}  // namespace computer_use_helper::input
