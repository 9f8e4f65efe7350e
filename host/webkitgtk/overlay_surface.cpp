// The WebKitGTK backend's overlay surface: a drawing area (cairo) on the
// window's overlay above its page, the client's hover buttons above that, and
// the panel, a borderless window transient for the surface's window into which
// the page is moved while the client keeps it open. What is shown and what
// input means are the client's (host/overlay.hpp); this file draws it and
// feeds the client GTK's input.
//
// Click-through is the X input shape of the window: the client's input
// region, rebuilt on every update and hover. Over the rest no events arrive,
// so while the client tracks the pointer a short timer reads it from the X
// server. A press whose drag the client says started moving becomes the
// window system's move (host::Window::begin_move_drag); once the button is up
// the window goes where the client keeps it on its monitor's work area.
#include <chrono>
#include <cmath>
#include <unistd.h>

#include "host/app.hpp"
#include "host/webkitgtk/backend.hpp"
#include "host/webkitgtk/gtk.hpp"

#include <gtk/gtk-a11y.h>

namespace host::webkitgtk {

namespace {

using overlay::Point;
using overlay::Rect;

// Object data key that leads from the drawing area back to its OverlayView. install() sets it,
// dispose() clears it and native_of() reads it.
constexpr const char* kOverlayKey = "orvella-overlay-surface";
// Milliseconds between two runs of poll(), so about 20 reads of the pointer a second.
constexpr guint kHoverPollMs = 50;

// Declared early because native_of() names the class before its definition.
class OverlayView;

// ---- the drawing area, with an accessible that can be pressed ----

struct OverlayArea {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent type.
  GtkDrawingArea parent;
};
struct OverlayAreaClass {
  GtkDrawingAreaClass parent_class;
};
// The widget's usual accessible plus the AtkAction interface, through which assistive tools can
// press the surface without a pointer.
struct OverlayAccessible {
  GtkWidgetAccessible parent;
};
struct OverlayAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};

// Null for a null widget and for an area whose key dispose() has cleared. An accessible can
// outlive its widget, so callers have to check the result.
OverlayView* native_of(GtkWidget* widget) {
  return widget ? static_cast<OverlayView*>(g_object_get_data(G_OBJECT(widget), kOverlayKey)) : nullptr;
}

// Declared here for the interface table below. Its body calls into OverlayView and so has to
// follow that class.
gboolean overlay_accessible_do_action(AtkAction* action, gint index);
gint overlay_accessible_n_actions(AtkAction*) { return 1; }
// There is one action, at index 0; any other index gets a null name.
const gchar* overlay_accessible_action_name(AtkAction*, gint index) { return index == 0 ? "click" : nullptr; }

void overlay_accessible_action_init(AtkActionIface* iface) {
  iface->do_action = overlay_accessible_do_action;
  iface->get_n_actions = overlay_accessible_n_actions;
  iface->get_name = overlay_accessible_action_name;
}

// The macro generates overlay_accessible_get_type() and expects init functions with the same
// prefix, so the names of the functions below cannot be changed on their own.
G_DEFINE_TYPE_WITH_CODE(OverlayAccessible, overlay_accessible, GTK_TYPE_WIDGET_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, overlay_accessible_action_init))
void overlay_accessible_class_init(OverlayAccessibleClass*) {}
void overlay_accessible_init(OverlayAccessible*) {}

G_DEFINE_TYPE(OverlayArea, overlay_area, GTK_TYPE_DRAWING_AREA)
void overlay_area_class_init(OverlayAreaClass* klass) {
  // Set on the class, so GTK creates an OverlayAccessible when an area is first asked for its
  // accessible, and reports it as a push button.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), overlay_accessible_get_type());
  gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), ATK_ROLE_PUSH_BUTTON);
}
void overlay_area_init(OverlayArea*) {}

// ---- drawing ----

void fill_ellipse(cairo_t* cr, double x, double y, double w, double h, overlay::Colour c) {
  // The path is a unit circle under a moved and scaled matrix; cairo keeps its points in device
  // space, so restoring the matrix before the fill leaves the ellipse as it is. With x = 10 and w
  // = 40 the centre is at 30 and the radius 20. Both w and h must be nonzero, as a zero scale puts
  // the context into an error state.
  cairo_save(cr);
  cairo_translate(cr, x + w / 2, y + h / 2);
  cairo_scale(cr, w / 2, h / 2);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
  cairo_fill(cr);
}

// An image as a cairo image (premultiplied, native-endian ARGB).
cairo_surface_t* frame_image(const overlay::Image& frame) {
  // The caller owns the returned surface and has to destroy it. The input is four bytes a pixel in
  // the order red, green, blue, alpha, with no padding between rows.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, frame.width, frame.height);
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < frame.height; ++y) {
    // Cairo picks the stride, in bytes, and may pad a row, so the row's start comes from the
    // stride and not from width * 4.
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (int x = 0; x < frame.width; ++x) {
      const auto* px = &frame.rgba[(static_cast<std::size_t>(y) * frame.width + x) * 4];
      const std::uint32_t a = px[3];
      // Adding 127 before the division rounds to the nearest value instead of down. For v = 200
      // and a = 128 it is (25600 + 127) / 255 = 100, and a = 255 leaves v unchanged.
      auto pre = [a](std::uint32_t v) { return (v * a + 127) / 255; };
      row[x] = (a << 24) | (pre(px[0]) << 16) | (pre(px[1]) << 8) | pre(px[2]);
    }
  }
  // Cairo has to be told of pixels written behind its back, or it may go on using what it had
  // cached.
  cairo_surface_mark_dirty(image);
  return image;
}

// ---- the native side ----

