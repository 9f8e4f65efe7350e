// The sidebar window material: a translucent sidebar colour, light or dark,
// that a main or conversation window paints behind its page, whose own
// background turns transparent meanwhile. The page turns it on or off with
// `sidebar_material_update` and reads it with `sidebar_material_status`; the
// system's wish for less transparency (platform display options) overrides the
// page's: while it holds, no material is shown. When that wish changes, every
// window that asked is brought up to date and its page receives
// "orvella:sidebar-material-changed" with the window's status.
//
// All window work runs on the main thread, in a table kept there (one entry
// per window that asked); an entry goes when its page turns the material off
// or its window is destroyed. "Active" means the material is painted and the
// window has an alpha visual to show it through.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "src/commands/caller.hpp"
#include "src/commands/kinds.hpp"
#include "src/config/material_windows.hpp"
#include "src/config/own_pages.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace material {

inline constexpr std::string_view kEventName = "orvella:sidebar-material-changed";

inline constexpr std::string_view kUnverified = "The requesting window could not be verified";
inline constexpr std::string_view kNotAllowed = "Sidebar material is available only in Orvella conversation windows";
inline constexpr std::string_view kUnavailable = "Window appearance is unavailable";
inline constexpr std::string_view kEnded = "The appearance request ended before completion";
inline constexpr std::string_view kNotMainThread = "Window materials require the main thread";
inline constexpr std::string_view kClosed = "The conversation window has closed";
inline constexpr std::string_view kNoWindow = "The conversation window is unavailable";
inline constexpr std::string_view kNoNativeWindow = "The native conversation window is unavailable";
inline constexpr std::string_view kNotRemoved = "The sidebar material could not be removed";
inline constexpr std::string_view kNotVerified = "The native sidebar material could not be verified";
inline constexpr std::string_view kNotAccepted = "The native window did not accept sidebar material";

// Written "light" and "dark".
enum class MaterialMode { light, dark };
BOOST_DESCRIBE_ENUM(MaterialMode, light, dark)

// The answer of both commands and the event's detail.
struct MaterialStatus {
  bool supported = true;
  bool requested = false;
  bool active = false;
  bool reduce_transparency = false;
  MaterialMode mode = MaterialMode::light;
  std::optional<std::string> error;
  bool operator==(const MaterialStatus&) const = default;
};
BOOST_DESCRIBE_STRUCT(MaterialStatus, (), (supported, requested, active, reduce_transparency, mode, error))

// Who may call the material commands, and which pages hear of a change: the
// own web view of a window the material serves (src/config/material_windows.hpp),
// showing a page of the application's origin; else kUnverified (no readable
// address, whatever the window) or kNotAllowed. The commands ask it again on
// the main thread, where the window's table is.
inline constexpr commands::Caller kMaterialCaller =
    commands::Caller{commands::Callers::own_window, &own_pages::app_origin, kNotAllowed}
        .labelled(&material_windows::serves)
        .unverified_as(kUnverified);

// The commands.
runtime::Task<support::Result<MaterialStatus>> sidebar_material_status(host::App& app,
                                                                       commands::CallingWebview webview);
runtime::Task<support::Result<MaterialStatus>> sidebar_material_update(host::App& app, commands::CallingWebview webview,
                                                                       bool enabled, MaterialMode mode);

// The script that dispatches the event with `status` into a page.
std::string event_script(const MaterialStatus& status);

// What tests look at, on the main thread.
namespace testing {
// Back to the table of a new process.
void reset();
// How many windows have an entry; whether the display options are watched.
std::size_t entries();
bool observing();
}  // namespace testing

}  // namespace material
