/*
 * Turns a previews scene into pixels in two stages: PNG bytes or raw frames become cairo surfaces
 * when a scene arrives, and a separate paint pass draws those surfaces as cards with the controls
 * over them. The paint pass only reads the state it is given, so a redraw decodes nothing.
 * Decoding looks first among the surfaces held for the previous scene and collects those the new
 * scene uses in a second list, which the caller puts in place of the old one. A surface returned
 * to the caller carries a reference that the caller must release.
 */
#include "helper/panels/panels_module/previews_paint.hpp"

#include <algorithm>
#include <cstring>
#include <numbers>
#include <string>

#include "helper/panels/panels_module/overlay.hpp"

namespace panels_module {

namespace {

// Copies the pixels into a surface of its own, so the result outlives the pixbuf, which goes away
// with its loader.
cairo_surface_t* surface_from_pixbuf(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return surface;
}

void rounded(cairo_t* cr, double x, double y, double width, double height, double radius) {
  // Half the shorter side is the largest radius whose corners do not overlap: a 30 by 12 box asked
  // for radius 10 gets 6.
  const double r = std::min({radius, width / 2, height / 2});
  // Without a new sub-path the first arc would be joined by a line to whatever point the context
  // was left at.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + width - r, y + r, r, -std::numbers::pi / 2, 0);
  cairo_arc(cr, x + width - r, y + height - r, r, 0, std::numbers::pi / 2);
  cairo_arc(cr, x + r, y + height - r, r, std::numbers::pi / 2, std::numbers::pi);
  cairo_arc(cr, x + r, y + r, r, std::numbers::pi, 3 * std::numbers::pi / 2);
  cairo_close_path(cr);
}

// A soft shadow: the shape repeated, widening and fading, offset downward.
void shadow(cairo_t* cr, double x, double y, double width, double height, double radius, double alpha, double blur,
            double drop) {
  const int layers = 6;
  for (int layer = layers; layer >= 1; --layer) {
    // With blur 12 the spreads run 12, 10, 8, 6, 4, 2. Where all six layers overlap their opacity
    // adds up to slightly less than alpha: at 0.22 each layer has about 0.037 and together they
    // reach about 0.20.
    const double spread = blur * layer / layers;
    rounded(cr, x - spread / 2, y + drop - spread / 2, width + spread, height + spread, radius + spread / 2);
    cairo_set_source_rgba(cr, 0, 0, 0, alpha / layers);
    cairo_fill(cr);
  }
}

void draw_card(cairo_t* cr, const DrawnCard& card) {
  // A card whose image is missing or failed to decode leaves no trace, not even its shadow or
  // background.
  if (card.image == nullptr) return;
  cairo_save(cr);
  const double x = card.x + kPreviewsMargin, y = card.y + kPreviewsMargin;
  const double width = card.width - 2 * kPreviewsMargin, height = card.height - 2 * kPreviewsMargin;
  shadow(cr, x, y, width, height, 10, card.front ? 0.22 : 0.12, 12, 3);
  rounded(cr, x, y, width, height, 10);
  cairo_set_source_rgba(cr, 0.96, 0.96, 0.96, 1);
  // The path is preserved because the clip on the next line needs it; that clip rounds the image's
  // corners, and the final restore lifts it.
  cairo_fill_preserve(cr);
  cairo_clip(cr);
  const double image_width = cairo_image_surface_get_width(card.image);
  const double image_height = cairo_image_surface_get_height(card.image);
  if (image_width > 0 && image_height > 0 && width > 0 && height > 0) {
    // The smaller ratio shows the whole image: 1600 by 900 in a 400 by 300 space gives min(0.25,
    // 0.33) = 0.25, so it is drawn 400 by 225 and centred 37.5 from the top.
    const double scale = std::min(width / image_width, height / image_height);
    const double drawn_width = image_width * scale, drawn_height = image_height * scale;
    cairo_translate(cr, x + (width - drawn_width) / 2, y + (height - drawn_height) / 2);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, card.image, 0, 0);
    // The filter belongs to the source pattern, so it has to be set after the source.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
    cairo_paint_with_alpha(cr, card.front ? 1.0 : 0.86);
  }
  cairo_restore(cr);
}

void draw_control(cairo_t* cr, const DrawnControl& control) {
  if (control.hidden) return;
  cairo_save(cr);
  // A hovered control rises by one unit and drops back while it is pressed.
  const double lift = control.hovered && !control.pressed ? 1 : 0;
  const double x = control.x + 2, y = control.y + 2 - lift;
  const double width = control.width - 4, height = control.height - 4;
  shadow(cr, x, y, width, height, 11, control.hovered ? 0.16 : 0.08, control.hovered ? 4 : 2, 1);
  rounded(cr, x, y, width, height, 11);
  const double shade = control.pressed ? 0.12 : 0;
  const double base = 0.98;  // the light control background
  // Pressing darkens the background from 0.98 to 0.98 * 0.88 = 0.86.
  const double value = base * (1 - shade);
  cairo_set_source_rgba(cr, value, value, value, 0.98);
  cairo_fill(cr);
  const double cx = x + width / 2, cy = y + height / 2;
  cairo_set_line_width(cr, 2.7);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_source_rgba(cr, 0.1, 0.1, 0.1, control.enabled ? 0.8 : 0.3);
  // Glyph points are given with y upward; the view's y grows downward.
  auto point = [&](double gx, double gy, bool move) {
    if (move)
      cairo_move_to(cr, cx + gx, cy - gy);
    else
      cairo_line_to(cr, cx + gx, cy - gy);
  };
  if (control.opens) {
    point(-5, -5, true);
    point(5, 5, false);
    point(-3, 5, true);
    point(5, 5, false);
    point(5, -3, false);
  } else {
    point(-4, -4, true);
    point(4, 4, false);
    point(-4, 4, true);
    point(4, -4, false);
  }
  cairo_stroke(cr);
  cairo_restore(cr);
}

}  // namespace

