// Where the helper shows its marker after an accessibility action or value
// change: the centre of the control, inside the focused window as the window
// list has it. Working it out never fails the action (no placement means no
// marker), and showing it never waits for the helper.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/accessibility/accessibility.hpp"
#include "platform/window_system/window_system.hpp"
#include "src/computer/computer.hpp"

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
  bool operator==(const MarkerPlacement&) const = default;
};

// The placement for `element` (a control of `application`, re-found from a
// saved inspection), read before the action is delivered; none when anything
// is missing or does not add up.
std::optional<MarkerPlacement> action_marker(host::App& app,
                                             const platform::window_system::RunningApplication& application,
                                             platform::accessibility::Element element);

// Asks the helper for the marker ("input.marker") without waiting; called
// while the control gate is held, right after the application accepted the
// action. Nothing for no placement.
void show_action_marker(host::App& app, const std::optional<MarkerPlacement>& placement);

}  // namespace computer::desktop
