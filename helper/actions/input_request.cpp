/*
 * Takes one input request from its payload to its answer: it confirms control, parses and verifies
 * the target, parses the request, and lets a visitor either show a marker or carry out an action.
 * For an action, the visitor first gathers what the steps share, such as the event number, the
 * initial focus, the deadline and the cursor. It then hands callbacks to the sequence, through
 * which the steps reach the check, the delivery and the release of a held button.
 */
#include "helper/actions/input_request.hpp"

#include <chrono>
#include <variant>

#include "support/helper_protocol.hpp"

namespace computer_use_helper::input_request {

using support::fail;
using support::Result;
using support::Status;

namespace {

struct InputRequestRun {
  const ComputerInputContext& context;
  const input_target::ComputerInputTarget& target;
  std::uint64_t epoch;

  Result<Json> operator()(const input_action::ComputerInputMarkerRequest& marker) const {
    TRY_STATUS(context.core.commit(
        epoch, [&] { input_delivery::computer_input_marker(target, marker.point, epoch, context.marker); }));
    return Json::object();
  }

  Result<Json> operator()(const input_action::ComputerInputAction& action) const;
};

Result<Json> InputRequestRun::operator()(const input_action::ComputerInputAction& action) const {
  const auto& facilities = context.facilities;
  TRY_STATUS(action.validate(target.bounds));
  if (!facilities.input->allowed()) return fail(std::string(kInputNeedsPermission));
  // Taken after validation and the permission test, so an action refused by either uses up no
  // number.
  const auto number = context.number->next();

  // Only a keyboard action into a window asks which application is in front.
  const bool keyboard_window = action.keyboard() && target.window.has_value();
  const auto front = keyboard_window ? facilities.window_system->foreground() : std::nullopt;
  const auto focus_read =
      input_plan::computer_input_focus_read(action, target.window.has_value(), front, target.pid, target.strict_focus);
  std::optional<input_target::ComputerInputFocus> initial;
  if (focus_read.read)
    initial.emplace(TRY(input_target::ComputerInputFocus::read(target, focus_read.editable, facilities)));

  // Set after the initial focus read, so the time that read takes is not charged against the five
  // seconds.
  const auto deadline =
      facilities.clock->now() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kInputActionSeconds));

  input_release::ComputerInputRelease::Cleanup cleanup;
  if (const auto* drag = std::get_if<input_action::ComputerInputAction::Drag>(&action.value)) {
    // The Up event at the drag's start is a probe and is not posted: being a pointer event, it
    // makes a target without a window fail here, before any button is pressed.
    TRY_STATUS(
        input_delivery::computer_input_buildable({input_plan::ComputerInputEvent::Up{drag->from, false}}, target));
    cleanup = input_delivery::computer_input_drag_cleanup(facilities, target);
  }
  const auto cursor =
      input_plan::computer_input_cursor(input_delivery::computer_input_position(), target.identity(), epoch);

  // The step check; answers the application in front as the target check's
  // own look saw it.
  const auto check = [&]() -> Result<std::optional<std::int32_t>> {
    TRY_STATUS(context.core.check(epoch));
    if (!(facilities.clock->now() < deadline)) return fail(std::string(kInputTimedOut));
    if (!facilities.input->allowed()) return fail(std::string(kInputNeedsPermission));
    const auto front = TRY(target.verify(facilities));
    if (!keyboard_window) return front;
    // No focus was read, so the target itself has to be in front; an unknown front application
    // differs from the pid and is refused too.
    if (!initial) {
      if (front != target.pid) return fail(std::string(kInputKeyboardTargetChanged));
      return front;
    }
    // Reads the focus afresh with the same editable demand as the first read, so a field that has
    // stopped being editable also fails here.
    const auto now = TRY(input_target::ComputerInputFocus::read(target, focus_read.editable, facilities));
    if (!now.same(*initial)) return fail(std::string(kInputFocusChanged));
    return front;
  };
  // The delivery and the callbacks below refer to locals of this method, so they must not be used
  // after it returns.
  const input_delivery::ComputerInputDelivery delivery{context.core, facilities, target,          epoch,         number,
                                                       check,        cleanup,    context.release, context.marker};
  auto* release = context.release;
  TRY_STATUS(input_plan::computer_input_sequence(
      action, cursor, target.bounds,
      {.check =
           [&]() -> Status {
             TRY_STATUS(check());
             return support::ok();
           },
       .deliver =
           [&](std::span<const input_plan::ComputerInputEvent> events) {
             return input_delivery::deliver(delivery, events);
           },
       .release = [release](input_action::ComputerInputPoint) { release->cancel(); },
       .wait = facilities.wait,
       .now = [clock = facilities.clock] { return clock->now(); }}));
  return support::helper_protocol::payload_of(support::helper_protocol::InputPosted{});
}

}  // namespace

Result<Json> computer_helper_input(const ComputerInputContext& context, std::string_view action, const Json& payload,
                                   std::uint64_t epoch) {
  TRY_STATUS(context.core.check(epoch));
  const auto target = TRY(input_target::ComputerInputTarget::parse(payload));
  TRY_STATUS(target.verify(context.facilities));
  // Parsed after the target is verified, so when the target has changed and the action is
  // malformed too, the caller hears about the target.
  const auto request = TRY(input_action::computer_input_request(action, payload));
  return std::visit(InputRequestRun{context, target, epoch}, request);
}

}  // namespace computer_use_helper::input_request