cairo_surface_t* png_surface(const Previews& previews, const unsigned char* data, uint64_t size,
                             std::vector<CachedPng>& kept) {
  const std::string bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  for (auto& cached : previews.pngs)
    if (cached.bytes == bytes && cached.surface != nullptr) {
      // Two new references are taken, one for the kept list and one for the card, so the caller
      // can then release the old list's reference and the surface still lives.
      kept.push_back({bytes, cairo_surface_reference(cached.surface)});
      return cairo_surface_reference(cached.surface);
    }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  cairo_surface_t* surface = nullptr;
  if (gdk_pixbuf_loader_write(loader, data, static_cast<gsize>(size), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns the pixbuf, so its pixels are copied before the loader is released below.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) surface = surface_from_pixbuf(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  // A failed decode is not kept: the card gets null, and the same bytes are tried again with the
  // next scene.
  if (surface != nullptr) kept.push_back({bytes, cairo_surface_reference(surface)});
  return surface;
}

cairo_surface_t* bgra_surface(const unsigned char* bgra, uint32_t width, uint32_t height) {
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
  // A surface in an error state has no pixel memory to write to.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return surface;
  cairo_surface_flush(surface);
  unsigned char* out = cairo_image_surface_get_data(surface);
  // Cairo chooses its own row length, while the source rows are packed at width * 4 bytes; hence
  // the copy row by row.
  const int stride = cairo_image_surface_get_stride(surface);
  // Captured windows are opaque: B, G, R, A is cairo's little-endian ARGB32 as it is.
  for (uint32_t row = 0; row < height; ++row)
    std::memcpy(out + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride),
                bgra + static_cast<std::size_t>(row) * width * 4, static_cast<std::size_t>(width) * 4);
  // Cairo has to be told that its pixels were changed behind its back, or it may go on using what
  // it had cached.
  cairo_surface_mark_dirty(surface);
  return surface;
}

void paint_previews(cairo_t* cr, const Previews& previews) {
  // The shadows and controls are translucent, so they must blend with nothing left from an earlier
  // picture.
  clear(cr);
  for (const auto& card : previews.cards) draw_card(cr, card);
  for (const auto& control : previews.controls) draw_control(cr, control);
}

}  // namespace panels_module
