// The overlay surface: a view a backend draws inside one window above its
// page, for a client above the host that decides what it shows and what the
// user's input means. Shapes and images go in (`Client::drawing`), with hover
// buttons, a context menu and the region that takes pointer input; pointer,
// key, button and menu events come out to the client. While the client says
// its panel is open, the page moves into a borderless panel window beside the
// surface's window.
//
// Coordinates follow the surface's own convention: y grows upwards, the origin
// at the bottom left. A screen rectangle given in a window system's downward
// coordinates is turned over with `flip` (the same for every rectangle, so
// containment and distances keep their meaning). Main thread only, but for
// the plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace host {
class BackendWindow;
class BackendWebview;
}  // namespace host

namespace host::overlay {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double max_x() const { return x + width; }
  double max_y() const { return y + height; }
  double mid_x() const { return x + width / 2; }
  double mid_y() const { return y + height / 2; }
  // Half-open: the left and bottom edges belong to the rectangle, the right and top ones do not.
  bool contains(Point p) const { return p.x >= x && p.x < max_x() && p.y >= y && p.y < max_y(); }
  Rect inset(double d) const { return Rect{x + d, y + d, width - 2 * d, height - 2 * d}; }
  bool operator==(const Rect&) const = default;
};

// A rectangle of a window system whose y axis grows downwards, turned over (and back).
inline Rect flip(Rect r) { return Rect{r.x, -(r.y + r.height), r.width, r.height}; }
inline Point flip(Point p) { return Point{p.x, -p.y}; }

// A rectangle of the surface's pixels with y downwards (as a window system's input shape wants it).
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

// An image: straight-alpha RGBA rows, the top row first.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  // The alpha of pixel (column, row) from 0 to 1; 0 outside the image.
  double alpha(int column, int row) const {
    if (column < 0 || row < 0 || column >= width || row >= height) return 0;
    const auto at =
        (static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(column)) * 4 + 3;
    return at < rgba.size() ? rgba[at] / 255.0 : 0;
  }
};

struct Colour {
  double r = 0, g = 0, b = 0, a = 1;
  bool operator==(const Colour&) const = default;
};

// One thing drawn, in drawing order: a filled ellipse in `rect`, a line of
// `text` centred in `rect` (bold sans-serif of `text_size`), or `image`
// scaled into `rect`. An image is kept by the surface while `image_version`
// stays the same.
struct Shape {
  enum class Kind { ellipse, text, image };
  Kind kind = Kind::ellipse;
  Rect rect;
  Colour colour;
  std::string text = {};
  double text_size = 0;
  const Image* image = nullptr;
  std::uint64_t image_version = 0;
};

// A hover button over the surface.
struct Button {
  int tag = 0;
  std::string identifier;  // the widget's and the accessible's name
  std::string label;       // also the tool tip
  std::string icon;        // a name of the desktop's icon theme
  std::string glyph;       // shown when the theme has no such icon
  bool enabled = false;
  bool hidden = true;
  Rect frame;  // in the surface, y upwards
};

struct MenuItem {
  int tag = 0;
  std::string title;
};

// The names and sizes the surface's widgets take.
struct Look {
  std::string name;          // the window's, the surface's and its accessible's name; the window's role
  std::string menu_name;     // the context menu's
  std::string button_class;  // the style class of the hover buttons
  double button_side = 24;
  std::string panel_title;
  std::string panel_name;  // the panel window's name and role
  double panel_width = 0;  // its first size
  double panel_height = 0;
  double panel_corner_radius = 0;
};

// What happens to a press as the pointer moves.
struct DragStep {
  bool started_moving = false;  // this step crossed the client's threshold
  std::optional<Point> origin;  // where the window goes (unclamped, y down), when it moves
};

enum class PointerKind { down = 1, up = 2, dragged = 6 };

