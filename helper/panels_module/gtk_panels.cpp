// The helper's panels on an X display: GTK 3 pop-up (override-redirect)
// windows drawn with cairo, with an empty input shape, so they are never a
// normal window of the window list, never take the focus and let every click
// through to the window below. Built as libOrvellaPanels.so, which the helper
// opens on the first panel it needs; the helper itself never links GTK.
//
// Frames arrive in the window-system space (origin bottom-left of the first
// screen, y up) and are converted here, once, to X's (origin top-left, y
// down): y_x = top - y - height, top being the first screen's height.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "helper/panels_module/panels_module.h"
#include "platform/window_system/x11_tree.hpp"

namespace {

constexpr int kMarkerKind = 0;
constexpr int kBadgeKind = 1;
constexpr const char* kMarkerTitle = "Orvella action feedback";
constexpr const char* kBadgeTitle = "Orvella monitoring";
constexpr const char* kBadgeLabel = "Orvella is monitoring this window";
constexpr double kBadgeSide = 64;

// The system teal of the badge's glow.
constexpr double kTealRed = 48.0 / 255.0;
constexpr double kTealGreen = 176.0 / 255.0;
constexpr double kTealBlue = 199.0 / 255.0;

struct Panel {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  double x = 0, y = 0, width = 0, height = 0;  // window-system space
  double alpha = 1;
};

struct Module {
  bool opened = false;
  bool open_ok = false;
  Panel panels[2];
  double tip_x = 0, tip_y = 0;  // the marker view's tip, view space (y up)
};

Module& module() {
  static Module shared;
  return shared;
}

Panel* panel_of(int kind) {
  if (kind != kMarkerKind && kind != kBadgeKind) return nullptr;
  return &module().panels[kind];
}

double first_screen_top() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return 0;
  Display* x = gdk_x11_display_get_xdisplay(display);
  return static_cast<double>(DisplayHeight(x, DefaultScreen(x)));
}

// The view's drawing space: origin bottom-left, y up, as the geometry is given.
void flip(cairo_t* cr, double height) {
  cairo_translate(cr, 0, height);
  cairo_scale(cr, 1, -1);
}

void clear(cairo_t* cr) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

// The light disc and the dark arrow whose tip sits on the point.
void draw_marker(cairo_t* cr, double tip_x, double tip_y) {
  cairo_new_path(cr);
  cairo_arc(cr, tip_x + 18, tip_y - 18, 28, 0, 2 * std::numbers::pi);
  cairo_set_source_rgba(cr, 0.9, 0.9, 0.9, 0.94);
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);

  cairo_save(cr);
  cairo_translate(cr, tip_x + 1.5, tip_y - 1.5);
  cairo_rotate(cr, -25.0 * std::numbers::pi / 180.0);
  cairo_new_path(cr);
  cairo_move_to(cr, 0, 0);
  cairo_line_to(cr, 6, -21);
  cairo_curve_to(cr, 7.5, -25.5, 10.5, -25.5, 12.5, -23);
  cairo_line_to(cr, 16.5, -13);
  cairo_line_to(cr, 26, -12);
  cairo_close_path(cr);
  cairo_restore(cr);
  cairo_set_source_rgba(cr, 0.1, 0.1, 0.1, 1);
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 2.5);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_stroke(cr);
}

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

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const int kind = GPOINTER_TO_INT(data);
  const Panel* panel = panel_of(kind);
  clear(cr);
  const double width = gtk_widget_get_allocated_width(widget);
  const double height = gtk_widget_get_allocated_height(widget);
  cairo_push_group(cr);
  flip(cr, height);
  if (kind == kMarkerKind)
    draw_marker(cr, module().tip_x, module().tip_y);
  else
    draw_badge(cr, width, height);
  cairo_pop_group_to_source(cr);
  cairo_paint_with_alpha(cr, panel->alpha);
  return TRUE;
}

