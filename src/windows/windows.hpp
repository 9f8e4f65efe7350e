// The application's own windows: the main window, further main windows, the
// loading window and the sign-in window (which is also the reopenable recovery
// window), the native message dialogs they show, and the check that a call
// comes from an application window. Window work belongs on the main thread.
//
// Commands and what the registry calls:
//   new_window  {"dir": text or null} -> null or an error text (asynchronous)
//     runtime::Task<support::Status> windows::command::new_window(host::App& app, std::optional<std::string> dir)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace windows {

// The log target of the window lines.
inline constexpr std::string_view kLogTarget = "ridavavoviz_lib::windows";

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kLoadingLabel = "loading";
inline constexpr std::string_view kLicenseLabel = "license";
inline constexpr std::string_view kFurtherMainPrefix = "main-";
inline constexpr std::string_view kProductTitle = "Orvella Edu";

// The main page's `updaterEnabled`, fixed when the application is built.
inline constexpr bool kUpdaterEnabled = true;

// The pages the windows open, inside the embedded front end.
inline constexpr std::string_view kMainRoute = "/";
inline constexpr std::string_view kLoadingRoute = "/loading.html";
inline constexpr std::string_view kLicenseRoute = "/edu-sign-in.html";

// The script that runs before the main page's own: keeps an existing
// window.__RIDAVAVOVIZ__ (or makes an empty one) and sets updaterEnabled and wsl.
std::string main_start_script();

// What each kind of window is built with; `route` is a path of the embedded
// front end. Only the main window carries a start script of its own.
host::WindowOptions main_options();
host::WindowOptions further_main_options(std::string label, std::string_view route);
host::WindowOptions workflow_options(std::string label, std::string_view route);
host::WindowOptions loading_options();
host::WindowOptions license_options();

// The windows whose geometry is neither saved nor restored.
std::vector<std::string> untracked_geometry();

// The address of an embedded front-end route ("/" -> "orvella://localhost/").
std::string page_url(std::string_view route);

// Set once a quit or sign-out has stopped the owned local service; clear while
// the quit coordinator is not managed.
bool service_stopped(const host::App& app);

// Shows, then focuses, an existing window (the window system unminimises a
// window it gives the focus to). Fails when the window closed meanwhile.
support::Status bring_forward(host::Window& window);

// The sign-in window "license": brings an existing one forward, or creates it.
struct LicenseWindow {
  static support::Result<std::shared_ptr<host::Window>> create(host::App& app);
};

// The loading window "loading"; fails while one exists.
struct LoadingWindow {
  static support::Result<std::shared_ptr<host::Window>> create(host::App& app);
};

// The main window "main": brings an existing one forward, or creates it hidden
// (its page reveals it after its first painted frame; a fallback shows it after
// 3 s). Once the local service has been stopped by a quit or sign-out, the
// sign-in window is shown instead.
struct MainWindow {
  static support::Status create(host::App& app);
};

// How long the main window may stay hidden before the fallback shows it.
inline constexpr std::chrono::seconds kRevealFallback{3};

// How long after a move or resize the main window's geometry is saved.
inline constexpr std::chrono::milliseconds kGeometrySaveDelay{200};

// Watches a main window: its geometry is saved (every tracked window's, through
// the window-state store) 200 ms after a move or resize, moves during the wait
// folding into one more save. Closing the window labelled "main" drops the
// device authority's cached verification at each close request and at the
// destruction, and once per window starts a new Computer Use control epoch
// (pause state kept) when the epoch seen at the close is still current, which
// cancels the actions waiting on it. Never keeps the window open.
void setup_window_state_listener(host::App& app, host::Window& window);

// Empty, or nothing but Unicode white space.
bool blank(std::string_view text);

// The route of a further main window: "/#noauto" without a directory (or a
// blank one), else "/?openDir=<form-encoded directory>#noauto".
std::string new_window_route(const std::optional<std::string>& dir);

// Opens a further main window "main-<n>" (n counts from 1 and is never reused
// in a run), or the sign-in window once the local service has been stopped.
support::Status create_new_window(host::App& app, const std::optional<std::string>& dir);

// Shows the sign-in window as the recovery window; when that fails, a native
// message instead. Returns at once.
void show_recovery(host::App& app);

// ---- native message dialogs ----
using DialogKind = host::MessageKind;
using MessageDialog = host::MessageDialogRequest;
// The user's answer: true for the confirming button; false for the cancelling
// one or a dismissed dialog.
using DialogAnswer = host::MessageDialogAnswer;

// Managed state: what presents message dialogs on the screen. The presenter is
// called on the main thread and answers at most once, from any thread, later.
// Without it (no screen) a dialog is logged and never answered.
struct Dialogs {
  std::function<void(const MessageDialog&, DialogAnswer)> present;
};

// The presenter of a backend with a screen: its own message dialogs.
Dialogs screen_dialogs(host::App& app);

// Shows `dialog` without waiting; `answer` (optional) gets the user's answer.
void show_message(host::App& app, MessageDialog dialog, DialogAnswer answer = {});

// The clock of the application's facilities, or the system clock.
std::shared_ptr<support::Clock> clock_of(const host::App& app);

namespace command {
runtime::Task<support::Status> new_window(host::App& app, std::optional<std::string> dir);
}  // namespace command

}  // namespace windows
