/*
 * Defines a drawing area that knows its panel, and an accessible type that presents the panel's
 * items as children. make_view stores the panel in the new widget, and GTK makes the accessible
 * from the type set in the widget's class. Child queries go from accessible to widget to panel and
 * read the item list live, so no copy needs updating.
 */
#include "helper/panels/panels_module/accessible_view.hpp"

#include <gtk/gtk-a11y.h>

#include "helper/panels/panels_module/previews_state.hpp"

namespace panels_module {

namespace {

// The view's accessible: a drawing area's, whose children are the items.
struct PreviewsViewAccessible {
  GtkWidgetAccessible parent;
};

struct PreviewsViewAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};

G_DEFINE_TYPE(PreviewsViewAccessible, previews_view_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)

// The panel's view: a drawing area with that accessible.
struct PreviewsView {
  GtkDrawingArea parent;
  Previews* previews;  // the panel whose view it is
};

struct PreviewsViewClass {
  GtkDrawingAreaClass parent_class;
};

// Declared ahead because previews_of casts to the view type before the macro that defines it.
GType previews_view_get_type();

// The previews whose current view has this accessible; none for a view gone
// or replaced.
const Previews* previews_of(AtkObject* object) {
  // A tool can hold the accessible longer than the widget lives; GTK then gives null here.
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(object));
  if (widget == nullptr) return nullptr;
  const Previews* previews = G_TYPE_CHECK_INSTANCE_CAST(widget, previews_view_get_type(), PreviewsView)->previews;
  return previews != nullptr && previews->view == widget ? previews : nullptr;
}

gint previews_view_n_children(AtkObject* object) {
  const Previews* previews = previews_of(object);
  return previews != nullptr ? static_cast<gint>(previews->items.size()) : 0;
}

AtkObject* previews_view_ref_child(AtkObject* object, gint index) {
  const Previews* previews = previews_of(object);
  // The negative check comes before the cast, which would turn -1 into a huge index. With three
  // items, 0 to 2 are accepted.
  if (previews == nullptr || index < 0 || static_cast<std::size_t>(index) >= previews->items.size()) return nullptr;
  // The caller gets its own reference, so the child survives if the panel drops the item.
  return ATK_OBJECT(g_object_ref(previews->items[static_cast<std::size_t>(index)]));
}

void previews_view_accessible_init(PreviewsViewAccessible*) {}

void previews_view_accessible_class_init(PreviewsViewAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_n_children = previews_view_n_children;
  atk->ref_child = previews_view_ref_child;
}

G_DEFINE_TYPE(PreviewsView, previews_view, GTK_TYPE_DRAWING_AREA)

void previews_view_init(PreviewsView* view) { view->previews = nullptr; }

void previews_view_class_init(PreviewsViewClass* klass) {
  // Without this the view would get the inherited accessible type, and the items would not be
  // listed.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), previews_view_accessible_get_type());
}

}  // namespace

GtkWidget* make_view(Previews& previews) {
  GtkWidget* view = GTK_WIDGET(g_object_new(previews_view_get_type(), nullptr));
  // The panel's own view field is not set here: until the caller stores this widget there,
  // previews_of finds no match and the accessible reports no children.
  G_TYPE_CHECK_INSTANCE_CAST(view, previews_view_get_type(), PreviewsView)->previews = &previews;
  return view;
}

}  // namespace panels_module
