// What a backend does for the host: the one seam between host::App, Window and
// Webview (which check every request and keep the books: labels, instance ids,
// visibility, focus, geometry, page loads, open channels, listeners) and the
// thing that shows windows and runs pages.
//
// A backend is chosen once at start (host/backends.hpp) and handed to
// App::create; it serves that one App. It is asked only what the host has already checked: a new label
// is unused, a closed web view is never asked to navigate or evaluate, a
// scheme is valid and registered once. It never sees a window's kind; a new
// kind of window is a new set of WindowOptions, not a backend edit.
//
// Calls come from the thread the core made them on (window work belongs on the
// main thread; the headless backend takes them from any). A web view's and a
// window's calls are made under that object's lock, so they arrive in the
// order the host accepted them; a backend must not call back into the same
// object from inside one.
//
// The script-message channel runs both ways:
// - page to core: the backend hands a page's call, event, channel opening or
//   custom-scheme request to App::invoke, App::page_emit,
//   App::page_open_channel or App::fetch_scheme, with the host::Webview given
//   in WebviewSpec::host and the key the page sent (the App checks it); a
//   user's click on a window's close button goes to host::Window::close
//   (which asks the listeners);
// - core to page: replies travel through the call's Reply::Deliver, framework
//   events and channel messages through BackendWebview below. A backend hands
//   an event only to a document that App::is_own_page admits, and a channel's
//   records only to the document that opened it, whatever the page did since
//   the host accepted them.
//
// The invocation key (App::invocation_key) goes into the documents of
// WebviewSpec::own_pages alone: a page that leaves them for another origin
// must never run with the key, however it left.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "host/dialogs.hpp"
#include "host/overlay.hpp"
#include "host/own_pages.hpp"
#include "host/window_records.hpp"
#include "support/result.hpp"
#include "support/json.hpp"

