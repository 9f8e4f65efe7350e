// Before Xlib, whose macros (Status, Bool) would rewrite the base's names.
#include "platform/x11/tree.hpp"

#include "helper/panels/panels_module/badge_window.hpp"

#include <algorithm>
#include <cmath>

#include <gdk/gdkx.h>

namespace panels_module {

namespace {

constexpr const char* kBadgeTitle = "Orvella monitoring";
constexpr const char* kBadgeLabel = "Orvella is monitoring this window";
constexpr double kBadgeSide = 64;

// The system teal of the badge's glow.
constexpr double kTealRed = 48.0 / 255.0;
constexpr double kTealGreen = 176.0 / 255.0;
constexpr double kTealBlue = 199.0 / 255.0;

// The teal glow around the centre; there is no application icon to draw.
void draw_badge(cairo_t* cr, double width, double height) {
  const double cx = width / 2, cy = height / 2;
  cairo_pattern_t* glow = cairo_pattern_create_radial(cx, cy, 6, cx, cy, 30);
  cairo_pattern_add_color_stop_rgba(glow, 0, kTealRed, kTealGreen, kTealBlue, 0.38);
  cairo_pattern_add_color_stop_rgba(glow, 1, kTealRed, kTealGreen, kTealBlue, 0);
  cairo_pattern_set_extend(glow, CAIRO_EXTEND_NONE);
  cairo_set_source(cr, glow);
  cairo_paint(cr);
  cairo_pattern_destroy(glow);
}

// The badge's drawing at full opacity for the view's current size: the kept
// one, or drawn now; none when no image can be made.
cairo_surface_t* drawing_of(Panel& panel, GtkWidget* widget) {
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  Drawing& kept = panel.drawing;
  if (kept.image != nullptr && kept.width == width && kept.height == height && kept.scale == scale) return kept.image;
  if (kept.image != nullptr) cairo_surface_destroy(kept.image);
  kept = {};
  GdkWindow* own = gtk_widget_get_window(widget);
  if (own == nullptr || width <= 0 || height <= 0) return nullptr;
  cairo_surface_t* image = gdk_window_create_similar_image_surface(own, CAIRO_FORMAT_ARGB32, width, height, scale);
  if (image == nullptr || cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    if (image != nullptr) cairo_surface_destroy(image);
    return nullptr;
  }
  cairo_t* draw = cairo_create(image);
  flip(draw, height);
  draw_badge(draw, width, height);
  cairo_destroy(draw);
  cairo_surface_flush(image);
  kept = {image, width, height, scale, 0, 0};
  return image;
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  Panel& panel = *static_cast<Panel*>(data);
  clear(cr);
  if (cairo_surface_t* image = drawing_of(panel, widget)) {
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint_with_alpha(cr, panel.alpha);
    return TRUE;
  }
  const double width = gtk_widget_get_allocated_width(widget);
  const double height = gtk_widget_get_allocated_height(widget);
  cairo_push_group(cr);
  flip(cr, height);
  draw_badge(cr, width, height);
  cairo_pop_group_to_source(cr);
  cairo_paint_with_alpha(cr, panel.alpha);
  return TRUE;
}

// Without a compositor a transparent window shows black where it is clear:
// there the window's own shape is cut to the drawn circle.
void shape_to_circle(Panel& panel, double centre_x, double centre_y_x, double radius) {
  GdkScreen* screen = gtk_widget_get_screen(panel.window);
  const Shape wanted{centre_x, centre_y_x, radius, gdk_screen_is_composited(screen) != FALSE};
  if (panel.shape == wanted) return;
  panel.shape = wanted;
  if (wanted.composited) {
    gtk_widget_shape_combine_region(panel.window, nullptr);
    return;
  }
  cairo_region_t* region = circle_region(centre_x, centre_y_x, radius);
  gtk_widget_shape_combine_region(panel.window, region);
  cairo_region_destroy(region);
}

// The badge's window shape: a disc of radius 31 around its centre.
void reshape_badge(Panel& panel) {
  if (panel.window == nullptr) return;
  shape_to_circle(panel, panel.width / 2, panel.height / 2, 31);
}

}  // namespace

int create_badge(Panel& panel) {
  if (panel.window != nullptr) return 1;
  GtkWidget* window = overlay_window(kBadgeTitle);
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  // Clicks go through: the input region is empty.
  cairo_region_t* nothing = cairo_region_create();
  gtk_widget_input_shape_combine_region(window, nothing);
  cairo_region_destroy(nothing);

  GtkWidget* view = gtk_drawing_area_new();
  gtk_widget_set_app_paintable(view, TRUE);
  g_signal_connect(view, "draw", G_CALLBACK(on_draw), &panel);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);

