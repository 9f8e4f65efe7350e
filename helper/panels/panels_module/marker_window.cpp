// Before Xlib, whose macros (Status, Bool) would rewrite the base's names.
#include "platform/x11/tree.hpp"

#include "helper/panels/panels_module/marker_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <string_view>

#include <gdk/gdkx.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace panels_module {

namespace {

constexpr const char* kMarkerTitle = "Orvella action feedback";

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

int marker_pixels(double points) { return std::max(1, static_cast<int>(std::lround(points))); }

// The marker's drawing at full opacity for a view of that size: the kept one,
// or drawn now; none when no image can be made.
cairo_surface_t* marker_drawing(Marker& marker, int width, int height) {
  const double tip_x = marker.tip_x, tip_y = marker.tip_y;
  Drawing& kept = marker.panel.drawing;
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
void paint_marker(Marker& marker) {
  MarkerWindow& w = marker.window;
  Panel& panel = marker.panel;
  if (w.window == 0) return;
  const int width = marker_pixels(panel.width), height = marker_pixels(panel.height);
  if (w.painted && w.painted_width == width && w.painted_height == height && w.painted_tip_x == marker.tip_x &&
      w.painted_tip_y == marker.tip_y && w.painted_alpha == panel.alpha)
    return;
  cairo_surface_t* image = marker_drawing(marker, width, height);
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
  w.painted_tip_x = marker.tip_x;
  w.painted_tip_y = marker.tip_y;
  w.painted_alpha = panel.alpha;
}

// The window's bounding shape: the disc without a compositor, the whole
// window with one; sent only when it changes.
void reshape_marker(Marker& marker) {
  MarkerWindow& w = marker.window;
  Panel& panel = marker.panel;
  if (w.window == 0) return;
  GdkScreen* screen = gdk_display_get_default_screen(gdk_display_get_default());
  // The disc's centre, 18 points right of and below the tip, in X's space.
  const Shape wanted{marker.tip_x + 18, panel.height - (marker.tip_y - 18), 29,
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

}  // namespace

int create_marker(Marker& marker) {
  MarkerWindow& w = marker.window;
  Panel& panel = marker.panel;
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
  reshape_marker(marker);
  return 1;
}

void set_marker_frame(Marker& marker, double x, double y, double width, double height) {
  MarkerWindow& w = marker.window;
  Panel& panel = marker.panel;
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
  reshape_marker(marker);
  // A hidden marker is painted when it is next shown.
  if (w.mapped) paint_marker(marker);
}

void set_marker_tip(Marker& marker, double x, double y) {
  marker.tip_x = x;
  marker.tip_y = y;
  reshape_marker(marker);
  if (marker.window.mapped) paint_marker(marker);
}

void set_marker_alpha(Marker& marker, double alpha) {
  Panel& panel = marker.panel;
  if (marker.window.window == 0 || panel.alpha == alpha) return;
  panel.alpha = alpha;
  if (marker.window.mapped) paint_marker(marker);
}

void order_out_marker(Marker& marker) {
  MarkerWindow& w = marker.window;
  if (w.window == 0 || !w.mapped) return;
  XUnmapWindow(w.x, w.window);
  w.mapped = false;
  // A round trip: once this returns the server has unmapped the marker, for
  // every client that looks.
  XSync(w.x, False);
}

void order_marker_above(Marker& marker, std::uint64_t target) {
  MarkerWindow& w = marker.window;
  if (w.window == 0) return;
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  const ::Window sibling = platform::x11::top_level(w.x, static_cast<::Window>(target));
  gdk_x11_display_error_trap_pop_ignored(display);
  if (sibling == 0) {
    // The target is gone: the marker has nothing to sit above.
    order_out_marker(marker);
    return;
  }
  // Painted before it is mapped: its first exposure shows the picture.
  paint_marker(marker);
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

}  // namespace panels_module
