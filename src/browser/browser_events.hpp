// The names of the "browser-panel://" events the panels raise (to every
// listener of the front end), below the modules that raise them:
// browser_signals raises the page's load, new window and download events,
// browser_eval the title, error and page message events.
#pragma once

#include <string_view>

namespace browser_panel {

inline constexpr std::string_view kLoadedEvent = "browser-panel://loaded";
inline constexpr std::string_view kTitleEvent = "browser-panel://title";
inline constexpr std::string_view kErrorEvent = "browser-panel://error";
inline constexpr std::string_view kMessageEvent = "browser-panel://event";
inline constexpr std::string_view kOpenTabEvent = "browser-panel://open-tab";
inline constexpr std::string_view kDownloadEvent = "browser-panel://download";
inline constexpr std::string_view kDownloadFinishedEvent = "browser-panel://download-finished";

}  // namespace browser_panel
