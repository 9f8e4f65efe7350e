// The WebKitGTK backend's pet surface: a drawing area (cairo) on the pet
// window's overlay above its page, four hover buttons above that, and the
// conversation card, a borderless window transient for the pet window into
// which the page is moved while the conversation is expanded. The rules are
// host::pet's; this file draws them and feeds them GTK's input.
//
// Click-through is the X input shape of the pet window: the pixels the hit
// test admits, rebuilt on every paint, hover and expand. Over the rest no
// events arrive, so while hovered a short timer reads the pointer from the X
// server. A press that travels more than 5 becomes the window system's move
// (host::Window::begin_move_drag); once the button is up the window is kept
// 8 inside its monitor's work area.
#include <chrono>
#include <cmath>
#include <unistd.h>

#include "host/app.hpp"
#include "host/pet_surface_core.hpp"
#include "host/webkitgtk/gtk.hpp"

#include <gtk/gtk-a11y.h>

namespace host::webkitgtk {

namespace {

using pet::Json;
using pet::Point;
using pet::Rect;

// Object-data key from the drawing area back to its GtkPetNative. dispose clears it, so an
// accessible that some client still holds finds null instead of a deleted object.
constexpr const char* kPetNativeKey = "orvella-pet-native";
// In milliseconds, so the pointer is read about 20 times a second while the timer runs.
constexpr guint kHoverPollMs = 50;

class GtkPetNative;

// ---- the drawing area, with an accessible that can be pressed ----

struct PetArea {
  // GObject needs the parent instance as the first member: a PetArea pointer is also used as a
  // GtkDrawingArea and GtkWidget pointer. The same holds for the three structs below.
  GtkDrawingArea parent;
};
struct PetAreaClass {
  GtkDrawingAreaClass parent_class;
};
struct PetAccessible {
  GtkWidgetAccessible parent;
};
struct PetAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};

GtkPetNative* native_of(GtkWidget* widget) {
  return widget ? static_cast<GtkPetNative*>(g_object_get_data(G_OBJECT(widget), kPetNativeKey)) : nullptr;
}

gboolean pet_accessible_do_action(AtkAction* action, gint index);
gint pet_accessible_n_actions(AtkAction*) { return 1; }
const gchar* pet_accessible_action_name(AtkAction*, gint index) { return index == 0 ? "click" : nullptr; }

void pet_accessible_action_init(AtkActionIface* iface) {
  // ATK reaches the single action through this table. The count of 1, the name at index 0 and the
  // index check in pet_accessible_do_action must agree.
  iface->do_action = pet_accessible_do_action;
  iface->get_n_actions = pet_accessible_n_actions;
  iface->get_name = pet_accessible_action_name;
}

G_DEFINE_TYPE_WITH_CODE(PetAccessible, pet_accessible, GTK_TYPE_WIDGET_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, pet_accessible_action_init))
void pet_accessible_class_init(PetAccessibleClass*) {}
void pet_accessible_init(PetAccessible*) {}

G_DEFINE_TYPE(PetArea, pet_area, GTK_TYPE_DRAWING_AREA)
void pet_area_class_init(PetAreaClass* klass) {
  // Set on the class, so gtk_widget_get_accessible creates a PetAccessible for each PetArea.
  // Assistive tools then see a push button they can press although the widget is only a drawing.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), pet_accessible_get_type());
  gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), ATK_ROLE_PUSH_BUTTON);
}
void pet_area_init(PetArea*) {}

// ---- colours ----

struct Colour {
  // Components run from 0 to 1 and are not premultiplied, as cairo_set_source_rgba expects.
  double r, g, b, a;
};
constexpr Colour kTeal{0.19, 0.69, 0.78, 1};
constexpr Colour kOrange{1.0, 0.58, 0.0, 1};
constexpr Colour kBlue{0.0, 0.48, 1.0, 1};
constexpr Colour kSecondary{0.24, 0.24, 0.26, 0.6};

void fill_ellipse(cairo_t* cr, double x, double y, double w, double h, Colour c) {
  cairo_save(cr);
  // Moves the origin to the centre and scales a unit circle to the wanted size: x 10, y 20, w 6, h
  // 6 gives centre (13, 23) and radius 3. Both w and h must be nonzero, since cairo cannot work
  // with a scale of zero.
  cairo_translate(cr, x + w / 2, y + h / 2);
  cairo_scale(cr, w / 2, h / 2);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  // Restores the transformation before filling. The path is not part of the saved state, so the
  // ellipse stays.
  cairo_restore(cr);
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
  cairo_fill(cr);
}

// A frame as a cairo image (premultiplied, native-endian ARGB).
cairo_surface_t* frame_image(const pet::Frame& frame) {
  // The caller owns the returned surface and must destroy it.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, frame.width, frame.height);
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  // Cairo chooses the row length in bytes, so rows are addressed by the stride on the target side,
  // while the source is packed at four bytes per pixel.
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < frame.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (int x = 0; x < frame.width; ++x) {
      const auto* px = &frame.rgba[(static_cast<std::size_t>(y) * frame.width + x) * 4];
      const std::uint32_t a = px[3];
      // Premultiplies with rounding: 200 at alpha 128 gives (25600 + 127) / 255 = 100. Alpha 255
      // leaves the value as it is, and alpha 0 makes it 0.
      auto pre = [a](std::uint32_t v) { return (v * a + 127) / 255; };
      row[x] = (a << 24) | (pre(px[0]) << 16) | (pre(px[1]) << 8) | pre(px[2]);
    }
  }
  // Cairo must be told that the pixels were written behind its back, or it may go on using stale
  // cached content.
  cairo_surface_mark_dirty(image);
  return image;
}

// ---- the native side ----

class GtkPetNative final : public pet::Native {
 public:
  explicit GtkPetNative(std::shared_ptr<Backend::Shared> shared) : shared_(std::move(shared)) {}
  ~GtkPetNative() override {
    // GTK is used from the main thread only, so the teardown runs only when the destructor does.
    if (on_main_thread()) dispose();
  }
  // The back pointer is not owned. It must be set before install, since the GTK callbacks use
  // core_ without a check.
  void attach(pet::SurfaceCore* core) { core_ = core; }

