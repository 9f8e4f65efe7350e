// Inside the WebKitGTK backend: the GTK and WebKit headers are included here and
// nowhere outside host/webkitgtk/; the state the backend's parts share and the
// functions they call of each other. It stands below the backend's public
// header (host/webkitgtk/backend.hpp), which it does not include.
#pragma once

#include <atomic>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/backend.hpp"
#include "support/result.hpp"

namespace host::webkitgtk {

// The log target of the backend's lines.
inline constexpr std::string_view kLogTarget = "ridavavoviz_lib::host";

// The X window id of a realised widget's window on an X11 display, else 0
// (x11_window.cpp, kept apart: the X11 headers' macros must not meet other code).
std::uint64_t x11_window_number(GtkWidget* widget);

// What the backend, its windows, pages, panels and overlay surface share;
// the backend (host/webkitgtk/backend.hpp) holds it.
struct Shared : std::enable_shared_from_this<Shared> {
  std::thread::id main_thread;
  // The web views whose site data lives in memory only share `context`; those
  // whose site data is kept share `kept_context`, made when the first of them
  // opens (until then no network process runs for the kept store), and the
  // same as `context` when the backend keeps site data nowhere. Both hold
  // every registered scheme and are kept for the process. Main thread only.
  WebKitWebContext* context = nullptr;
  WebKitWebContext* kept_context = nullptr;
  std::filesystem::path data_dir;   // where the kept store lives; empty: nowhere
  std::filesystem::path cache_dir;
  GMainLoop* loop = nullptr;
  std::function<void()> drain;  // set while the loop runs
  std::atomic<bool> wake_pending{false};
  std::set<std::string> schemes;                       // main thread only
  // Panel views' contexts by data folder ("" holds the one in memory only);
  // kept for the process. Main thread only.
  std::map<std::string, WebKitWebContext*> panel_contexts;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  // The context of a web view whose site data lives in memory only
  // (`ephemeral`) or is kept. Main thread only.
  WebKitWebContext* context_for(bool ephemeral);
  // Runs `job` now on the main thread, or posts it there from another thread
  // (posted jobs run in the order they were posted).
  void on_main(std::function<void()> job);
};

// Posts `job` to GTK's main loop; it runs on the main thread once the loop runs.
void post(std::function<void()> job);

// The backend's overlay surface (overlay_surface.cpp).
std::unique_ptr<overlay::Surface> make_overlay_surface(const std::shared_ptr<Shared>& shared);

// The GTK side of a backend window: the toplevel, its overlay (the own web
// view as the main child, children above it) and the host window; none for
// another backend's window or a closed one. And the WebKit view of a backend
// page, null for another backend's or a closed one. Main thread only.
struct WindowParts {
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  std::weak_ptr<Window> host;
};
std::optional<WindowParts> window_parts(BackendWindow* window);
WebKitWebView* page_view(BackendWebview* page);

// Makes the backend's window for `spec`.
std::unique_ptr<BackendWindow> make_window(const std::shared_ptr<Shared>& shared, const WindowSpec& spec);

// The WebKit view behind a host web view of this backend; null for another
// backend's page or a closed one. Main thread only.
WebKitWebView* view_of(const Webview& webview);
// Runs `script` in `view` and answers with its value as text (JSON text for
// objects and arrays) or the script's error. Main thread only.
void run_script(WebKitWebView* view, const std::string& script, std::function<void(support::Result<std::string>)> done);
// Panel views (host/webkitgtk/panel.cpp): the context for `data_dir` (empty:
// in memory only), made on first use; their settings (developer extras off);
// their signals connected to `panel`'s events, and disconnected again.
WebKitWebContext* panel_context(Shared& shared, const std::filesystem::path& data_dir);
WebKitSettings* panel_settings();
// The name of a panel view's private script world (host::PanelView).
inline constexpr const char* kPanelWorld = "orvella-panel-private";
void attach_panel(WebKitWebView* view, std::shared_ptr<const PanelView> panel);
void detach_panel(WebKitWebView* view);

// The host web view whose page `view` shows; null when it is gone.
std::shared_ptr<Webview> host_of(WebKitWebView* view);

}  // namespace host::webkitgtk
