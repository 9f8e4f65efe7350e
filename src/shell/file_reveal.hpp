// Showing a file selected in the desktop's file manager.
//
// Command (synchronous):
//   reveal_path  {"path": string} -> null
//     registry calls: support::Status file_reveal::reveal(platform::workspace::Workspace& workspace,
//                                                          const std::string& path)
#pragma once

#include <string>

#include "platform/workspace/workspace.hpp"
#include "support/result.hpp"

namespace file_reveal {

// Resolves `path` (links, "." and ".."; relative to the working directory) and
// hands the canonical path to the file manager. Errors: "Cannot find the file: "
// or "Failed to reveal path: ", each followed by the reason.
support::Status reveal(platform::workspace::Workspace& workspace, const std::string& path);

}  // namespace file_reveal