  bool on_main_thread() const override { return shared_->on_main_thread(); }
  bool has_content(BackendWindow* window) const override { return window_parts(window).has_value(); }
  BackendWindow* window() const override { return backend_window_; }
  std::filesystem::path pointer_log_file() const override;
  bool install(BackendWindow* window, BackendWebview* page) override;
  void dispose() override;
  void prepare_window() override;
  bool window_opaque() const override;
  void present() override;
  bool has_card() const override { return card_ != nullptr; }
  void position_card() override;
  void update() override;
  void evaluate(const std::string& script) override {
    if (page_) {
      // The script goes over with its length and without a completion callback, so its result and
      // its errors are not reported back. With the page gone the call does nothing.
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
  void window_unmapped() {
    if (card_) gtk_widget_hide(card_);
  }
  gboolean card_key(GdkEventKey* event);
  void card_close() { core_->collapse_requested(); }
  void control_clicked(GtkWidget* button);
  void menu_chosen(int tag) { core_->menu_chosen(tag); }
  void accessible_press() { core_->accessible_press(); }
  gboolean poll();
  void entered() {
    // The pointer is read first because ensure_poll starts the timer only once the core counts as
    // hovered.
    refresh_pointer();
    ensure_poll();
  }
  void reshaped() {
    // Runs on each allocation and when the window is realized, as the shape depends on the area's
    // place and size and needs an existing GdkWindow.
    rebuild_input_shape();
    refresh_pointer();
  }
  PetSurfaceFacts facts() const;
  bool choose(const std::string& title);

 private:
  Rect bounds() const;
  // The pointer's position on the screen (GDK's root coordinates, y down).
  std::optional<Point> pointer_on_screen() const;
  Point local_of(Point screen) const;  // surface coordinates, y up
  Rect window_frame() const;           // y down
  std::optional<Rect> work_area() const;  // y down, of the window's monitor
  void refresh_pointer();
  void apply_hover();
  void rebuild_input_shape();
  void restore_page();
  void move_page_to(GtkWidget* container);
  void keep_on_screen();
  void drag_to(Point screen, GdkEvent* event, bool may_hand_over);
  void ensure_poll();
  void log_pointer(const char* phase, GdkEvent* event);
  void popup_menu(GdkEventButton* event);

  // Widgets marked weak below are not kept alive by this object; GObject sets the field to null
  // when the widget goes, so they are checked before use. Those marked ours hold a reference that
  // dispose gives up.
  std::shared_ptr<Backend::Shared> shared_;
  pet::SurfaceCore* core_ = nullptr;
  BackendWindow* backend_window_ = nullptr;  // identity only
  std::weak_ptr<Window> host_window_;
  GtkWidget* window_ = nullptr;   // weak
  GtkWidget* home_ = nullptr;     // the overlay, weak
  WebKitWebView* page_ = nullptr;  // weak
  GtkWidget* area_ = nullptr;     // the surface, ours
  // Their index is also the tag stored on each button and the position of the matching entry in
  // pet::controls.
  std::array<GtkWidget*, 4> buttons_{};
  GtkWidget* card_ = nullptr;     // ours
  // Belongs to the card as its child and carries no reference of its own, so it is only valid
  // while card_ is.
  GtkWidget* card_box_ = nullptr;
  cairo_surface_t* image_ = nullptr;
  std::uint64_t image_of_ = 0;  // the frame version the image shows
  // Source id of the running pointer timer, 0 when there is none.
  guint poll_ = 0;
  bool moving_ = false;  // the window system is moving the window
  GtkWidget* menu_ = nullptr;  // the open context menu, weak
};

// The installed surface, for the tests' view of it. Main thread only.
GtkPetNative* installed_native = nullptr;

void weak(GtkWidget*& widget) {
  // Registers the address of the field itself, which is why the parameter is a reference. The
  // field must stay in place until unweak is called with the same one, or GObject would later
  // write null into freed memory.
  if (widget) g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&widget));
}
void unweak(GtkWidget*& widget) {
  if (widget) g_object_remove_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&widget));
  widget = nullptr;
}

gboolean pet_accessible_do_action(AtkAction* action, gint index) {
  if (index != 0) return FALSE;
  auto* native = native_of(gtk_accessible_get_widget(GTK_ACCESSIBLE(action)));
  if (!native) return FALSE;
  // Goes to the core directly, so a press by an assistive tool needs no pointer events and no
  // input shape.
  native->accessible_press();
  return TRUE;
}

gboolean on_pet_draw(GtkWidget*, cairo_t* cr, gpointer data) { return static_cast<GtkPetNative*>(data)->draw(cr); }
gboolean on_pet_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  return static_cast<GtkPetNative*>(data)->button_press(e);
}
gboolean on_pet_motion(GtkWidget*, GdkEventMotion* e, gpointer data) { return static_cast<GtkPetNative*>(data)->motion(e); }
gboolean on_pet_release(GtkWidget*, GdkEventButton* e, gpointer data) {
  return static_cast<GtkPetNative*>(data)->button_release(e);
}
gboolean on_pet_key(GtkWidget*, GdkEventKey* e, gpointer data) { return static_cast<GtkPetNative*>(data)->key_press(e); }
gboolean on_pet_enter(GtkWidget*, GdkEventCrossing*, gpointer data) {
  static_cast<GtkPetNative*>(data)->entered();
  return FALSE;
}
void on_pet_allocate(GtkWidget*, GdkRectangle*, gpointer data) { static_cast<GtkPetNative*>(data)->reshaped(); }
void on_pet_realize(GtkWidget*, gpointer data) { static_cast<GtkPetNative*>(data)->reshaped(); }
gboolean on_pet_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  return static_cast<GtkPetNative*>(data)->child_position(widget, allocation);
}
gboolean on_pet_configure(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkPetNative*>(data)->configured();
  return FALSE;
}
void on_pet_unmap(GtkWidget*, gpointer data) { static_cast<GtkPetNative*>(data)->window_unmapped(); }
gboolean on_card_key(GtkWidget*, GdkEventKey* e, gpointer data) { return static_cast<GtkPetNative*>(data)->card_key(e); }
gboolean on_card_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkPetNative*>(data)->card_close();
  return TRUE;  // the card stays until the next sync says otherwise
}
void on_card_allocate(GtkWidget* card, GdkRectangle* allocation, gpointer) {
  // Round the card's corners with its window's shape: rows of spans inside a rounded rectangle.
  GdkWindow* gdk = gtk_widget_get_window(card);
  // The window exists only once the card is realized; a later allocation sets the shape.
  if (!gdk) return;
  cairo_region_t* region = cairo_region_create();
  const double r = pet::kCornerRadius;
  for (int y = 0; y < allocation->height; ++y) {
    double inset = 0;
    const double cy = y + 0.5;
    // Distance to the nearer of the top and bottom edges, so one formula serves all four corners.
    const double from_edge = std::min(cy, allocation->height - cy);
    // Circle equation per row. With a radius of 10, row 0 has its middle 0.5 from the edge: 10 -
    // sqrt(100 - 9.5 * 9.5) is about 6.9, so 7 pixels are cut on each side. Row 5 loses 1, and
    // rows at least a radius away from both edges lose none.
    if (from_edge < r) inset = r - std::sqrt(r * r - (r - from_edge) * (r - from_edge));
    const int x = static_cast<int>(std::round(inset));
    const cairo_rectangle_int_t row{x, y, std::max(0, allocation->width - 2 * x), 1};
    cairo_region_union_rectangle(region, &row);
  }
  // Replaces the former shape whole. GDK keeps its own copy, so the region can be destroyed right
  // after.
  gdk_window_shape_combine_region(gdk, region, 0, 0);
  cairo_region_destroy(region);
}
void on_control_clicked(GtkButton* button, gpointer data) {
  static_cast<GtkPetNative*>(data)->control_clicked(GTK_WIDGET(button));
}
void on_menu_item(GtkMenuItem* item, gpointer data) {
  static_cast<GtkPetNative*>(data)->menu_chosen(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "orvella-tag")));
}
gboolean on_pet_poll(gpointer data) { return static_cast<GtkPetNative*>(data)->poll(); }