class OverlayView final : public overlay::Surface {
 public:
  explicit OverlayView(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // GTK may be used from the main thread alone, so the teardown runs only there. An earlier
  // dispose() does no harm, since it leaves the fields it checks empty.
  ~OverlayView() override {
    if (on_main_thread()) dispose();
  }

  bool on_main_thread() const override { return shared_->on_main_thread(); }
  bool has_content(BackendWindow* window) const override { return window_parts(window).has_value(); }
  BackendWindow* window() const override { return backend_window_; }
  std::filesystem::path log_folder() const override;
  support::Status install(BackendWindow* window, BackendWebview* page, overlay::Client& client) override;
  void dispose() override;
  void prepare_window() override;
  bool window_opaque() const override;
  void present() override;
  bool has_panel() const override { return panel_ != nullptr; }
  void position_panel() override { place_panel(); }
  void update() override;
  // Fire and forget: no callback is passed, so neither a result nor a script error comes back. The
  // length is given explicitly, and a script sent after the page is gone is dropped.
  void evaluate(const std::string& script) override {
    if (page_) {
      webkit_web_view_evaluate_javascript(page_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }

  // ---- GTK's callbacks ----
  gboolean draw(cairo_t* cr);
  gboolean button_press(GdkEventButton* event);
  gboolean motion(GdkEventMotion* event);
  gboolean button_release(GdkEventButton* event);
  gboolean key_press(GdkEventKey* event);
  gboolean child_position(GtkWidget* widget, GdkRectangle* allocation);
  void configured();
  // The panel belongs to the surface's window and must not stay on screen without it. present()
  // shows it again.
  void window_unmapped() {
    if (panel_) gtk_widget_hide(panel_);
  }
  gboolean panel_key(GdkEventKey* event);
  // Asks the client only; the panel is hidden when present() next finds the client's panel closed.
  void panel_close() { client_->close_requested(); }
  void control_clicked(GtkWidget* button);
  void menu_chosen(int tag) { client_->menu_chosen(tag); }
  void accessible_press() { client_->activate(); }
  gboolean poll();
  // The pointer is read first so that the client knows of it before ensure_poll() asks whether it
  // is tracking.
  void entered() {
    refresh_pointer();
    ensure_poll();
  }
  // Runs on a new allocation and when the window is realized: the input shape depends on the
  // area's place and size, and the hover on where the pointer now lies within it.
  void reshaped() {
    rebuild_input_shape();
    refresh_pointer();
  }
  OverlayFacts facts() const;
  double corner_radius() const { return look_.panel_corner_radius; }
  bool choose(const std::string& title);

 private:
  Rect bounds() const;
  // The pointer's position on the screen (GDK's root coordinates, y down).
  std::optional<Point> pointer_on_screen() const;
  // Needs both window_ and area_ to be set.
  Point local_of(Point screen) const;  // surface coordinates, y up
  Rect window_frame() const;           // y down
  std::optional<Rect> work_area() const;  // y down, of the window's monitor
  void refresh_pointer();
  void apply_hover();
  void rebuild_input_shape();
  void place_panel();
  void restore_page();
  void move_page_to(GtkWidget* container);
  void keep_on_screen();
  void drag_to(Point screen, GdkEvent* event, bool may_hand_over);
  void ensure_poll();
  void log_pointer(const char* phase, GdkEvent* event);
  void popup_menu(GdkEventButton* event);

  std::shared_ptr<Shared> shared_;
  // Not owned. Set by install() and cleared by dispose(), so the client has to live until then.
  overlay::Client* client_ = nullptr;  // while installed
  // Taken from the client once, at installation; later changes to the client's look are not picked
  // up.
  overlay::Look look_;
  GtkCssProvider* button_style_ = nullptr;
  BackendWindow* backend_window_ = nullptr;  // identity only
  // Weak, so the surface does not keep the host window alive; each use locks it and copes with
  // null.
  std::weak_ptr<Window> host_window_;
  // GObject sets this to null when the widget is finalized, which is why most methods test it
  // first.
  GtkWidget* window_ = nullptr;   // weak
  GtkWidget* home_ = nullptr;     // the overlay, weak
  WebKitWebView* page_ = nullptr;  // weak
  GtkWidget* area_ = nullptr;     // the surface, ours
  // Index i here matches index i of client_->buttons(); update(), apply_hover() and
  // child_position() rely on that order.
  std::vector<GtkWidget*> buttons_;  // in the client's order
  // Made by the first present() that finds the panel open, then hidden and shown again until
  // dispose().
  GtkWidget* panel_ = nullptr;     // ours
  GtkWidget* panel_box_ = nullptr;
  // The client's frame converted by frame_image(). update() fills it and draw() paints it.
  cairo_surface_t* image_ = nullptr;
  std::uint64_t image_of_ = 0;  // the frame version the image shows
  // GLib source id of the hover timer, 0 while none runs.
  guint poll_ = 0;
  // Set by drag_to() when the move is handed over, cleared by poll() once button 1 is up.
  bool moving_ = false;  // the window system is moving the window
  GtkWidget* menu_ = nullptr;  // the open context menu, weak
};

// The installed surface, for the tests' view of it. Main thread only.
OverlayView* installed_overlay = nullptr;

// Takes the pointer by reference because GObject stores the address of the variable itself and
// writes null there. That variable must therefore stay where it is until unweak() is called.
void weak(GtkWidget*& widget) {
  if (widget) g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&widget));
}
// Has to run before the variable is pointed at another widget or goes away; otherwise the old
// widget's end would still write to it.
void unweak(GtkWidget*& widget) {
  if (widget) g_object_remove_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&widget));
  widget = nullptr;
}

// An accessible press takes the same path as Return or space: the client's activate(). FALSE tells
// the caller that nothing was done, because of a wrong index or because the surface is gone.
gboolean overlay_accessible_do_action(AtkAction* action, gint index) {
  if (index != 0) return FALSE;
  auto* native = native_of(gtk_accessible_get_widget(GTK_ACCESSIBLE(action)));
  if (!native) return FALSE;
  native->accessible_press();
  return TRUE;
}