// What the surface knows about one pointer event, for the client's pointer log.
struct PointerFacts {
  std::string phase;
  PointerKind kind = PointerKind::down;
  Point screen;       // y down
  Point event_point;  // in the event's window, y down
  Point local;        // in the surface, y up
  Rect window_frame;  // y down
  PixelRect surface_frame;
  bool in_window_frame = false;  // the screen point lies inside the window's frame
  bool of_window = false;        // the event belongs to the surface's window
  std::int64_t event_window = 0;
  std::string event_window_class;
  std::int64_t window = 0;
  std::string hit;  // the widget type under the point, "none" outside the surface
  bool hit_surface = false;
  std::string content;
  bool visible = false;
};

// The client: what the surface shows and what its input means. Called on the main thread.
class Client {
 public:
  virtual ~Client() = default;
  virtual Look look() const = 0;
  // ---- what the surface shows, for a surface of `bounds` ----
  virtual std::vector<Shape> drawing(Rect bounds) const = 0;
  virtual std::vector<Button> buttons(Rect bounds) const = 0;
  // The pixels that take pointer input in a surface of `width` by `height`.
  virtual std::vector<PixelRect> input_region(int width, int height) const = 0;
  virtual std::string label() const = 0;
  virtual std::string tooltip() const = 0;
  virtual std::vector<MenuItem> menu() const = 0;
  // Whether the page is shown in the panel, and the panel's frame beside
  // `window` on `work_area` (all y up).
  virtual bool panel_open() const = 0;
  virtual Rect panel_frame(Rect window, Rect work_area) const = 0;
  // Where `frame` is kept on `work_area` once the user moved it (y up).
  virtual Rect kept_frame(Rect frame, Rect work_area) const = 0;
  // ---- input ----
  // Whether the surface follows the pointer (read from the window system while no events come).
  virtual bool tracking() const = 0;
  // The pointer at `local` in a surface of `bounds`; true when what is shown changed.
  virtual bool hover(Point local, Rect bounds) = 0;
  virtual bool pressed() const = 0;
  virtual bool moved() const = 0;
  virtual void press(Point screen, Point window_origin) = 0;
  virtual DragStep drag(Point screen) = 0;
  virtual void release(Point screen) = 0;
  // The press ends without a release of ours (the window system took the move over).
  virtual void abandon() = 0;
  // The surface activated by a key or by its accessible's action.
  virtual void activate() = 0;
  virtual void button_pressed(int tag) = 0;
  virtual void menu_chosen(int tag) = 0;
  // The panel asked to close (its window's close request, or Escape).
  virtual void close_requested() = 0;
  // Whether pointer events are logged, and one logged event.
  virtual bool logs_pointer() const = 0;
  virtual void pointer_event(const PointerFacts& facts) = 0;
};

// A backend's surface, one per process (tests give one that records).
class Surface {
 public:
  virtual ~Surface() = default;
  virtual bool on_main_thread() const = 0;
  // Whether `window` has a content view, the container of its page.
  virtual bool has_content(BackendWindow* window) const = 0;
  // The window the surface is installed in, null when none.
  virtual BackendWindow* window() const = 0;
  // The application's log folder of the installed surface's window (empty when none).
  virtual std::filesystem::path log_folder() const = 0;
  // Makes the surface in `window` above `page` for `client`; fails when no surface could be made.
  virtual support::Status install(BackendWindow* window, BackendWebview* page, Client& client) = 0;
  // Tears the surface down: the page back in its window, the panel gone.
  virtual void dispose() = 0;
  // Not opaque, a clear background, no shadow, the client's names; the surface shown.
  virtual void prepare_window() = 0;
  virtual bool window_opaque() const = 0;
  // Opens, places or closes the panel as the client says.
  virtual void present() = 0;
  virtual bool has_panel() const = 0;
  virtual void position_panel() = 0;
  // Refreshes the buttons, the texts, the drawing and the input region.
  virtual void update() = 0;
  // Runs `script` in the page; nothing when the page is gone.
  virtual void evaluate(const std::string& script) = 0;
};

}  // namespace host::overlay
