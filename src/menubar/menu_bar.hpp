// The menu-bar item ("orvella-menu-bar") and its menu of Computer Use,
// window-sharing and history controls and of the page's recent tasks.
//
// `native::setup` creates the item with the menu of an empty snapshot and
// starts the refresh task: a pass every 2 s (or at once after a wake-up of
// the menu state) reads the Computer Use facts, every 15 s at most (and after
// a wake-up) the history's too, and installs a rebuilt menu and tooltip only
// when the menu's signature changed. Menu events run `native::action` in a
// task of their own; a failed choice shows its message in a dialog.
//
// Computer Use lives on this folder's floor, so what the menu needs of it
// comes through `native::Services` (src/app fills them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/backend.hpp"
#include "src/menubar/menu_state.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace menu_bar {

inline constexpr std::string_view kItemId = "orvella-menu-bar";
inline constexpr std::string_view kIdPrefix = "orvella-menu-";
inline constexpr std::string_view kProduct = "Orvella Edu";
inline constexpr std::string_view kIconUnavailable = "The menu-bar icon is unavailable";
inline constexpr std::string_view kTaskGone = "This task is no longer available in the menu";
inline constexpr std::string_view kStatusUnavailable = "Status unavailable";
inline constexpr std::string_view kStopFailed = "Could not stop window sharing";
inline constexpr std::string_view kRecentsFailed = "Could not list recent history applications";
inline constexpr std::string_view kRefreshFailed = "Could not refresh menu-bar status";
inline constexpr std::string_view kActionFailed = "Menu-bar action failed";
inline constexpr std::string_view kGeometryUnavailable = "Menu-bar icon geometry is unavailable";
inline constexpr std::uint32_t kConsentRevision = 1;
inline constexpr auto kPassInterval = std::chrono::seconds(2);
inline constexpr auto kSlowInterval = std::chrono::seconds(15);

namespace native {

using AppPair = std::pair<std::string, std::string>;  // (bundle id, name)

// The Computer Use and history facts the menu shows.
struct Snapshot {
  bool paused = false;
  bool enabled = false;
  bool ready = false;
  bool capture = false;
  std::optional<std::string> capture_name;
  bool capture_paused = false;
  std::optional<std::string> control_error;
  std::vector<AppPair> recent;
  std::vector<std::string> allowed;
  bool all_apps = false;
  bool history_collecting = false;
  bool history_resumable = false;
  std::optional<std::string> history_error;
  std::vector<AppPair> history_recent;
  bool operator==(const Snapshot&) const = default;
};

// The snapshot's JSON: its fields in order, pairs as two-element arrays.
support::json::OrderedJson snapshot_json(const Snapshot& snapshot);
// "[" snapshot "," update "," stale "]".
std::string signature(const Snapshot& snapshot, const ComputerMenuUpdate& update, bool stale);

// The reads the snapshot is made of, in this folder's terms.
struct ControlRead {
  bool paused = false;
  std::optional<std::string> error;
};
struct AccessRead {
  bool control_enabled = false;
  std::vector<std::string> allowed_apps;
  bool all_apps = false;
  std::uint32_t consent_revision = 0;
};
struct SharingRead {
  bool active = false;
  bool starting = false;
  bool recoverable = false;
  bool paused = false;  // phase "paused"
  std::optional<std::string> name;
};
struct HistoryRead {
  bool collecting = false;
  bool accessibility = false;
  std::uint32_t consent_revision = 0;
  std::uint32_t preferences_consent_revision = 0;
  bool allowed_apps = false;  // the preferences allow at least one application
  std::optional<std::string> error;
};

// What the menu needs of Computer Use, the history, the windows and the
// framework. Unset Computer Use reads fail; unset actions fail with
// "Computer Use is unavailable".
struct Services {
  std::function<support::Result<ControlRead>(host::App&)> control_status;
  std::function<support::Result<AccessRead>(host::App&)> access;
  std::function<support::Result<SharingRead>(host::App&)> sharing;
  std::function<support::Result<std::vector<AppPair>>(host::App&)> recent;
  std::function<bool(host::App&)> trusted;
  std::function<bool(host::App&)> session_active;
  std::function<support::Status(host::App&)> pause_control;
  std::function<support::Status(host::App&)> resume_control;
  // Marks the stop as the user's, moves the capture epoch and stops sharing
  // while that epoch is current (blocking).
  std::function<support::Status(host::App&)> stop_sharing;
  // The history (defaults: the history runtime's own).
  std::function<runtime::Task<support::Result<HistoryRead>>(host::App&)> history_status;
  std::function<runtime::Task<support::Result<std::vector<AppPair>>>(host::App&)> history_recents;
  std::function<runtime::Task<support::Status>(host::App&)> pause_history;
  std::function<runtime::Task<support::Status>(host::App&)> resume_history;
  // Brings the main window back for a page action.
  std::function<runtime::Task<support::Status>(std::shared_ptr<host::App>)> reopen_main;
  // Shows a failed choice's dialog; none: the framework's message dialog on
  // the main thread.
  std::function<void(host::App&, const host::MessageDialogRequest&)> show_dialog;
  // Whether the item is made and refreshed where the backend shows no screen
  // (headless runs make none, so they send the helper no status requests).
  bool without_screen = false;
  // The 64 × 64 logo, RGBA; none: the built-in one.
  std::vector<std::uint8_t> logo;
};

// The history defaults of `services`, where unset.
Services with_history_defaults(Services services);

// The text for `language`: Simplified for exactly "zh", Traditional for
// exactly "zht", English otherwise.
std::string_view text(std::string_view language, std::string_view english, std::string_view simplified,
                      std::string_view traditional);
// A plain item whose id is the prefix followed by `id`.
host::StatusMenuEntry item(std::string_view id, std::string label, bool enabled);

// The whole menu for a snapshot, the page's update and the stale flag.
host::StatusMenu menu(const Snapshot& snapshot, const ComputerMenuUpdate& update, bool stale);

// One pass of reads into `snapshot`; every failure is recorded in it.
runtime::Task<void> snapshot(host::App& app, const Services& services, Snapshot& snapshot, bool slow);

// Brings the installed menu and tooltip up to date.
runtime::Task<support::Status> refresh(host::App& app, ComputerMenuState& state, const Snapshot& snapshot);

// The refresh task: passes for the life of the application.
runtime::Task<void> refresh_task(std::shared_ptr<host::App> app, std::shared_ptr<ComputerMenuState> state,
                                 std::shared_ptr<const Services> services);

// One menu choice (the item id without the prefix).
runtime::Task<support::Status> action(std::shared_ptr<host::App> app, std::string id);
// Hands a choice to the page: stored as the pending action, then the main
// window is brought back and "computer-menu-action" emitted.
runtime::Task<support::Status> route(std::shared_ptr<host::App> app, ComputerMenuDestination destination,
                                     std::optional<std::string> bundle_id, std::optional<std::string> task_id);
// The menu-event handler: ignores ids without the prefix, runs the rest as a
// choice in a task of its own, reports a failure and wakes the refresh task.
void handle_menu_event(const std::shared_ptr<host::App>& app, const std::string& item_id);

// Submenu icons are PNG data on the entries themselves; the desktop host
// scales them, so there is nothing to size.
support::Status size_badges(host::App& app);

// Creates the item and starts the refresh task.
support::Status setup(host::App& app, Services services);

}  // namespace native

}  // namespace menu_bar