// These plain functions exist because GTK calls C callbacks. Each gets the OverlayView as its data
// pointer, the same pointer by which dispose() finds and disconnects the handlers.
gboolean on_overlay_draw(GtkWidget*, cairo_t* cr, gpointer data) { return static_cast<OverlayView*>(data)->draw(cr); }
gboolean on_overlay_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  return static_cast<OverlayView*>(data)->button_press(e);
}
gboolean on_overlay_motion(GtkWidget*, GdkEventMotion* e, gpointer data) { return static_cast<OverlayView*>(data)->motion(e); }
gboolean on_overlay_release(GtkWidget*, GdkEventButton* e, gpointer data) {
  return static_cast<OverlayView*>(data)->button_release(e);
}
gboolean on_overlay_key(GtkWidget*, GdkEventKey* e, gpointer data) { return static_cast<OverlayView*>(data)->key_press(e); }
gboolean on_overlay_enter(GtkWidget*, GdkEventCrossing*, gpointer data) {
  static_cast<OverlayView*>(data)->entered();
  return FALSE;
}
void on_overlay_allocate(GtkWidget*, GdkRectangle*, gpointer data) { static_cast<OverlayView*>(data)->reshaped(); }
void on_overlay_realize(GtkWidget*, gpointer data) { static_cast<OverlayView*>(data)->reshaped(); }
gboolean on_overlay_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  return static_cast<OverlayView*>(data)->child_position(widget, allocation);
}
// FALSE lets GtkWindow's own configure handler run afterwards, which it needs to keep track of its
// size and position.
gboolean on_overlay_configure(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<OverlayView*>(data)->configured();
  return FALSE;
}
void on_overlay_unmap(GtkWidget*, gpointer data) { static_cast<OverlayView*>(data)->window_unmapped(); }
gboolean on_panel_key(GtkWidget*, GdkEventKey* e, gpointer data) { return static_cast<OverlayView*>(data)->panel_key(e); }
gboolean on_panel_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<OverlayView*>(data)->panel_close();
  return TRUE;  // the panel stays until the client closes it
}
void on_panel_allocate(GtkWidget* panel, GdkRectangle* allocation, gpointer data) {
  // Round the panel's corners with its window's shape: rows of spans inside a rounded rectangle.
  GdkWindow* gdk = gtk_widget_get_window(panel);
  // There is no GdkWindow before the panel is realized, so there is nothing to shape yet.
  if (!gdk) return;
  cairo_region_t* region = cairo_region_create();
  const double r = static_cast<OverlayView*>(data)->corner_radius();
  for (int y = 0; y < allocation->height; ++y) {
    double inset = 0;
    const double cy = y + 0.5;
    const double from_edge = std::min(cy, allocation->height - cy);
    // How far the corner's circle lies from the side at the middle of this row. With r = 10 the
    // first row has from_edge = 0.5, so the inset is 10 - sqrt(100 - 90.25) = 6.88, rounded to 7
    // pixels on both sides. Rows at least r from the top and bottom keep the full width.
    if (from_edge < r) inset = r - std::sqrt(r * r - (r - from_edge) * (r - from_edge));
    const int x = static_cast<int>(std::round(inset));
    // The width is held at zero or more, for a panel narrower than its two insets.
    const cairo_rectangle_int_t row{x, y, std::max(0, allocation->width - 2 * x), 1};
    cairo_region_union_rectangle(region, &row);
  }
  gdk_window_shape_combine_region(gdk, region, 0, 0);
  cairo_region_destroy(region);
}
void on_control_clicked(GtkButton* button, gpointer data) {
  static_cast<OverlayView*>(data)->control_clicked(GTK_WIDGET(button));
}
// The item's tag was stored as object data by popup_menu(); the client knows its menu entries by
// tag, not by position.
void on_menu_item(GtkMenuItem* item, gpointer data) {
  static_cast<OverlayView*>(data)->menu_chosen(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "orvella-tag")));
}
gboolean on_overlay_poll(gpointer data) { return static_cast<OverlayView*>(data)->poll(); }

// The hover buttons' look: `side` square, round, on the window background.
GtkCssProvider* control_style(const std::string& style_class, double side) {
  // The caller owns the provider. The rule matches on the style class, so it applies to buttons
  // that carry it.
  GtkCssProvider* css = gtk_css_provider_new();
  const int px = static_cast<int>(side);
  // The side is cut to whole pixels, and the radius is half of it less one: a side of 28 gives a
  // radius of 13.
  const std::string rule = "button." + style_class + " { min-width: " + std::to_string(px) +
                           "px; min-height: " + std::to_string(px) +
                           "px; padding: 0; border: none; border-radius: " + std::to_string(px / 2 - 1) +
                           "px; box-shadow: none; background: alpha(@theme_bg_color, 0.96); font-size: 15px;"
                           " font-weight: 500; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  return css;
}

// ---- installation and teardown ----

std::filesystem::path OverlayView::log_folder() const {
  // Gives an empty path when the host window or its app is gone.
  auto window = host_window_.lock();
  auto app = window ? window->app() : nullptr;
  return app ? app->dirs().app_log : std::filesystem::path();
}

// Everything that can fail is checked before the first field is set, so a failed call leaves the
// object as it was. Afterwards GTK's signals reach this object by raw pointer, and dispose() has
// to cut them before it goes away.
support::Status OverlayView::install(BackendWindow* window, BackendWebview* page, overlay::Client& client) {
  const auto parts = window_parts(window);
  WebKitWebView* view = page_view(page);
  if (!parts || !view) return support::fail("no overlay surface could be made in the window");
  client_ = &client;
  look_ = client.look();
  backend_window_ = window;
  host_window_ = parts->host;
  window_ = parts->window;
  home_ = parts->overlay;
  page_ = view;
  weak(window_);
  weak(home_);
  // Done by hand because weak() takes a GtkWidget pointer and page_ is a WebKitWebView pointer.
  g_object_add_weak_pointer(G_OBJECT(page_), reinterpret_cast<gpointer*>(&page_));

  area_ = GTK_WIDGET(g_object_new(overlay_area_get_type(), nullptr));
  // Turns the floating reference into one of our own, so the area survives being taken out of the
  // overlay. dispose() gives it back.
  g_object_ref_sink(area_);
  g_object_set_data(G_OBJECT(area_), kOverlayKey, this);
  // Without focus the area would get no key events; button_press() gives it the focus.
  gtk_widget_set_can_focus(area_, TRUE);
  // A drawing area is not sent pointer and key events unless its event mask asks for them.
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(area_, "draw", G_CALLBACK(on_overlay_draw), this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(on_overlay_press), this);
  g_signal_connect(area_, "motion-notify-event", G_CALLBACK(on_overlay_motion), this);
  g_signal_connect(area_, "button-release-event", G_CALLBACK(on_overlay_release), this);
  g_signal_connect(area_, "key-press-event", G_CALLBACK(on_overlay_key), this);
  g_signal_connect(area_, "enter-notify-event", G_CALLBACK(on_overlay_enter), this);
  g_signal_connect(area_, "size-allocate", G_CALLBACK(on_overlay_allocate), this);
  gtk_widget_set_name(area_, look_.name.c_str());
  AtkObject* accessible = gtk_widget_get_accessible(area_);
  atk_object_set_accessible_id(accessible, look_.name.c_str());
  // Added before the buttons, because later children of a GtkOverlay are stacked above earlier
  // ones.
  gtk_overlay_add_overlay(GTK_OVERLAY(home_), area_);

  button_style_ = control_style(look_.button_class, look_.button_side);
  // An empty surface is enough here, since only the number of buttons and their tags are used.
  // Their frames are asked for again in child_position(), with the real size.
  const auto buttons = client.buttons(Rect{});
  buttons_.clear();
  for (const auto& spec : buttons) {
    GtkWidget* button = gtk_button_new();
    g_object_ref_sink(button);
    g_object_set_data(G_OBJECT(button), "orvella-tag", GINT_TO_POINTER(spec.tag));
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    // A click on a hover button must not take the keyboard focus from the surface, which handles
    // Return and space itself.
    gtk_widget_set_can_focus(button, FALSE);
    GtkStyleContext* style = gtk_widget_get_style_context(button);
    gtk_style_context_add_class(style, look_.button_class.c_str());
    // The provider goes on this button's own style context, so the rest of the application keeps
    // its look.
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(button_style_), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_widget_set_size_request(button, static_cast<int>(look_.button_side), static_cast<int>(look_.button_side));
    g_signal_connect(button, "clicked", G_CALLBACK(on_control_clicked), this);
    gtk_overlay_add_overlay(GTK_OVERLAY(home_), button);
    // Not shown yet: update() and apply_hover() set each button's visibility from the client's
    // list.
    buttons_.push_back(button);
  }
  // GtkOverlay asks through this signal where each overlay child goes; child_position() answers
  // for the buttons alone.
  g_signal_connect(home_, "get-child-position", G_CALLBACK(on_overlay_child_position), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_overlay_configure), this);
  g_signal_connect(window_, "unmap", G_CALLBACK(on_overlay_unmap), this);
  // Connected to run after the window's own handler, when its GdkWindow exists and can be given an
  // input shape.
  g_signal_connect_after(window_, "realize", G_CALLBACK(on_overlay_realize), this);
  gtk_widget_show(area_);
  installed_overlay = this;
  return {};
}

