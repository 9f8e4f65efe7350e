// The records of windows and web views, below both the windows (host/window.hpp)
// and the backend seam (host/backend.hpp), which each take them: geometry,
// a framework event, the panel view's settings and signals, the options a web
// view and a window are made with, the monitor and the window's material.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace host {

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 800;
  int height = 600;
  bool operator==(const Geometry&) const = default;
};

// A framework event as a page or a core listener receives it.
struct Event {
  std::uint64_t id = 0;
  std::string name;
  support::json::OrderedJson payload;  // a record keeps its declared key order
  std::string source;  // label of the sending web view; empty when the core sent it
};

// Asked before every navigation of a web view, with the target address; the
// web view navigates only when it answers true. Main thread.
using NavigationFilter = std::function<bool(std::string_view url)>;

// A panel view: a child web view that shows pages from anywhere beside the
// application's own. It runs in a web context of its own: no command channel
// (neither its script nor its handler), none of the registered URL schemes (a
// load of one fails), no plug-in scripts, developer extras off, and camera,
// microphone and location requests denied. `init_script` runs in every frame
// at document start. The page's signals reach `events` on the main thread.
//
// Beside the page's own script world a panel view has a private one: the
// same document, none of the page's script objects. `init_script` runs there
// too, Webview::eval_private runs a script there, and only scripts there can
// post a text to the core, with
// window.webkit.messageHandlers[kPanelPrivateChannel].postMessage(text)
// (PanelEvents::private_message). The page can neither reach nor replace what
// that world defines, nor write to its channel.
inline constexpr std::string_view kPanelPrivateChannel = "orvellaPrivate";
struct PanelEvents {
  std::function<void(const std::string& title)> title_changed = {};
  // A text posted from the view's private script world (top frame or not).
  std::function<void(const std::string& text)> private_message = {};
  // A navigation the page is about to start (links, scripts, redirects, the
  // core's own loads): true lets it happen.
  std::function<bool(const std::string& url)> navigation = {};
  // The page asked for a new window; none is ever made.
  std::function<void(const std::string& url)> new_window = {};
  // A download starts: its destination, or none to cancel it.
  std::function<std::optional<std::string>(const std::string& url)> download_started = {};
  std::function<void(const std::string& url, const std::optional<std::string>& path, bool success)>
      download_finished = {};
  // A load started (finished false) or finished, with the load's URL.
  std::function<void(bool finished, const std::string& url)> load_changed = {};
};
struct PanelView {
  std::filesystem::path data_dir = {};  // where website data is kept; empty: in memory only
  std::string init_script = {};
  PanelEvents events = {};
};

struct WebviewOptions {
  std::string label = {};
  std::string url = {};
  Geometry bounds = {};  // child web views: position inside the window
  std::vector<std::string> page_start_scripts = {};
  bool ephemeral = false;                  // nothing the page stores survives the web view
  NavigationFilter navigation_filter = {};  // none: every navigation goes ahead
  std::shared_ptr<const PanelView> panel = {};  // child web views only: a panel view
};

// The display that holds a window: its whole frame (not the work area) in
// desktop pixels, and its scale factor.
struct Monitor {
  Geometry frame = {};
  double scale = 1.0;
  bool operator==(const Monitor&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// What a window paints behind its own web view: nothing (the page's own opaque
// background), or a translucent sidebar colour in the light or the dark
// appearance under a transparent page background.
enum class WindowMaterial : std::uint8_t { none, sidebar_light, sidebar_dark };

struct WindowOptions {
  std::string label = {};
  std::string url = {};
  std::string title = {};
  Geometry geometry = {};
  bool visible = true;
  bool focused = true;
  std::vector<std::string> page_start_scripts = {};  // in addition to the plug-ins'
  // How the window looks and behaves on a screen; a backend without one ignores them.
  std::optional<Size> min_size = {};
  bool resizable = true;
  bool maximizable = true;  // the zoom (maximise) button
  bool maximized = false;
  bool centered = false;
  bool file_drop = true;  // the framework's own handling of files dropped on the page
  // A transparent title bar with the content underneath it and the title text hidden.
  bool overlay_title_bar = false;
  std::optional<Size> buttons_offset = {};  // window buttons from the top-left corner (x, y)
  bool ephemeral_storage = false;           // nothing the page stores survives the web view
  // Floating windows (set before the window is first shown: window managers
  // read these hints when the window is mapped).
  bool decorations = true;      // title bar and frame
  bool always_on_top = false;   // kept above other windows
  bool all_workspaces = false;  // on every workspace (sticky)
  bool skip_taskbar = false;    // out of the task bar and the pager
  bool focus_on_show = true;    // showing the window gives it the focus
  bool rgba_visual = false;     // a visual with an alpha channel (fixed when the window is made)
  NavigationFilter navigation_filter = {};  // the own web view's (WebviewOptions::navigation_filter)
};

}  // namespace host