// The hover buttons' look: 24 by 24, round, on the window background.
GtkCssProvider* control_style() {
  // Built on the first call and then kept for the life of the process; the buttons of later
  // installations share it.
  static GtkCssProvider* provider = [] {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "button.orvella-pet-control { min-width: 24px; min-height: 24px; padding: 0;"
                                    " border: none; border-radius: 11px; box-shadow: none;"
                                    " background: alpha(@theme_bg_color, 0.96); font-size: 15px; font-weight: 500; }",
                                    -1, nullptr);
    return css;
  }();
  return provider;
}

// ---- installation and teardown ----

std::filesystem::path GtkPetNative::pointer_log_file() const {
  // The host window is held weakly, so both it and its app may be gone; the answer is then an
  // empty path.
  auto window = host_window_.lock();
  auto app = window ? window->app() : nullptr;
  return app ? app->dirs().app_log / pet::kPointerLogName : std::filesystem::path();
}

bool GtkPetNative::install(BackendWindow* window, BackendWebview* page) {
  const auto parts = window_parts(window);
  WebKitWebView* view = page_view(page);
  // Checked before any member is written, so a failed install leaves nothing to undo.
  if (!parts || !view) return false;
  backend_window_ = window;
  host_window_ = parts->host;
  window_ = parts->window;
  home_ = parts->overlay;
  page_ = view;
  weak(window_);
  weak(home_);
  // Done by hand because page_ is a WebKitWebView pointer, which the weak helper cannot take.
  g_object_add_weak_pointer(G_OBJECT(page_), reinterpret_cast<gpointer*>(&page_));

  area_ = GTK_WIDGET(g_object_new(pet_area_get_type(), nullptr));
  // Turns the floating reference into one of our own, so the area survives its removal from the
  // overlay until dispose lets go of it.
  g_object_ref_sink(area_);
  g_object_set_data(G_OBJECT(area_), kPetNativeKey, this);
  gtk_widget_set_can_focus(area_, TRUE);
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(area_, "draw", G_CALLBACK(on_pet_draw), this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(on_pet_press), this);
  g_signal_connect(area_, "motion-notify-event", G_CALLBACK(on_pet_motion), this);
  g_signal_connect(area_, "button-release-event", G_CALLBACK(on_pet_release), this);
  g_signal_connect(area_, "key-press-event", G_CALLBACK(on_pet_key), this);
  g_signal_connect(area_, "enter-notify-event", G_CALLBACK(on_pet_enter), this);
  g_signal_connect(area_, "size-allocate", G_CALLBACK(on_pet_allocate), this);
  gtk_widget_set_name(area_, "orvella-companion-pet");
  AtkObject* accessible = gtk_widget_get_accessible(area_);
  atk_object_set_accessible_id(accessible, "orvella-companion-pet");
  // Overlay children stack in the order they are added, so the area must go in before the buttons
  // for them to lie above it.
  gtk_overlay_add_overlay(GTK_OVERLAY(home_), area_);

  for (int i = 0; i < 4; ++i) {
    GtkWidget* button = gtk_button_new();
    g_object_ref_sink(button);
    // The tag travels to control_clicked and from there to the core, so it must stay equal to the
    // index in pet::controls.
    g_object_set_data(G_OBJECT(button), "orvella-tag", GINT_TO_POINTER(i));
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    // Keeps the keyboard focus on the drawing area, whose key handler takes Return and space.
    gtk_widget_set_can_focus(button, FALSE);
    GtkStyleContext* style = gtk_widget_get_style_context(button);
    gtk_style_context_add_class(style, "orvella-pet-control");
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(control_style()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_widget_set_size_request(button, static_cast<int>(pet::kControlSide), static_cast<int>(pet::kControlSide));
    g_signal_connect(button, "clicked", G_CALLBACK(on_control_clicked), this);
    gtk_overlay_add_overlay(GTK_OVERLAY(home_), button);
    buttons_[static_cast<std::size_t>(i)] = button;
  }
  // Lets child_position place the buttons at frames computed by pet::controls instead of by
  // alignment.
  g_signal_connect(home_, "get-child-position", G_CALLBACK(on_pet_child_position), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_pet_configure), this);
  g_signal_connect(window_, "unmap", G_CALLBACK(on_pet_unmap), this);
  // Realizing creates the GdkWindow that the input shape is set on. Before that
  // rebuild_input_shape returns early, so the shape has to be built again here.
  g_signal_connect_after(window_, "realize", G_CALLBACK(on_pet_realize), this);
  gtk_widget_show(area_);
  installed_native = this;
  return true;
}

