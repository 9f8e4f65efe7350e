// The front end's commands on the user's files and installed applications. All
// are synchronous: they run on the main thread inside the dispatcher's call.
//
// Commands and what their bodies (namespace command) call:
//   open_path         {"path": string, "appName"?: string|null} -> null
//     support::Status file_commands::open_path(platform::workspace::Workspace& workspace,
//                                              const std::string& path, const std::optional<std::string>& app_name)
//   copy_file_to      {"from": string, "to": string} -> null
//     support::Status file_commands::copy_file_to(const std::string& from, const std::string& to)
//   check_app_exists  {"appName": string} -> boolean (never an error)
//     bool file_commands::check_app_exists(platform::tools::Tools& tools, const file_commands::AppSearch& search,
//                                          const std::string& app_name)
//     with the tools chosen at start and file_commands::AppSearch::system()
//   resolve_app_path  {"appName": string} -> string (an error only for a NUL in the name)
//     support::Result<std::string> file_commands::resolve_app_path(const std::string& app_name)
//   wsl_path          {"path": string, "mode"?: WslPathMode|null} -> string (an error only for a NUL in the path)
//     support::Result<std::string> file_commands::wsl_path(const std::string& path,
//                                                         std::optional<file_commands::WslPathMode> mode)
// reveal_path lives in file_reveal.
#pragma once

#include "platform/facilities.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/tools/tools.hpp"
#include "platform/workspace/workspace.hpp"
#include "support/json.hpp"
#include "src/commands/kinds.hpp"
#include "support/result.hpp"

namespace host {
class App;
}
namespace file_commands {

enum class WslPathMode { windows, linux };
BOOST_DESCRIBE_ENUM(WslPathMode, windows, linux)

// Opens `path` with its default application (the path must exist) or with the
// application named `app_name` (the path is not examined). Only a path holding a
// NUL, a missing path or a failure to start the opener is reported:
// "Failed to open path: " + reason.
support::Status open_path(platform::workspace::Workspace& workspace, const std::string& path,
                          const std::optional<std::string>& app_name);

// Copies the regular file `from` (or the file a link there names) over `to`,
// whose folder must exist; `to` takes the source's permission bits. Anything but
// a regular file (a named pipe, socket, device) is refused at once, never opened
// to wait. The copy goes to a temporary file beside `to` that is renamed over it,
// so a link at `to` is replaced, not written through. Copying a file onto itself
// leaves it as it is; a NUL in either path is refused.
// Error: "Failed to copy file: " + reason.
support::Status copy_file_to(const std::string& from, const std::string& to);

// Where installed applications are looked for, and the `which` step.
struct AppSearch {
  // The candidate files for a name, in order; the first that exists answers true.
  std::function<std::vector<std::filesystem::path>(const std::string& name)> candidates;
  std::string which_program = "which";
  std::chrono::milliseconds which_limit{5000};

  // This system's application folders: the desktop entries "<name>.desktop" in
  // /usr/share/applications, /usr/local/share/applications and, when HOME is set,
  // $HOME/.local/share/applications.
  static AppSearch system();
};

// True when an application or command-line tool of that name is installed. A name
// that is empty, begins with "-", or holds "/" or NUL answers false without any
// lookup; `which` runs with a time limit and one that overruns answers false.
bool check_app_exists(platform::tools::Tools& tools, const AppSearch& search, const std::string& app_name);

support::Result<std::string> resolve_app_path(const std::string& app_name);

support::Result<std::string> wsl_path(const std::string& path, std::optional<WslPathMode> mode);

// The command bodies, with the signatures of their rows (src/shell/command_rows.hpp).
namespace command {
support::Status copy_file_to(std::string from, std::string to);
bool check_app_exists(commands::State<platform::Facilities> facilities,
                      std::string app_name);  // looks in the system's folders (AppSearch::system())
support::Result<std::optional<std::string>> resolve_app_path(std::string app_name);
support::Result<std::string> wsl_path(std::string path, std::optional<WslPathMode> mode);
support::Status open_path(commands::State<platform::Facilities> facilities, host::App& app, std::string path,
                          std::optional<std::string> app_name);
}  // namespace command

}  // namespace file_commands