  atk_object_set_name(gtk_widget_get_accessible(window), kBadgeLabel);

  panel.window = window;
  panel.view = view;
  panel.alpha = 1;
  panel.x = 0;
  panel.y = 0;
  panel.width = kBadgeSide;
  panel.height = kBadgeSide;
  gtk_window_resize(GTK_WINDOW(window), static_cast<int>(kBadgeSide), static_cast<int>(kBadgeSide));
  gtk_widget_realize(window);
  reshape_badge(panel);
  return 1;
}

void set_badge_frame(Panel& panel, double x, double y, double width, double height) {
  if (panel.window == nullptr) return;
  panel.x = x;
  panel.y = y;
  panel.width = width;
  panel.height = height;
  const double top = first_screen_top();
  const int pixels_wide = std::max(1, static_cast<int>(std::lround(width)));
  const int pixels_high = std::max(1, static_cast<int>(std::lround(height)));
  gtk_widget_set_size_request(panel.view, pixels_wide, pixels_high);
  gtk_window_resize(GTK_WINDOW(panel.window), pixels_wide, pixels_high);
  gtk_window_move(GTK_WINDOW(panel.window), static_cast<int>(std::lround(x)),
                  static_cast<int>(std::lround(top - y - height)));
  // A realised pop-up is moved and sized at once, not at the next layout.
  if (GdkWindow* own = gtk_widget_get_window(panel.window))
    gdk_window_move_resize(own, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(top - y - height)),
                           pixels_wide, pixels_high);
  reshape_badge(panel);
  gtk_widget_queue_draw(panel.view);
}

void set_badge_alpha(Panel& panel, double alpha) {
  if (panel.window == nullptr || panel.alpha == alpha) return;
  panel.alpha = alpha;
  gtk_widget_queue_draw(panel.view);
}

void order_out_badge(Panel& panel) {
  if (panel.window == nullptr) return;
  gtk_widget_hide(panel.window);
  // A round trip: once this returns the server has unmapped the panel, for
  // every client that looks.
  gdk_display_sync(gtk_widget_get_display(panel.window));
}

void order_badge_above(Panel& panel, std::uint64_t window) {
  if (panel.window == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(panel.window);
  Display* x = gdk_x11_display_get_xdisplay(display);
  gdk_x11_display_error_trap_push(display);
  const ::Window sibling = platform::x11::top_level(x, static_cast<::Window>(window));
  gdk_x11_display_error_trap_pop_ignored(display);
  if (sibling == 0) {
    // The target is gone: the panel has nothing to sit above.
    order_out_badge(panel);
    return;
  }
  gtk_widget_show(panel.window);
  GdkWindow* own = gtk_widget_get_window(panel.window);
  if (own == nullptr) return;
  // Directly above the target: windows that cover the target cover the panel.
  XWindowChanges changes{};
  changes.sibling = sibling;
  changes.stack_mode = Above;
  gdk_x11_display_error_trap_push(display);
  XConfigureWindow(x, gdk_x11_window_get_xid(own), CWSibling | CWStackMode, &changes);
  gdk_x11_display_error_trap_pop_ignored(display);
  gdk_display_sync(display);
}

int badge_visible(const Panel& panel) {
  return panel.window != nullptr && gtk_widget_get_visible(panel.window) ? 1 : 0;
}

}  // namespace panels_module
