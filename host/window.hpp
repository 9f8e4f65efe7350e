// Windows and their web views: the host's checks and bookkeeping in front of
// the backend (host/backend.hpp) that shows them.
//
// A window has a label (unique among open windows), an instance id (a closed and
// re-created window under the same label is a different instance), visibility,
// focus, geometry, and its own web view under the same label; further child web
// views may be placed inside it. A web view keeps its page's URL, which load of
// the page it shows, and the channels the current page opened; what it accepts
// goes on to its backend page.
//
// Window work belongs on the main thread (App::run_on_main); the host's own
// books are nonetheless safe to touch from any thread. The options they are
// made with and the other records they share with the backend are in
// host/window_records.hpp; what they ask of their application, in
// host/window_owner.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/window_records.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace host {

class App;
class Window;
class WindowOwner;
class BackendWindow;
class BackendWebview;
class SchedulingPreferences;

// The script that dispatches a DOM CustomEvent named `name` with `detail` on the
// page's window object. Both travel as JSON with "<", ">", U+2028 and U+2029
// escaped, so nothing in them can end the script or the string early.
std::string dom_event_script(std::string_view name, const support::json::Json& detail);

class Webview : public std::enable_shared_from_this<Webview> {
 public:
  // Made by Window only: `owner` is `app` as the windows' books see it.
  Webview(std::weak_ptr<App> app, std::weak_ptr<WindowOwner> owner, std::weak_ptr<Window> window,
          const WebviewOptions& options, std::uint64_t instance_id);
  ~Webview();

  const std::string& label() const { return label_; }
  std::uint64_t instance_id() const { return instance_id_; }
  std::shared_ptr<App> app() const { return app_.lock(); }
  // Null once the window is closed.
  std::shared_ptr<Window> window() const;
  // True when this is its window's own web view (not a child placed inside it).
  bool is_window_webview() const;

  std::string url() const;
  // Loads `url`; the page's channels end with the old page. A navigation
  // filter (WebviewOptions) that refuses `url` leaves the page as it is.
  support::Status navigate(std::string url);
  support::Status reload();
  // Runs `script` in the page, without a result.
  support::Status eval(std::string script);
  // Runs `script` in the page's top frame in the panel view's private script
  // world (PanelView), without a result.
  support::Status eval_private(std::string script);
  // Runs `script` and answers once, from any thread, with its value as text or
  // why there is none (a closed web view, a page that runs no scripts).
  void evaluate(std::string script, std::function<void(support::Result<std::string>)> done);
  // Whether the page is on a screen: its window mapped and not fully covered.
  bool on_screen() const;
  // The engine's inactive scheduling setting of the page (BackendWebview), or
  // null when it has none or the web view is closed. Main thread only.
  std::shared_ptr<SchedulingPreferences> scheduling_preferences() const;
  // Evaluates dom_event_script(name, detail) in the page.
  support::Status dispatch_dom_event(std::string_view name, const support::json::Json& detail);

  Geometry bounds() const;
  void set_bounds(Geometry bounds);
  bool is_visible() const;
  void set_visible(bool visible);
  bool is_closed() const;
  // Panel views (WebviewOptions::panel), null for every other web view.
  const std::shared_ptr<const PanelView>& panel() const { return panel_; }
  // The page zoom factor (1 is 100 %).
  double zoom() const;
  support::Status set_zoom(double zoom);
  // Runs `consumer` on the main thread with the address the page has
  // committed, as the engine reports it (none while it has none); fails when
  // the web view is closed.
  support::Status read_committed_url(std::function<void(std::optional<std::string>)> consumer);
  // Child web views only: removes it from its window.
  void close();

  // ---- the page side (the backend's transport; tests through FakePage) ----
  // The page opens a channel and gets its number (its reference is
  // channel_reference(number)).
  std::uint32_t page_create_channel();
  // The page opens the channel it numbers itself (the developer's tool's
  // pages name theirs in their calls); later numbers the host gives follow it.
  void page_open_channel(std::uint32_t number);
  // The same, only while `admits` holds for the address of the page showing
  // (decided together with the opening, so a navigation cannot come between).
  std::optional<std::uint32_t> page_create_channel(const std::function<bool(std::string_view url)>& admits);
  // The page left by itself (a link, a script, a redirect) and now shows `url`:
  // the web view's address follows, so the access check sees where the calls
  // come from, and the old page's channels end with it.
  void page_navigated(std::string url);
  // The backend's page behind this web view (tests read the headless page's
  // record through it).
  BackendWebview& backend() const { return *backend_; }

  // ---- used by the host ----
  void deliver_event(const Event& event);
  support::Status deliver_channel_message(std::uint32_t channel, std::uint64_t page_load,
                                          const support::json::Json& message);
  // Which load of the page is showing: moves on with every navigation or reload.
  std::uint64_t page_load() const;
  void mark_closed();
  void attach_backend(std::unique_ptr<BackendWebview> page);

 private:
  std::weak_ptr<App> app_;
  std::weak_ptr<WindowOwner> owner_;
  std::weak_ptr<Window> window_;
  const std::string label_;
  const std::uint64_t instance_id_;
  mutable std::mutex mutex_;
  std::string url_;
  std::uint64_t loads_ = 1;
  std::set<std::uint32_t> channels_;  // opened by the current page
  bool closed_ = false;
  Geometry bounds_;
  bool visible_ = true;
  double zoom_ = 1.0;
  const std::shared_ptr<const PanelView> panel_;
  std::uint32_t next_channel_ = 1;
  const NavigationFilter navigation_filter_;
  std::unique_ptr<BackendWebview> backend_;
};