void GtkPetNative::dispose() {
  // Cleared only if it still points here, so disposing an older native does not unregister a newer
  // one.
  if (installed_native == this) installed_native = nullptr;
  // The menu is closed while menu_ is still set; unweak then forgets it. Its own deactivate
  // handler destroys it later.
  if (menu_ && gtk_widget_get_visible(menu_)) gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu_));
  unweak(menu_);
  // The timer carries a raw pointer to this object, so it must be gone before the object is.
  if (poll_) g_source_remove(poll_);
  poll_ = 0;
  moving_ = false;
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  if (home_) g_signal_handlers_disconnect_by_data(home_, this);
  // The page belongs to someone else, so it goes back to its overlay before the card is destroyed,
  // which would destroy its children too.
  restore_page();
  if (card_) {
    g_signal_handlers_disconnect_by_data(card_, this);
    // A page left in the card (its window gone) is taken out before the card goes.
    if (page_ && gtk_widget_get_parent(GTK_WIDGET(page_)) == card_box_) {
      gtk_container_remove(GTK_CONTAINER(card_box_), GTK_WIDGET(page_));
    }
    // GTK keeps its own reference to a toplevel until it is destroyed, so dropping ours alone
    // would not remove the card.
    gtk_widget_destroy(card_);
    g_object_unref(card_);
  }
  card_ = nullptr;
  card_box_ = nullptr;
  for (auto& button : buttons_) {
    if (!button) continue;
    // Handlers go first, so that nothing calls back into this object while the button is taken out
    // of its parent and released.
    g_signal_handlers_disconnect_by_data(button, this);
    if (GtkWidget* parent = gtk_widget_get_parent(button)) gtk_container_remove(GTK_CONTAINER(parent), button);
    g_object_unref(button);
    button = nullptr;
  }
  if (area_) {
    g_signal_handlers_disconnect_by_data(area_, this);
    // The accessible can outlive this native; with the key cleared, its action finds null and
    // returns FALSE.
    g_object_set_data(G_OBJECT(area_), kPetNativeKey, nullptr);
    if (GtkWidget* parent = gtk_widget_get_parent(area_)) gtk_container_remove(GTK_CONTAINER(parent), area_);
    g_object_unref(area_);
    area_ = nullptr;
  }
  // The whole window takes input again.
  if (window_ && gtk_widget_get_window(window_)) gdk_window_input_shape_combine_region(gtk_widget_get_window(window_), nullptr, 0, 0);
  if (image_) cairo_surface_destroy(image_);
  image_ = nullptr;
  image_of_ = 0;
  // The weak pointers refer to fields of this object, so they must be removed before it is freed.
  // Each field ends up null, which lets dispose run a second time without effect, for example from
  // the destructor.
  unweak(window_);
  unweak(home_);
  if (page_) g_object_remove_weak_pointer(G_OBJECT(page_), reinterpret_cast<gpointer*>(&page_));
  page_ = nullptr;
  backend_window_ = nullptr;
  host_window_.reset();
}

void GtkPetNative::prepare_window() {
  if (!window_) return;
  // Stops GTK from painting the theme's window background, which would cover the transparent
  // parts.
  gtk_widget_set_app_paintable(window_, TRUE);
  gtk_widget_set_name(window_, "orvella-companion-pet");
  gtk_window_set_role(GTK_WINDOW(window_), "orvella-companion-pet");
  if (area_) gtk_widget_show(area_);
}

// A window shows what lies behind it only with an alpha visual.
bool GtkPetNative::window_opaque() const {
  if (!window_) return true;
  GdkVisual* visual = gtk_widget_get_visual(window_);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
  // Visuals are shared objects of the screen, so comparing pointers is enough. A screen with no
  // alpha visual, or a window created with another one, counts as opaque.
  return !rgba || visual != rgba;
}

// ---- the page and the card ----

void GtkPetNative::move_page_to(GtkWidget* container) {
  GtkWidget* view = GTK_WIDGET(page_);
  GtkWidget* parent = gtk_widget_get_parent(view);
  // Leaves the page alone when it is already in place, so repeated calls to present do not
  // reparent it.
  if (parent == container) return;
  g_object_ref(view);  // held while it has no parent
  if (parent) gtk_container_remove(GTK_CONTAINER(parent), view);
  gtk_container_add(GTK_CONTAINER(container), view);
  g_object_unref(view);
}

void GtkPetNative::restore_page() {
  // If the overlay is gone the page stays where it is; dispose then takes it out of the card
  // itself.
  if (!page_ || !home_) return;
  move_page_to(home_);  // the overlay's main child lies below the surface
  gtk_widget_hide(GTK_WIDGET(page_));
}

void GtkPetNative::present() {
  if (!window_ || !page_) return;
  // Collapsing moves the page out first and only hides the card, which is kept for the next time
  // the conversation is expanded.
  if (!core_->expanded()) {
    restore_page();
    if (card_) gtk_widget_hide(card_);
    return;
  }
  if (!card_) {
    card_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(card_);
    gtk_window_set_title(GTK_WINDOW(card_), "Orvella Conversation");
    gtk_window_set_role(GTK_WINDOW(card_), "orvella-companion-card");
    gtk_widget_set_name(card_, "orvella-companion-card");
    // The visual has to be chosen before the window is realized; later changes would not reach its
    // GdkWindow.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(card_))) gtk_widget_set_visual(card_, visual);
    gtk_window_set_decorated(GTK_WINDOW(card_), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(card_), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(card_), TRUE);
    // The card does not ask for the focus when it appears, yet the next setting lets it take the
    // focus, so the user can type in the page.
    gtk_window_set_focus_on_map(GTK_WINDOW(card_), FALSE);
    gtk_window_set_accept_focus(GTK_WINDOW(card_), TRUE);
    gtk_window_stick(GTK_WINDOW(card_));
    gtk_window_set_default_size(GTK_WINDOW(card_), static_cast<int>(pet::kCardWidth), static_cast<int>(pet::kCardHeight));
    card_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(card_), card_box_);
    gtk_widget_show(card_box_);
    g_signal_connect(card_, "key-press-event", G_CALLBACK(on_card_key), this);
    g_signal_connect(card_, "delete-event", G_CALLBACK(on_card_delete), this);
    // Connected without this object as data, because the handler works from the card alone. The
    // disconnect by data in dispose therefore does not match it.
    g_signal_connect(card_, "size-allocate", G_CALLBACK(on_card_allocate), nullptr);
  }
  move_page_to(card_box_);
  // The vertical box would give the page only its natural height; expanding makes it fill the
  // card.
  gtk_widget_set_hexpand(GTK_WIDGET(page_), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(page_), TRUE);
  gtk_widget_show(GTK_WIDGET(page_));
  // The pet window's level: the pet is always kept above.
  gtk_window_set_keep_above(GTK_WINDOW(card_), TRUE);
  // Placed before it is shown, so it does not first appear at another position.
  position_card();
  // The card is shown only together with the pet window. window_unmapped hides it when the pet
  // goes, and a later present brings it back.
  if (gtk_widget_get_visible(window_)) {
    if (gtk_window_get_transient_for(GTK_WINDOW(card_)) != GTK_WINDOW(window_)) {
      gtk_window_set_transient_for(GTK_WINDOW(card_), GTK_WINDOW(window_));
    }
    if (!gtk_widget_get_visible(card_)) gtk_widget_show(card_);
  } else {
    gtk_widget_hide(card_);
  }
}

