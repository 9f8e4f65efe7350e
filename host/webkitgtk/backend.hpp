// The WebKitGTK backend: real windows (GTK 3) with WebKit web views
// (WebKitGTK 4.1).
//
// - The loop is GTK's main loop, run on the thread that opened the backend,
//   which becomes the host's main thread. GTK work happens there only: a call
//   made on another thread is posted there and runs in the order it was made.
// - Each window is a GTK window whose own web view fills it; child web views sit
//   on a layer above it at their bounds. The close button asks host::Window::close
//   (which the listeners may refuse); moves, resizes and focus are reported back
//   to the host window.
// - Pages start with the channel script (window.__RIDAVAVOVIZ__, carrying the
//   per-process invocation key; host/webkitgtk/channel.hpp), then their
//   page-start scripts, all in the top frame at document start. The channel
//   script goes only into documents of the application's own origins
//   (WebviewSpec::own_pages): a user script limited to their URL patterns,
//   which checks the whole origin again before it sets the key. A page's
//   messages go to App::invoke, App::page_emit and App::page_open_channel;
//   replies, events and channel records come back as the replies of the
//   page script's own messages, never by script evaluation, and only to the
//   page that asked: a reply to the promise of the message it answers, a
//   channel's records to the document that opened the channel, events to a
//   document the App counts as its own (both through the page script's
//   standing pull).
//   A page that leaves by itself (a link, a script, a redirect) is reported to
//   host::Webview::page_navigated, so the access check sees the page's real address.
// - Web views whose site data lives in memory only and those whose site data is
//   kept (Options::data_dir) are on two web contexts; the second is made when
//   the first view of the kept kind opens, so that WebKit starts no network
//   process for a store that no view uses yet.
// - Registered URL schemes are WebKit URI schemes answered by App::fetch_scheme
//   off the main thread, status and headers (the policy header among them) as given.
// - The save dialog is GTK's file chooser; message dialogs are GTK message
//   dialogs attached to no window. The backend shows no status item itself:
//   platform/status_item's area puts the App's on the session bus.
// - The overlay surface (overlay_surface.cpp) draws its client's shapes on a
//   drawing area above the window's page, which it hides; the window's X input
//   shape lets clicks through elsewhere; the panel is a window of its own into
//   which the page moves while the client keeps it open.
// - The application's icon is GTK's default window icon and the icon of every
//   window open when it is set (the window manager reads it as _NET_WM_ICON).
// - A window made with an alpha visual can paint a translucent sidebar colour
//   (light or dark) behind its own web view, whose background turns
//   transparent meanwhile; without such a visual the colour shows opaque.
// - A page reports whether it is on screen (its window mapped, not minimised,
//   not fully covered) and runs scripts for a result, for the watchdogs. A web
//   process that ends is logged; the page stays empty until it is reloaded.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/backend.hpp"
#include "support/result.hpp"

namespace host::webkitgtk {

// Whether the machine has a GPU for WebKit's accelerated compositor: `dri`
// (the kernel's DRM device folder) holds a render node ("renderD…"). Without
// one the compositor's GL is Mesa's software rasteriser, which cost the web
// process about 80 MiB at the sign-in window; the application's windows then
// draw their pages without the compositor.
bool gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

struct Options {
  // Where web views keep site data (local storage, databases) and their
  // caches; empty: kept nowhere, gone when the process ends.
  std::filesystem::path data_dir = {};
  std::filesystem::path cache_dir = {};
};

// What the backend shares with its windows, pages and overlay surface
// (host/webkitgtk/gtk.hpp).
struct Shared;

class Backend final : public host::Backend {
 public:
  // Opens the display of the environment (DISPLAY or WAYLAND_DISPLAY) on the
  // calling thread, the future main thread; fails when none can be opened. GTK
  // has one main thread per process: every backend of the process is opened and
  // run on that thread, one at a time.
  static support::Result<std::shared_ptr<Backend>> open(Options options = {});
  ~Backend() override;

  std::string_view name() const override { return "webkitgtk"; }

  void run(std::function<void()> drain) override;
  void wake() override;
  void stop() override;

  std::unique_ptr<BackendWindow> create_window(const WindowSpec& spec) override;
  void register_scheme(const std::string& scheme) override;
  void present_save_dialog(const SaveDialogRequest& request, SaveDialogAnswer answer) override;
  void present_folder_dialog(const FolderDialogRequest& request, FolderDialogAnswer answer) override;
  void present_message_dialog(const MessageDialogRequest& request, MessageDialogAnswer answer) override;
  bool has_screen() const override { return true; }
  bool runs_default_main_context() const override { return true; }
  overlay::Surface* overlay_surface() override { return overlay_surface_.get(); }
  support::Status set_default_icon(const WindowIcon& icon) override;

 private:
  explicit Backend(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<overlay::Surface> overlay_surface_;
};

// What a test asks of a real page, on the main thread. `done` gets the
// script's value as text (JSON text for objects), or the error.
void evaluate(const Webview& webview, const std::string& script,
              std::function<void(support::Result<std::string>)> done);
// The message dialogs on the screen as a user sees them, and a click on one of
// their buttons (false when there is no such dialog or button). Main thread only.
struct ShownDialog {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // the cancelling button first, when there is one
};
std::vector<ShownDialog> message_dialogs();
bool click(const std::string& title, const std::string& button);
// The file choosers on the screen in folder mode, by title, and an answer to
// one: `folder` chosen, or cancelled without one (false when there is no such
// chooser). Main thread only.
std::vector<std::string> folder_choosers();
bool answer_folder_chooser(const std::string& title, const std::optional<std::filesystem::path>& folder);
// The overlay surface as a test sees it (main thread only): where the page is
// ("window", "panel", or "none" without a surface), whether the panel is
// shown, and the titles of the surface's open context menu; choosing one
// activates it (false when there is no such item).
struct OverlayFacts {
  std::string page;
  bool panel_shown = false;
  std::vector<std::string> menu;
};
OverlayFacts overlay_facts();
bool choose_overlay_menu_item(const std::string& title);
// Ends the page's web process, as a crash would. Main thread only.
void end_web_process(const Webview& webview);
// Writes what the web view shows as a PNG file.
void snapshot(const Webview& webview, const std::filesystem::path& png, std::function<void(support::Status)> done);

}  // namespace host::webkitgtk
