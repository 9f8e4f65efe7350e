// The shell's commands about the start-up and the desktop log: the start-up
// progress stream, the front end's log lines and the log's end for an error
// report.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/commands/row.hpp"
#include "src/service/init_progress.hpp"
#include "src/service/server.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace shell_commands {

// Streams the start-up progress records into `events` until "done" (or until
// the channel closes) and answers where the local service answers.
runtime::Task<support::Result<server::ServerReadyData>> await_initialization(
    commands::State<server::ServerState> state, commands::State<init_progress::InitState> init_state,
    commands::Channel<server::InitStep> events);

// One line of the front end in the desktop log (target "sidecar", prefix
// "[frontend] "). Control characters are escaped so the page cannot begin a
// line of its own, and the text is cut at FRONTEND_LOG_LIMIT bytes with a marker.
inline constexpr std::size_t FRONTEND_LOG_LIMIT = 16 * 1024;
inline constexpr std::string_view FRONTEND_LOG_CUT = " [cut]";
void frontend_log(std::string message);
// The page's text as it is logged (without the prefix).
std::string frontend_log_text(std::string_view message);

// The end of the current desktop log for an error report; never an error.
runtime::Task<std::string> error_report_context(host::App& app);

}  // namespace shell_commands
