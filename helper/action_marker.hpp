// The action marker: a small overlay just above another application's window
// at the point where the helper acts, shown for at most 0.85 seconds while
// that action is still allowed and the window is still exactly where the
// request said. Callable from any thread; the panel lives on the main thread.
#pragma once

#include <cstdint>

extern "C" {
// Asks for the marker at (point_x, point_y) over window `window` of process
// `pid`, whose frame the request gave, for the action's control epoch.
void ov_computer_action_indicator_show(std::int32_t pid, std::uint32_t window, double point_x, double point_y,
                                       double bounds_x, double bounds_y, double bounds_width, double bounds_height,
                                       std::uint64_t epoch);
// Takes the marker off the screen.
void ov_computer_action_indicator_hide();
}