// Cuts GTK's ways into this object, takes the page back and then frees the widgets. The order
// matters, as the page must leave the panel before the panel is destroyed. A second call finds the
// fields empty and does nothing more.
void OverlayView::dispose() {
  if (installed_overlay == this) installed_overlay = nullptr;
  // Closing the menu leads to its "deactivate" handler, which destroys it later from an idle call
  // that does not use this object.
  if (menu_ && gtk_widget_get_visible(menu_)) gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu_));
  unweak(menu_);
  // The timer holds a raw pointer to this object and would otherwise fire after its end.
  if (poll_) g_source_remove(poll_);
  poll_ = 0;
  moving_ = false;
  // Null here means that the widget is already gone, and its signal handlers with it.
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  if (home_) g_signal_handlers_disconnect_by_data(home_, this);
  // Does nothing if the overlay is gone; the check inside the block below covers that case.
  restore_page();
  if (panel_) {
    g_signal_handlers_disconnect_by_data(panel_, this);
    // A page left in the panel (its window gone) is taken out before the panel goes.
    if (page_ && gtk_widget_get_parent(GTK_WIDGET(page_)) == panel_box_) {
      gtk_container_remove(GTK_CONTAINER(panel_box_), GTK_WIDGET(page_));
    }
    // Destroying makes GTK let go of the toplevel; the unref gives back the reference taken in
    // present().
    gtk_widget_destroy(panel_);
    g_object_unref(panel_);
  }
  panel_ = nullptr;
  panel_box_ = nullptr;
  for (auto& button : buttons_) {
    if (!button) continue;
    g_signal_handlers_disconnect_by_data(button, this);
    // Taken out of the overlay first, so that the unref below gives up the last reference held
    // here.
    if (GtkWidget* parent = gtk_widget_get_parent(button)) gtk_container_remove(GTK_CONTAINER(parent), button);
    g_object_unref(button);
    button = nullptr;
  }
  if (area_) {
    g_signal_handlers_disconnect_by_data(area_, this);
    // An accessible may still be in someone's hands; from now on native_of() gives it null instead
    // of this object.
    g_object_set_data(G_OBJECT(area_), kOverlayKey, nullptr);
    if (GtkWidget* parent = gtk_widget_get_parent(area_)) gtk_container_remove(GTK_CONTAINER(parent), area_);
    g_object_unref(area_);
    area_ = nullptr;
  }
  // The whole window takes input again.
  if (window_ && gtk_widget_get_window(window_)) gdk_window_input_shape_combine_region(gtk_widget_get_window(window_), nullptr, 0, 0);
  if (image_) cairo_surface_destroy(image_);
  image_ = nullptr;
  image_of_ = 0;
  // The weak pointers refer to fields of this object, so they must be removed while the fields
  // still exist.
  unweak(window_);
  unweak(home_);
  if (page_) g_object_remove_weak_pointer(G_OBJECT(page_), reinterpret_cast<gpointer*>(&page_));
  page_ = nullptr;
  backend_window_ = nullptr;
  host_window_.reset();
  buttons_.clear();
  if (button_style_) g_object_unref(button_style_);
  button_style_ = nullptr;
  client_ = nullptr;
}

// App-paintable keeps GTK from painting the window's background, without which the parts the
// surface leaves clear would be filled.
void OverlayView::prepare_window() {
  if (!window_) return;
  gtk_widget_set_app_paintable(window_, TRUE);
  gtk_widget_set_name(window_, look_.name.c_str());
  gtk_window_set_role(GTK_WINDOW(window_), look_.name.c_str());
  if (area_) gtk_widget_show(area_);
}

// A window shows what lies behind it only with an alpha visual.
bool OverlayView::window_opaque() const {
  // With no window there is nothing to see through, so the answer is opaque. The same goes for a
  // screen that offers no alpha visual.
  if (!window_) return true;
  GdkVisual* visual = gtk_widget_get_visual(window_);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
  return !rgba || visual != rgba;
}

// ---- the page and the panel ----

void OverlayView::move_page_to(GtkWidget* container) {
  // Callers make sure page_ is set. If the page is already in the container it is left alone, as
  // reparenting would needlessly unmap it.
  GtkWidget* view = GTK_WIDGET(page_);
  GtkWidget* parent = gtk_widget_get_parent(view);
  if (parent == container) return;
  g_object_ref(view);  // held while it has no parent
  // A GTK widget can have only one parent, so it has to leave the old container before it is added
  // to the new one.
  if (parent) gtk_container_remove(GTK_CONTAINER(parent), view);
  gtk_container_add(GTK_CONTAINER(container), view);
  g_object_unref(view);
}

void OverlayView::restore_page() {
  if (!page_ || !home_) return;
  move_page_to(home_);  // the overlay's main child lies below the surface
  // The page is kept in the window but is not shown there; present() makes it visible in the
  // panel.
  gtk_widget_hide(GTK_WIDGET(page_));
}

