/*
 * Posts one step of an input action inside the core's commit, then updates what later steps and
 * actions depend on: the held button, the last pointer position and the marker. A step first has
 * its events checked against the target, then passes the request's own check, and then enters the
 * commit. The position is shared by the whole process behind its own mutex, while the held button
 * is tracked by the release object the request points to.
 */
#include "helper/actions/input_delivery.hpp"

#include <utility>
#include <variant>

namespace computer_use_helper::input_delivery {

using support::fail;
using support::Status;

namespace {

std::mutex delivery_position_lock;
std::optional<input_plan::ComputerInputPosition> delivery_position;

}  // namespace

std::optional<input_plan::ComputerInputPosition> computer_input_position() {
  std::lock_guard hold(delivery_position_lock);
  return delivery_position;
}

void computer_input_record_position(const input_plan::ComputerInputPosition& position) {
  std::lock_guard hold(delivery_position_lock);
  delivery_position = position;
}

ComputerInputMarker computer_input_marker_to(seams::MarkerControl& marker) {
  // The marker is captured by reference, so it must outlive every copy of the returned function.
  return [&marker](const ComputerInputMarkerShow& show) {
    marker.show({show.pid, show.window, show.point.x, show.point.y, show.bounds.x, show.bounds.y, show.bounds.width,
                 show.bounds.height, show.epoch});
  };
}

void computer_input_marker(const input_target::ComputerInputTarget& target, input_action::ComputerInputPoint point,
                           std::uint64_t epoch, const ComputerInputMarker& marker) {
  if (!marker || !target.window || !target.bounds || !target.bounds->contains(point)) return;
  marker({target.pid, *target.window, point, *target.bounds, epoch});
}

Status computer_input_buildable(const input_plan::ComputerInputEvent& event,
                                const input_target::ComputerInputTarget& target) {
  // Window number 0 counts as no window, so a pointer event with window 0 is refused while a key
  // event passes.
  if (!event.pointer() || (target.window && *target.window != 0)) return support::ok();
  if (std::holds_alternative<input_plan::ComputerInputEvent::Scroll>(event.value))
    return fail(std::string(kInputScrollNeedsWindow));
  return fail(std::string(kInputMouseNeedsWindow));
}

input_release::ComputerInputRelease::Cleanup computer_input_drag_cleanup(
    const facilities::HelperFacilities& facilities, const input_target::ComputerInputTarget& target) {
  // Copies the facility handles, the pid and the launch time instead of keeping the target
  // reference, so the cleanup does not depend on the target still existing when it runs.
  return [windows = facilities.window_system, input = facilities.input, pid = target.pid,
          launch = target.launch](input_action::ComputerInputPoint point) {
    for (const auto& application : windows->running()) {
      if (application.pid != pid) continue;
      // Another process that got the same pid has another launch time.
      if (!application.launched || static_cast<double>(*application.launched) / 1000.0 != launch) return;
      if (!windows->still_running(application)) return;
      input->release_left(point);
      return;
    }
  };
}

Status deliver(const ComputerInputDelivery& request, std::span<const input_plan::ComputerInputEvent> events) {
  // Checking the whole step first means an impossible second event cannot leave the first one
  // already posted.
  for (const auto& event : events) TRY_STATUS(computer_input_buildable(event, request.target));
  const auto front = TRY(request.check());
  const auto& target = request.target;
  // Carries a refusal by the poster out of the commit, whose callback returns nothing; a refusal
  // by the commit itself returns through the macro instead.
  Status posted = support::ok();
  TRY_STATUS(request.core.commit(request.epoch, [&] {
    bool pointer = false;
    for (const auto& event : events) pointer = pointer || event.pointer();
    input::InputDelivery delivery{target.pid, target.window, target.bounds, request.number, false};
    // The one in front as the step check's look saw it, just before.
    if (pointer && target.window) delivery.activate = front && *front != target.pid;
    posted = request.facilities.input->post(delivery, events);
    if (!posted) return;
    // The bookkeeping follows what was posted: a refused press holds nothing.
    for (const auto& event : events) {
      // A move updates the held point only when it is marked as held, and a press without a
      // cleanup, as in any action but a drag, arms nothing.
      if (const auto* move = std::get_if<input_plan::ComputerInputEvent::Move>(&event.value); move && move->held)
        request.release->moved(move->point);
      else if (const auto* down = std::get_if<input_plan::ComputerInputEvent::Down>(&event.value);
               down && request.cleanup)
        request.release->hold(down->point, request.cleanup);
    }
    std::optional<input_action::ComputerInputPoint> marker_point;
    if (!events.empty() && events.front().pointer()) {
      marker_point = events.front().point();
      computer_input_record_position({target.identity(), request.epoch, *marker_point});
    } else if (target.bounds) {
      // A window at (100, 50) gives a marker at (124, 74); if the window is too small to contain
      // that point, computer_input_marker shows nothing.
      marker_point = input_action::ComputerInputPoint{target.bounds->min_x() + kInputKeyboardMarkerInset,
                                                      target.bounds->min_y() + kInputKeyboardMarkerInset};
    }
    if (marker_point) computer_input_marker(target, *marker_point, request.epoch, request.marker);
  }));
  return posted;
}

}  // namespace computer_use_helper::input_delivery
