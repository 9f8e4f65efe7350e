// Where the helper shows its marker after an accessibility action or value
// change: the centre of the control, inside the focused window as the window
// list has it. Working it out never fails the action (no placement means no
// marker), and showing it never waits for the helper.
//
// At most one marker request waits for the helper at a time, as a task of the
// runtime that awaits the link: a newer one, made while it waits, is dropped,
// so a helper that hangs holds one waiting request, never a queue of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/accessibility/accessibility.hpp"
#include "platform/window_system/window_system.hpp"
#include "src/computer/computer.hpp"
#include "support/helper_protocol.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace host {
class App;
}

namespace computer::desktop {

struct MarkerPlacement {
  ComputerBounds bounds;  // the window's frame in the window list
  double x = 0;           // the control's centre, inside bounds
  double y = 0;
  std::int32_t pid = 0;
  std::uint32_t window = 0;  // the window's number
};

// The helper request that shows a marker.
inline constexpr std::string_view kMarkerAction = support::helper_protocol::kInputMarker.name;

// The placement for `element` (a control of `application`), read before the
// action is delivered, over given parts: none when anything is missing or does
// not add up. Its own application element with the marker's
// messaging time-out, reads within the marker's budget on `clock`.
std::optional<MarkerPlacement> action_marker(const std::shared_ptr<platform::accessibility::Accessibility>& facility,
                                             const std::shared_ptr<support::Clock>& clock,
                                             platform::window_system::WindowSystem& system,
                                             const platform::window_system::RunningApplication& application,
                                             const platform::accessibility::Element& element);

// Asks the helper for the marker ("input.marker") without waiting; called
// while the control gate is held, right after the application accepted the
// action. Nothing for no placement.
void show_action_marker(host::App& app, const std::optional<MarkerPlacement>& placement);
// The same over a given window system (where the process is looked up).
void show_action_marker(platform::window_system::WindowSystem& system, const std::optional<MarkerPlacement>& placement);

// The request's payload for `placement`, the process being `running`: none
// when it has no installed entry (its identity) or no start time. A number
// that is not finite travels as null.
std::optional<support::helper_protocol::InputMarker> marker_payload(const MarkerPlacement& placement,
                                                  const platform::window_system::RunningApplication& running);

namespace testing {
// Tests: whether a marker request waits for the helper.
bool marker_waiting();
}  // namespace testing

}  // namespace computer::desktop
