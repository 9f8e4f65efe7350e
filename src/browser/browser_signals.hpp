// What happens around a panel's pages: the command that opens a panel (its
// view made with browser_eval's initialization script and these signals), the
// page's signals (title, navigation, new window, download, load) that every
// panel view gets, the "browser-panel://" events they raise (downloads are
// named, staged and placed by browser_download), and the commands that
// navigate, reload, go through history and read the title and the loaded flag.
//
// Events (to every listener of the front end; their names are in
// browser_events):
//   "browser-panel://loaded" [label, committed URL], "browser-panel://open-tab" URL,
//   "browser-panel://download" [URL, path], "browser-panel://download-finished"
//   [URL, path or null, success]; "browser-panel://title", "browser-panel://error"
//   and "browser-panel://event" come from browser_eval.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "src/browser/browser_events.hpp"
#include "src/browser/browser_panel.hpp"

namespace browser_panel {

inline constexpr std::string_view kLogTarget = "ridavavoviz_lib::browser_panel";
// Where panel downloads are staged until whole (browser_download), in the
// application's cache folder.
inline constexpr std::string_view kDownloadStagingFolder = "downloads";

// The signals of the panel `label`, holding `tickets` for its life.
host::PanelEvents panel_events(const std::shared_ptr<host::App>& app, const std::shared_ptr<BrowserPanelState>& state,
                               const std::string& label, const std::shared_ptr<TicketHolder>& tickets);

// Whether a panel page may go to `url`: http, https or about, and, while the
// panel holds a ticket, only as long as the control authority admits it.
bool allows_navigation(std::string_view url, const TicketHolder& tickets);

runtime::Task<support::Status> browser_panel_open(host::App& app, commands::State<BrowserPanelState> state,
                                                  std::string id, std::string url, BrowserBounds bounds,
                                                  std::optional<Epoch> control_epoch);
runtime::Task<support::Status> browser_panel_navigate(host::App& app, commands::State<BrowserPanelState> state,
                                                      std::optional<std::string> id, std::string url,
                                                      std::optional<Epoch> control_epoch);
runtime::Task<support::Status> browser_panel_reload(host::App& app, commands::State<BrowserPanelState> state,
                                                    std::optional<std::string> id);
runtime::Task<support::Status> browser_panel_history(host::App& app, commands::State<BrowserPanelState> state,
                                                     std::optional<std::string> id, bool forward);
runtime::Task<support::Result<std::optional<std::string>>> browser_panel_title(host::App& app,
                                                                               commands::State<BrowserPanelState> state,
                                                                               std::optional<std::string> id);
runtime::Task<support::Result<bool>> browser_panel_is_loaded(commands::State<BrowserPanelState> state,
                                                             std::optional<std::string> id);

}  // namespace browser_panel
