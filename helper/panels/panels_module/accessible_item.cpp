/*
 * Implements one accessible push button as an ATK object that also answers the action and
 * component interfaces. make_item ties it to a panel and a target number, and update_item then
 * copies in its name, place and state. Queries from accessibility tools read those stored fields,
 * while a click goes out through the panel's press callback with the target. The item keeps a
 * plain pointer to the panel, so the panel must outlive any query that follows it.
 */
#include "helper/panels/panels_module/accessible_item.hpp"

#include <cmath>

#include "helper/panels/panels_module/previews_state.hpp"

namespace panels_module {

namespace {

struct PreviewsItem {
  // Must stay the first member: GObject casts treat the item and its parent instance as one
  // address.
  AtkObject parent;
  Previews* previews;          // the panel whose item it is
  int target;                  // the press's target (see panels_module.h)
  double x, y, width, height;  // the panel's space
  // Holds the last value set, against which update_item compares so that only real changes are
  // announced.
  gboolean shown;
  gboolean enabled;
};

struct PreviewsItemClass {
  AtkObjectClass parent_class;
};

// Declared ahead because the type macro below names both before they are defined.
void previews_item_action_init(AtkActionIface* iface);
void previews_item_component_init(AtkComponentIface* iface);

G_DEFINE_TYPE_WITH_CODE(PreviewsItem, previews_item, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, previews_item_action_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, previews_item_component_init))

PreviewsItem* as_item(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, previews_item_get_type(), PreviewsItem);
}

// Runs inside g_object_new, before make_item fills in the panel and target. Both flags start TRUE,
// so a first update to hidden or disabled is announced and one to shown and enabled is silent.
void previews_item_init(PreviewsItem* item) {
  item->previews = nullptr;
  item->target = 0;
  item->x = item->y = item->width = item->height = 0;
  item->shown = TRUE;
  item->enabled = TRUE;
}

// Extends the parent class's set, which the caller then owns, from the flags as they are at the
// time of the query.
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

// Searches the panel's list by address, so the answer follows its current order: the fourth entry
// gives 3, and an item no longer listed gives -1.
gint previews_item_index_in_parent(AtkObject* object) {
  const auto& items = as_item(object)->previews->items;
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
  const auto& shown = *item->previews;
  // Only index 0 exists, as previews_item_n_actions reports; a refusal returns FALSE without
  // calling the panel.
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

// Rounds the stored place and skips null outputs. With the view's origin at (200, 100) on the
// screen, an item at x 12.5, y 30 is reported at (213, 130) in screen coordinates and at (13, 30)
// otherwise.
void previews_item_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType coords) {
  const PreviewsItem* item = as_item(component);
  gint left = 0, top = 0;
  // The view fills the panel: its window and parent spaces are the panel's.
  if (coords == ATK_XY_SCREEN)
    if (GtkWidget* view = item->previews->view; view != nullptr)
      if (GdkWindow* own = gtk_widget_get_window(view)) gdk_window_get_origin(own, &left, &top);
  if (x != nullptr) *x = left + static_cast<gint>(std::lround(item->x));
  if (y != nullptr) *y = top + static_cast<gint>(std::lround(item->y));
  if (width != nullptr) *width = static_cast<gint>(std::lround(item->width));
  if (height != nullptr) *height = static_cast<gint>(std::lround(item->height));
}

void previews_item_component_init(AtkComponentIface* iface) { iface->get_extents = previews_item_extents; }

}  // namespace

// The panel's view must already exist, since its accessible becomes the parent. The item is not
// added to the panel's list here; until the caller does so, its index in the parent is -1.
AtkObject* make_item(Previews& previews, int target) {
  PreviewsItem* item = as_item(g_object_new(previews_item_get_type(), nullptr));
  item->previews = &previews;
  item->target = target;
  AtkObject* object = ATK_OBJECT(item);
  atk_object_set_role(object, ATK_ROLE_PUSH_BUTTON);
  atk_object_set_parent(object, gtk_widget_get_accessible(previews.view));
  return object;
}

void update_item(AtkObject* object, const char* name, const char* description, double x, double y, double width,
                 double height, bool shown, bool enabled) {
  // A null name counts as empty. Comparing first keeps a repeated scene from setting the same text
  // again.
  if (g_strcmp0(atk_object_get_name(object), name != nullptr ? name : "") != 0)
    atk_object_set_name(object, name != nullptr ? name : "");
  if (g_strcmp0(atk_object_get_description(object), description != nullptr ? description : "") != 0)
    atk_object_set_description(object, description != nullptr ? description : "");
  PreviewsItem* item = as_item(object);
  item->x = x;
  item->y = y;
  item->width = width;
  item->height = height;
  // The flag is stored before the notifications, so a listener that asks for the state set in
  // reply gets the new value.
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

}  // namespace panels_module
