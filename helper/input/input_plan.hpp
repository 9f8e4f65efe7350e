// The planning of one parsed input action as a paced series of steps, the
// gently curved glide of the pointer before a click, and the run of a plan
// through four operations that the poster supplies.
//
// The vocabulary the poster consumes:
// - `ComputerInputEvent`: one synthetic event, in window-list coordinates:
//   `Move` {point, held: the left button is held, i.e. a drag}, `Down` and
//   `Up` {point, right: the right button rather than the left}, `Unicode`
//   {1 to 20 UTF-16 code units of typed text}, `Key` {virtual key code,
//   modifier flags; see computer_input_key_for_code and
//   computer_input_modifiers for the keysyms}, `Scroll` {point, dx, dy}.
// - `ComputerInputStep`: what is delivered at once: wait `wait_ms` (a pause
//   before the step, 0 for none), run the step check when `check` is set, then
//   deliver the `events` as one unit (all of them or none). The pauses of a
//   glide are its pace: each step is due its own pause after the one before
//   it, counted from the glide's first step, so the time the checks and the
//   posting take comes out of the pauses instead of adding to them.
// - `ComputerInputPlan`: the steps in order; `release` is set for a drag,
//   whose held button is released at the last delivered point once the steps
//   end, whether they all ran or one failed.
// The run (`computer_input_sequence`) validates the action against the
// window, runs the step check once, then walks the plan; the first failure
// ends it. Nothing here posts, reads the display or keeps state beyond the
// event-number counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "helper/input/input_action.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"

namespace computer_use_helper::input_plan {

struct ComputerInputEvent {
  struct Move {
    input_action::ComputerInputPoint point;
    bool held = false;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Down {
    input_action::ComputerInputPoint point;
    bool right = false;
    friend bool operator==(const Down&, const Down&) = default;
  };
  struct Up {
    input_action::ComputerInputPoint point;
    bool right = false;
    friend bool operator==(const Up&, const Up&) = default;
  };
  struct Unicode {
    std::u16string units;
    friend bool operator==(const Unicode&, const Unicode&) = default;
  };
  // A key and a scroll are posted as the action gives them.
  using Key = input_action::ComputerInputAction::Key;
  using Scroll = input_action::ComputerInputAction::Scroll;
  using Variant = std::variant<Move, Down, Up, Unicode, Key, Scroll>;

  Variant value;

  // Move, Down, Up and Scroll are pointer events; Unicode and Key keyboard events.
  bool pointer() const;
  // The location of a pointer event.
  std::optional<input_action::ComputerInputPoint> point() const;

  friend bool operator==(const ComputerInputEvent&, const ComputerInputEvent&) = default;
};

struct ComputerInputStep {
  double wait_ms = 0;
  bool check = false;
  std::vector<ComputerInputEvent> events;
  friend bool operator==(const ComputerInputStep&, const ComputerInputStep&) = default;
};

struct ComputerInputPlan {
  std::vector<ComputerInputStep> steps;
  // For a drag: the press point, where the button is released when no held
  // move was delivered.
  std::optional<input_action::ComputerInputPoint> release;
};

struct ComputerInputApproach {
  std::vector<input_action::ComputerInputPoint> path;
  std::uint32_t duration_ms = 0;
  // The curve's control point (the midpoint pushed sideways by the bend).
  input_action::ComputerInputPoint control;
};

// The glide before a click, from the pointer's start to the click point: an
// eased quadratic curve bent to one side, kept inside the window, ending on
// the click point itself. Shorter than 2 points: no path and no time.
ComputerInputApproach computer_input_approach(input_action::ComputerInputPoint from,
                                              input_action::ComputerInputPoint to,
                                              const input_action::ComputerInputRect& bounds);

// The steps of an action for a window (absent when the target has none),
// starting from where the pointer was left in this window (the cursor), when
// known. Refuses what `validate` refuses.
support::Result<ComputerInputPlan> computer_input_plan(const input_action::ComputerInputAction& action,
                                                       const std::optional<input_action::ComputerInputPoint>& cursor,
                                                       const std::optional<input_action::ComputerInputRect>& bounds);

struct ComputerInputOperations {
  // The step check: control still current, in time, posting allowed, target
  // and focus unchanged.
  std::function<support::Status()> check;
  // Posts one step's events (running the check once more just before).
  std::function<support::Status(std::span<const ComputerInputEvent>)> deliver;
  // Releases a held button; given the last delivered point.
  std::function<void(input_action::ComputerInputPoint)> release;
  // Pauses the action's thread.
  std::function<void(double seconds)> wait;
  // The uptime the pauses are measured on.
  std::function<support::Clock::Monotonic()> now;
};

// Validates, checks once, then runs the plan; the first failure is the answer.
// The paced steps keep the plan's pace from the first of them: step k waits
// until k pauses after that start, and not at all once it is late, so the
// glide lasts its planned time however long each check and post takes (a
// late step does not push the later ones back).
// A drag's release runs after its steps, also when one of them failed.
support::Status computer_input_sequence(const input_action::ComputerInputAction& action,
                                        const std::optional<input_action::ComputerInputPoint>& cursor,
                                        const std::optional<input_action::ComputerInputRect>& bounds,
                                        const ComputerInputOperations& operations);

// The window an action is for, as the target names it (window and bounds
// both present or both absent).
struct ComputerInputWindowIdentity {
  std::int32_t pid = 0;
  double launch = 0;
  std::optional<std::uint32_t> window;
  std::optional<input_action::ComputerInputRect> bounds;
  friend bool operator==(const ComputerInputWindowIdentity&, const ComputerInputWindowIdentity&) = default;
};

// Where the last pointer step of any action was posted, under which control epoch.
struct ComputerInputPosition {
  ComputerInputWindowIdentity target;
  std::uint64_t epoch = 0;
  input_action::ComputerInputPoint point;
};

// The cursor an action starts from: the last position when it was posted to
// exactly this window (same process and launch time, same window and frame,
// compared exactly) in this control epoch; otherwise none.
std::optional<input_action::ComputerInputPoint> computer_input_cursor(const std::optional<ComputerInputPosition>& last,
                                                                      const ComputerInputWindowIdentity& target,
                                                                      std::uint64_t epoch);

// Whether a keyboard action reads the focused field before its first step
// (and compares it at every step), and whether that field must be editable
// text: for typing or a key into a window when the target is not in front
// (or nothing is) or under the strict focus policy; editable when typing
// under the strict policy.
struct ComputerInputFocusRead {
  bool read = false;
  bool editable = false;
  friend bool operator==(const ComputerInputFocusRead&, const ComputerInputFocusRead&) = default;
};

ComputerInputFocusRead computer_input_focus_read(const input_action::ComputerInputAction& action,
                                                 bool target_has_window, std::optional<std::int32_t> frontmost,
                                                 std::int32_t pid, bool strict_focus);

// The process-wide event number of actions: each action that passes its first
// checks takes the next one, 1 after 2,147,483,647. All mouse events of an
// action carry it.
class ComputerInputNumber {
 public:
  static constexpr std::int64_t kLast = 2'147'483'647;
  explicit ComputerInputNumber(std::int64_t start = 0) : value_(start) {}
  std::int64_t next();

 private:
  std::atomic<std::int64_t> value_;
};

ComputerInputNumber& computer_input_number();

}  // namespace computer_use_helper::input_plan
