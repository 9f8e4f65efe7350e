// The helper's panels on an X display, drawn with cairo, with an empty input
// shape, so they are never a normal window of the window list, never take the
// focus and let every click through to the window below. The monitoring badge
// and the previews panel are GTK 3 pop-up (override-redirect) windows; the
// action marker, shown and hidden around every action, is a plain
// override-redirect X window on GDK's connection (see MarkerWindow). Built as
// libOrvellaPanels.so, which the helper opens on the first panel it needs; the
// helper itself never links GTK.
//
// Frames arrive in the window-system space (origin bottom-left of the first
// screen, y up) and are converted here, once, to X's (origin top-left, y
// down): y_x = top - y - height, top being the first screen's height.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Before Xlib, whose macros (Status, Bool) would rewrite the base's names.
#include "platform/x11/tree.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "helper/panels/panels_module/panels_module.h"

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
  const int kind = GPOINTER_TO_INT(data);
  Panel* panel = panel_of(kind);
  clear(cr);
  if (cairo_surface_t* image = drawing_of(*panel, widget)) {
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint_with_alpha(cr, panel->alpha);
    return TRUE;
  }
  const double width = gtk_widget_get_allocated_width(widget);
  const double height = gtk_widget_get_allocated_height(widget);
  cairo_push_group(cr);
  flip(cr, height);
  draw_badge(cr, width, height);
  cairo_pop_group_to_source(cr);
  cairo_paint_with_alpha(cr, panel->alpha);
  return TRUE;
}

// The disc's spans, one rectangle per row of X pixels, in X's space.
cairo_region_t* circle_region(double centre_x, double centre_y_x, double radius) {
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
  return region;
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

// ---- the action marker's window ---------------------------------------------
// The marker is shown and hidden around every action. GTK's show and hide of
// a top-level window lay it out, queue its drawing and announce it to the
// accessibility bridge (D-Bus signals each time); the marker is decoration,
// which no screen reader reads. So it is a plain override-redirect X window
// of the screen's ARGB visual on GDK's connection, made without GTK: a show
// is its move (when it moved), its restack, its map and one round trip, a
// hide its unmap and one round trip. Its picture is the window's background
// pixmap, which the server paints by itself on every exposure: the window
// selects no events and nothing here reads any.

struct MarkerWindow {
  Display* x = nullptr;
  ::Window window = 0;
  Visual* visual = nullptr;
  int depth = 0;
  Colormap colormap = 0;
  Pixmap pixmap = 0;
  int pixmap_width = 0, pixmap_height = 0;
  GC gc = nullptr;
  // What the server holds: the window's place (X space), whether it is
  // mapped, and what the pixmap shows.
  bool placed = false;
  int placed_x = 0, placed_y = 0, placed_width = 0, placed_height = 0;
  bool mapped = false;
  bool painted = false;
  int painted_width = 0, painted_height = 0;
  double painted_tip_x = 0, painted_tip_y = 0, painted_alpha = 0;
  std::vector<std::uint32_t> pixels;  // the faded picture, handed to the server
};

MarkerWindow& marker_window() {
  static MarkerWindow shared;
  return shared;
}

int marker_pixels(double points) { return std::max(1, static_cast<int>(std::lround(points))); }

// The marker's drawing at full opacity for a view of that size: the kept one,
// or drawn now; none when no image can be made.
cairo_surface_t* marker_drawing(Panel& panel, int width, int height) {
  const double tip_x = module().tip_x, tip_y = module().tip_y;
  Drawing& kept = panel.drawing;
  if (kept.image != nullptr && kept.width == width && kept.height == height && kept.tip_x == tip_x &&
      kept.tip_y == tip_y)
    return kept.image;
  if (kept.image != nullptr) cairo_surface_destroy(kept.image);
  kept = {};
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return nullptr;
  }
  cairo_t* draw = cairo_create(image);
  flip(draw, height);
  draw_marker(draw, tip_x, tip_y);
  cairo_destroy(draw);
  cairo_surface_flush(image);
  kept = {image, width, height, 1, tip_x, tip_y};
  return image;
}

