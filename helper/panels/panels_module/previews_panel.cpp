// Before Xlib, whose macros (Status, Bool) would rewrite the base's names.
#include "platform/x11/tree.hpp"

#include "helper/panels/panels_module/previews_panel.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gdk/gdkx.h>

#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "helper/panels/panels_module/accessible_item.hpp"
#include "helper/panels/panels_module/accessible_view.hpp"
#include "helper/panels/panels_module/overlay.hpp"
#include "helper/panels/panels_module/previews_paint.hpp"

namespace panels_module {

namespace {

constexpr const char* kPreviewsTitle = "Orvella Application Previews";
// Serves both as the window role and as the instance part of the X class hint; the next constant
// is the class part.
constexpr const char* kPreviewsIdentifier = "orvella-computer-previews";
constexpr const char* kPreviewsClass = "Orvella Edu Computer Use";

// The items after a new scene: the same objects where they stay, so a tool
// that holds one keeps it while the previews move.
void update_items(Previews& shown, const orvella_previews_scene* scene) {
  if (shown.view == nullptr) return;
  AtkObject* parent = gtk_widget_get_accessible(shown.view);
  // Items 0 and 1 are the close and open-original controls, in the order of the scene's controls;
  // card i is item 2 + i. previews_create sets up the first two before a scene can arrive.
  for (int j = 0; j < 2; ++j) {
    const auto& control = scene->controls[j];
    update_item(shown.items[static_cast<std::size_t>(j)], control.label, control.label, control.x, control.y,
                control.width, control.height, control.hidden == 0, control.enabled != 0);
  }
  // A negative count has to become 0 before the conversion, which would otherwise make it a huge
  // unsigned number.
  const auto cards = static_cast<std::size_t>(std::max(scene->card_count, 0));
  // Surplus items go from the end, so the remaining indexes stay valid. The signal carries the
  // item's old index, which is the size after the pop: of five items the last goes as index 4.
  while (shown.items.size() > 2 + cards) {
    AtkObject* gone = shown.items.back();
    shown.items.pop_back();
    g_signal_emit_by_name(parent, "children-changed::remove", static_cast<guint>(shown.items.size()), gone);
    // The reference is given up only after the signal, so that listeners are handed a live object.
    g_object_unref(gone);
  }
  for (std::size_t index = 0; index < cards; ++index) {
    if (2 + index >= shown.items.size()) {
      shown.items.push_back(make_item(shown, static_cast<int>(index)));
      g_signal_emit_by_name(parent, "children-changed::add", static_cast<guint>(2 + index), shown.items.back());
    }
    // Items follow the position in the scene, not the picture: when the cards change order, the
    // same object takes the label and place of the card now at its index.
    const auto& card = scene->cards[index];
    // The card's place is its image, where a click selects it.
    update_item(shown.items[2 + index], card.label, card.help, card.x + kPreviewsMargin, card.y + kPreviewsMargin,
                std::max(0.0, card.width - 2 * kPreviewsMargin), std::max(0.0, card.height - 2 * kPreviewsMargin), true,
                true);
  }
}

// Gives up the panel's own references; an item that a tool still references lives on.
void forget_items(Previews& shown) {
  for (AtkObject* item : shown.items) g_object_unref(item);
  shown.items.clear();
}

// Releases the cards' images before the list is emptied. A decoded PNG survives this while
// shown.pngs holds its own reference.
void forget_scene(Previews& shown) {
  for (auto& card : shown.cards)
    if (card.image != nullptr) cairo_surface_destroy(card.image);
  shown.cards.clear();
}

gboolean on_previews_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  paint_previews(cr, *static_cast<const Previews*>(data));
  // TRUE ends the draw signal here, so the widget's default drawing does not run.
  return TRUE;
}

// Sets a shape of the panel's X window from a region, on the server at once.
// GDK keeps shapes of its own for its windows and may cut them to a size it
// has not caught up with; the panel's shapes go to X directly.
void set_x_shape(GtkWidget* window, int kind, cairo_region_t* region) {
  GdkWindow* own = gtk_widget_get_window(window);
  // Until the widget is realized there is no X window to shape.
  if (own == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(window);
  Display* x = gdk_x11_display_get_xdisplay(display);
  const ::Window xid = gdk_x11_window_get_xid(own);
  // GDK ends the process on an X error outside a trap; inside one, a window that is already gone
  // does no harm.
  gdk_x11_display_error_trap_push(display);
  if (region == nullptr) {
    // No mask removes the shape, so the window gets its full rectangle back. That is the opposite
    // of an empty region, which takes the branch below with no rectangles and leaves no area at
    // all.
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
    // YXBanded promises the server rectangles sorted by y, then x, in bands, which is how a cairo
    // region keeps them. Rectangles in another order could be refused with an error.
    XShapeCombineRectangles(x, xid, kind, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet, YXBanded);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
}

// The panel's shape, without a compositor: what is drawn, shadows included.
void previews_reshape(Previews& shown) {
  if (shown.window == nullptr) return;
  // With a compositor the transparent pixels already show what is below, so a shape left from a
  // time without one is removed.
  if (gdk_screen_is_composited(gtk_widget_get_screen(shown.window))) {
    set_x_shape(shown.window, ShapeBounding, nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  auto add = [&](double x, double y, double width, double height) {
    // The added pixel makes up for the floor: x 10.6 and width 20 give 10 with width 21, reaching
    // 31 and so covering 30.6.
    const cairo_rectangle_int_t r{static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)),
                                  static_cast<int>(std::ceil(width)) + 1, static_cast<int>(std::ceil(height)) + 1};
    cairo_region_union_rectangle(region, &r);
  };
  // The whole card frame counts, not only the image, because the shadow spreads past the image by
  // up to 6 at the sides and 9 below.
  for (const auto& card : shown.cards) add(card.x, card.y, card.width, card.height);
  for (const auto& control : shown.controls)
    if (!control.hidden) add(control.x, control.y - 1, control.width, control.height + 2);
  // X has no empty bounding shape that keeps the window mapped usefully; one
  // pixel in the corner stands for nothing drawn.
  if (cairo_region_is_empty(region)) add(0, 0, 0, 0);
  set_x_shape(shown.window, ShapeBounding, region);
  cairo_region_destroy(region);
}

// Turns a root-window point into the window-system space. A point has no height to subtract,
// unlike a frame: on a screen 1080 high, root y 200 becomes 880.
void to_window_system(double x_root, double y_root, double* x, double* y) {
  *x = x_root;
  *y = first_screen_top() - y_root;
}

gboolean on_previews_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& shown = *static_cast<Previews*>(data);
  // Other buttons, and clicks before previews_set_input has given a pointer function, are left to
  // GTK.
  if (event->button != 1 || shown.pointer == nullptr) return FALSE;
  // GDK reports a double or triple click as an extra event beside the ordinary press. Swallowing
  // it keeps one down for each real press.
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
  double x = 0, y = 0;
  to_window_system(event->x_root, event->y_root, &x, &y);
  // on_previews_motion reads this flag to tell a drag from a plain move.
  shown.pressed = event->type == GDK_BUTTON_PRESS;
  // A press on a card gives the panel the keyboard (an override-redirect
  // window gets it only when it asks), so the card's keys reach it.
  if (shown.pressed)
    if (GdkWindow* own = gtk_widget_get_window(shown.window)) {
      GdkDisplay* display = gtk_widget_get_display(shown.window);
      gdk_x11_display_error_trap_push(display);
      // The event's time lets the server drop the request when the focus has changed since the
      // click. The trap covers the error X gives when the window is not viewable.
      XSetInputFocus(gdk_x11_display_get_xdisplay(display), gdk_x11_window_get_xid(own), RevertToParent, event->time);
      gdk_x11_display_error_trap_pop_ignored(display);
      // X focus only brings the keys to the window; this makes the view the widget that receives
      // them inside it.
      gtk_widget_grab_focus(shown.view);
    }
  shown.pointer(shown.context, event->type == GDK_BUTTON_PRESS ? 0 : 2, x, y);
  return TRUE;
}

gboolean on_previews_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto& shown = *static_cast<Previews*>(data);
  if (shown.pointer == nullptr) return FALSE;
  double x = 0, y = 0;
  to_window_system(event->x_root, event->y_root, &x, &y);
  shown.pointer(shown.context, shown.pressed ? 1 : 3, x, y);
  return TRUE;
}

gboolean on_previews_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  auto& shown = *static_cast<Previews*>(data);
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
      // on_previews_key takes a negative code as a key that the cards do not use.
      return -1;
  }
}

