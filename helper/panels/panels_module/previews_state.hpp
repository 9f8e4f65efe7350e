// What the previews panel holds: its window and view, its frame, the scene as
// drawn (the cards' images, the two controls), the decoded PNGs the scene
// shows, the helper's input functions, and the accessible items of the view.
#pragma once

#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "helper/panels/panels_module/panels_module.h"

namespace panels_module {

// A card's image goes this far inside its frame.
inline constexpr double kPreviewsMargin = 12;

struct DrawnCard {
  double x = 0, y = 0, width = 0, height = 0;
  bool front = false;
  cairo_surface_t* image = nullptr;  // owned
};

struct DrawnControl {
  double x = 0, y = 0, width = 0, height = 0;
  bool opens = false, hovered = false, pressed = false, enabled = true, hidden = true;
  std::string label;  // its tooltip
};

struct CachedPng {
  std::string bytes;
  cairo_surface_t* surface = nullptr;  // owned
};

struct Previews {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  double x = 0, y = 0, width = 900, height = 700;  // window-system space
  std::vector<DrawnCard> cards;
  DrawnControl controls[2];
  std::vector<CachedPng> pngs;
  orvella_previews_pointer_function pointer = nullptr;
  orvella_previews_key_function key = nullptr;
  orvella_previews_press_function press = nullptr;
  void* context = nullptr;
  bool pressed = false;
  // The accessible children of the view, one reference each: the close and
  // the open-original control, then the scene's cards in paint order.
  std::vector<AtkObject*> items;
};

}  // namespace panels_module
