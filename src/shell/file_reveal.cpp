/*
 * Resolves links and relative parts to a canonical path before asking the workspace to show it, so
 * a missing file fails first with its own message.
 */
#include "src/shell/file_reveal.hpp"

#include <stdlib.h>

#include <cerrno>

#include "support/files.hpp"
#include "src/shell/blocking_job.hpp"

namespace file_reveal {

support::Status reveal(platform::workspace::Workspace& workspace, const std::string& path) {
  // realpath reads only up to the first NUL and would resolve a shorter path.
  if (auto checked = support::files::no_nul(path); !checked)
    return support::fail("Cannot find the file: " + checked.error());
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return support::fail("Cannot find the file: " + support::files::os_error(errno));
  // Copied so realpath's allocated buffer can be freed before either return below.
  const std::string canonical(resolved);
  ::free(resolved);
  if (auto shown = workspace.reveal(canonical); !shown) return support::fail("Failed to reveal path: " + shown.error());
  return support::ok();
}

namespace command {

support::Status reveal_path(commands::State<platform::Facilities> facilities, std::string path) {
  return reveal(*facilities->workspace, path);
}

}  // namespace command

}  // namespace file_reveal