gboolean on_previews_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& shown = *static_cast<Previews*>(data);
  const int code = key_code(event->keyval);
  // FALSE lets the event go on to GTK's other handlers; for a known key, the helper's answer
  // decides on the next line whether it stops here.
  if (shown.key == nullptr || code < 0) return FALSE;
  return shown.key(shown.context, code, (event->state & GDK_SHIFT_MASK) != 0 ? 1 : 0) != 0 ? TRUE : FALSE;
}

// A control's label shows as its tooltip.
gboolean on_previews_tooltip(GtkWidget*, gint x, gint y, gboolean, GtkTooltip* tooltip, gpointer data) {
  for (const auto& control : static_cast<const Previews*>(data)->controls) {
    // The pointer position and the controls are both in the view's space, y down, so no conversion
    // is needed. The right and bottom edges are exclusive, so a control at 10 with width 30 covers
    // 10 up to but not including 40.
    if (control.hidden || control.label.empty() || x < control.x || y < control.y || x >= control.x + control.width ||
        y >= control.y + control.height)
      continue;
    gtk_tooltip_set_text(tooltip, control.label.c_str());
    const GdkRectangle area{static_cast<int>(std::floor(control.x)), static_cast<int>(std::floor(control.y)),
                            static_cast<int>(std::ceil(control.width)), static_cast<int>(std::ceil(control.height))};
    // The tip is tied to the control's area, so GTK asks again when the pointer leaves it and the
    // text can change.
    gtk_tooltip_set_tip_area(tooltip, &area);
    return TRUE;
  }
  return FALSE;
}