namespace host {

class Webview;
class Window;

// A new web view: the host's checked options (the page-start scripts already
// begin with the plug-ins'), whether it is its window's own web view (filling
// the window) or a child placed at options.bounds, the host web view that the
// page's messages are for, and the application's own pages, whose documents
// alone are given the invocation key (null: every document is).
struct WebviewSpec {
  WebviewOptions options = {};
  bool own = false;
  std::weak_ptr<Webview> host = {};
  std::shared_ptr<const OwnPages> own_pages = {};
};

// A new window, with the host window that the user's requests are for.
struct WindowSpec {
  WindowOptions options = {};
  std::weak_ptr<Window> host = {};
};

// One entry of a status item's menu: a separator, or an item with its id (what
// a menu event carries), label, enabling, optional PNG icon and submenu.
struct StatusMenuEntry {
  bool separator = false;
  std::string id = {};
  std::string label = {};
  bool enabled = true;
  std::vector<std::uint8_t> icon_png = {};
  std::vector<StatusMenuEntry> children = {};
  bool operator==(const StatusMenuEntry&) const = default;
};
using StatusMenu = std::vector<StatusMenuEntry>;

// The application's icon in the desktop's status area: an id, a tooltip, a
// square RGBA icon (side * side * 4 bytes, straight alpha) and its menu, which
// opens on a click. `menu_event` is where the backend sends the id of an entry
// the user chose (the App sets it: its status_menu_event).
struct StatusItemOptions {
  std::string id = {};
  std::string tooltip = {};
  std::vector<std::uint8_t> icon_rgba = {};
  int icon_side = 0;
  StatusMenu menu = {};
  std::function<void(const std::string& entry_id)> menu_event = {};
};

// The application's icon as every window shows it (the window manager's task
// bar and switcher): a square of straight-alpha RGBA pixels, side * side * 4
// bytes, rows top to bottom.
struct WindowIcon {
  int side = 0;
  std::vector<std::uint8_t> rgba = {};
  bool operator==(const WindowIcon&) const = default;
};

// A page in a web view.
// A web view's setting for its page while inactive: 0 suspend, 1 throttle,
// 2 none (keep running). Objects are compared by identity; main thread only.
class SchedulingPreferences {
 public:
  virtual ~SchedulingPreferences() = default;
  virtual int inactive_policy() const = 0;
  virtual void set_inactive_policy(int policy) = 0;
};

class BackendWebview {
 public:
  virtual ~BackendWebview() = default;
  // Loads `url` (a navigation) or the current page again (a reload); the page
  // starts over, with its page-start scripts run first.
  virtual void navigate(const std::string& url) = 0;
  virtual void reload() = 0;
  // Runs `script` in the page, without a result.
  virtual void eval(const std::string& script) = 0;
  // Runs `script` in the top frame's private script world of a panel view
  // (host::PanelView), without a result; a page without one ignores it.
  virtual void eval_private(const std::string& script) { (void)script; }
  // The script-message channel towards the page: a framework event, and a
  // record on a channel the current page opened.
  virtual void deliver_event(const Event& event) = 0;
  virtual void deliver_channel_message(std::uint32_t channel, const support::json::Json& message) = 0;
  virtual void set_bounds(Geometry bounds) = 0;
  virtual void set_visible(bool visible) = 0;
  // Runs `script` in the page and answers once, now or later, with its value as
  // text (JSON text for an object) or why it gave none. Without a page that runs
  // scripts: an error.
  virtual void evaluate(const std::string& script, std::function<void(support::Result<std::string>)> done) {
    (void)script;
    done(support::fail("the page runs no scripts"));
  }
  // Whether the page is on a screen: its window mapped and not fully covered.
  virtual bool on_screen() const { return false; }
  // The page zoom factor (1 is 100 %).
  virtual void set_zoom(double zoom) { (void)zoom; }
  // Main thread: the address the page has committed, none while it has none.
  virtual std::optional<std::string> committed_url() const { return std::nullopt; }
  // How the engine schedules the page while its web view is inactive, or null
  // when the engine has no such setting (WebKitGTK).
  virtual std::shared_ptr<SchedulingPreferences> scheduling_preferences() { return nullptr; }
  // The page ends; nothing more is asked of it afterwards.
  virtual void close() = 0;
};

// A window on the screen.
class BackendWindow {
 public:
  virtual ~BackendWindow() = default;
  virtual void set_title(const std::string& title) = 0;
  // Shows or hides the window; fails when the window system refuses (the
  // window is gone).
  virtual support::Status set_visible(bool visible) = 0;
  // Shows the window if it is hidden and gives it the focus.
  virtual void focus() = 0;
  // Sizes and places the window (physical pixels); fails when the window
  // system refuses.
  virtual support::Status set_geometry(Geometry geometry) = 0;
  // The window's corner as the window system tells it now, or why it cannot;
  // none: it tells nothing beyond the geometry the host keeps.
  virtual std::optional<support::Result<std::pair<int, int>>> position() const { return std::nullopt; }
  // Whether the window system shows the window minimised (iconified).
  virtual bool minimized() const { return false; }
  // Shows the window without giving it the focus.
  virtual void show_inactive() { set_visible(true); }
  // Restores the window when it is minimised.
  virtual void unminimize() {}
  // Starts the window system's move of the window under the pointer (the user
  // drags it); false when the window system does not take the request.
  virtual bool begin_move_drag() { return true; }
  // The display that holds the window; none while it has none.
  virtual std::optional<Monitor> monitor() const { return std::nullopt; }
  // The scale factor and the frame's top-left corner on the screen in
  // physical pixels; none: the window system tells nothing (the host uses 1
  // and the geometry's corner).
  virtual std::optional<support::Result<double>> scale_factor() const { return std::nullopt; }
  virtual std::optional<support::Result<std::pair<int, int>>> outer_position() const { return std::nullopt; }
  // The window system's number for the window (on X11 its X window id), 0 while
  // it has none (not realised yet, or a display without such numbers).
  virtual std::uint64_t number() const { return 0; }
  // Whether the window was made with a visual that has an alpha channel
  // (WindowOptions::rgba_visual, where the screen offers one): only then can
  // what it paints be translucent.
  virtual bool rgba_visual() const { return false; }
  // Paints `material` behind the window's own web view (none: the page's own
  // opaque background again); fails when the window cannot. material() is
  // what the window paints now.
  virtual support::Status set_material(WindowMaterial material) {
    (void)material;
    return support::fail("the window paints no material");
  }
  virtual WindowMaterial material() const { return WindowMaterial::none; }
  // Places a web view in the window: its own first, then children.
  virtual std::unique_ptr<BackendWebview> add_webview(const WebviewSpec& spec) = 0;
  // The window goes; its web views were closed just before.
  virtual void close() = 0;
};

// The desktop's status area, where the App's status items are shown when one
// is set (App::set_status_area; platform/status_item has the session bus's),
// in place of the backend's. Any thread.
class StatusArea {
 public:
  virtual ~StatusArea() = default;
  virtual void show(const StatusItemOptions& item) = 0;
  // The item's menu or tooltip changed (the App keeps the whole item).
  virtual void update(const StatusItemOptions& item) = 0;
  virtual void remove(const std::string& id) = 0;
  // Whether a desktop host shows the item now.
  virtual bool shown(const std::string& id) const = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view name() const = 0;

