// The helper's panels on an X display, drawn with cairo: the action marker
// (marker_window) and the monitoring badge (badge_window), whose input shape
// is empty, so they are never a normal window of the window list, never take
// the focus and let every click through to the window below, and the previews
// panel (previews_panel). The badge and the previews are GTK 3 pop-up
// (override-redirect) windows, the marker a plain override-redirect X window
// on GDK's connection. Built as libOrvellaPanels.so, which the helper opens on
// the first panel it needs; the helper itself never links GTK.
//
// This is the module's table: the two C tables of panels_module.h, whose
// functions run on the helper's main thread, and the module's one state, of
// which they hand each window its part.
#include <cstdint>

#include <gtk/gtk.h>

#include "helper/panels/panels_module/badge_window.hpp"
#include "helper/panels/panels_module/marker_window.hpp"
#include "helper/panels/panels_module/overlay.hpp"
#include "helper/panels/panels_module/panels_module.h"
#include "helper/panels/panels_module/previews_panel.hpp"
#include "helper/panels/panels_module/previews_state.hpp"

namespace panels_module {

namespace {

constexpr int kMarkerKind = 0;
constexpr int kBadgeKind = 1;

// The module's state: whether GTK is open, and each window's.
struct State {
  bool opened = false;
  bool open_ok = false;
  Marker marker;
  Panel badge;
  Previews previews;
};

State state;

Panel* panel_of(int kind) {
  if (kind == kMarkerKind) return &state.marker.panel;
  if (kind == kBadgeKind) return &state.badge;
  return nullptr;
}

int open_display() {
  State& m = state;
  if (m.opened) return m.open_ok ? 1 : 0;
  m.opened = true;
  gdk_set_allowed_backends("x11");
  // The helper's numbers and texts stay in the C locale.
  gtk_disable_setlocale();
  m.open_ok = gtk_init_check(nullptr, nullptr) != FALSE;
  return m.open_ok ? 1 : 0;
}

int screen_top(double* top) {
  if (!state.open_ok) return 0;
  *top = first_screen_top();
  return *top > 0 ? 1 : 0;
}

// ---- the panels' table: the marker and the badge, by kind ---------------------

int create(int kind) {
  if (!state.open_ok) return 0;
  if (kind == kMarkerKind) return create_marker(state.marker);
  if (kind == kBadgeKind) return create_badge(state.badge);
  return 0;
}

void set_frame(int kind, double x, double y, double width, double height) {
  if (kind == kMarkerKind) set_marker_frame(state.marker, x, y, width, height);
  if (kind == kBadgeKind) set_badge_frame(state.badge, x, y, width, height);
}

bool made(int kind) {
  if (kind == kMarkerKind) return state.marker.window.window != 0;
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

void set_tip(double x, double y) { set_marker_tip(state.marker, x, y); }

void set_alpha(int kind, double alpha) {
  if (kind == kMarkerKind) set_marker_alpha(state.marker, alpha);
  if (kind == kBadgeKind) set_badge_alpha(state.badge, alpha);
}

void order_out(int kind) {
  if (kind == kMarkerKind) order_out_marker(state.marker);
  if (kind == kBadgeKind) order_out_badge(state.badge);
}

void order_above(int kind, std::uint64_t window) {
  if (kind == kMarkerKind) order_marker_above(state.marker, window);
  if (kind == kBadgeKind) order_badge_above(state.badge, window);
}

int visible(int kind) {
  if (kind == kMarkerKind) return state.marker.window.mapped ? 1 : 0;
  if (kind == kBadgeKind) return badge_visible(state.badge);
  return 0;
}

const orvella_panels_api kApi{ORVELLA_PANELS_VERSION,
                              open_display,
                              screen_top,
                              create,
                              set_frame,
                              frame,
                              set_tip,
                              set_alpha,
                              order_above,
                              order_out,
                              visible};

// ---- the previews' table ------------------------------------------------------

const orvella_previews_api kPreviewsApi{
    ORVELLA_PREVIEWS_VERSION,
    open_display,
    screen_top,
    [] { return state.open_ok ? previews_create(state.previews) : 0; },
    [] { previews_destroy(state.previews); },
    [](double x, double y, double width, double height) { previews_set_frame(state.previews, x, y, width, height); },
    [](double* x, double* y, double* width, double* height) {
      return previews_frame(state.previews, x, y, width, height);
    },
    [](std::uint64_t owner) { previews_order_above(state.previews, owner); },
    [] { previews_order_out(state.previews); },
    [] { return previews_visible(state.previews); },
    [](std::uint64_t owner) { return previews_above(state.previews, owner); },
    [](const double* rects, int count) { previews_set_input_region(state.previews, rects, count); },
    [](const orvella_previews_scene* scene) { previews_draw(state.previews, scene); },
    [](double* x, double* y) { return state.open_ok ? previews_pointer(x, y) : 0; },
    [](orvella_previews_pointer_function pointer, orvella_previews_key_function key,
       orvella_previews_press_function press,
       void* context) { previews_set_input(state.previews, pointer, key, press, context); },
    [] { return previews_window(state.previews); },
};

}  // namespace

}  // namespace panels_module

extern "C" __attribute__((visibility("default"))) const struct orvella_panels_api* orvella_panels_entry(void) {
  return &panels_module::kApi;
}

extern "C" __attribute__((visibility("default"))) const struct orvella_previews_api* orvella_previews_entry(void) {
  return &panels_module::kPreviewsApi;
}
