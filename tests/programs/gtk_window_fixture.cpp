// A GTK 3 application window for the tests of real desktops: one top-level
// window titled "Orvella Fixture" of 320 × 240 at (100, 120), with the program
// name and class "edu.orvella.fixture" (its WM_CLASS), so that its desktop entry
// (tests/programs/gtk_window_fixture/edu.orvella.fixture.desktop, icon
// edu.orvella.fixture.png beside it) is the one a window system finds for it.
//
// Its controls, for the tests that read and drive it through accessibility:
// the label "Orvella fixture", a button "Press me" that counts its presses in
// the label "Pressed 0 times", a text field named "Name", a password field
// named "Password" holding kFixtureSecret (which no reading may ever show), and
// a list of 300 rows "Row 1" ... "Row 300" in a scrolled pane, and along the
// window's bottom edge a band kSwatchHeight pixels high painted magenta
// (255, 0, 255), which window images are checked against.
//
//   gtk_window_fixture [--keep] [TITLE]
//
// Once the window is mapped it writes "ready <X window id>" and a line feed to
// its standard output; it ends when its standard input closes or the window is
// closed. A line "focus name" or "focus password" on its standard input gives
// that field the keyboard focus. With --keep (a launcher gives it no standard input to watch) it
// ignores its standard input and ends when the window is closed, on SIGTERM,
// or after 60 s at the latest.
#include <cstdio>
#include <string_view>
#include <unistd.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

// The password field's text: a test that finds it anywhere has found a leak.
constexpr const char* kFixtureSecret = "orvella-fixture-secret-5f3a";
constexpr int kFixtureRows = 300;
constexpr int kSwatchHeight = 16;

gboolean draw_swatch(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 1.0, 0.0, 1.0);
  cairo_paint(cr);
  return TRUE;
}

// The two fields a test can focus through the standard input.
GtkWidget* name_field = nullptr;
GtkWidget* password_field = nullptr;

void name_accessible(GtkWidget* widget, const char* name) {
  atk_object_set_name(gtk_widget_get_accessible(widget), name);
}

void on_pressed(GtkButton*, gpointer data) {
  static int presses = 0;
  ++presses;
  char text[64];
  std::snprintf(text, sizeof text, "Pressed %d times", presses);
  gtk_label_set_text(GTK_LABEL(data), text);
}

// The controls inside the fixture's window.
GtkWidget* fixture_controls() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Orvella fixture"), FALSE, FALSE, 0);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  GtkWidget* pressed = gtk_label_new("Pressed 0 times");
  GtkWidget* button = gtk_button_new_with_label("Press me");
  g_signal_connect(button, "clicked", G_CALLBACK(on_pressed), pressed);
  gtk_box_pack_start(GTK_BOX(row), button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), pressed, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);

  GtkWidget* name = gtk_entry_new();
  name_accessible(name, "Name");
  name_field = name;
  gtk_box_pack_start(GTK_BOX(box), name, FALSE, FALSE, 0);

  GtkWidget* password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_text(GTK_ENTRY(password), kFixtureSecret);
  name_accessible(password, "Password");
  password_field = password;
  gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);

  GtkWidget* list = gtk_list_box_new();
  for (int i = 1; i <= kFixtureRows; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "Row %d", i);
    gtk_container_add(GTK_CONTAINER(list), gtk_label_new(text));
  }
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_container_add(GTK_CONTAINER(scrolled), list);
  gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);

  GtkWidget* swatch = gtk_drawing_area_new();
  gtk_widget_set_size_request(swatch, -1, kSwatchHeight);
  g_signal_connect(swatch, "draw", G_CALLBACK(draw_swatch), nullptr);
  gtk_box_pack_end(GTK_BOX(box), swatch, FALSE, FALSE, 0);
  return box;
}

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
  const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
  if (got <= 0) {
    gtk_main_quit();
    return FALSE;
  }
  const std::string_view said(buffer, static_cast<std::size_t>(got));
  if (said.find("focus name") != std::string_view::npos) gtk_widget_grab_focus(name_field);
  if (said.find("focus password") != std::string_view::npos) gtk_widget_grab_focus(password_field);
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
  gtk_container_add(GTK_CONTAINER(window), fixture_controls());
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
