// One workflow window per project directory: its label is "workflow-" and the
// SHA-256 of the directory text (64 lower-case hex digits), its page
// "/?workflow-window=" and the directory in unpadded base64url. Equal texts
// always give the same window; texts are taken exactly as passed.
//
// Commands and what the registry calls:
//   open_workflow_window  {"directory": text} -> null or an error text (asynchronous)
//     runtime::Task<support::Status> workflow_window::command::open_workflow_window(host::App& app, std::string
//     directory)
#pragma once

#include <string>
#include <string_view>

#include "host/app.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace workflow_window {

inline constexpr std::string_view kLabelPrefix = "workflow-";

std::string label_for(std::string_view directory);
std::string route_for(std::string_view directory);

// Opens, or brings forward, the workflow window of `directory`; refused once
// the local service has been stopped by a quit or sign-out.
support::Status create(host::App& app, const std::string& directory);

namespace command {
runtime::Task<support::Status> open_workflow_window(host::App& app, std::string directory);
}  // namespace command

}  // namespace workflow_window
