// What the panels module's windows share: a panel's place, opacity, shape and
// kept drawing, the first screen's top (frames arrive in the window-system
// space, origin bottom-left of the first screen, y up, and are converted once
// to X's, origin top-left, y down: y_x = top - y - height), the drawing
// space's flip and clear, the disc's region, and the borderless pop-up window
// of the badge and the previews.
#pragma once

#include <optional>

#include <gtk/gtk.h>

namespace panels_module {

// The window shape last given to a panel (shape_to_circle), so that the same
// shape is not sent again.
struct Shape {
  double centre_x = 0, centre_y_x = 0, radius = 0;
  bool composited = false;
  bool operator==(const Shape&) const = default;
};

// A panel's drawing at full opacity, kept while its size, scale and tip stay:
// a tick that only fades the panel paints it again without drawing it again.
struct Drawing {
  cairo_surface_t* image = nullptr;
  int width = 0, height = 0, scale = 0;
  double tip_x = 0, tip_y = 0;
};

struct Panel {
  GtkWidget* window = nullptr;  // the badge's (the marker's window is a MarkerWindow)
  GtkWidget* view = nullptr;
  double x = 0, y = 0, width = 0, height = 0;  // window-system space
  double alpha = 1;
  std::optional<Shape> shape;
  Drawing drawing;
};

// The first screen's height (its maximum y); 0 without an X display.
double first_screen_top();

// The view's drawing space: origin bottom-left, y up, as the geometry is given.
void flip(cairo_t* cr, double height);
void clear(cairo_t* cr);

// The disc's spans, one rectangle per row of X pixels, in X's space.
cairo_region_t* circle_region(double centre_x, double centre_y_x, double radius);

// A borderless popup of the screen's transparent visual that the taskbar and
// pager leave out and that takes no focus when it shows: the badge's and the
// previews' window.
GtkWidget* overlay_window(const char* title);

}  // namespace panels_module
