// The desktop facilities that the shell's commands use, chosen once at start and
// kept as one managed state of the application: the workspace (opening,
// revealing, the applications for a file and their icons), the save dialog, the
// openers' caches, and what the diagnostics archive reads and runs.
//
//   shell_services::install(app, shell_services::linux_defaults());
//
// The commands take the state through the dispatcher (dispatch::with_state); until
// it is installed they answer the state error under the key "services". Tests
// install fakes in place of the Linux facilities.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/archive/archive.hpp"
#include "platform/save_dialog/save_dialog.hpp"
#include "platform/system_info/system_info.hpp"
#include "platform/workspace/workspace.hpp"
#include "src/shell/diagnostics.hpp"
#include "src/shell/file_openers.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace shell_services {

// What to install. The two functions are called once, by install, with the
// application being set up.
struct Facilities {
  std::shared_ptr<platform::workspace::Workspace> workspace;
  std::shared_ptr<platform::system_info::SystemInfo> system;
  std::shared_ptr<platform::archive::Archiver> archiver;
  std::shared_ptr<support::Clock> clock;  // the openers' cache age and the archive's name
  std::function<std::shared_ptr<platform::save_dialog::SaveDialog>(host::App&)> save_dialog;
  std::function<diagnostics::Environment(const host::App&)> diagnostics;
};

// The Linux desktop: GIO's workspace, the system facts of this machine, libzip,
// the system clock, the host's own save dialog, and the diagnostics environment of
// this build (default_environment).
Facilities linux_defaults();

// What the diagnostics collection reads of this build and of `app`: the build's
// identifier and source revision, the configured bundle identifier and version,
// the account service's origin, the application's log folder and Desktop, the
// local service executable beside the running one, and the system's temporary
// folder. No private profile is opened in this build, so nothing is staged inside
// one.
diagnostics::Environment default_environment(const host::App& app);

// The managed state. Read-only once made; the openers guard their own caches.
class Services {
 public:
  // The key that a command's state error names while none is installed.
  static constexpr std::string_view state_key = "services";

  Services(std::shared_ptr<platform::workspace::Workspace> workspace,
           std::shared_ptr<platform::system_info::SystemInfo> system,
           std::shared_ptr<platform::archive::Archiver> archiver, std::shared_ptr<support::Clock> clock,
           std::shared_ptr<platform::save_dialog::SaveDialog> save_dialog, diagnostics::Environment environment);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  platform::workspace::Workspace& workspace() const { return *workspace_; }
  platform::save_dialog::SaveDialog& save_dialog() const { return *save_dialog_; }
  file_openers::Openers& openers() const { return *openers_; }
  const diagnostics::Environment& diagnostics_environment() const { return environment_; }
  diagnostics::Facilities diagnostics_facilities() const;

 private:
  std::shared_ptr<platform::workspace::Workspace> workspace_;
  std::shared_ptr<platform::system_info::SystemInfo> system_;
  std::shared_ptr<platform::archive::Archiver> archiver_;
  std::shared_ptr<support::Clock> clock_;
  std::shared_ptr<platform::save_dialog::SaveDialog> save_dialog_;
  diagnostics::Environment environment_;
  std::unique_ptr<file_openers::Openers> openers_;
};

// Makes the Services of `facilities` for `app` and registers them. Fails when a
// facility is missing or the services are installed already (the first stay).
support::Status install(host::App& app, Facilities facilities);

}  // namespace shell_services
