// The previews panel: a pop-up (override-redirect) window laid exactly over
// the main application's window and restacked directly above its top-level
// window, marked transient for it (WM_TRANSIENT_FOR), with the role and
// WM_CLASS instance "orvella-computer-previews" and the accessible name
// "Orvella Application Previews". It is drawn from the scene the helper hands
// it; it takes pointer input only inside the input region (the cards and
// their toolbar, or the whole panel while a card is held). Without a
// compositor its window shape is cut to what is drawn, so the main window
// stays visible around the cards. The functions are those of the previews
// table (panels_module.h), on the panel's state.
#pragma once

#include <cstdint>

#include "helper/panels/panels_module/panels_module.h"
#include "helper/panels/panels_module/previews_state.hpp"

namespace panels_module {

// Creates the window, hidden, 900 by 700; 1 on success.
int previews_create(Previews& shown);
void previews_destroy(Previews& shown);
void previews_set_frame(Previews& shown, double x, double y, double width, double height);
int previews_frame(const Previews& shown, double* x, double* y, double* width, double* height);
// Shows it transient for and directly above the owner's top-level window.
void previews_order_above(Previews& shown, std::uint64_t owner);
void previews_order_out(Previews& shown);
int previews_visible(const Previews& shown);
// 1 when it is stacked above the owner's top-level window.
int previews_above(Previews& shown, std::uint64_t owner);
void previews_set_input_region(Previews& shown, const double* rects, int count);
void previews_draw(Previews& shown, const orvella_previews_scene* scene);
// The pointer's position in the window-system space.
int previews_pointer(double* x, double* y);
void previews_set_input(Previews& shown, orvella_previews_pointer_function pointer, orvella_previews_key_function key,
                        orvella_previews_press_function press, void* context);
uint64_t previews_window(const Previews& shown);

}  // namespace panels_module
