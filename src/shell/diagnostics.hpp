// The diagnostics archive: the three newest desktop logs and a report of facts
// about the installation, zipped onto the user's Desktop and shown in the file
// manager.
//
// Command (asynchronous, no JSON arguments):
//   collect_diagnostics  {} -> string (the archive's path)
//     its body (namespace command) calls, on the blocking pool:
//       support::Result<std::string> diagnostics::collect(const diagnostics::Environment& env,
//                                                         const diagnostics::Facilities& facilities)
//     with diagnostics::default_environment(app) and the facilities chosen at start.
//     A failure of that background job is answered with the job's failure text.
#pragma once

#include "platform/facilities.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/archive/archive.hpp"
#include "platform/system_info/system_info.hpp"
#include "platform/tools/tools.hpp"
#include "platform/workspace/workspace.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "src/commands/kinds.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}
namespace host {
class App;
}

namespace diagnostics {

constexpr std::string_view kLogPrefix = "ridavavoviz-desktop_";
constexpr std::size_t kLogsCollected = 3;
constexpr std::chrono::milliseconds kToolLimit{30'000};

// Fixed when the application is built.
struct BuildFacts {
  std::string build_id;           // a UUID
  std::string bundle_id;          // from the configuration
  std::string release_bundle_id;  // this edition's release identifier: "stable" when equal, else "local"
  std::string commit;             // 40 hexadecimal characters
  std::string console;            // the account service's web origin
  std::string version;
};

// What the collection reads from the rest of the application.
struct Environment {
  BuildFacts build;
  // Once a private profile has been opened in this process: its storage root, or
  // why that is unavailable ("Private storage is locked", …). None otherwise.
  std::function<support::Result<std::optional<std::filesystem::path>>()> private_root;
  std::function<support::Result<std::filesystem::path>()> log_dir;      // the application's log directory
  std::function<support::Result<std::filesystem::path>()> desktop_dir;  // the user's Desktop
  std::function<support::Result<std::filesystem::path>()> sidecar_path;
  std::function<support::Result<std::filesystem::path>()> current_exe;
  std::filesystem::path temp_dir;  // the system's temporary folder
  std::chrono::milliseconds tool_limit = kToolLimit;
};

struct Facilities {
  platform::system_info::SystemInfo& system;
  platform::archive::Archiver& archiver;
  platform::workspace::Workspace& workspace;  // reveals the finished archive
  const support::Clock& clock;                // names the archive by local time
  platform::tools::Tools& tools;              // runs the tools that report facts
};

// What the collection reads of this build and of `app`: the build's identifier
// and source revision, the configured bundle identifier and version, the account
// service's origin, the application's log folder and Desktop, the local service
// executable beside the running one, and the system's temporary folder. No
// private profile is opened in this build, so nothing is staged inside one.
Environment default_environment(const host::App& app);

// Runs the collection and answers the archive's path (invalid UTF-8 replaced by
// U+FFFD) or the failure text. Blocking.
support::Result<std::string> collect(const Environment& env, const Facilities& facilities);

// Runs one tool: {"stderr", "stdout", "success"} when it ran (outputs as text,
// trimmed), {"error": text} when it could not be started or ran past `limit`.
support::json::Json output(platform::tools::Tools& tools, const platform::tools::Command& command,
                           std::chrono::milliseconds limit = kToolLimit);

// Copies the three newest desktop logs (regular files named prefix…".log", links
// not followed; newest first, equal times by path descending) from `logs_dir`
// into `desktop_dir`. A missing `logs_dir` copies nothing and creates nothing.
support::Status logs(const std::filesystem::path& logs_dir, const std::filesystem::path& desktop_dir,
                     std::string_view prefix);

// "orvella-diagnostics-%Y%m%d-%H%M%S-<nanoseconds, 9 digits>.zip" in local time.
std::string archive_name(support::Clock::Wall when);

// The command body, with the signature of its row (src/shell/command_rows.hpp):
// collect runs on the blocking pool; a collection that throws is answered with
// its text.
namespace command {
runtime::Task<support::Result<std::string>> collect_diagnostics(commands::State<platform::Facilities> facilities,
                                                                host::App& app);
}  // namespace command

}  // namespace diagnostics