Rect GtkPetNative::window_frame() const {
  gint x = 0, y = 0, w = 0, h = 0;
  // Both calls leave out any frame drawn by the window manager from the size, and the position is
  // in root coordinates with y growing downward.
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return Rect{double(x), double(y), double(w), double(h)};
}

std::optional<Rect> GtkPetNative::work_area() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // The window's own monitor comes first. An unrealized window has no GdkWindow, so the primary
  // monitor and then monitor 0 stand in; with no monitor at all the caller gets nullopt and leaves
  // positions as they are.
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return Rect{double(area.x), double(area.y), double(area.width), double(area.height)};
}

void GtkPetNative::position_card() {
  if (!window_ || !card_) return;
  const auto area = work_area();
  if (!area) return;
  // The rules in pet:: count y upward while GTK counts it downward, so both rectangles are flipped
  // on the way in and the result is flipped on the way out.
  const Rect target = pet::flip(pet::card_frame(pet::flip(window_frame()), pet::flip(*area), core_->card_height()));
  gint x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(card_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(card_), &w, &h);
  const int tx = static_cast<int>(std::lround(target.x));
  const int ty = static_cast<int>(std::lround(target.y));
  const int tw = static_cast<int>(std::lround(target.width));
  const int th = static_cast<int>(std::lround(target.height));
  // Runs on each configure event of the pet window, so only real differences are sent to the
  // window system.
  if (x != tx || y != ty) gtk_window_move(GTK_WINDOW(card_), tx, ty);
  if (w != tw || h != th) {
    // The size request is a lower limit for the window, so it is changed before the resize; a
    // larger request left from before would keep the card from shrinking.
    gtk_widget_set_size_request(card_, tw, th);
    gtk_window_resize(GTK_WINDOW(card_), tw, th);
  }
}

gboolean GtkPetNative::card_key(GdkEventKey* event) {
  // Other keys return FALSE and go on to the page.
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  core_->collapse_requested();
  return TRUE;
}

// ---- buttons, texts, the drawing and the input shape ----

Rect GtkPetNative::bounds() const {
  if (!area_) return Rect{};
  return Rect{0, 0, double(gtk_widget_get_allocated_width(area_)), double(gtk_widget_get_allocated_height(area_))};
}

gboolean GtkPetNative::child_position(GtkWidget* widget, GdkRectangle* allocation) {
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    if (widget != buttons_[i] || !home_) continue;
    const int width = gtk_widget_get_allocated_width(home_);
    const int height = gtk_widget_get_allocated_height(home_);
    // Called while the overlay lays out its children. The frame counts y upward, the allocation
    // downward: in an overlay 200 high, a frame with max_y() 174 gets its top at 26.
    const auto frame = pet::controls(Rect{0, 0, double(width), double(height)}, core_->snapshot(), core_->expanded(),
                                     core_->hovered())[i]
                           .frame;
    *allocation = GdkRectangle{static_cast<int>(std::lround(frame.x)),
                               static_cast<int>(std::lround(height - frame.max_y())), int(frame.width),
                               int(frame.height)};
    return TRUE;
  }
  // The area is no button, so FALSE leaves it to the overlay's default placement.
  return FALSE;
}

void GtkPetNative::update() {
  if (!area_) return;
  const auto list = pet::controls(bounds(), core_->snapshot(), core_->expanded(), core_->hovered());
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    GtkWidget* button = buttons_[i];
    const auto& c = list[i];
    // Icon or glyph, never both: each branch clears what the other may have set on an earlier
    // update. The glyph serves themes that lack the icon.
    if (theme && gtk_icon_theme_has_icon(theme, c.icon.c_str())) {
      gtk_button_set_label(GTK_BUTTON(button), nullptr);
      gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name(c.icon.c_str(), GTK_ICON_SIZE_BUTTON));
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
  atk_object_set_name(gtk_widget_get_accessible(area_), pet::surface_label(core_->snapshot()).c_str());
  gtk_widget_set_tooltip_text(area_, pet::surface_tooltip(core_->snapshot()).c_str());
  // The image is converted again only when the core's frame version has changed. A core without a
  // frame leaves image_ null, and draw then paints its fallback disc.
  if (image_of_ != core_->frame_version()) {
    if (image_) cairo_surface_destroy(image_);
    image_ = core_->frame() ? frame_image(*core_->frame()) : nullptr;
    image_of_ = core_->frame_version();
  }
  gtk_widget_queue_draw(area_);
  // The hover state decides which buttons and pixels take input, so the pointer is read before the
  // shape. The rebuild is still needed after it, since refresh_pointer rebuilds only when the
  // hover is applied.
  refresh_pointer();
  rebuild_input_shape();
}

