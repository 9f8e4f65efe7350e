// The monitoring badge's window: a GTK 3 pop-up (override-redirect) window of
// 64 by 64 points with the teal glow, the accessible name "Orvella is
// monitoring this window" and an empty input shape, so every click goes
// through; without a compositor its window shape is cut to the glow's disc.
#pragma once

#include <cstdint>

#include "helper/panels/panels_module/overlay.hpp"

namespace panels_module {

// Makes the badge's window, hidden; 1 once it exists.
int create_badge(Panel& panel);
void set_badge_frame(Panel& panel, double x, double y, double width, double height);
void set_badge_alpha(Panel& panel, double alpha);
void order_out_badge(Panel& panel);
// Directly above the top-level window of `window`; hidden when it is gone.
void order_badge_above(Panel& panel, std::uint64_t window);
int badge_visible(const Panel& panel);

}  // namespace panels_module