// Brings the panel in line with the client's panel_open() and can be called repeatedly. Closing
// hides the panel and moves the page home, so the next opening reuses both. When opening, the page
// and the position are settled before the panel is shown, so it does not first appear empty or in
// the wrong place.
void OverlayView::present() {
  if (!window_ || !page_) return;
  if (!client_->panel_open()) {
    restore_page();
    if (panel_) gtk_widget_hide(panel_);
    return;
  }
  if (!panel_) {
    panel_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GTK holds a reference of its own to a toplevel; this one is ours and is released in
    // dispose().
    g_object_ref_sink(panel_);
    gtk_window_set_title(GTK_WINDOW(panel_), look_.panel_title.c_str());
    gtk_window_set_role(GTK_WINDOW(panel_), look_.panel_name.c_str());
    gtk_widget_set_name(panel_, look_.panel_name.c_str());
    // A widget's visual has to be chosen before it is realized, so this comes right after
    // creation. Without an alpha visual the panel keeps the default one.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(panel_))) gtk_widget_set_visual(panel_, visual);
    gtk_window_set_decorated(GTK_WINDOW(panel_), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(panel_), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(panel_), TRUE);
    // Opening the panel leaves the keyboard focus where it was, while accepting focus still lets
    // the user click into the page.
    gtk_window_set_focus_on_map(GTK_WINDOW(panel_), FALSE);
    gtk_window_set_accept_focus(GTK_WINDOW(panel_), TRUE);
    gtk_window_stick(GTK_WINDOW(panel_));
    gtk_window_set_default_size(GTK_WINDOW(panel_), static_cast<int>(look_.panel_width),
                                static_cast<int>(look_.panel_height));
    panel_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(panel_), panel_box_);
    gtk_widget_show(panel_box_);
    g_signal_connect(panel_, "key-press-event", G_CALLBACK(on_panel_key), this);
    g_signal_connect(panel_, "delete-event", G_CALLBACK(on_panel_delete), this);
    // The corners are cut from the window's shape, which has to be built again for each new size.
    g_signal_connect(panel_, "size-allocate", G_CALLBACK(on_panel_allocate), this);
  }
  move_page_to(panel_box_);
  gtk_widget_set_hexpand(GTK_WIDGET(page_), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(page_), TRUE);
  gtk_widget_show(GTK_WIDGET(page_));
  // The level of the surface's window: kept above.
  gtk_window_set_keep_above(GTK_WINDOW(panel_), TRUE);
  place_panel();
  // The panel is shown only along with the surface's window. If that window is hidden, the panel
  // stays ready, and a later present() shows it.
  if (gtk_widget_get_visible(window_)) {
    if (gtk_window_get_transient_for(GTK_WINDOW(panel_)) != GTK_WINDOW(window_)) {
      gtk_window_set_transient_for(GTK_WINDOW(panel_), GTK_WINDOW(window_));
    }
    if (!gtk_widget_get_visible(panel_)) gtk_widget_show(panel_);
  } else {
    gtk_widget_hide(panel_);
  }
}

// Position and size as GTK reports them, in GDK's root coordinates. Callers flip the result before
// giving it to the client for placement.
Rect OverlayView::window_frame() const {
  gint x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return Rect{double(x), double(y), double(w), double(h)};
}

std::optional<Rect> OverlayView::work_area() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // A window that is not yet realized has no GdkWindow to ask about. The monitor is then the
  // primary one, then the first in the list, and with no monitor at all the result is empty.
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return Rect{double(area.x), double(area.y), double(area.width), double(area.height)};
}

// Asks the client for the panel's frame, flipping the rectangles on the way in and the answer on
// the way back. Does nothing until there is a panel and a work area.
void OverlayView::place_panel() {
  if (!window_ || !panel_) return;
  const auto area = work_area();
  if (!area) return;
  const Rect target = overlay::flip(client_->panel_frame(overlay::flip(window_frame()), overlay::flip(*area)));
  gint x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(panel_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(panel_), &w, &h);
  const int tx = static_cast<int>(std::lround(target.x));
  const int ty = static_cast<int>(std::lround(target.y));
  const int tw = static_cast<int>(std::lround(target.width));
  const int th = static_cast<int>(std::lround(target.height));
  // Move and resize are requested only on a difference, as this runs on every configure event of
  // the surface's window.
  if (x != tx || y != ty) gtk_window_move(GTK_WINDOW(panel_), tx, ty);
  if (w != tw || h != th) {
    // The size request comes first because GTK does not resize a window below it: going from 400
    // to 300 wide needs the request lowered before the resize.
    gtk_widget_set_size_request(panel_, tw, th);
    gtk_window_resize(GTK_WINDOW(panel_), tw, th);
  }
}

// This handler on the toplevel runs before GtkWindow passes the key to the focused widget, so
// Escape does not reach the page. Other keys return FALSE and go on to it.
gboolean OverlayView::panel_key(GdkEventKey* event) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  client_->close_requested();
  return TRUE;
}

// ---- buttons, texts, the drawing and the input shape ----

Rect OverlayView::bounds() const {
  // The surface in its own coordinates, starting at 0, 0; an empty rectangle once the area is
  // gone.
  if (!area_) return Rect{};
  return Rect{0, 0, double(gtk_widget_get_allocated_width(area_)), double(gtk_widget_get_allocated_height(area_))};
}

// TRUE means that the allocation was filled in. FALSE leaves the child to GtkOverlay's own
// placement by alignment, which is how the drawing area is placed.
gboolean OverlayView::child_position(GtkWidget* widget, GdkRectangle* allocation) {
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    if (widget != buttons_[i] || !home_ || !client_) continue;
    const int width = gtk_widget_get_allocated_width(home_);
    const int height = gtk_widget_get_allocated_height(home_);
    // The client's frames count y upwards from the bottom while GTK counts down from the top. In
    // an overlay 100 high, a button whose top edge is at y = 30 is placed at 100 - 30 = 70.
    const auto list = client_->buttons(Rect{0, 0, double(width), double(height)});
    if (i >= list.size()) return FALSE;
    const auto frame = list[i].frame;
    *allocation = GdkRectangle{static_cast<int>(std::lround(frame.x)),
                               static_cast<int>(std::lround(height - frame.max_y())), int(frame.width),
                               int(frame.height)};
    return TRUE;
  }
  return FALSE;
}