gboolean GtkPetNative::draw(cairo_t* cr) {
  const Rect b = bounds();
  cairo_save(cr);
  // The source operator overwrites instead of blending, so painting with alpha 0 really clears the
  // surface. The restore below brings normal blending back for the rest.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  const Json& snapshot = core_->snapshot();
  const Rect pet = pet::pet_rect(b, snapshot);
  // In the widget's downward coordinates.
  auto down = [&](Rect r) { return Rect{r.x, b.height - r.max_y(), r.width, r.height}; };
  const Rect square = down(pet);
  if (!image_) {
    const Rect disc = down(pet.inset(12));
    fill_ellipse(cr, disc.x, disc.y, disc.width, disc.height, kTeal);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 0.35 * pet.width);
    cairo_text_extents_t extents{};
    cairo_text_extents(cr, "O", &extents);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    // Centres the ink, not the text's origin, which is why the bearing is subtracted. With the
    // middle at 50, an ink width of 20 and a bearing of 2, the origin is 38 and the ink runs from
    // 40 to 60.
    cairo_move_to(cr, square.mid_x() - extents.width / 2 - extents.x_bearing,
                  square.mid_y() - extents.height / 2 - extents.y_bearing);
    cairo_show_text(cr, "O");
  } else {
    // Used without a check because update sets image_ only from an existing frame. Whoever changes
    // the core's frame must therefore call update before the next draw.
    const pet::Frame& frame = *core_->frame();
    cairo_save(cr);
    cairo_translate(cr, square.x, square.y);
    // Maps frame pixels onto the pet's square: a frame 200 wide in a square 100 wide is scaled by
    // 0.5. It has to precede the source, whose placement uses the transformation in force when it
    // is set.
    cairo_scale(cr, square.width / frame.width, square.height / frame.height);
    cairo_set_source_surface(cr, image_, 0, 0);
    // The filter belongs to the pattern created by the line above, so it is set anew on each draw.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  const auto voice = pet::voice_of(snapshot);
  if (voice.active) {
    // The first match wins: an error shows even while speaking, and a muted voice that is speaking
    // still shows blue.
    const Colour colour = voice.state == "error"      ? kOrange
                          : voice.state == "speaking" ? kBlue
                          : voice.muted               ? kSecondary
                                                      : kTeal;
    // Measured with y upward, so this dot sits at the lower right: for a pet of 100 by 100 at the
    // origin it covers x 90 to 96 and y 2 to 8. The attention dot below covers x 90 to 98 and y 88
    // to 96, so both can show at once.
    const Rect dot = down(Rect{pet.max_x() - 10, pet.y + 2, 6, 6});
    fill_ellipse(cr, dot.x, dot.y, dot.width, dot.height, colour);
  }
  if (pet::wants_attention(snapshot)) {
    const Rect dot = down(Rect{pet.max_x() - 10, pet.max_y() - 12, 8, 8});
    fill_ellipse(cr, dot.x, dot.y, dot.width, dot.height, kOrange);
  }
  return TRUE;
}

void GtkPetNative::rebuild_input_shape() {
  if (!window_ || !area_) return;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // No GdkWindow yet; the realize handler calls again once there is one.
  if (!gdk) return;
  GtkAllocation at{};
  gtk_widget_get_allocation(area_, &at);
  cairo_region_t* region = cairo_region_create();
  for (const auto& r : pet::input_region(at.width, at.height, core_->snapshot(), core_->frame(), core_->expanded(),
                                         core_->hovered())) {
    // The rectangles are relative to the area's top left corner, while the shape is relative to
    // the window, hence the shift by the allocation.
    const cairo_rectangle_int_t rect{r.x + at.x, r.y + at.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  // Replaces the whole shape. An empty region makes the window take no pointer input at all,
  // unlike the null region in dispose, which lifts the restriction.
  gdk_window_input_shape_combine_region(gdk, region, 0, 0);
  cairo_region_destroy(region);
}

// ---- the pointer ----

std::optional<Point> GtkPetNative::pointer_on_screen() const {
  if (!window_) return std::nullopt;
  // Asks the display for the device's position instead of waiting for an event, so it also works
  // over pixels outside the input shape.
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return Point{double(x), double(y)};
}

Point GtkPetNative::local_of(Point screen) const {
  const Rect frame = window_frame();
  GtkAllocation at{};
  gtk_widget_get_allocation(area_, &at);
  // With the window at (500, 300), the area at its corner and 120 high, the screen point (540,
  // 330) becomes x 40 and y 30 from the top, thus (40, 90) with y upward.
  const double x = screen.x - frame.x - at.x;
  const double y = screen.y - frame.y - at.y;
  return Point{x, at.height - y};
}

void GtkPetNative::apply_hover() {
  const auto list = pet::controls(bounds(), core_->snapshot(), core_->expanded(), core_->hovered());
  // Changes only the visibility; icons, labels and the frame image are left to update.
  for (std::size_t i = 0; i < buttons_.size(); ++i) gtk_widget_set_visible(buttons_[i], !list[i].hidden);
  gtk_widget_queue_draw(area_);
  rebuild_input_shape();
  ensure_poll();
}

void GtkPetNative::refresh_pointer() {
  // While a press is held the hover state stays frozen, so buttons do not come and go during a
  // drag.
  if (!window_ || !area_ || core_->press().pressed()) return;
  const auto screen = pointer_on_screen();
  if (screen && core_->hover(local_of(*screen), bounds())) apply_hover();
}

void GtkPetNative::ensure_poll() {
  // Starts at most one timer: a nonzero poll_ means one is running. It is needed while hovered and
  // also while the window system moves the window.
  if (!poll_ && (core_->hovered() || moving_)) poll_ = g_timeout_add(kHoverPollMs, on_pet_poll, this);
}

// While hovered: the pointer read from the X server (no events come over
// transparent pixels). While the window system moves the window: its end.
gboolean GtkPetNative::poll() {
  if (moving_ && window_) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkModifierType mask{};
    if (pointer && gtk_widget_get_window(window_)) {
      gdk_window_get_device_position(gtk_widget_get_window(window_), pointer, nullptr, nullptr, &mask);
    }
    // The end of a move is seen only in the button state, as the release goes to the window
    // system. With no pointer or window the mask stays 0, which also ends the move.
    if (!(mask & GDK_BUTTON1_MASK)) {
      moving_ = false;
      keep_on_screen();
    }
  }
  // May reach ensure_poll through apply_hover. poll_ is still set at this point, so no second
  // timer is started.
  refresh_pointer();
  if (core_->hovered() || moving_) return G_SOURCE_CONTINUE;
  // Returning G_SOURCE_REMOVE destroys the source, so its id must be forgotten; otherwise
  // ensure_poll would never start another one.
  poll_ = 0;
  return G_SOURCE_REMOVE;
}

void GtkPetNative::keep_on_screen() {
  const auto area = work_area();
  if (!window_ || !area) return;
  const Rect frame = window_frame();
  const Rect kept = pet::flip(pet::clamped_frame(pet::flip(frame), pet::flip(*area)));
  // Moves only when clamping changed the position. A move brings a further configure event, which
  // leads back to position_card.
  if (kept.x != frame.x || kept.y != frame.y) {
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(kept.x)), static_cast<int>(std::lround(kept.y)));
  }
  position_card();
}

void GtkPetNative::configured() {
  // Configure events follow moves and resizes of the pet window, so the card travels along, and
  // the pointer may now be over another part of the pet.
  position_card();
  refresh_pointer();
}

