// The previews' scene painted with cairo: each card's image scaled into its
// frame, kPreviewsMargin inside, over a soft shadow, and the two round
// controls with their glyphs; and the images of a scene's cards, decoded from
// PNG or copied from a live frame.
#pragma once

#include <cstdint>
#include <vector>

#include "helper/panels/panels_module/previews_state.hpp"

namespace panels_module {

// The decoded PNG, kept while the scene shows it: one the previews hold
// already is reused, and each is added to `kept` with a reference of its own.
cairo_surface_t* png_surface(const Previews& previews, const unsigned char* data, uint64_t size,
                             std::vector<CachedPng>& kept);
cairo_surface_t* bgra_surface(const unsigned char* bgra, uint32_t width, uint32_t height);

// Clears the view and paints the cards in order, then the controls.
void paint_previews(cairo_t* cr, const Previews& previews);

}  // namespace panels_module
