// Showing a file selected in the desktop's file manager.
//
// Command (synchronous):
//   reveal_path  {"path": string} -> null
//     its body (namespace command) calls: support::Status file_reveal::reveal(platform::workspace::Workspace&
//     workspace,
//                                                          const std::string& path)
#pragma once

#include "platform/facilities.hpp"

#include <string>

#include "platform/workspace/workspace.hpp"
#include "support/result.hpp"
#include "src/commands/kinds.hpp"

namespace file_reveal {

// Resolves `path` (links, "." and ".."; relative to the working directory) and
// hands the canonical path to the file manager. Errors: "Cannot find the file: "
// or "Failed to reveal path: ", each followed by the reason.
support::Status reveal(platform::workspace::Workspace& workspace, const std::string& path);

// The command body, with the signature of its row (src/shell/command_rows.hpp).
namespace command {
support::Status reveal_path(commands::State<platform::Facilities> facilities, std::string path);
}  // namespace command

}  // namespace file_reveal
