/*
 * Supplies the geometry, cairo and window helpers that the panels share: the screen height that
 * turns y-up frames into X's y-down space, a drawing flip, a transparent wipe, a disc-shaped
 * region and a bare popup window. No function here keeps state between calls. The region handed
 * out belongs to the caller, who must destroy it.
 */
#include "helper/panels/panels_module/overlay.hpp"

#include <cmath>

#include <gdk/gdkx.h>

namespace panels_module {

double first_screen_top() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return 0;
  Display* x = gdk_x11_display_get_xdisplay(display);
  return static_cast<double>(DisplayHeight(x, DefaultScreen(x)));
}

void flip(cairo_t* cr, double height) {
  // Cairo applies the later scale to a point first, so y becomes height - y: with height 100, y 30
  // lands at 70.
  cairo_translate(cr, 0, height);
  cairo_scale(cr, 1, -1);
}

void clear(cairo_t* cr) {
  cairo_save(cr);
  // SOURCE replaces the pixels; under the default OVER a fully transparent paint would change
  // nothing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

cairo_region_t* circle_region(double centre_x, double centre_y_x, double radius) {
  cairo_region_t* region = cairo_region_create();
  for (int row = static_cast<int>(std::floor(centre_y_x - radius)); row <= static_cast<int>(centre_y_x + radius);
       ++row) {
    const double dy = row + 0.5 - centre_y_x;
    // Keeps the square root below from a negative number on the edge rows.
    if (std::abs(dy) > radius) continue;
    const double half = std::sqrt(radius * radius - dy * dy);
    // The extra pixel makes up for the floor on the left: centre 10 and half 2.45 give 7 with
    // width 6, which covers 7.55 to 12.45.
    const cairo_rectangle_int_t span{static_cast<int>(std::floor(centre_x - half)), row,
                                     static_cast<int>(std::ceil(2 * half)) + 1, 1};
    cairo_region_union_rectangle(region, &span);
  }
  return region;
}

GtkWidget* overlay_window(const char* title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  gtk_widget_set_app_paintable(window, TRUE);
  // The visual must be chosen before the window is realized; without an RGBA one the default
  // visual stays.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
    gtk_widget_set_visual(window, visual);
  return window;
}

}  // namespace panels_module