::Window owner_top_level(Display* x, GdkDisplay* display, std::uint64_t owner) {
  // The owner may have closed its window already; the trap keeps the failed query from ending the
  // process. The callers treat 0 as an owner that is gone.
  gdk_x11_display_error_trap_push(display);
  const ::Window top = platform::x11::top_level(x, static_cast<::Window>(owner));
  gdk_x11_display_error_trap_pop_ignored(display);
  return top;
}

}  // namespace

// Builds the hidden window once; a repeated call finds it and reports success. The signal handlers
// are given the address of `shown`, so it must neither move nor go away before previews_destroy.
int previews_create(Previews& shown) {
  if (shown.window != nullptr) return 1;
  GtkWidget* window = overlay_window(kPreviewsTitle);
  gtk_window_set_role(GTK_WINDOW(window), kPreviewsIdentifier);
  GtkWidget* view = make_view(shown);
  gtk_widget_set_app_paintable(view, TRUE);
  // on_previews_button moves the keyboard to the view, which GTK allows only for a widget that can
  // take focus.
  gtk_widget_set_can_focus(view, TRUE);
  // GTK emits query-tooltip only on a widget with this flag.
  gtk_widget_set_has_tooltip(view, TRUE);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_previews_tooltip), &shown);
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                  GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(view, "draw", G_CALLBACK(on_previews_draw), &shown);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_previews_button), &shown);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_previews_button), &shown);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_previews_motion), &shown);
  g_signal_connect(view, "enter-notify-event", G_CALLBACK(on_previews_crossing), &shown);
  g_signal_connect(view, "leave-notify-event", G_CALLBACK(on_previews_crossing), &shown);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_previews_key), &shown);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  atk_object_set_name(gtk_widget_get_accessible(window), kPreviewsTitle);
  shown.window = window;
  shown.view = view;
  // The list must start with exactly the close and then the open-original item, since update_items
  // finds them by index, so leftovers are dropped first.
  forget_items(shown);
  shown.items.push_back(make_item(shown, kCloseTarget));
  shown.items.push_back(make_item(shown, kOpenTarget));
  shown.x = 0;
  shown.y = 0;
  shown.width = 900;
  shown.height = 700;
  gtk_window_resize(GTK_WINDOW(window), 900, 700);
  // Realizing creates the X window without mapping it. The class hint, the shapes and
  // previews_window all need its id while the panel is still hidden.
  gtk_widget_realize(window);
  if (GdkWindow* own = gtk_widget_get_window(window)) {
    Display* x = gdk_x11_display_get_xdisplay(gtk_widget_get_display(window));
    XClassHint hint{const_cast<char*>(kPreviewsIdentifier), const_cast<char*>(kPreviewsClass)};
    // This comes after realizing, so it replaces the class GDK gave the window. Xlib writes the
    // strings into a property and does not change them, hence the casts.
    XSetClassHint(x, gdk_x11_window_get_xid(own), &hint);
  }
  // Nothing takes the pointer until the helper says where the cards are.
  cairo_region_t* nothing = cairo_region_create();
  // The region is empty, not null: a null one would open the whole window to the pointer.
  set_x_shape(window, ShapeInput, nothing);
  cairo_region_destroy(nothing);
  previews_reshape(shown);
  return 1;
}