// Brings the pixmap to the marker's size, tip and alpha and makes it the
// window's background again (a pixmap drawn into after it was set need not
// show); a mapped window is repainted with it at once.
void paint_marker() {
  MarkerWindow& w = marker_window();
  Panel& panel = module().panels[kMarkerKind];
  if (w.window == 0) return;
  const int width = marker_pixels(panel.width), height = marker_pixels(panel.height);
  if (w.painted && w.painted_width == width && w.painted_height == height && w.painted_tip_x == module().tip_x &&
      w.painted_tip_y == module().tip_y && w.painted_alpha == panel.alpha)
    return;
  cairo_surface_t* image = marker_drawing(panel, width, height);
  if (image == nullptr) return;
  if (w.pixmap == 0 || w.pixmap_width != width || w.pixmap_height != height) {
    if (w.pixmap != 0) XFreePixmap(w.x, w.pixmap);
    w.pixmap = XCreatePixmap(w.x, w.window, static_cast<unsigned>(width), static_cast<unsigned>(height),
                             static_cast<unsigned>(w.depth));
    w.pixmap_width = width;
    w.pixmap_height = height;
    if (w.gc == nullptr) w.gc = XCreateGC(w.x, w.pixmap, 0, nullptr);
  }
  // Cairo's pixels are premultiplied ARGB in the machine's word order, as the
  // ARGB visual's are: the fade scales all four channels alike.
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* rows = cairo_image_surface_get_data(image);
  const std::uint32_t scale = static_cast<std::uint32_t>(std::lround(std::clamp(panel.alpha, 0.0, 1.0) * 255));
  w.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  const auto row_bytes = static_cast<std::size_t>(width) * 4;
  for (int row = 0; row < height; ++row) {
    const unsigned char* from = rows + static_cast<std::ptrdiff_t>(row) * stride;
    auto* to = reinterpret_cast<unsigned char*>(w.pixels.data() + static_cast<std::ptrdiff_t>(row) * width);
    if (scale == 255) {
      std::memcpy(to, from, row_bytes);
      continue;
    }
    // Byte by byte, channel order does not matter (and the loop vectorises).
    for (std::size_t at = 0; at < row_bytes; ++at) to[at] = static_cast<unsigned char>((from[at] * scale + 127) / 255);
  }
  XImage* picture =
      XCreateImage(w.x, w.visual, static_cast<unsigned>(w.depth), ZPixmap, 0, reinterpret_cast<char*>(w.pixels.data()),
                   static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
  if (picture == nullptr) return;
  picture->byte_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst;
  XInitImage(picture);
  XPutImage(w.x, w.pixmap, w.gc, picture, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  picture->data = nullptr;  // the pixels stay the marker's
  XDestroyImage(picture);
  XSetWindowBackgroundPixmap(w.x, w.window, w.pixmap);
  if (w.mapped) {
    // On screen now, not whenever the connection is next flushed.
    XClearWindow(w.x, w.window);
    XFlush(w.x);
  }
  w.painted = true;
  w.painted_width = width;
  w.painted_height = height;
  w.painted_tip_x = module().tip_x;
  w.painted_tip_y = module().tip_y;
  w.painted_alpha = panel.alpha;
}

// The window's bounding shape: the disc without a compositor, the whole
// window with one; sent only when it changes.
void reshape_marker() {
  MarkerWindow& w = marker_window();
  Panel& panel = module().panels[kMarkerKind];
  if (w.window == 0) return;
  GdkScreen* screen = gdk_display_get_default_screen(gdk_display_get_default());
  // The disc's centre, 18 points right of and below the tip, in X's space.
  const Shape wanted{module().tip_x + 18, panel.height - (module().tip_y - 18), 29,
                     gdk_screen_is_composited(screen) != FALSE};
  if (panel.shape == wanted) return;
  panel.shape = wanted;
  if (wanted.composited) {
    XShapeCombineMask(w.x, w.window, ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  cairo_region_t* region = circle_region(wanted.centre_x, wanted.centre_y_x, wanted.radius);
  std::vector<XRectangle> rects;
  const int count = cairo_region_num_rectangles(region);
  for (int index = 0; index < count; ++index) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, index, &r);
    rects.push_back({static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                     static_cast<unsigned short>(r.height)});
  }
  cairo_region_destroy(region);
  XShapeCombineRectangles(w.x, w.window, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                          YXBanded);
}

int create_marker() {
  MarkerWindow& w = marker_window();
  Panel& panel = module().panels[kMarkerKind];
  if (w.window != 0) return 1;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return 0;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const int screen = DefaultScreen(x);
  const ::Window root = RootWindow(x, screen);
  Visual* visual = DefaultVisual(x, screen);
  int depth = DefaultDepth(x, screen);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gdk_display_get_default_screen(display))) {
    visual = gdk_x11_visual_get_xvisual(rgba);
    depth = gdk_visual_get_depth(rgba);
  }
  gdk_x11_display_error_trap_push(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.border_pixel = 0;
  attributes.background_pixmap = None;
  attributes.colormap = XCreateColormap(x, root, visual, AllocNone);
  // X has no empty window: it is 1 by 1 until its frame is set.
  const ::Window window = XCreateWindow(x, root, 0, 0, 1, 1, 0, depth, InputOutput, visual,
                                        CWOverrideRedirect | CWBorderPixel | CWBackPixmap | CWColormap, &attributes);
  XStoreName(x, window, kMarkerTitle);
  const std::string_view title = kMarkerTitle;
  XChangeProperty(x, window, gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_NAME"),
                  gdk_x11_get_xatom_by_name_for_display(display, "UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  // As GTK names its own windows: the program's name and class.
  std::string name = g_get_prgname() != nullptr ? g_get_prgname() : "";
  std::string program_class = gdk_get_program_class() != nullptr ? gdk_get_program_class() : "";
  XClassHint hint{name.data(), program_class.data()};
  XSetClassHint(x, window, &hint);
  const long pid = ::getpid();
  XChangeProperty(x, window, gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_PID"), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  // Clicks go through: the input region is empty.
  XShapeCombineRectangles(x, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  if (gdk_x11_display_error_trap_pop(display) != 0) {
    XDestroyWindow(x, window);
    XFreeColormap(x, attributes.colormap);
    return 0;
  }
  w = {};
  w.x = x;
  w.window = window;
  w.visual = visual;
  w.depth = depth;
  w.colormap = attributes.colormap;
  panel.alpha = 1;
  panel.x = panel.y = panel.width = panel.height = 0;
  panel.shape.reset();
  reshape_marker();
  return 1;
}

void set_marker_frame(double x, double y, double width, double height) {
  MarkerWindow& w = marker_window();
  Panel& panel = module().panels[kMarkerKind];
  if (w.window == 0) return;
  panel.x = x;
  panel.y = y;
  panel.width = width;
  panel.height = height;
  const int left = static_cast<int>(std::lround(x));
  const int top = static_cast<int>(std::lround(first_screen_top() - y - height));
  const int pixels_wide = marker_pixels(width), pixels_high = marker_pixels(height);
  if (!w.placed || w.placed_x != left || w.placed_y != top || w.placed_width != pixels_wide ||
      w.placed_height != pixels_high) {
    XMoveResizeWindow(w.x, w.window, left, top, static_cast<unsigned>(pixels_wide), static_cast<unsigned>(pixels_high));
    w.placed = true;
    w.placed_x = left;
    w.placed_y = top;
    w.placed_width = pixels_wide;
    w.placed_height = pixels_high;
  }
  reshape_marker();
  // A hidden marker is painted when it is next shown.
  if (w.mapped) paint_marker();
}

void set_marker_tip() {
  reshape_marker();
  if (marker_window().mapped) paint_marker();
}

void set_marker_alpha(double alpha) {
  Panel& panel = module().panels[kMarkerKind];
  if (marker_window().window == 0 || panel.alpha == alpha) return;
  panel.alpha = alpha;
  if (marker_window().mapped) paint_marker();
}

void order_out_marker() {
  MarkerWindow& w = marker_window();
  if (w.window == 0 || !w.mapped) return;
  XUnmapWindow(w.x, w.window);
  w.mapped = false;
  // A round trip: once this returns the server has unmapped the marker, for
  // every client that looks.
  XSync(w.x, False);
}

void order_marker_above(std::uint64_t target) {
  MarkerWindow& w = marker_window();
  if (w.window == 0) return;
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  const ::Window sibling = platform::x11::top_level(w.x, static_cast<::Window>(target));
  gdk_x11_display_error_trap_pop_ignored(display);
  if (sibling == 0) {
    // The target is gone: the marker has nothing to sit above.
    order_out_marker();
    return;
  }
  // Painted before it is mapped: its first exposure shows the picture.
  paint_marker();
  // Directly above the target, restacked before the map so that it never
  // shows anywhere else: windows that cover the target cover the marker.
  XWindowChanges changes{};
  changes.sibling = sibling;
  changes.stack_mode = Above;
  gdk_x11_display_error_trap_push(display);
  XConfigureWindow(w.x, w.window, CWSibling | CWStackMode, &changes);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (!w.mapped) XMapWindow(w.x, w.window);
  w.mapped = true;
  // A round trip: once this returns the marker is on the server, for every
  // client that looks.
  XSync(w.x, False);
}

void reshape(int kind) {
  Panel* panel = panel_of(kind);
  if (panel == nullptr) return;
  if (kind == kMarkerKind) {
    reshape_marker();
    return;
  }
  if (panel->window == nullptr) return;
  shape_to_circle(*panel, panel->width / 2, panel->height / 2, 31);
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

// A borderless popup of the screen's transparent visual that the taskbar and
// pager leave out and that takes no focus when it shows: the badge's and the
// previews' window.
GtkWidget* overlay_window(const char* title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  gtk_widget_set_app_paintable(window, TRUE);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
    gtk_widget_set_visual(window, visual);
  return window;
}

// The monitoring badge's GTK window (the marker has its own, above).
int create(int kind) {
  if (!module().open_ok) return 0;
  if (kind == kMarkerKind) return create_marker();
  Panel* panel = panel_of(kind);
  if (panel == nullptr) return 0;
  if (panel->window != nullptr) return 1;
  GtkWidget* window = overlay_window(kBadgeTitle);
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  // Clicks go through: the input region is empty.
  cairo_region_t* nothing = cairo_region_create();
  gtk_widget_input_shape_combine_region(window, nothing);
  cairo_region_destroy(nothing);

  GtkWidget* view = gtk_drawing_area_new();
  gtk_widget_set_app_paintable(view, TRUE);
  g_signal_connect(view, "draw", G_CALLBACK(on_draw), GINT_TO_POINTER(kind));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);

  atk_object_set_name(gtk_widget_get_accessible(window), kBadgeLabel);

  panel->window = window;
  panel->view = view;
  panel->alpha = 1;
  panel->x = 0;
  panel->y = 0;
  panel->width = kBadgeSide;
  panel->height = kBadgeSide;
  gtk_window_resize(GTK_WINDOW(window), static_cast<int>(kBadgeSide), static_cast<int>(kBadgeSide));
  gtk_widget_realize(window);
  reshape(kind);
  return 1;
}

void set_frame(int kind, double x, double y, double width, double height) {
  if (kind == kMarkerKind) {
    set_marker_frame(x, y, width, height);
    return;
  }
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

bool made(int kind) {
  if (kind == kMarkerKind) return marker_window().window != 0;
  Panel* panel = panel_of(kind);
  return panel != nullptr && panel->window != nullptr;
}

int frame(int kind, double* x, double* y, double* width, double* height) {
  if (!made(kind)) return 0;
  const Panel& panel = *panel_of(kind);
  *x = panel.x;
  *y = panel.y;
  *width = panel.width;
  *height = panel.height;
  return 1;
}

void set_tip(double x, double y) {
  module().tip_x = x;
  module().tip_y = y;
  set_marker_tip();
}

void set_alpha(int kind, double alpha) {
  if (kind == kMarkerKind) {
    set_marker_alpha(alpha);
    return;
  }
  Panel* panel = panel_of(kind);
  if (panel == nullptr || panel->window == nullptr || panel->alpha == alpha) return;
  panel->alpha = alpha;
  gtk_widget_queue_draw(panel->view);
}

void order_out(int kind) {
  if (kind == kMarkerKind) {
    order_out_marker();
    return;
  }
  Panel* panel = panel_of(kind);
  if (panel == nullptr || panel->window == nullptr) return;
  gtk_widget_hide(panel->window);
  // A round trip: once this returns the server has unmapped the panel, for
  // every client that looks.
  gdk_display_sync(gtk_widget_get_display(panel->window));
}

void order_above(int kind, std::uint64_t window) {
  if (kind == kMarkerKind) {
    order_marker_above(window);
    return;
  }
  Panel* panel = panel_of(kind);
  if (panel == nullptr || panel->window == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(panel->window);
  Display* x = gdk_x11_display_get_xdisplay(display);
  gdk_x11_display_error_trap_push(display);
  const ::Window sibling = platform::x11::top_level(x, static_cast<::Window>(window));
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
  if (kind == kMarkerKind) return marker_window().mapped ? 1 : 0;
  Panel* panel = panel_of(kind);
  return panel != nullptr && panel->window != nullptr && gtk_widget_get_visible(panel->window) ? 1 : 0;
}

const orvella_panels_api kApi{ORVELLA_PANELS_VERSION, open_display, screen_top, create, set_frame, frame,
                              set_tip, set_alpha, order_above, order_out, visible};

}  // namespace

extern "C" __attribute__((visibility("default"))) const struct orvella_panels_api* orvella_panels_entry(void) {
  return &kApi;
}

// The previews panel: a pop-up (override-redirect) window laid exactly over
// the main application's window and restacked directly above its top-level
// window, marked transient for it (WM_TRANSIENT_FOR), with the role and
// WM_CLASS instance "orvella-computer-previews" and the accessible name
// "Orvella Application Previews". It is drawn from the scene the helper hands
// it; it takes pointer input only inside the input region (the cards and
// their toolbar, or the whole panel while a card is held). Without a
// compositor its window shape is cut to what is drawn, so the main window
// stays visible around the cards.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gtk/gtk-a11y.h>

namespace {

constexpr const char* kPreviewsTitle = "Orvella Application Previews";
constexpr const char* kPreviewsIdentifier = "orvella-computer-previews";
constexpr const char* kPreviewsClass = "Orvella Edu Computer Use";
constexpr double kPreviewsMargin = 12;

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

Previews& previews() {
  static Previews shared;
  return shared;
}

// ---- what accessibility tools see of the previews ----------------------------
// Every card and control is a push button of the panel's view with its label
// as its name (a card's help, a control's tooltip as its description), its
// place on the screen and one action, "click", which presses it as the
// pointer would: a hidden or disabled control takes no press.

constexpr int kCloseTarget = -1;
constexpr int kOpenTarget = -2;

struct PreviewsItem {
  AtkObject parent;
  int target;                           // the press's target (see panels_module.h)
  double x, y, width, height;           // the panel's space
  gboolean shown;
  gboolean enabled;
};

struct PreviewsItemClass {
  AtkObjectClass parent_class;
};

void previews_item_action_init(AtkActionIface* iface);
void previews_item_component_init(AtkComponentIface* iface);

G_DEFINE_TYPE_WITH_CODE(PreviewsItem, previews_item, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, previews_item_action_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, previews_item_component_init))

PreviewsItem* as_item(gpointer object) { return G_TYPE_CHECK_INSTANCE_CAST(object, previews_item_get_type(), PreviewsItem); }

void previews_item_init(PreviewsItem* item) {
  item->target = 0;
  item->x = item->y = item->width = item->height = 0;
  item->shown = TRUE;
  item->enabled = TRUE;
}

AtkStateSet* previews_item_ref_state_set(AtkObject* object) {
  AtkStateSet* states = ATK_OBJECT_CLASS(previews_item_parent_class)->ref_state_set(object);
  const PreviewsItem* item = as_item(object);
  if (item->enabled) {
    atk_state_set_add_state(states, ATK_STATE_ENABLED);
    atk_state_set_add_state(states, ATK_STATE_SENSITIVE);
  }
  if (item->shown) {
    atk_state_set_add_state(states, ATK_STATE_VISIBLE);
    atk_state_set_add_state(states, ATK_STATE_SHOWING);
  }
  atk_state_set_add_state(states, ATK_STATE_FOCUSABLE);
  return states;
}

gint previews_item_index_in_parent(AtkObject* object) {
  const auto& items = previews().items;
  for (std::size_t index = 0; index < items.size(); ++index)
    if (items[index] == object) return static_cast<gint>(index);
  return -1;
}

void previews_item_class_init(PreviewsItemClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->ref_state_set = previews_item_ref_state_set;
  atk->get_index_in_parent = previews_item_index_in_parent;
}

gboolean previews_item_do_action(AtkAction* action, gint index) {
  PreviewsItem* item = as_item(action);
  const auto& shown = previews();
  if (index != 0 || !item->shown || !item->enabled || shown.press == nullptr) return FALSE;
  // The press may change the scene, and with it the items.
  g_object_ref(item);
  shown.press(shown.context, item->target);
  g_object_unref(item);
  return TRUE;
}

gint previews_item_n_actions(AtkAction*) { return 1; }

const gchar* previews_item_action_name(AtkAction*, gint index) { return index == 0 ? "click" : nullptr; }

void previews_item_action_init(AtkActionIface* iface) {
  iface->do_action = previews_item_do_action;
  iface->get_n_actions = previews_item_n_actions;
  iface->get_name = previews_item_action_name;
}

void previews_item_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                           AtkCoordType coords) {
  const PreviewsItem* item = as_item(component);
  gint left = 0, top = 0;
  // The view fills the panel: its window and parent spaces are the panel's.
  if (coords == ATK_XY_SCREEN)
    if (GtkWidget* view = previews().view; view != nullptr)
      if (GdkWindow* own = gtk_widget_get_window(view)) gdk_window_get_origin(own, &left, &top);
  if (x != nullptr) *x = left + static_cast<gint>(std::lround(item->x));
  if (y != nullptr) *y = top + static_cast<gint>(std::lround(item->y));
  if (width != nullptr) *width = static_cast<gint>(std::lround(item->width));
  if (height != nullptr) *height = static_cast<gint>(std::lround(item->height));
}

void previews_item_component_init(AtkComponentIface* iface) { iface->get_extents = previews_item_extents; }

// The view's accessible: a drawing area's, whose children are the items.
struct PreviewsViewAccessible {
  GtkWidgetAccessible parent;
};

struct PreviewsViewAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};

G_DEFINE_TYPE(PreviewsViewAccessible, previews_view_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)

bool is_current_view(AtkObject* object) {
  return previews().view != nullptr && gtk_accessible_get_widget(GTK_ACCESSIBLE(object)) == previews().view;
}

gint previews_view_n_children(AtkObject* object) {
  return is_current_view(object) ? static_cast<gint>(previews().items.size()) : 0;
}

AtkObject* previews_view_ref_child(AtkObject* object, gint index) {
  const auto& items = previews().items;
  if (!is_current_view(object) || index < 0 || static_cast<std::size_t>(index) >= items.size()) return nullptr;
  return ATK_OBJECT(g_object_ref(items[static_cast<std::size_t>(index)]));
}

void previews_view_accessible_init(PreviewsViewAccessible*) {}

void previews_view_accessible_class_init(PreviewsViewAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_n_children = previews_view_n_children;
  atk->ref_child = previews_view_ref_child;
}

// The panel's view: a drawing area with that accessible.
struct PreviewsView {
  GtkDrawingArea parent;
};

struct PreviewsViewClass {
  GtkDrawingAreaClass parent_class;
};

G_DEFINE_TYPE(PreviewsView, previews_view, GTK_TYPE_DRAWING_AREA)

void previews_view_init(PreviewsView*) {}

void previews_view_class_init(PreviewsViewClass* klass) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), previews_view_accessible_get_type());
}

AtkObject* make_item(int target) {
  PreviewsItem* item = as_item(g_object_new(previews_item_get_type(), nullptr));
  item->target = target;
  AtkObject* object = ATK_OBJECT(item);
  atk_object_set_role(object, ATK_ROLE_PUSH_BUTTON);
  atk_object_set_parent(object, gtk_widget_get_accessible(previews().view));
  return object;
}

// Sets what changed, telling accessibility tools of each change.
void update_item(AtkObject* object, const char* name, const char* description, double x, double y, double width,
                 double height, bool shown, bool enabled) {
  if (g_strcmp0(atk_object_get_name(object), name != nullptr ? name : "") != 0)
    atk_object_set_name(object, name != nullptr ? name : "");
  if (g_strcmp0(atk_object_get_description(object), description != nullptr ? description : "") != 0)
    atk_object_set_description(object, description != nullptr ? description : "");
  PreviewsItem* item = as_item(object);
  item->x = x;
  item->y = y;
  item->width = width;
  item->height = height;
  if ((item->shown != FALSE) != shown) {
    item->shown = shown ? TRUE : FALSE;
    atk_object_notify_state_change(object, ATK_STATE_VISIBLE, item->shown);
    atk_object_notify_state_change(object, ATK_STATE_SHOWING, item->shown);
  }
  if ((item->enabled != FALSE) != enabled) {
    item->enabled = enabled ? TRUE : FALSE;
    atk_object_notify_state_change(object, ATK_STATE_ENABLED, item->enabled);
    atk_object_notify_state_change(object, ATK_STATE_SENSITIVE, item->enabled);
  }
}

// The items after a new scene: the same objects where they stay, so a tool
// that holds one keeps it while the previews move.
void update_items(const orvella_previews_scene* scene) {
  auto& shown = previews();
  if (shown.view == nullptr) return;
  AtkObject* parent = gtk_widget_get_accessible(shown.view);
  for (int j = 0; j < 2; ++j) {
    const auto& control = scene->controls[j];
    update_item(shown.items[static_cast<std::size_t>(j)], control.label, control.label, control.x, control.y,
                control.width, control.height, control.hidden == 0, control.enabled != 0);
  }
  const auto cards = static_cast<std::size_t>(std::max(scene->card_count, 0));
  while (shown.items.size() > 2 + cards) {
    AtkObject* gone = shown.items.back();
    shown.items.pop_back();
    g_signal_emit_by_name(parent, "children-changed::remove", static_cast<guint>(shown.items.size()), gone);
    g_object_unref(gone);
  }
  for (std::size_t index = 0; index < cards; ++index) {
    if (2 + index >= shown.items.size()) {
      shown.items.push_back(make_item(static_cast<int>(index)));
      g_signal_emit_by_name(parent, "children-changed::add", static_cast<guint>(2 + index), shown.items.back());
    }
    const auto& card = scene->cards[index];
    // The card's place is its image, where a click selects it.
    update_item(shown.items[2 + index], card.label, card.help, card.x + kPreviewsMargin, card.y + kPreviewsMargin,
                std::max(0.0, card.width - 2 * kPreviewsMargin), std::max(0.0, card.height - 2 * kPreviewsMargin),
                true, true);
  }
}

void forget_items() {
  auto& shown = previews();
  for (AtkObject* item : shown.items) g_object_unref(item);
  shown.items.clear();
}

cairo_surface_t* surface_from_pixbuf(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return surface;
}

// The decoded PNG, kept while the scene shows it.
cairo_surface_t* png_surface(const unsigned char* data, uint64_t size, std::vector<CachedPng>& kept) {
  const std::string bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  for (auto& cached : previews().pngs)
    if (cached.bytes == bytes && cached.surface != nullptr) {
      kept.push_back({bytes, cairo_surface_reference(cached.surface)});
      return cairo_surface_reference(cached.surface);
    }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  cairo_surface_t* surface = nullptr;
  if (gdk_pixbuf_loader_write(loader, data, static_cast<gsize>(size), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) surface = surface_from_pixbuf(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  if (surface != nullptr) kept.push_back({bytes, cairo_surface_reference(surface)});
  return surface;
}

cairo_surface_t* bgra_surface(const unsigned char* bgra, uint32_t width, uint32_t height) {
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return surface;
  cairo_surface_flush(surface);
  unsigned char* out = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Captured windows are opaque: B, G, R, A is cairo's little-endian ARGB32 as it is.
  for (uint32_t row = 0; row < height; ++row)
    std::memcpy(out + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride),
                bgra + static_cast<std::size_t>(row) * width * 4, static_cast<std::size_t>(width) * 4);
  cairo_surface_mark_dirty(surface);
  return surface;
}

void rounded(cairo_t* cr, double x, double y, double width, double height, double radius) {
  const double r = std::min({radius, width / 2, height / 2});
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
    const double spread = blur * layer / layers;
    rounded(cr, x - spread / 2, y + drop - spread / 2, width + spread, height + spread, radius + spread / 2);
    cairo_set_source_rgba(cr, 0, 0, 0, alpha / layers);
    cairo_fill(cr);
  }
}

void draw_card(cairo_t* cr, const DrawnCard& card) {
  if (card.image == nullptr) return;
  cairo_save(cr);
  const double x = card.x + kPreviewsMargin, y = card.y + kPreviewsMargin;
  const double width = card.width - 2 * kPreviewsMargin, height = card.height - 2 * kPreviewsMargin;
  shadow(cr, x, y, width, height, 10, card.front ? 0.22 : 0.12, 12, 3);
  rounded(cr, x, y, width, height, 10);
  cairo_set_source_rgba(cr, 0.96, 0.96, 0.96, 1);
  cairo_fill_preserve(cr);
  cairo_clip(cr);
  const double image_width = cairo_image_surface_get_width(card.image);
  const double image_height = cairo_image_surface_get_height(card.image);
  if (image_width > 0 && image_height > 0 && width > 0 && height > 0) {
    const double scale = std::min(width / image_width, height / image_height);
    const double drawn_width = image_width * scale, drawn_height = image_height * scale;
    cairo_translate(cr, x + (width - drawn_width) / 2, y + (height - drawn_height) / 2);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, card.image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
    cairo_paint_with_alpha(cr, card.front ? 1.0 : 0.86);
  }
  cairo_restore(cr);
}

void draw_control(cairo_t* cr, const DrawnControl& control) {
  if (control.hidden) return;
  cairo_save(cr);
  const double lift = control.hovered && !control.pressed ? 1 : 0;
  const double x = control.x + 2, y = control.y + 2 - lift;
  const double width = control.width - 4, height = control.height - 4;
  shadow(cr, x, y, width, height, 11, control.hovered ? 0.16 : 0.08, control.hovered ? 4 : 2, 1);
  rounded(cr, x, y, width, height, 11);
  const double shade = control.pressed ? 0.12 : 0;
  const double base = 0.98;  // the light control background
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

gboolean on_previews_draw(GtkWidget*, cairo_t* cr, gpointer) {
  clear(cr);
  const auto& shown = previews();
  for (const auto& card : shown.cards) draw_card(cr, card);
  for (const auto& control : shown.controls) draw_control(cr, control);
  return TRUE;
}

void forget_scene() {
  auto& shown = previews();
  for (auto& card : shown.cards)
    if (card.image != nullptr) cairo_surface_destroy(card.image);
  shown.cards.clear();
}

// Sets a shape of the panel's X window from a region, on the server at once.
// GDK keeps shapes of its own for its windows and may cut them to a size it
// has not caught up with; the panel's shapes go to X directly.
void set_x_shape(GtkWidget* window, int kind, cairo_region_t* region) {
  GdkWindow* own = gtk_widget_get_window(window);
  if (own == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(window);
  Display* x = gdk_x11_display_get_xdisplay(display);
  const ::Window xid = gdk_x11_window_get_xid(own);
  gdk_x11_display_error_trap_push(display);
  if (region == nullptr) {
    XShapeCombineMask(x, xid, kind, 0, 0, 0, ShapeSet);
  } else {
    std::vector<XRectangle> rects;
    const int count = cairo_region_num_rectangles(region);
    for (int index = 0; index < count; ++index) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, index, &r);
      rects.push_back({static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                       static_cast<unsigned short>(r.height)});
    }
    XShapeCombineRectangles(x, xid, kind, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet, YXBanded);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
}

// The panel's shape, without a compositor: what is drawn, shadows included.
void previews_reshape() {
  auto& shown = previews();
  if (shown.window == nullptr) return;
  if (gdk_screen_is_composited(gtk_widget_get_screen(shown.window))) {
    set_x_shape(shown.window, ShapeBounding, nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  auto add = [&](double x, double y, double width, double height) {
    const cairo_rectangle_int_t r{static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)),
                                  static_cast<int>(std::ceil(width)) + 1, static_cast<int>(std::ceil(height)) + 1};
    cairo_region_union_rectangle(region, &r);
  };
  for (const auto& card : shown.cards) add(card.x, card.y, card.width, card.height);
  for (const auto& control : shown.controls)
    if (!control.hidden) add(control.x, control.y - 1, control.width, control.height + 2);
  // X has no empty bounding shape that keeps the window mapped usefully; one
  // pixel in the corner stands for nothing drawn.
  if (cairo_region_is_empty(region)) add(0, 0, 0, 0);
  set_x_shape(shown.window, ShapeBounding, region);
  cairo_region_destroy(region);
}

void to_window_system(double x_root, double y_root, double* x, double* y) {
  *x = x_root;
  *y = first_screen_top() - y_root;
}

gboolean on_previews_button(GtkWidget*, GdkEventButton* event, gpointer) {
  auto& shown = previews();
  if (event->button != 1 || shown.pointer == nullptr) return FALSE;
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
  double x = 0, y = 0;
  to_window_system(event->x_root, event->y_root, &x, &y);
  shown.pressed = event->type == GDK_BUTTON_PRESS;
  // A press on a card gives the panel the keyboard (an override-redirect
  // window gets it only when it asks), so the card's keys reach it.
  if (shown.pressed)
    if (GdkWindow* own = gtk_widget_get_window(shown.window)) {
      GdkDisplay* display = gtk_widget_get_display(shown.window);
      gdk_x11_display_error_trap_push(display);
      XSetInputFocus(gdk_x11_display_get_xdisplay(display), gdk_x11_window_get_xid(own), RevertToParent,
                     event->time);
      gdk_x11_display_error_trap_pop_ignored(display);
      gtk_widget_grab_focus(shown.view);
    }
  shown.pointer(shown.context, event->type == GDK_BUTTON_PRESS ? 0 : 2, x, y);
  return TRUE;
}

gboolean on_previews_motion(GtkWidget*, GdkEventMotion* event, gpointer) {
  auto& shown = previews();
  if (shown.pointer == nullptr) return FALSE;
  double x = 0, y = 0;
  to_window_system(event->x_root, event->y_root, &x, &y);
  shown.pointer(shown.context, shown.pressed ? 1 : 3, x, y);
  return TRUE;
}

gboolean on_previews_crossing(GtkWidget*, GdkEventCrossing* event, gpointer) {
  auto& shown = previews();
  if (shown.pointer == nullptr) return FALSE;
  double x = 0, y = 0;
  to_window_system(event->x_root, event->y_root, &x, &y);
  shown.pointer(shown.context, event->type == GDK_ENTER_NOTIFY ? 4 : 5, x, y);
  return TRUE;
}

// The keys of the cards, by the codes the helper's model knows.
int key_code(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      return 36;
    case GDK_KEY_space:
      return 49;
    case GDK_KEY_Escape:
      return 53;
    case GDK_KEY_Left:
      return 123;
    case GDK_KEY_Right:
      return 124;
    case GDK_KEY_Down:
      return 125;
    case GDK_KEY_Up:
      return 126;
    default:
      return -1;
  }
}

gboolean on_previews_key(GtkWidget*, GdkEventKey* event, gpointer) {
  auto& shown = previews();
  const int code = key_code(event->keyval);
  if (shown.key == nullptr || code < 0) return FALSE;
  return shown.key(shown.context, code, (event->state & GDK_SHIFT_MASK) != 0 ? 1 : 0) != 0 ? TRUE : FALSE;
}

// A control's label shows as its tooltip.
gboolean on_previews_tooltip(GtkWidget*, gint x, gint y, gboolean, GtkTooltip* tooltip, gpointer) {
  for (const auto& control : previews().controls) {
    if (control.hidden || control.label.empty() || x < control.x || y < control.y ||
        x >= control.x + control.width || y >= control.y + control.height)
      continue;
    gtk_tooltip_set_text(tooltip, control.label.c_str());
    const GdkRectangle area{static_cast<int>(std::floor(control.x)), static_cast<int>(std::floor(control.y)),
                            static_cast<int>(std::ceil(control.width)), static_cast<int>(std::ceil(control.height))};
    gtk_tooltip_set_tip_area(tooltip, &area);
    return TRUE;
  }
  return FALSE;
}

int previews_create() {
  auto& shown = previews();
  if (!module().open_ok) return 0;
  if (shown.window != nullptr) return 1;
  GtkWidget* window = overlay_window(kPreviewsTitle);
  gtk_window_set_role(GTK_WINDOW(window), kPreviewsIdentifier);
  GtkWidget* view = GTK_WIDGET(g_object_new(previews_view_get_type(), nullptr));
  gtk_widget_set_app_paintable(view, TRUE);
  gtk_widget_set_can_focus(view, TRUE);
  gtk_widget_set_has_tooltip(view, TRUE);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_previews_tooltip), nullptr);
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                  GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(view, "draw", G_CALLBACK(on_previews_draw), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_previews_button), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_previews_button), nullptr);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_previews_motion), nullptr);
  g_signal_connect(view, "enter-notify-event", G_CALLBACK(on_previews_crossing), nullptr);
  g_signal_connect(view, "leave-notify-event", G_CALLBACK(on_previews_crossing), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_previews_key), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  atk_object_set_name(gtk_widget_get_accessible(window), kPreviewsTitle);
  shown.window = window;
  shown.view = view;
  forget_items();
  shown.items.push_back(make_item(kCloseTarget));
  shown.items.push_back(make_item(kOpenTarget));
  shown.x = 0;
  shown.y = 0;
  shown.width = 900;
  shown.height = 700;
  gtk_window_resize(GTK_WINDOW(window), 900, 700);
  gtk_widget_realize(window);
  if (GdkWindow* own = gtk_widget_get_window(window)) {
    Display* x = gdk_x11_display_get_xdisplay(gtk_widget_get_display(window));
    XClassHint hint{const_cast<char*>(kPreviewsIdentifier), const_cast<char*>(kPreviewsClass)};
    XSetClassHint(x, gdk_x11_window_get_xid(own), &hint);
  }
  // Nothing takes the pointer until the helper says where the cards are.
  cairo_region_t* nothing = cairo_region_create();
  set_x_shape(window, ShapeInput, nothing);
  cairo_region_destroy(nothing);
  previews_reshape();
  return 1;
}