// Pulls the client's whole state into the widgets: buttons, texts, image, hover and input shape.
// Called after the client has changed, since nothing here watches it for changes.
void OverlayView::update() {
  if (!area_) return;
  const auto list = client_->buttons(bounds());
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  for (std::size_t i = 0; i < buttons_.size() && i < list.size(); ++i) {
    GtkWidget* button = buttons_[i];
    const auto& c = list[i];
    // The icon is used if the current theme has it, otherwise the glyph as text. Each branch
    // clears what the other one sets, so a button whose icon changes does not show both.
    if (theme && gtk_icon_theme_has_icon(theme, c.icon.c_str())) {
      gtk_button_set_label(GTK_BUTTON(button), nullptr);
      gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name(c.icon.c_str(), GTK_ICON_SIZE_BUTTON));
      // GTK's settings may hide images in buttons; this shows the icon regardless.
      gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
    } else {
      gtk_button_set_image(GTK_BUTTON(button), nullptr);
      gtk_button_set_label(GTK_BUTTON(button), c.glyph.c_str());
    }
    gtk_widget_set_sensitive(button, c.enabled);
    gtk_widget_set_tooltip_text(button, c.label.c_str());
    gtk_widget_set_name(button, c.identifier.c_str());
    AtkObject* accessible = gtk_widget_get_accessible(button);
    atk_object_set_name(accessible, c.label.c_str());
    atk_object_set_accessible_id(accessible, c.identifier.c_str());
    gtk_widget_set_visible(button, !c.hidden);
  }
  atk_object_set_name(gtk_widget_get_accessible(area_), client_->label().c_str());
  gtk_widget_set_tooltip_text(area_, client_->tooltip().c_str());
  // The drawn image is kept while its version stays.
  const overlay::Shape* image = nullptr;
  // The pointer to the image shape refers into this list, so the list has to stay alive until the
  // end of the function. If there are several image shapes, the last one is used.
  const auto shapes = client_->drawing(bounds());
  for (const auto& shape : shapes) {
    if (shape.kind == overlay::Shape::Kind::image && shape.image) image = &shape;
  }
  // With no image to draw, the converted copy is freed at once.
  if (!image) {
    if (image_) cairo_surface_destroy(image_);
    image_ = nullptr;
    image_of_ = 0;
  } else if (!image_ || image_of_ != image->image_version) {
    if (image_) cairo_surface_destroy(image_);
    image_ = frame_image(*image->image);
    image_of_ = image->image_version;
  }
  gtk_widget_queue_draw(area_);
  refresh_pointer();
  // refresh_pointer() rebuilds the shape only if the hover changed, and the client's input region
  // may have changed without that, so it is rebuilt here in any case.
  rebuild_input_shape();
}

gboolean OverlayView::draw(cairo_t* cr) {
  const Rect b = bounds();
  cairo_save(cr);
  // SOURCE replaces the pixels, so painting with zero alpha clears them; the default operator
  // would leave them as they were. The restore brings the default operator back for the shapes.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  // In the widget's downward coordinates.
  auto down = [&](Rect r) { return Rect{r.x, b.height - r.max_y(), r.width, r.height}; };
  // Shapes are painted in the client's order, later ones over earlier ones.
  for (const auto& shape : client_->drawing(b)) {
    const Rect at = down(shape.rect);
    switch (shape.kind) {
      case overlay::Shape::Kind::ellipse:
        fill_ellipse(cr, at.x, at.y, at.width, at.height, shape.colour);
        break;
      case overlay::Shape::Kind::text: {
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, shape.text_size);
        cairo_text_extents_t extents{};
        cairo_text_extents(cr, shape.text.c_str(), &extents);
        cairo_set_source_rgba(cr, shape.colour.r, shape.colour.g, shape.colour.b, shape.colour.a);
        // Centres the visible ink and not the advance box. With mid_x = 50, a width of 20 and a
        // bearing of 2, the text starts at 38 and its ink covers 40 to 60.
        cairo_move_to(cr, at.mid_x() - extents.width / 2 - extents.x_bearing,
                      at.mid_y() - extents.height / 2 - extents.y_bearing);
        cairo_show_text(cr, shape.text.c_str());
        break;
      }
      case overlay::Shape::Kind::image: {
        // The pixels come from update(), so nothing is drawn until that has made them. The size
        // check also keeps the scale below from dividing by zero.
        if (!image_ || !shape.image || shape.image->width < 1 || shape.image->height < 1) break;
        cairo_save(cr);
        cairo_translate(cr, at.x, at.y);
        // Scales the frame to the shape's rectangle: a frame 200 wide in a rectangle 100 wide is
        // drawn at 0.5.
        cairo_scale(cr, at.width / shape.image->width, at.height / shape.image->height);
        cairo_set_source_surface(cr, image_, 0, 0);
        // The filter belongs to the current source pattern, so it has to be set after the source
        // and before the paint.
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
        cairo_paint(cr);
        cairo_restore(cr);
        break;
      }
    }
  }
  return TRUE;
}