// The images and items go first and do not depend on the window, so a call without one still
// releases them, and a second call finds nothing left. The input functions stay set, and a window
// created later uses them again.
void previews_destroy(Previews& shown) {
  forget_scene(shown);
  forget_items(shown);
  for (auto& cached : shown.pngs) cairo_surface_destroy(cached.surface);
  shown.pngs.clear();
  if (shown.window == nullptr) return;
  // The display is fetched while the widget still exists, as the sync after its destruction needs
  // it.
  GdkDisplay* display = gtk_widget_get_display(shown.window);
  gtk_widget_destroy(shown.window);
  shown.window = nullptr;
  shown.view = nullptr;
  // Waits until the server has carried out the destruction, so that the window is gone from the
  // screen on return.
  gdk_display_sync(display);
}

void previews_set_frame(Previews& shown, double x, double y, double width, double height) {
  if (shown.window == nullptr) return;
  // The frame is kept as it was given; previews_frame returns these values, not the rounded pixels
  // sent to X.
  shown.x = x;
  shown.y = y;
  shown.width = width;
  shown.height = height;
  const double top = first_screen_top();
  // X refuses a window of zero width or height, so an empty frame still gets one pixel.
  const int wide = std::max(1, static_cast<int>(std::lround(width)));
  const int high = std::max(1, static_cast<int>(std::lround(height)));
  // The frame's top edge becomes X's y: with the screen top at 1080, y 100 and height 700 give
  // 1080 - 100 - 700 = 280.
  const int left = static_cast<int>(std::lround(x)), upper = static_cast<int>(std::lround(top - y - height));
  // The view's size request is the least size the window can take, so it changes before the
  // resize; otherwise the old request would hold back a shrink.
  gtk_widget_set_size_request(shown.view, wide, high);
  gtk_window_resize(GTK_WINDOW(shown.window), wide, high);
  gtk_window_move(GTK_WINDOW(shown.window), left, upper);
  // GTK may leave its own resize to a later layout pass; this gives the new place and size to the
  // X window right away, also while it is hidden.
  if (GdkWindow* own = gtk_widget_get_window(shown.window)) gdk_window_move_resize(own, left, upper, wide, high);
  gtk_widget_queue_draw(shown.view);
}

int previews_frame(const Previews& shown, double* x, double* y, double* width, double* height) {
  // Without a window the four outputs are left untouched, so the caller has to check the result.
  if (shown.window == nullptr) return 0;
  *x = shown.x;
  *y = shown.y;
  *width = shown.width;
  *height = shown.height;
  return 1;
}

void previews_order_out(Previews& shown) {
  if (shown.window == nullptr) return;
  gtk_widget_hide(shown.window);
  // Waits for the server, so the panel is off the screen once this returns.
  gdk_display_sync(gtk_widget_get_display(shown.window));
}

void previews_order_above(Previews& shown, std::uint64_t owner) {
  if (shown.window == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(shown.window);
  Display* x = gdk_x11_display_get_xdisplay(display);
  const ::Window sibling = owner_top_level(x, display, owner);
  // Without the owner's top-level window there is nothing to stand above, so a panel that is
  // showing is hidden too.
  if (sibling == 0) {
    previews_order_out(shown);
    return;
  }
  // Showing comes before the restack, because GDK also raises a window it shows; in the other
  // order the panel would end up above everything else.
  gtk_widget_show(shown.window);
  GdkWindow* own = gtk_widget_get_window(shown.window);
  if (own == nullptr) return;
  const ::Window self = gdk_x11_window_get_xid(own);
  gdk_x11_display_error_trap_push(display);
  // The hint names the owner's window itself, while the restack below needs its top-level one: X
  // stacks a window only relative to a sibling, a child of the same parent.
  XSetTransientForHint(x, self, static_cast<::Window>(owner));
  XWindowChanges changes{};
  changes.sibling = sibling;
  changes.stack_mode = Above;
  // The popup is override-redirect, so the server carries this out itself and does not pass it to
  // the window manager.
  XConfigureWindow(x, self, CWSibling | CWStackMode, &changes);
  gdk_x11_display_error_trap_pop_ignored(display);
  // The round trip makes sure the panel is shown and stacked before the caller goes on.
  gdk_display_sync(display);
}

int previews_visible(const Previews& shown) {
  return shown.window != nullptr && gtk_widget_get_visible(shown.window) ? 1 : 0;
}

int previews_above(Previews& shown, std::uint64_t owner) {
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
      // Windows in between do not matter: for owner, other, panel the result is 1, for panel,
      // owner it is 0.
      if (children[index] == sibling) owner_seen = true;
      if (children[index] == self && owner_seen) found = 1;
    }
    // Xlib allocated the list and the caller must free it.
    XFree(children);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return found;
}

