// The action marker's window. The marker is shown and hidden around every
// action. GTK's show and hide of a top-level window lay it out, queue its
// drawing and announce it to the accessibility bridge (D-Bus signals each
// time); the marker is decoration, which no screen reader reads. So it is a
// plain override-redirect X window of the screen's ARGB visual on GDK's
// connection, made without GTK: a show is its move (when it moved), its
// restack, its map and one round trip, a hide its unmap and one round trip.
// Its picture is the window's background pixmap, which the server paints by
// itself on every exposure: the window selects no events and nothing here
// reads any. Its input shape is empty, so every click goes through.
#pragma once

#include <cstdint>
#include <vector>

// Xlib's macros (Status, Bool) rewrite the names of headers read after it:
// a source includes the X base (platform/x11) before this header.
#include <X11/Xlib.h>

#include "helper/panels/panels_module/overlay.hpp"

namespace panels_module {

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

// The marker: its place, opacity, shape and drawing, its tip and its window.
struct Marker {
  Panel panel;
  double tip_x = 0, tip_y = 0;  // the marker view's tip, view space (y up)
  MarkerWindow window;
};

// Makes the window, hidden, 1 by 1 until its frame is set; 1 once it exists.
int create_marker(Marker& marker);
void set_marker_frame(Marker& marker, double x, double y, double width, double height);
void set_marker_tip(Marker& marker, double x, double y);
void set_marker_alpha(Marker& marker, double alpha);
void order_out_marker(Marker& marker);
// Directly above the top-level window of `target`; hidden when it is gone.
void order_marker_above(Marker& marker, std::uint64_t target);

}  // namespace panels_module