void OverlayView::rebuild_input_shape() {
  if (!window_ || !area_) return;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // Not realized yet: the window's "realize" signal brings control back here through reshaped().
  if (!gdk) return;
  GtkAllocation at{};
  gtk_widget_get_allocation(area_, &at);
  // A region left empty lets no input in at all, unlike the null region in dispose(), which
  // removes the shape.
  cairo_region_t* region = cairo_region_create();
  for (const auto& r : client_->input_region(at.width, at.height)) {
    // The client's rectangles are relative to the surface, while the shape is set on the whole
    // window, so the area's offset is added.
    const cairo_rectangle_int_t rect{r.x + at.x, r.y + at.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  gdk_window_input_shape_combine_region(gdk, region, 0, 0);
  cairo_region_destroy(region);
}

// ---- the pointer ----

std::optional<Point> OverlayView::pointer_on_screen() const {
  if (!window_) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return Point{double(x), double(y)};
}

// Takes off the window's origin and the area's offset, then turns y upwards. With the window at
// 100, 200 and an area 80 high at its corner, the screen point 130, 210 becomes 30, 70.
Point OverlayView::local_of(Point screen) const {
  const Rect frame = window_frame();
  GtkAllocation at{};
  gtk_widget_get_allocation(area_, &at);
  const double x = screen.x - frame.x - at.x;
  const double y = screen.y - frame.y - at.y;
  return Point{x, at.height - y};
}

// Follows a hover() that reported a change. Showing or hiding buttons changes where input is
// wanted, hence the new shape, and the client may have begun to track the pointer, hence the
// timer.
void OverlayView::apply_hover() {
  const auto list = client_->buttons(bounds());
  for (std::size_t i = 0; i < buttons_.size() && i < list.size(); ++i) {
    gtk_widget_set_visible(buttons_[i], !list[i].hidden);
  }
  gtk_widget_queue_draw(area_);
  rebuild_input_shape();
  ensure_poll();
}

void OverlayView::refresh_pointer() {
  // During a press the pointer's moves belong to the drag, so the hover is left alone until the
  // release.
  if (!window_ || !area_ || client_->pressed()) return;
  const auto screen = pointer_on_screen();
  if (screen && client_->hover(local_of(*screen), bounds())) apply_hover();
}

void OverlayView::ensure_poll() {
  // A nonzero poll_ means that a timer is already running, so repeated calls do not stack up
  // timers.
  if (!poll_ && ((client_ && client_->tracking()) || moving_)) poll_ = g_timeout_add(kHoverPollMs, on_overlay_poll, this);
}

// While hovered: the pointer read from the X server (no events come over
// transparent pixels). While the window system moves the window: its end.
gboolean OverlayView::poll() {
  if (moving_ && window_) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // Stays zero if the pointer or the GdkWindow cannot be had, which counts as the button being
    // up and ends the move.
    GdkModifierType mask{};
    if (pointer && gtk_widget_get_window(window_)) {
      gdk_window_get_device_position(gtk_widget_get_window(window_), pointer, nullptr, nullptr, &mask);
    }
    if (!(mask & GDK_BUTTON1_MASK)) {
      moving_ = false;
      keep_on_screen();
    }
  }
  refresh_pointer();
  if ((client_ && client_->tracking()) || moving_) return G_SOURCE_CONTINUE;
  // Cleared before the source goes, so that ensure_poll() can start a new one and dispose() does
  // not remove an id that no longer exists.
  poll_ = 0;
  return G_SOURCE_REMOVE;
}

void OverlayView::keep_on_screen() {
  const auto area = work_area();
  if (!window_ || !area) return;
  const Rect frame = window_frame();
  const Rect kept = overlay::flip(client_->kept_frame(overlay::flip(frame), overlay::flip(*area)));
  // A window that the client leaves where it is gets no move request. The panel is placed again
  // either way.
  if (kept.x != frame.x || kept.y != frame.y) {
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(kept.x)), static_cast<int>(std::lround(kept.y)));
  }
  place_panel();
}

// The window has moved or changed size, so the panel has to follow, and a still pointer may now
// lie over another part of the surface.
void OverlayView::configured() {
  place_panel();
  refresh_pointer();
}

gboolean OverlayView::button_press(GdkEventButton* event) {
  // For a double click GTK sends an extra event of another type after the second press; it is
  // ignored here so that a press is not counted twice.
  if (!window_ || event->type != GDK_BUTTON_PRESS) return FALSE;
  if (event->button == GDK_BUTTON_SECONDARY) {
    popup_menu(event);
    return TRUE;
  }
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  log_pointer("view", reinterpret_cast<GdkEvent*>(event));
  // Must come before press(), because refresh_pointer() does nothing while the client reports a
  // press.
  refresh_pointer();
  gtk_widget_grab_focus(area_);
  const Rect frame = window_frame();
  // Screen coordinates are used because the window itself moves during a drag, which would shift
  // any point measured from it. The window's origin gives the client the start from which to work
  // out new positions.
  client_->press(Point{event->x_root, event->y_root}, Point{frame.x, frame.y});
  log_pointer("surface-down", reinterpret_cast<GdkEvent*>(event));
  return TRUE;
}

gboolean OverlayView::motion(GdkEventMotion* event) {
  if (!window_) return FALSE;
  // With no press this is plain hovering, and the event goes on to other handlers; during a press
  // it is used up as a drag step.
  if (!client_->pressed()) {
    if (client_->hover(local_of(Point{event->x_root, event->y_root}), bounds())) apply_hover();
    return FALSE;
  }
  drag_to(Point{event->x_root, event->y_root}, reinterpret_cast<GdkEvent*>(event), true);
  return TRUE;
}

// A drag step (also a release's position): past the threshold the window
// system takes the move over when it can; otherwise the window follows,
// kept inside the work area.
void OverlayView::drag_to(Point screen, GdkEvent* event, bool may_hand_over) {
  const auto step = client_->drag(screen);
  // A release passes false for may_hand_over: its button is already up, so there is no drag left
  // to hand over.
  if (step.started_moving && may_hand_over) {
    auto host = host_window_.lock();
    if (host && host->begin_move_drag()) {
      log_pointer("surface-drag", event);
      client_->abandon();  // the press is over for us
      // The release may now go to the window system instead of button_release(), so poll() watches
      // for button 1 to come up and then calls keep_on_screen().
      moving_ = true;
      ensure_poll();
      return;
    }
  }
  // No origin means that this step does not move the window.
  if (step.origin) {
    const auto area = work_area();
    Rect frame = window_frame();
    frame.x = step.origin->x;
    frame.y = step.origin->y;
    // Without a known work area the window simply goes where the drag puts it.
    if (area) frame = overlay::flip(client_->kept_frame(overlay::flip(frame), overlay::flip(*area)));
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(frame.x)), static_cast<int>(std::lround(frame.y)));
    place_panel();
  }
  log_pointer("surface-drag", event);
}

gboolean OverlayView::button_release(GdkEventButton* event) {
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  // Read before release(), which ends the press. It decides whether a last drag step is due and is
  // also the return value.
  const bool pressed = client_->pressed();
  // The release may lie further on than the last motion event, so its position is applied first
  // and the client then ends the press there.
  if (pressed) drag_to(Point{event->x_root, event->y_root}, reinterpret_cast<GdkEvent*>(event), false);
  log_pointer("surface-up", reinterpret_cast<GdkEvent*>(event));
  client_->release(Point{event->x_root, event->y_root});
  refresh_pointer();
  return pressed;
}

gboolean OverlayView::key_press(GdkEventKey* event) {
  // Any other key is passed on unhandled.
  if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_space) return FALSE;
  client_->activate();
  return TRUE;
}

void OverlayView::control_clicked(GtkWidget* button) {
  client_->button_pressed(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "orvella-tag")));
}

