// What accessibility tools see of the previews: every card and control is a
// push button of the panel's view with its label as its name (a card's help,
// a control's tooltip as its description), its place on the screen and one
// action, "click", which presses it as the pointer would: a hidden or
// disabled control takes no press.
#pragma once

#include <gtk/gtk.h>

namespace panels_module {

struct Previews;

// The press targets of the two controls (a card's is its index in the scene).
inline constexpr int kCloseTarget = -1;
inline constexpr int kOpenTarget = -2;

// A new item of the previews' view for `target`, with one reference.
AtkObject* make_item(Previews& previews, int target);

// Sets what changed, telling accessibility tools of each change.
void update_item(AtkObject* object, const char* name, const char* description, double x, double y, double width,
                 double height, bool shown, bool enabled);

}  // namespace panels_module