// Without a compositor a transparent window shows black where it is clear:
// there the window's own shape is cut to the drawn circle.
void shape_to_circle(Panel& panel, double centre_x, double centre_y_x, double radius) {
  GdkScreen* screen = gtk_widget_get_screen(panel.window);
  if (gdk_screen_is_composited(screen)) {
    gtk_widget_shape_combine_region(panel.window, nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  for (int row = static_cast<int>(std::floor(centre_y_x - radius)); row <= static_cast<int>(centre_y_x + radius);
       ++row) {
    const double dy = row + 0.5 - centre_y_x;
    if (std::abs(dy) > radius) continue;
    const double half = std::sqrt(radius * radius - dy * dy);
    const cairo_rectangle_int_t span{static_cast<int>(std::floor(centre_x - half)), row,
                                     static_cast<int>(std::ceil(2 * half)) + 1, 1};
    cairo_region_union_rectangle(region, &span);
  }
  gtk_widget_shape_combine_region(panel.window, region);
  cairo_region_destroy(region);
}

void reshape(int kind) {
  Panel* panel = panel_of(kind);
  if (panel == nullptr || panel->window == nullptr) return;
  if (kind == kMarkerKind) {
    // The disc's centre, 18 points right of and below the tip, in X's space.
    shape_to_circle(*panel, module().tip_x + 18, panel->height - (module().tip_y - 18), 29);
  } else {
    shape_to_circle(*panel, panel->width / 2, panel->height / 2, 31);
  }
}

int open_display() {
  Module& m = module();
  if (m.opened) return m.open_ok ? 1 : 0;
  m.opened = true;
  gdk_set_allowed_backends("x11");
  // The helper's numbers and texts stay in the C locale.
  gtk_disable_setlocale();
  m.open_ok = gtk_init_check(nullptr, nullptr) != FALSE;
  return m.open_ok ? 1 : 0;
}

int screen_top(double* top) {
  if (!module().open_ok) return 0;
  *top = first_screen_top();
  return *top > 0 ? 1 : 0;
}

int create(int kind) {
  Panel* panel = panel_of(kind);
  if (panel == nullptr || !module().open_ok) return 0;
  if (panel->window != nullptr) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_title(GTK_WINDOW(window), kind == kMarkerKind ? kMarkerTitle : kBadgeTitle);
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_widget_set_app_paintable(window, TRUE);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
    gtk_widget_set_visual(window, visual);
  // Clicks go through: the input region is empty.
  cairo_region_t* nothing = cairo_region_create();
  gtk_widget_input_shape_combine_region(window, nothing);
  cairo_region_destroy(nothing);

  GtkWidget* view = gtk_drawing_area_new();
  gtk_widget_set_app_paintable(view, TRUE);
  g_signal_connect(view, "draw", G_CALLBACK(on_draw), GINT_TO_POINTER(kind));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);

  AtkObject* accessible = gtk_widget_get_accessible(window);
  if (kind == kBadgeKind) {
    atk_object_set_name(accessible, kBadgeLabel);
  } else {
    // The marker is decoration: accessibility tools pass over it.
    atk_object_set_role(accessible, ATK_ROLE_REDUNDANT_OBJECT);
  }

  panel->window = window;
  panel->view = view;
  panel->alpha = 1;
  const double side = kind == kBadgeKind ? kBadgeSide : 0;
  panel->x = 0;
  panel->y = 0;
  panel->width = side;
  panel->height = side;
  // X has no empty window: a 0 by 0 frame is kept as 1 by 1 until it is set.
  gtk_window_resize(GTK_WINDOW(window), side > 0 ? static_cast<int>(side) : 1, side > 0 ? static_cast<int>(side) : 1);
  gtk_widget_realize(window);
  reshape(kind);
  return 1;
}

void set_frame(int kind, double x, double y, double width, double height) {
  Panel* panel = panel_of(kind);
  if (panel == nullptr || panel->window == nullptr) return;
  panel->x = x;
  panel->y = y;
  panel->width = width;
  panel->height = height;
  const double top = first_screen_top();
  const int pixels_wide = std::max(1, static_cast<int>(std::lround(width)));
  const int pixels_high = std::max(1, static_cast<int>(std::lround(height)));
  gtk_widget_set_size_request(panel->view, pixels_wide, pixels_high);
  gtk_window_resize(GTK_WINDOW(panel->window), pixels_wide, pixels_high);
  gtk_window_move(GTK_WINDOW(panel->window), static_cast<int>(std::lround(x)),
                  static_cast<int>(std::lround(top - y - height)));
  // A realised pop-up is moved and sized at once, not at the next layout.
  if (GdkWindow* own = gtk_widget_get_window(panel->window))
    gdk_window_move_resize(own, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(top - y - height)),
                           pixels_wide, pixels_high);
  reshape(kind);
  gtk_widget_queue_draw(panel->view);
}

int frame(int kind, double* x, double* y, double* width, double* height) {
  Panel* panel = panel_of(kind);
  if (panel == nullptr || panel->window == nullptr) return 0;
  *x = panel->x;
  *y = panel->y;
  *width = panel->width;
  *height = panel->height;
  return 1;
}

void set_tip(double x, double y) {
  module().tip_x = x;
  module().tip_y = y;
  reshape(kMarkerKind);
  if (Panel* panel = panel_of(kMarkerKind); panel->view != nullptr) gtk_widget_queue_draw(panel->view);
}

void set_alpha(int kind, double alpha) {
  Panel* panel = panel_of(kind);
  if (panel == nullptr || panel->window == nullptr) return;
  panel->alpha = alpha;
  gtk_widget_queue_draw(panel->view);
}


void order_out(int kind) {
  Panel* panel = panel_of(kind);
  if (panel == nullptr || panel->window == nullptr) return;
  gtk_widget_hide(panel->window);
  // A round trip: once this returns the server has unmapped the panel, for
  // every client that looks.
  gdk_display_sync(gtk_widget_get_display(panel->window));
}

void order_above(int kind, std::uint64_t window) {
  Panel* panel = panel_of(kind);
  if (panel == nullptr || panel->window == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(panel->window);
  Display* x = gdk_x11_display_get_xdisplay(display);
  gdk_x11_display_error_trap_push(display);
  const ::Window sibling = platform::window_system::x11::top_level(x, static_cast<::Window>(window));
  gdk_x11_display_error_trap_pop_ignored(display);
  if (sibling == 0) {
    // The target is gone: the panel has nothing to sit above.
    order_out(kind);
    return;
  }
  gtk_widget_show(panel->window);
  GdkWindow* own = gtk_widget_get_window(panel->window);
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

int visible(int kind) {
  Panel* panel = panel_of(kind);
  return panel != nullptr && panel->window != nullptr && gtk_widget_get_visible(panel->window) ? 1 : 0;
}

const orvella_panels_api kApi{ORVELLA_PANELS_VERSION, open_display, screen_top, create, set_frame, frame,
                              set_tip, set_alpha, order_above, order_out, visible};

}  // namespace

extern "C" __attribute__((visibility("default"))) const struct orvella_panels_api* orvella_panels_entry(void) {
  return &kApi;
}