gboolean GtkPetNative::button_press(GdkEventButton* event) {
  // GTK sends extra double and triple click events besides the ordinary presses; only the ordinary
  // ones count here.
  if (!window_ || event->type != GDK_BUTTON_PRESS) return FALSE;
  if (event->button == GDK_BUTTON_SECONDARY) {
    popup_menu(event);
    return TRUE;
  }
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  log_pointer("view", reinterpret_cast<GdkEvent*>(event));
  // Brings the hover state up to date before the press begins, because refresh_pointer does
  // nothing once the press is held.
  refresh_pointer();
  gtk_widget_grab_focus(area_);
  const Rect frame = window_frame();
  // Screen coordinates are used for the pointer and the window's origin, so the distance travelled
  // stays right while the window itself moves under the pointer.
  core_->press_down(Point{event->x_root, event->y_root}, Point{frame.x, frame.y});
  log_pointer("surface-down", reinterpret_cast<GdkEvent*>(event));
  return TRUE;
}

gboolean GtkPetNative::motion(GdkEventMotion* event) {
  if (!window_) return FALSE;
  if (!core_->press().pressed()) {
    // Without a press, a motion event only feeds the hover state and is passed on with FALSE.
    if (core_->hover(local_of(Point{event->x_root, event->y_root}), bounds())) apply_hover();
    return FALSE;
  }
  drag_to(Point{event->x_root, event->y_root}, reinterpret_cast<GdkEvent*>(event), true);
  return TRUE;
}

// A drag step (also a release's position): past the threshold the window
// system takes the move over when it can; otherwise the window follows,
// kept inside the work area.
void GtkPetNative::drag_to(Point screen, GdkEvent* event, bool may_hand_over) {
  const auto step = core_->press_step(screen);
  // Tried only on the step that crosses the threshold. If the host window is gone or refuses, the
  // code below moves the window itself, on this step and the later ones.
  if (step.started_moving && may_hand_over) {
    auto host = host_window_.lock();
    if (host && host->begin_move_drag()) {
      log_pointer("surface-drag", event);
      // The window system now receives the button's release, so press_up will not come. The press
      // is dropped here, and poll watches for the button to go up.
      core_->press_abandon();  // the press is over for us
      moving_ = true;
      ensure_poll();
      return;
    }
  }
  if (step.origin) {
    const auto area = work_area();
    Rect frame = window_frame();
    frame.x = step.origin->x;
    frame.y = step.origin->y;
    // Without a known work area the window follows the pointer unclamped.
    if (area) frame = pet::flip(pet::clamped_frame(pet::flip(frame), pet::flip(*area)));
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(frame.x)), static_cast<int>(std::lround(frame.y)));
    position_card();
  }
  log_pointer("surface-drag", event);
}

gboolean GtkPetNative::button_release(GdkEventButton* event) {
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  // Read before press_up ends the press. It is false after a hand-over, and the event is then
  // passed on.
  const bool pressed = core_->press().pressed();
  // Applies the last position before the press ends. No hand-over is allowed, since the button is
  // already up and a move by the window system would have nothing to follow.
  if (pressed) drag_to(Point{event->x_root, event->y_root}, reinterpret_cast<GdkEvent*>(event), false);
  log_pointer("surface-up", reinterpret_cast<GdkEvent*>(event));
  core_->press_up(Point{event->x_root, event->y_root});
  // Hover was frozen during the press, so it is caught up only after press_up.
  refresh_pointer();
  return pressed;
}

gboolean GtkPetNative::key_press(GdkEventKey* event) {
  if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_space) return FALSE;
  core_->key_activate();
  return TRUE;
}

void GtkPetNative::control_clicked(GtkWidget* button) {
  core_->control_pressed(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "orvella-tag")));
}

void GtkPetNative::popup_menu(GdkEventButton* event) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : pet::menu_items(core_->snapshot())) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
    // The tag, not the position in the menu, names the choice; on_menu_item reads it back and
    // hands it to the core.
    g_object_set_data(G_OBJECT(entry), "orvella-tag", GINT_TO_POINTER(item.tag));
    g_signal_connect(entry, "activate", G_CALLBACK(on_menu_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_widget_show(entry);
  }
  gtk_widget_set_name(menu, "orvella-companion-menu");
  gtk_menu_attach_to_widget(GTK_MENU(menu), area_, nullptr);
  // The menu goes once it is closed (held until then: it may close twice).
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // Destruction waits for an idle moment because activating an item closes the
                     // menu first and emits the item's "activate" after that; destroying at once
                     // would lose the choice.
                     g_idle_add_full(
                         G_PRIORITY_DEFAULT_IDLE,
                         [](gpointer widget) {
                           // The reference held by the idle source keeps the object valid, so a
                           // second run on a menu already destroyed does no harm.
                           gtk_widget_destroy(GTK_WIDGET(widget));
                           return G_SOURCE_REMOVE;
                         },
                         g_object_ref(shell), g_object_unref);
                   }),
                   nullptr);
  // The former menu may still await its idle destruction. Its weak pointer is removed first, or
  // its end would set the field to null while it names the new menu.
  unweak(menu_);
  menu_ = menu;
  weak(menu_);
  gtk_menu_popup_at_pointer(GTK_MENU(menu), reinterpret_cast<GdkEvent*>(event));
}

PetSurfaceFacts GtkPetNative::facts() const {
  PetSurfaceFacts out;
  GtkWidget* parent = page_ ? gtk_widget_get_parent(GTK_WIDGET(page_)) : nullptr;
  // The parent is tested before each comparison because home_ and card_box_ may be null too; a
  // page without a parent must give "none".
  out.page = parent && parent == home_ ? "window" : parent && parent == card_box_ ? "card" : "none";
  out.card_shown = card_ && gtk_widget_get_visible(card_);
  if (menu_ && gtk_widget_get_visible(menu_)) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* at = items; at; at = at->next) out.menu.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(at->data)));
    // Frees the list only; the items belong to the menu.
    g_list_free(items);
  }
  return out;
}

bool GtkPetNative::choose(const std::string& title) {
  if (!menu_) return false;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
  GtkWidget* chosen = nullptr;
  for (GList* at = items; at; at = at->next) {
    // The loop does not stop at a match, so of several items with the same title the last one is
    // chosen.
    if (title == gtk_menu_item_get_label(GTK_MENU_ITEM(at->data))) chosen = GTK_WIDGET(at->data);
  }
  g_list_free(items);
  if (!chosen) return false;
  // TRUE closes the menu as well, so this takes the same path as a click: deactivate, then the
  // item's "activate" with its tag.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu_), chosen, TRUE);
  return true;
}

// ---- the pointer log ----