// Handed to close-requested listeners; any of them may keep the window open.
class CloseRequest {
 public:
  void prevent_close() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  using CloseRequested = std::function<void(Window&, CloseRequest&)>;
  using Destroyed = std::function<void(Window&)>;
  using Moved = std::function<void(Window&)>;
  // Names a destroyed listener for remove_destroyed (never 0).
  using ListenerId = std::uint64_t;

  // Made by App only: `owner` is `app` as the windows' books see it.
  Window(std::weak_ptr<App> app, std::weak_ptr<WindowOwner> owner, const WindowOptions& options,
         std::uint64_t instance_id);
  ~Window();

  const std::string& label() const { return label_; }
  std::uint64_t instance_id() const { return instance_id_; }
  std::shared_ptr<App> app() const { return app_.lock(); }
  // The window's own web view (same label).
  std::shared_ptr<Webview> webview() const;
  // Own web view first, then the children in the order they were added.
  std::vector<std::shared_ptr<Webview>> webviews() const;
  // Places a child web view inside the window; its label must be unused.
  support::Result<std::shared_ptr<Webview>> add_child_webview(WebviewOptions options);

  std::string title() const;
  void set_title(std::string title);
  bool is_visible() const;
  void show();
  // Fails when the window is closed or the window system refuses; the window
  // then keeps its visibility.
  support::Status hide();
  // Shows the window without taking the focus from the window that has it.
  void show_inactive();
  bool is_focused() const;
  void set_focus();  // takes the focus from every other window
  // Restores a minimised window (nothing when it is not minimised).
  void unminimize();
  // Starts the user's move of the window by the pointer; false when the window
  // is closed or the window system does not take the request.
  bool begin_move_drag();
  // The display that holds the window, or why there is none.
  support::Result<Monitor> monitor() const;
  // Minimised by the window system (never on a backend without a screen).
  bool is_minimized() const;
  // The window system's number for the window (on X11 its X window id; the
  // headless backend numbers its windows 1, 2, ... in the order made), 0 when it
  // has none or is closed. Main thread only on a backend with a screen.
  std::uint64_t number() const;
  Geometry geometry() const;
  // Fails when the window is closed or the window system refuses; the window
  // then keeps its geometry.
  support::Status set_geometry(Geometry geometry);
  // The corner of the geometry (where the window was put or the user last
  // moved it), or why it cannot be told: the window is closed, or the window
  // system refuses.
  support::Result<std::pair<int, int>> position() const;
  bool is_closed() const;
  // Whether the window has a visual with an alpha channel (false once closed),
  // and what it paints behind its own web view (BackendWindow::set_material;
  // fails once closed). Main thread only on a backend with a screen.
  bool has_rgba_visual() const;
  support::Status set_material(WindowMaterial material);
  WindowMaterial material() const;
  // The window's scale factor (physical pixels per logical point) and the
  // top-left corner of its frame on the screen in physical pixels, as the
  // window system reports them (a backend without a screen: 1 and the
  // geometry's corner). Main thread only on a backend with a screen.
  support::Result<double> scale_factor() const;
  support::Result<std::pair<int, int>> outer_position() const;

  // Asks to close (as the user's close button does): close-requested listeners
  // run first and may prevent it; otherwise the window is destroyed. True when
  // the window closed.
  bool close();
  // Closes without asking.
  void destroy();

  void on_close_requested(CloseRequested listener);
  ListenerId on_destroyed(Destroyed listener);
  // Takes a destroyed listener back, with whatever it holds; nothing when it
  // ran already or was taken back.
  void remove_destroyed(ListenerId listener);
  // How many destroyed listeners wait.
  std::size_t destroyed_listeners() const;
  // The user moved or resized the window (moved() with a new geometry).
  void on_moved(Moved listener);

  // ---- the screen side (the backend's transport) ----
  // The user moved or resized the window: the geometry follows, the backend is
  // not asked again, and the moved listeners hear of it when it changed.
  void moved(Geometry geometry);
  // The window got the focus on the screen (from every other window).
  void focused_on_screen();

  // ---- used by App ----
  void attach_backend(std::unique_ptr<BackendWindow> window);
  // The backend's window (the pet surface is handed it); null once closed.
  BackendWindow* backend() const;
  // Makes a web view with `options` (checked already) and places it in the
  // window: its own web view first, then children in order.
  std::shared_ptr<Webview> place_webview(WebviewOptions options, bool own);
  void set_focused(bool focused);
  void remove_child(const Webview& child);

 private:
  std::weak_ptr<App> app_;
  std::weak_ptr<WindowOwner> owner_;
  const std::string label_;
  const std::uint64_t instance_id_;
  mutable std::mutex mutex_;
  std::string title_;
  bool visible_;
  bool focused_;
  bool closed_ = false;
  Geometry geometry_;
  std::vector<std::shared_ptr<Webview>> webviews_;
  std::vector<CloseRequested> close_requested_;
  std::vector<std::pair<ListenerId, Destroyed>> destroyed_;
  ListenerId next_listener_ = 1;
  std::vector<Moved> moved_;
  std::unique_ptr<BackendWindow> backend_;
};

}  // namespace host