void previews_set_input_region(Previews& shown, const double* rects, int count) {
  if (shown.window == nullptr) return;
  cairo_region_t* region = cairo_region_create();
  for (int index = 0; index < count; ++index) {
    // Each rectangle takes four doubles, so rectangle 2 starts at rects[8]. They are already in
    // the panel's own space, y down, and need no flip.
    const double* r = rects + 4 * index;
    const cairo_rectangle_int_t box{static_cast<int>(std::floor(r[0])), static_cast<int>(std::floor(r[1])),
                                    static_cast<int>(std::ceil(r[2])), static_cast<int>(std::ceil(r[3]))};
    cairo_region_union_rectangle(region, &box);
  }
  // The region replaces the previous one as a whole; with a count of 0 it is empty and clicks pass
  // through the panel everywhere.
  if (GdkWindow* own = gtk_widget_get_window(shown.window)) gdk_window_input_shape_combine_region(own, region, 0, 0);
  cairo_region_destroy(region);
  // Every client sees the new region once this returns.
  gdk_display_sync(gtk_widget_get_display(shown.window));
}

// Replaces the shown scene: the new images are built first, then the old ones released, then the
// controls, the accessible items and the shape brought up to date, and a redraw queued. Without a
// window or a scene the old picture stays.
void previews_draw(Previews& shown, const orvella_previews_scene* scene) {
  if (shown.window == nullptr || scene == nullptr) return;
  std::vector<CachedPng> kept;
  std::vector<DrawnCard> cards;
  for (int index = 0; index < scene->card_count; ++index) {
    const auto& in = scene->cards[index];
    DrawnCard card{in.x, in.y, in.width, in.height, in.front != 0, nullptr};
    // A live frame wins over PNG bytes when a card has both. With neither, the image stays null
    // and the card is not drawn, though it still gets an accessible item.
    if (in.bgra != nullptr && in.pixels_wide > 0 && in.pixels_high > 0)
      card.image = bgra_surface(in.bgra, in.pixels_wide, in.pixels_high);
    else if (in.png != nullptr && in.png_size > 0)
      card.image = png_surface(shown, in.png, in.png_size, kept);
    cards.push_back(card);
  }
  // The old surfaces may go only now, because png_surface searched shown.pngs during the loop.
  // Those used again survive through the references it added for the card and for `kept`.
  forget_scene(shown);
  for (auto& cached : shown.pngs) cairo_surface_destroy(cached.surface);
  shown.pngs = std::move(kept);
  shown.cards = std::move(cards);
  for (int j = 0; j < 2; ++j) {
    const auto& in = scene->controls[j];
    // The label is copied into the panel's state. A null one becomes empty, which
    // on_previews_tooltip passes over.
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
  update_items(shown, scene);
  // The shape is computed from shown.cards and shown.controls, so both must already hold the new
  // scene.
  previews_reshape(shown);
  gdk_display_flush(gtk_widget_get_display(shown.window));
  // The painting itself happens later, from the main loop, and reads the state stored above.
  gtk_widget_queue_draw(shown.view);
}

// Asks GDK for the position directly, so it works without the panel's window and wherever the
// pointer is. On 0 the outputs are left untouched.
int previews_pointer(double* x, double* y) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return 0;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* device = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (device == nullptr) return 0;
  int root_x = 0, root_y = 0;
  gdk_device_get_position(device, nullptr, &root_x, &root_y);
  to_window_system(root_x, root_y, x, y);
  return 1;
}

// May be called before or after previews_create, since the handlers look the functions up at each
// event. A null pointer or key function makes them decline the events concerned.
void previews_set_input(Previews& shown, orvella_previews_pointer_function pointer, orvella_previews_key_function key,
                        orvella_previews_press_function press, void* context) {
  shown.pointer = pointer;
  shown.key = key;
  shown.press = press;
  shown.context = context;
}

// The id exists from previews_create on, because the window is realized there, so a hidden panel
// has one too; 0 means no window.
uint64_t previews_window(const Previews& shown) {
  if (shown.window == nullptr) return 0;
  GdkWindow* own = gtk_widget_get_window(shown.window);
  return own != nullptr ? gdk_x11_window_get_xid(own) : 0;
}

}  // namespace panels_module
