// The previews panel's view: a drawing area whose accessible (a drawing
// area's) has the previews' items as its children.
#pragma once

#include <gtk/gtk.h>

namespace panels_module {

struct Previews;

// A new view of `previews`, whose accessible lists the items of `previews`
// while the view is its current one.
GtkWidget* make_view(Previews& previews);

}  // namespace panels_module
