#include "helper/actions/input_request.hpp"

#include <chrono>
#include <variant>

namespace computer_use_helper {

using support::fail;
using support::Result;
using support::Status;

namespace {

struct InputRequestRun {
  const ComputerInputContext& context;
  const ComputerInputTarget& target;
  std::uint64_t epoch;

  Result<Json> operator()(const ComputerInputMarkerRequest& marker) const {
    TRY_STATUS(context.core.commit(
        epoch, [&] { computer_input_marker(target, marker.point, epoch, context.marker); }));
    return Json::object();
  }

  Result<Json> operator()(const ComputerInputAction& action) const;
};

Result<Json> InputRequestRun::operator()(const ComputerInputAction& action) const {
  const auto& facilities = context.facilities;
  TRY_STATUS(action.validate(target.bounds));
  if (!facilities.input->allowed()) return fail(std::string(kInputNeedsPermission));
  const auto number = context.number->next();

  const auto focus_read = computer_input_focus_read(action, target.window.has_value(),
                                                    facilities.window_system->foreground(), target.pid,
                                                    target.strict_focus);
  std::optional<ComputerInputFocus> initial;
  if (focus_read.read) initial.emplace(TRY(ComputerInputFocus::read(target, focus_read.editable, facilities)));

  const auto deadline =
      facilities.clock->now() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kInputActionSeconds));

  ComputerInputRelease::Cleanup cleanup;
  if (const auto* drag = std::get_if<ComputerInputAction::Drag>(&action.value)) {
    TRY_STATUS(computer_input_buildable({ComputerInputEvent::Up{drag->from, false}}, target));
    cleanup = computer_input_drag_cleanup(facilities, target);
  }
  const auto cursor = computer_input_cursor(computer_input_position(), target.identity(), epoch);

  const bool keyboard_window = action.keyboard() && target.window.has_value();
  const auto check = [&]() -> Status {
    TRY_STATUS(context.core.check(epoch));
    if (!(facilities.clock->now() < deadline)) return fail(std::string(kInputTimedOut));
    if (!facilities.input->allowed()) return fail(std::string(kInputNeedsPermission));
    // The one in front as the target check's own look saw it.
    const auto front = TRY(target.verify(facilities));
    if (!keyboard_window) return support::ok();
    if (!initial) {
      if (front != target.pid) return fail(std::string(kInputKeyboardTargetChanged));
      return support::ok();
    }
    const auto now = TRY(ComputerInputFocus::read(target, focus_read.editable, facilities));
    if (!now.same(*initial)) return fail(std::string(kInputFocusChanged));
    return support::ok();
  };
  const ComputerInputDelivery delivery{context.core, facilities, target,          epoch, number,
                                       check,        cleanup,    context.release, context.marker};
  auto* release = context.release;
  TRY_STATUS(computer_input_sequence(
      action, cursor, target.bounds,
      {.check = check,
       .deliver = [&](std::span<const ComputerInputEvent> events) { return deliver(delivery, events); },
       .release = [release](ComputerInputPoint) { release->cancel(); },
       .wait = facilities.wait,
       .now = [clock = facilities.clock] { return clock->now(); }}));
  return Json{{"status", "posted"}};
}

}  // namespace

Result<Json> computer_helper_input(const ComputerInputContext& context, std::string_view action, const Json& payload,
                                   std::uint64_t epoch) {
  TRY_STATUS(context.core.check(epoch));
  const auto target = TRY(ComputerInputTarget::parse(payload));
  TRY_STATUS(target.verify(context.facilities));
  const auto request = TRY(computer_input_request(action, payload));
  return std::visit(InputRequestRun{context, target, epoch}, request);
}

}  // namespace computer_use_helper
