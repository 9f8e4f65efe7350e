#include "host/webkitgtk/gtk.hpp"

// After the host's headers: the X11 headers' macros (Status, None, Bool) must
// not reach them.
#include <gdk/gdkx.h>

namespace host::webkitgtk {

std::uint64_t x11_window_number(GtkWidget* widget) {
  if (!widget) return 0;
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (!surface || !GDK_IS_X11_WINDOW(surface)) return 0;
  return static_cast<std::uint64_t>(gdk_x11_window_get_xid(surface));
}

}  // namespace host::webkitgtk
