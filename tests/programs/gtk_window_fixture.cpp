// A GTK 3 application window for the tests of real desktops: one top-level
// window titled "Orvella Fixture" of 320 × 240 at (100, 120), with the program
// name and class "edu.orvella.fixture" (its WM_CLASS), so that its desktop entry
// (tests/programs/gtk_window_fixture/edu.orvella.fixture.desktop, icon
// edu.orvella.fixture.png beside it) is the one a window system finds for it.
//
//   gtk_window_fixture [--keep] [TITLE]
//
// Once the window is mapped it writes "ready <X window id>" and a line feed to
// its standard output; it ends when its standard input closes or the window is
// closed. With --keep (a launcher gives it no standard input to watch) it
// ignores its standard input and ends when the window is closed, on SIGTERM,
// or after 60 s at the latest.
#include <cstdio>
#include <string_view>
#include <unistd.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

gboolean on_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
  static bool told = false;
  if (!told) {
    told = true;
    std::printf("ready %lu\n", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(widget))));
    std::fflush(stdout);
  }
  return FALSE;
}

gboolean on_input(GIOChannel*, GIOCondition, gpointer) {
  char buffer[256];
  if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
    gtk_main_quit();
    return FALSE;
  }
  return TRUE;
}

}  // namespace

gboolean on_time_up(gpointer) {
  gtk_main_quit();
  return FALSE;
}

int main(int argc, char** argv) {
  const bool keep = argc > 1 && std::string_view(argv[1]) == "--keep";
  if (keep) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  g_set_prgname("edu.orvella.fixture");
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "gtk_window_fixture: no X display\n");
    return 2;
  }
  // After gtk_init, which sets the class to the capitalised program name.
  gdk_set_program_class("edu.orvella.fixture");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "Orvella Fixture");
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_widget_set_size_request(window, 320, 240);
  gtk_window_move(GTK_WINDOW(window), 100, 120);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("Orvella fixture"));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  GIOChannel* input = nullptr;
  if (keep) {
    g_timeout_add_seconds(60, on_time_up, nullptr);
  } else {
    input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  }
  gtk_widget_show_all(window);
  gtk_main();
  if (input != nullptr) g_io_channel_unref(input);
  return 0;
}