void previews_destroy() {
  auto& shown = previews();
  forget_scene();
  forget_items();
  for (auto& cached : shown.pngs) cairo_surface_destroy(cached.surface);
  shown.pngs.clear();
  if (shown.window == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(shown.window);
  gtk_widget_destroy(shown.window);
  shown.window = nullptr;
  shown.view = nullptr;
  gdk_display_sync(display);
}

void previews_set_frame(double x, double y, double width, double height) {
  auto& shown = previews();
  if (shown.window == nullptr) return;
  shown.x = x;
  shown.y = y;
  shown.width = width;
  shown.height = height;
  const double top = first_screen_top();
  const int wide = std::max(1, static_cast<int>(std::lround(width)));
  const int high = std::max(1, static_cast<int>(std::lround(height)));
  const int left = static_cast<int>(std::lround(x)), upper = static_cast<int>(std::lround(top - y - height));
  gtk_widget_set_size_request(shown.view, wide, high);
  gtk_window_resize(GTK_WINDOW(shown.window), wide, high);
  gtk_window_move(GTK_WINDOW(shown.window), left, upper);
  if (GdkWindow* own = gtk_widget_get_window(shown.window)) gdk_window_move_resize(own, left, upper, wide, high);
  gtk_widget_queue_draw(shown.view);
}

int previews_frame(double* x, double* y, double* width, double* height) {
  const auto& shown = previews();
  if (shown.window == nullptr) return 0;
  *x = shown.x;
  *y = shown.y;
  *width = shown.width;
  *height = shown.height;
  return 1;
}

void previews_order_out() {
  auto& shown = previews();
  if (shown.window == nullptr) return;
  gtk_widget_hide(shown.window);
  gdk_display_sync(gtk_widget_get_display(shown.window));
}

::Window owner_top_level(Display* x, GdkDisplay* display, std::uint64_t owner) {
  gdk_x11_display_error_trap_push(display);
  const ::Window top = platform::x11::top_level(x, static_cast<::Window>(owner));
  gdk_x11_display_error_trap_pop_ignored(display);
  return top;
}

void previews_order_above(std::uint64_t owner) {
  auto& shown = previews();
  if (shown.window == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(shown.window);
  Display* x = gdk_x11_display_get_xdisplay(display);
  const ::Window sibling = owner_top_level(x, display, owner);
  if (sibling == 0) {
    previews_order_out();
    return;
  }
  gtk_widget_show(shown.window);
  GdkWindow* own = gtk_widget_get_window(shown.window);
  if (own == nullptr) return;
  const ::Window self = gdk_x11_window_get_xid(own);
  gdk_x11_display_error_trap_push(display);
  XSetTransientForHint(x, self, static_cast<::Window>(owner));
  XWindowChanges changes{};
  changes.sibling = sibling;
  changes.stack_mode = Above;
  XConfigureWindow(x, self, CWSibling | CWStackMode, &changes);
  gdk_x11_display_error_trap_pop_ignored(display);
  gdk_display_sync(display);
}

int previews_visible() {
  const auto& shown = previews();
  return shown.window != nullptr && gtk_widget_get_visible(shown.window) ? 1 : 0;
}

int previews_above(std::uint64_t owner) {
  auto& shown = previews();
  if (shown.window == nullptr || !gtk_widget_get_visible(shown.window)) return 0;
  GdkWindow* own = gtk_widget_get_window(shown.window);
  if (own == nullptr) return 0;
  GdkDisplay* display = gtk_widget_get_display(shown.window);
  Display* x = gdk_x11_display_get_xdisplay(display);
  const ::Window sibling = owner_top_level(x, display, owner);
  const ::Window self = gdk_x11_window_get_xid(own);
  if (sibling == 0) return 0;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  int found = 0;
  gdk_x11_display_error_trap_push(display);
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) != 0 && children != nullptr) {
    // Bottom to top: the panel must come after the owner's top-level window.
    bool owner_seen = false;
    for (unsigned int index = 0; index < count; ++index) {
      if (children[index] == sibling) owner_seen = true;
      if (children[index] == self && owner_seen) found = 1;
    }
    XFree(children);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return found;
}

void previews_set_input_region(const double* rects, int count) {
  auto& shown = previews();
  if (shown.window == nullptr) return;
  cairo_region_t* region = cairo_region_create();
  for (int index = 0; index < count; ++index) {
    const double* r = rects + 4 * index;
    const cairo_rectangle_int_t box{static_cast<int>(std::floor(r[0])), static_cast<int>(std::floor(r[1])),
                                    static_cast<int>(std::ceil(r[2])), static_cast<int>(std::ceil(r[3]))};
    cairo_region_union_rectangle(region, &box);
  }
  if (GdkWindow* own = gtk_widget_get_window(shown.window)) gdk_window_input_shape_combine_region(own, region, 0, 0);
  cairo_region_destroy(region);
  // Every client sees the new region once this returns.
  gdk_display_sync(gtk_widget_get_display(shown.window));
}

void previews_draw(const orvella_previews_scene* scene) {
  auto& shown = previews();
  if (shown.window == nullptr || scene == nullptr) return;
  std::vector<CachedPng> kept;
  std::vector<DrawnCard> cards;
  for (int index = 0; index < scene->card_count; ++index) {
    const auto& in = scene->cards[index];
    DrawnCard card{in.x, in.y, in.width, in.height, in.front != 0, nullptr};
    if (in.bgra != nullptr && in.pixels_wide > 0 && in.pixels_high > 0)
      card.image = bgra_surface(in.bgra, in.pixels_wide, in.pixels_high);
    else if (in.png != nullptr && in.png_size > 0)
      card.image = png_surface(in.png, in.png_size, kept);
    cards.push_back(card);
  }
  forget_scene();
  for (auto& cached : shown.pngs) cairo_surface_destroy(cached.surface);
  shown.pngs = std::move(kept);
  shown.cards = std::move(cards);
  for (int j = 0; j < 2; ++j) {
    const auto& in = scene->controls[j];
    shown.controls[j] = {in.x,
                         in.y,
                         in.width,
                         in.height,
                         in.opens_application != 0,
                         in.hovered != 0,
                         in.pressed != 0,
                         in.enabled != 0,
                         in.hidden != 0,
                         in.label != nullptr ? in.label : ""};
  }
  update_items(scene);
  previews_reshape();
  gdk_display_flush(gtk_widget_get_display(shown.window));
  gtk_widget_queue_draw(shown.view);
}

int previews_pointer(double* x, double* y) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !module().open_ok) return 0;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* device = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (device == nullptr) return 0;
  int root_x = 0, root_y = 0;
  gdk_device_get_position(device, nullptr, &root_x, &root_y);
  to_window_system(root_x, root_y, x, y);
  return 1;
}

void previews_set_input(orvella_previews_pointer_function pointer, orvella_previews_key_function key,
                        orvella_previews_press_function press, void* context) {
  auto& shown = previews();
  shown.pointer = pointer;
  shown.key = key;
  shown.press = press;
  shown.context = context;
}

uint64_t previews_window() {
  const auto& shown = previews();
  if (shown.window == nullptr) return 0;
  GdkWindow* own = gtk_widget_get_window(shown.window);
  return own != nullptr ? gdk_x11_window_get_xid(own) : 0;
}

const orvella_previews_api kPreviewsApi{ORVELLA_PREVIEWS_VERSION, open_display,     screen_top,
                                        previews_create,          previews_destroy, previews_set_frame,
                                        previews_frame,           previews_order_above, previews_order_out,
                                        previews_visible,         previews_above,   previews_set_input_region,
                                        previews_draw,            previews_pointer, previews_set_input,
                                        previews_window};

}  // namespace

extern "C" __attribute__((visibility("default"))) const struct orvella_previews_api* orvella_previews_entry(void) {
  return &kPreviewsApi;
}
