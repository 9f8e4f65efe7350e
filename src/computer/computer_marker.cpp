#include "src/computer/computer_marker.hpp"

namespace computer::desktop {

// Not built yet: no marker is placed.
std::optional<MarkerPlacement> action_marker(host::App&, const platform::window_system::RunningApplication&,
                                             platform::accessibility::Element) {
  return std::nullopt;
}

void show_action_marker(host::App&, const std::optional<MarkerPlacement>&) {}

}  // namespace computer::desktop
