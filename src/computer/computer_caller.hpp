// The calling-window check every Computer Use command makes first: the call
// must come from the application's own page in the main window, not from
// another window, a child web view or a foreign page "main" was sent to.
// Internal steps ask it of the web view labelled "main" before they hand the
// page anything. Keeps no state; any thread.
#pragma once

#include <string_view>

#include "src/commands/caller.hpp"
#include "support/result.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace computer {

inline constexpr std::string_view kUnverifiedCaller = commands::kUnverifiedCaller;
inline constexpr std::string_view kMainAppOnly = commands::kComputerAccessOnly;

// Nothing for the main window's own page (commands::main_app_page), else the
// refusal: kUnverifiedCaller when the page address cannot be read (a closed web
// view, no address, not a URL), whatever the label; kMainAppOnly otherwise.
support::Status caller(host::App& app, const host::Webview& webview);

}  // namespace computer