void GtkPetNative::log_pointer(const char* phase, GdkEvent* event) {
  auto& log = core_->pointer_log();
  // Leaves before anything is measured when the log is off, as this runs on each press, release
  // and drag step.
  if (!log.on() || !window_) return;
  pet::PointerKind kind;
  double x_root = 0, y_root = 0, x = 0, y = 0;
  // Only the primary button is logged: its press, its release, and motion while it is held. Other
  // events return without a record.
  if (event->type == GDK_BUTTON_PRESS && event->button.button == GDK_BUTTON_PRIMARY) {
    kind = pet::PointerKind::down;
  } else if (event->type == GDK_BUTTON_RELEASE && event->button.button == GDK_BUTTON_PRIMARY) {
    kind = pet::PointerKind::up;
  } else if (event->type == GDK_MOTION_NOTIFY && (event->motion.state & GDK_BUTTON1_MASK)) {
    kind = pet::PointerKind::dragged;
  } else {
    return;
  }
  gdk_event_get_root_coords(event, &x_root, &y_root);
  gdk_event_get_coords(event, &x, &y);
  const Rect frame = window_frame();
  const bool in_frame = Rect{frame.x, frame.y, frame.width, frame.height}.contains(Point{x_root, y_root});
  GdkWindow* event_window = gdk_event_get_window(event);
  GdkWindow* pet_window = gtk_widget_get_window(window_);
  // Compares toplevels, because an event may carry the GdkWindow of a child inside the pet window.
  const bool of_pet = event_window && gdk_window_get_toplevel(event_window) == pet_window;
  // The core's log decides from the kind of event, its place and the press state, so the costlier
  // lookups below run only for records that are written.
  if (!log.wants(kind, in_frame, of_pet, core_->press().pressed())) return;
  const Point local = local_of(Point{x_root, y_root});
  GtkAllocation at{};
  gtk_widget_get_allocation(area_, &at);
  // The widget under the point: a visible button, else the surface.
  const char* hit = "none";
  bool hit_surface = false;
  const Rect b = bounds();
  // Starts from the surface and lets a visible button that contains the point replace it. Outside
  // the area the hit stays "none".
  if (b.contains(local)) {
    hit = G_OBJECT_TYPE_NAME(area_);
    hit_surface = true;
    for (const auto& c : pet::controls(b, core_->snapshot(), core_->expanded(), core_->hovered())) {
      if (!c.hidden && c.frame.contains(local)) {
        hit = G_OBJECT_TYPE_NAME(buttons_[static_cast<std::size_t>(c.tag)]);
        hit_surface = false;
      }
    }
  }
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(window_));
  gpointer event_widget = nullptr;
  // GTK stores the owning widget as the user data of its GdkWindow, which leads from the event to
  // the toplevel it was sent to.
  if (event_window) gdk_window_get_user_data(event_window, &event_widget);
  GtkWidget* event_toplevel = event_widget ? gtk_widget_get_toplevel(GTK_WIDGET(event_widget)) : nullptr;
  const auto uptime = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const bool body = pet::on_pet(local, pet::pet_rect(b, core_->snapshot()), core_->frame());
  // The coordinates differ in kind: "screen", "quartz" and "origin" are root coordinates with y
  // downward, "eventPoint" is relative to the event's window, and "local" has y upward from the
  // area's bottom. "drag" and "moved" show the press at the time of the call, so button_press logs
  // once before and once after press_down.
  const Json record = {
      {"phase", phase},
      {"event", static_cast<int>(kind)},
      {"eventWindow", event_toplevel ? static_cast<std::int64_t>(x11_window_number(event_toplevel)) : 0},
      {"pid", static_cast<std::int64_t>(::getpid())},
      {"uptime", uptime},
      {"eventWindowClass", event_toplevel ? G_OBJECT_TYPE_NAME(event_toplevel) : "none"},
      {"petWindow", static_cast<std::int64_t>(x11_window_number(window_))},
      {"screen", Json::array({x_root, y_root})},
      {"eventPoint", Json::array({x, y})},
      {"quartz", Json::array({x_root, y_root})},
      {"local", Json::array({local.x, local.y})},
      {"origin", Json::array({frame.x, frame.y})},
      {"size", Json::array({frame.width, frame.height})},
      {"surfaceFrame", Json::array({at.x, at.y, at.width, at.height})},
      {"hit", hit},
      {"content", content ? G_OBJECT_TYPE_NAME(content) : "none"},
      {"bodyHit", body},
      {"hitSurface", hit_surface},
      {"ignored", !core_->takes_input(local, b)},
      {"drag", core_->press().pressed()},
      {"moved", core_->press().moved()},
      {"visible", static_cast<bool>(gtk_widget_get_visible(window_))},
      {"movableByBackground", false},
      {"mouseDownCanMoveWindow", false},
  };
  log.write(kind, record);
}

// The backend's surface: the core with this native, made on the main thread's first use.
class GtkPetSurface final : public PetSurface {
 public:
  explicit GtkPetSurface(std::shared_ptr<Backend::Shared> shared) {
    auto native = std::make_unique<GtkPetNative>(std::move(shared));
    // The raw pointer is taken before ownership moves into the core. The two refer to each other,
    // so attach can run only once the core exists; from then on the core owns the native, and the
    // native merely points back.
    auto* raw = native.get();
    core_ = std::make_unique<pet::SurfaceCore>(std::move(native));
    raw->attach(core_.get());
  }
  std::int32_t sync(BackendWindow* window, BackendWebview* page, std::string_view snapshot) override {
    return core_->sync(window, page, snapshot);
  }
  void clear() override { core_->clear(); }
  std::int32_t layout(std::uint16_t height) override { return core_->layout(height); }
  std::int32_t paint(std::string_view bytes) override { return core_->paint(bytes); }
  pet::SurfaceCore& core() { return *core_; }

 private:
  std::unique_ptr<pet::SurfaceCore> core_;
};

}  // namespace

PetSurfaceFacts pet_surface_facts() {
  // With no surface installed the answer is the same as for a page in neither place: no card and
  // an empty menu.
  if (!installed_native) return PetSurfaceFacts{"none", false, {}};
  return installed_native->facts();
}

// False when no surface is installed, no menu exists or no item has this title.
bool choose_pet_menu_item(const std::string& title) { return installed_native && installed_native->choose(title); }

std::unique_ptr<PetSurface> make_pet_surface(const std::shared_ptr<Backend::Shared>& shared) {
  return std::make_unique<GtkPetSurface>(shared);
}

}  // namespace host::webkitgtk
