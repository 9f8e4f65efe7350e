// The first start of the desktop libraries on this machine and display, once,
// before a test process's own: GTK opens the display, WebKit starts its web
// process, loads a page and runs a script in it. On a fresh machine that first
// start builds the caches (fontconfig, GStreamer's registry, mesa's shaders,
// WebKit's) and starts the buses the libraries ask for; afterwards it is quick.
//
//   desktop_warm_up
//
// Uses DISPLAY from its environment. Writes "ready" and a line feed and exits
// with 0 once the script has answered; exits with 1, saying why on standard
// error, when GTK cannot open the display or the page or script fails. It sets
// no time limit of its own: the test harness that starts it bounds the wait.
#include <cstdio>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

struct WarmUp {
  GtkWidget* window = nullptr;
  int status = 1;
};

void answered(GObject* view, GAsyncResult* result, gpointer data) {
  auto* warm = static_cast<WarmUp*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::fprintf(stderr, "desktop_warm_up: the script failed: %s\n", error ? error->message : "no answer");
    if (error) g_error_free(error);
  } else {
    g_object_unref(value);
    std::printf("ready\n");
    std::fflush(stdout);
    warm->status = 0;
  }
  gtk_main_quit();
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_evaluate_javascript(view, "document.readyState", -1, nullptr, nullptr, nullptr, answered, data);
}

gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "desktop_warm_up: %s did not load: %s\n", uri, error->message);
  gtk_main_quit();
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "desktop_warm_up: GTK could not open the display\n");
    return 1;
  }
  WarmUp warm;
  warm.window = gtk_offscreen_window_new();
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(warm.window), view);
  gtk_widget_set_size_request(view, 64, 64);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), &warm);
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), nullptr);
  gtk_widget_show_all(warm.window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p>warm</p>", "about:blank");
  gtk_main();
  gtk_widget_destroy(warm.window);
  return warm.status;
}