  // ---- loop and main thread ----
  // Runs the loop on the calling thread, the main thread, until stop(). After
  // every wake(), from any thread and also one made before run(), it calls
  // `drain` on the main thread (several wakes may share one call).
  virtual void run(std::function<void()> drain) = 0;
  virtual void wake() = 0;
  // From the main thread, inside `drain`: run() returns once drain does.
  virtual void stop() = 0;
  // Whether the loop run() runs is GLib's on the default main context (GTK's):
  // what a library attached to that context (GTK's accessibility bridge among
  // them) is then dispatched on the main thread.
  virtual bool runs_default_main_context() const { return false; }

  // ---- windows ----
  virtual std::unique_ptr<BackendWindow> create_window(const WindowSpec& spec) = 0;

  // ---- URL schemes ----
  // Pages' requests for `scheme` URLs go to App::fetch_scheme from now on.
  virtual void register_scheme(const std::string& scheme) = 0;

  // ---- dialogs ----
  // Shows the save dialog and answers it through `answer`, now or later;
  // dropping `answer` cancels.
  virtual void present_save_dialog(const SaveDialogRequest& request, SaveDialogAnswer answer) = 0;
  // The same for a folder chooser; without one, `answer` is dropped (cancelled).
  virtual void present_folder_dialog(const FolderDialogRequest& request, FolderDialogAnswer answer) {
    (void)request;
    (void)answer;
  }
  // Shows a message dialog without waiting and calls `answer` once the user
  // answered. Without a screen nothing is shown and `answer` is never called.
  virtual void present_message_dialog(const MessageDialogRequest& request, MessageDialogAnswer answer) {
    (void)request;
    (void)answer;
  }
  // Whether windows are shown on a screen (dialogs, probes and the status item
  // are real only then).
  virtual bool has_screen() const { return false; }

  // ---- the overlay surface (host/overlay.hpp) ----
  // None where the backend draws no overlay.
  virtual overlay::Surface* overlay_surface() { return nullptr; }

  // ---- the application's icon ----
  // Every window, open or made later, shows `icon` as its icon; fails when
  // the icon cannot be given to the window system. Without a screen: nothing.
  virtual support::Status set_default_icon(const WindowIcon& icon) {
    (void)icon;
    return support::ok();
  }

  // ---- the status item (where no StatusArea is set) ----
  virtual void show_status_item(const StatusItemOptions& item) { (void)item; }
  virtual void remove_status_item(const std::string& id) { (void)id; }
  // The item's menu or tooltip changed (the App keeps the whole item).
  virtual void update_status_item(const StatusItemOptions& item) { (void)item; }
  // Whether a desktop host shows the item now.
  virtual bool status_item_shown(const std::string& id) const {
    (void)id;
    return false;
  }
};

}  // namespace host