// Builds a new menu from the client's current entries each time. A choice comes back through
// on_menu_item() by tag.
void OverlayView::popup_menu(GdkEventButton* event) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : client_->menu()) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
    g_object_set_data(G_OBJECT(entry), "orvella-tag", GINT_TO_POINTER(item.tag));
    g_signal_connect(entry, "activate", G_CALLBACK(on_menu_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_widget_show(entry);
  }
  gtk_widget_set_name(menu, look_.menu_name.c_str());
  gtk_menu_attach_to_widget(GTK_MENU(menu), area_, nullptr);
  // The menu goes once it is closed (held until then: it may close twice).
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // The menu is not destroyed at once because GTK closes it before it activates
                     // the chosen item. Each deactivation holds its own reference until its idle
                     // call has run, so a second one still finds a valid object.
                     g_idle_add_full(
                         G_PRIORITY_DEFAULT_IDLE,
                         [](gpointer widget) {
                           gtk_widget_destroy(GTK_WIDGET(widget));
                           return G_SOURCE_REMOVE;
                         },
                         g_object_ref(shell), g_object_unref);
                   }),
                   nullptr);
  // The old menu may not have been destroyed yet. If its weak pointer stayed, its end would set
  // menu_ to null while that already refers to the new menu.
  unweak(menu_);
  menu_ = menu;
  weak(menu_);
  gtk_menu_popup_at_pointer(GTK_MENU(menu), reinterpret_cast<GdkEvent*>(event));
}

OverlayFacts OverlayView::facts() const {
  OverlayFacts out;
  GtkWidget* parent = page_ ? gtk_widget_get_parent(GTK_WIDGET(page_)) : nullptr;
  // Where the page is follows from its actual parent. The test for a parent comes first, since
  // panel_box_ is null before the panel exists and would match a page without one.
  out.page = parent && parent == home_ ? "window" : parent && parent == panel_box_ ? "panel" : "none";
  out.panel_shown = panel_ && gtk_widget_get_visible(panel_);
  if (menu_ && gtk_widget_get_visible(menu_)) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* at = items; at; at = at->next) out.menu.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(at->data)));
    // Frees the list alone; the items belong to the menu.
    g_list_free(items);
  }
  return out;
}

// Picks an entry of the open menu by its title, as a user would; with equal titles the last one is
// taken. False if there is no menu or no such title.
bool OverlayView::choose(const std::string& title) {
  if (!menu_) return false;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
  GtkWidget* chosen = nullptr;
  for (GList* at = items; at; at = at->next) {
    if (title == gtk_menu_item_get_label(GTK_MENU_ITEM(at->data))) chosen = GTK_WIDGET(at->data);
  }
  g_list_free(items);
  if (!chosen) return false;
  // TRUE also closes the menu, so the choice runs through the same handlers as a click, down to
  // the menu's later destruction.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu_), chosen, TRUE);
  return true;
}

// ---- the pointer log ----

void OverlayView::log_pointer(const char* phase, GdkEvent* event) {
  // Nothing is collected unless the client wants the log.
  if (!client_ || !client_->logs_pointer() || !window_) return;
  overlay::PointerFacts f;
  f.phase = phase;
  // Sorts the event into down, up or dragged for the primary button. Others, such as a motion
  // without button 1 held, are left out of the log.
  if (event->type == GDK_BUTTON_PRESS && event->button.button == GDK_BUTTON_PRIMARY) {
    f.kind = overlay::PointerKind::down;
  } else if (event->type == GDK_BUTTON_RELEASE && event->button.button == GDK_BUTTON_PRIMARY) {
    f.kind = overlay::PointerKind::up;
  } else if (event->type == GDK_MOTION_NOTIFY && (event->motion.state & GDK_BUTTON1_MASK)) {
    f.kind = overlay::PointerKind::dragged;
  } else {
    return;
  }
  double x_root = 0, y_root = 0, x = 0, y = 0;
  gdk_event_get_root_coords(event, &x_root, &y_root);
  gdk_event_get_coords(event, &x, &y);
  f.screen = Point{x_root, y_root};
  f.event_point = Point{x, y};
  f.window_frame = window_frame();
  f.in_window_frame = f.window_frame.contains(f.screen);
  GdkWindow* event_window = gdk_event_get_window(event);
  GdkWindow* own_window = gtk_widget_get_window(window_);
  // Compares toplevels, since the event may have come from a child window inside ours.
  f.of_window = event_window && gdk_window_get_toplevel(event_window) == own_window;
  f.local = local_of(f.screen);
  GtkAllocation at{};
  gtk_widget_get_allocation(area_, &at);
  f.surface_frame = overlay::PixelRect{at.x, at.y, at.width, at.height};
  // The widget under the point: a visible button, else the surface.
  f.hit = "none";
  // Worked out from the client's button frames and not asked of GTK. The local point and the
  // frames both count y upwards, so they compare directly, and where frames overlap the last
  // visible button wins.
  const Rect b = bounds();
  if (b.contains(f.local)) {
    f.hit = G_OBJECT_TYPE_NAME(area_);
    f.hit_surface = true;
    const auto list = client_->buttons(b);
    for (std::size_t i = 0; i < buttons_.size() && i < list.size(); ++i) {
      if (!list[i].hidden && list[i].frame.contains(f.local)) {
        f.hit = G_OBJECT_TYPE_NAME(buttons_[i]);
        f.hit_surface = false;
      }
    }
  }
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(window_));
  f.content = content ? G_OBJECT_TYPE_NAME(content) : "none";
  gpointer event_widget = nullptr;
  // GTK stores the owning widget as a GdkWindow's user data, which leads from the event's window
  // back to its toplevel.
  if (event_window) gdk_window_get_user_data(event_window, &event_widget);
  GtkWidget* event_toplevel = event_widget ? gtk_widget_get_toplevel(GTK_WIDGET(event_widget)) : nullptr;
  // 0 stands for an event without a known toplevel.
  f.event_window = event_toplevel ? static_cast<std::int64_t>(x11_window_number(event_toplevel)) : 0;
  f.event_window_class = event_toplevel ? G_OBJECT_TYPE_NAME(event_toplevel) : "none";
  f.window = static_cast<std::int64_t>(x11_window_number(window_));
  f.visible = gtk_widget_get_visible(window_);
  client_->pointer_event(f);
}

}  // namespace

// With no surface installed the answer is a page in "none", no panel and an empty menu.
OverlayFacts overlay_facts() {
  if (!installed_overlay) return OverlayFacts{"none", false, {}};
  return installed_overlay->facts();
}

// False also when no surface is installed.
bool choose_overlay_menu_item(const std::string& title) { return installed_overlay && installed_overlay->choose(title); }

// The new surface has no widgets until install() is called, and overlay_facts() does not see it
// before then.
std::unique_ptr<overlay::Surface> make_overlay_surface(const std::shared_ptr<Shared>& shared) {
  return std::make_unique<OverlayView>(shared);
}

}  // namespace host::webkitgtk
