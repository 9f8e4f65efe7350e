// The commands that show the user where Computer Use's set-up stands: the
// permission state of the application and of its helper, a permission request
// and a fresh read through the helper, the settings page, and the applications
// the user can choose from for the access preferences.
//
// Each is called from the main window's own page (its row's computer_access
// rule), reads the desktop on the runtime's blocking pool and awaits the
// helper on its own task; a step that ends without a result (it threw) answers
// the command's own "did not complete" text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/computer/computer.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace computer {

inline constexpr std::string_view kInvalidPermissionStatus = "Computer Use returned an invalid permission status";
inline constexpr std::string_view kNoSettingsPage =
    "Could not open macOS System Settings. Open Privacy & Security manually and try again.";
inline constexpr std::string_view kStatusIncomplete = "Computer Use permission check did not complete";
inline constexpr std::string_view kRequestIncomplete = "Computer Use permission request did not complete";
inline constexpr std::string_view kRefreshIncomplete = "Computer Use permission refresh did not complete";
inline constexpr std::string_view kSettingsIncomplete = "Opening macOS System Settings did not complete";
inline constexpr std::string_view kApplicationsIncomplete = "Could not list applications";

// The status of both processes: `main`'s own grants kept as mainAccessibility
// and mainScreenRecording, the helper's view from its answer (its permission
// reply, or the message of why there is none), and each grant the AND of
// both. A reply without the two booleans counts as an invalid answer.
ComputerStatus with_helper(ComputerStatus main, const support::Result<support::json::Json>& helper);

// The value a permission kind is sent to the helper as.
std::string_view permission_name(ComputerPermissionKind kind);

// Command `computer_status`: the application's own grants and the helper's
// ("permissions.status", launching it when none runs); a helper that cannot
// answer shows only as the helper's error.
runtime::Task<support::Result<ComputerStatus>> computer_status(host::App& app, std::shared_ptr<host::Webview> webview);
// Command `computer_request_permission`: asks the helper to prompt for `kind`
// ("permissions.request"), then the state; the helper's failure is the answer.
runtime::Task<support::Result<ComputerStatus>> computer_request_permission(host::App& app,
                                                                           std::shared_ptr<host::Webview> webview,
                                                                           ComputerPermissionKind kind);
// Command `computer_refresh_permissions`: as `computer_status`, through the
// helper link's refresh, which relaunches an idle helper while a grant is
// awaited so that the new grant is seen.
runtime::Task<support::Result<ComputerStatus>> computer_refresh_permissions(host::App& app,
                                                                            std::shared_ptr<host::Webview> webview);
// Command `computer_open_permission_settings`: this desktop has no settings
// page for these permissions, so nothing is started and the answer is
// kNoSettingsPage.
runtime::Task<support::Status> computer_open_permission_settings(host::App& app, std::shared_ptr<host::Webview> webview,
                                                                 ComputerPermissionKind kind);
// Command `computer_applications`: desktop::applications without the
// application itself.
runtime::Task<support::Result<std::vector<ComputerApplication>>> computer_applications(
    host::App& app, std::shared_ptr<host::Webview> webview);

}  // namespace computer
