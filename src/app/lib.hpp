// Entry into the core: `run` builds the application on the host and runs its
// event loop; the set-up hook prepares the managed states and spawns the
// start-up task; the start-up task takes the application from there to a ready
// workspace; the run-event handler reopens windows, passes exit requests to the
// quit checkpoint and tears the application down at the final exit.
//
// The neighbouring subsystems that these steps call are reached through one
// table, `Neighbours`: `real_neighbours()` is what ships, tests replace entries
// with fakes. The table and the typed-event registrations are kept in the
// managed state `Shell`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "src/commands/kinds.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/history/computer_history.hpp"
#include "src/menubar/menu_bar.hpp"
#include "src/config/context.hpp"
#include "src/account_store/account_services.hpp"
#include "src/account_store/device_authority.hpp"
#include "src/account_store/license.hpp"
#include "src/service/cli_environment.hpp"
#include "src/app/commands.hpp"
#include "src/commands/events.hpp"
#include "src/service/server.hpp"
#include "src/service/ssh.hpp"
#include "src/service/init_progress.hpp"
#include "src/shortcuts/appshots_shortcut.hpp"
#include "src/log/logging.hpp"
#include "src/workspace/private_storage.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace lib {

// A neighbour's uniform hooks: a set-up step near the end of the start-up task
// and a shutdown step at the final exit. Each takes the application and never
// fails (its owner records and logs its own failures); either may be empty.
struct Hooks {
  std::string owner;
  std::function<void(host::App&)> set_up;
  std::function<void(host::App&)> shut_down;
};

// Every call into a neighbouring subsystem, grouped by the folder that owns it.
struct Neighbours {
  std::shared_ptr<support::Clock> clock = support::Clock::system();
  // A set-up hook that fails stops the application (a panic of the main thread).
  std::function<void(const std::string& message)> fatal;

  // The desktop log (shell): started by the set-up hook; locked at the final
  // exit before the private volume is detached.
  struct Logging {
    std::function<support::Result<logging::Guard>(const std::filesystem::path& dir)> init;
    std::function<void()> lock;
    // Opens the log file again when the volume holding it stays attached.
    std::function<void()> reopen;
  } logging;

  // The quit checkpoint (desktop): installed by the set-up hook; it decides
  // exit requests and finishes the local service's tasks at the final exit.
  struct Quit {
    std::function<support::Status(host::App&)> install;
    std::function<void(host::App&, host::RunEvent&, std::optional<int>)> exit_requested;
    std::function<bool(host::App&)> finish_tasks;
  } quit;

  // The account session (account).
  struct Account {
    std::function<void(host::App&)> license_initialize;
    std::function<void(host::App&)> device_setup;
    std::function<void(device_authority::Authority&)> shutdown_authority;
    // Registered by the set-up for the account store's token writes.
    license::WriteNeighbours store_writes;
  } account;

  // The private workspace (workspace).
  struct Workspace {
    std::function<bool(host::App&)> migration_pending;
    std::function<support::Status(const std::filesystem::path& mount_point)> detach_volume;
  } workspace;

  // The local service supervision (service).
  struct Service {
    std::function<bool(host::App&)> sqlite_file_exists;
    std::function<void(host::App&)> spawn_cli_sync;
    std::function<runtime::Task<support::Status>(server::Connection)> connect_server;
    std::function<void(ssh::SshState&)> ssh_cleanup;
    // Registered by the set-up (when given) for the local service's starts.
    cli::Launcher launcher;
  } service;

  // The windows (windows): reopen on a Dock click or a second launch.
  struct Windows {
    std::function<runtime::Task<void>(std::shared_ptr<host::App>)> reopen;
  } windows;

  // The education session (edu).
  struct Edu {
    std::function<void(host::App&)> setup;
    std::function<void(host::App&)> session_start;
    std::function<void(host::App&)> shutdown;
  } edu;

  // Computer Use (computer): the control decision and window capture.
  struct Computer {
    std::function<support::Result<computer::control::ComputerControlStatus>(host::App&)> control_status;
    std::function<void(host::App&, computer::control::ComputerControlStatus)> control_synchronize;
    std::function<void(host::App&)> capture_initialize;
    // Stops the helper application at quit (blocking; the quit waits at most 10 s).
    std::function<support::Status()> stop_helper;
    // Cancels Computer Use's tasks and waits for them (blocking; they never wait
    // for the main thread): after it, none touches Computer Use's state.
    std::function<void()> stop_tasks;
    // Registered by the set-up: what a saved change of the access preferences sets off.
    std::function<void(host::App&)> access_saved;
  } computer;

  // The computer history (history).
  struct History {
    std::function<runtime::Task<support::Status>(computer_history::ComputerHistoryState&, host::App&)> restore;
    std::function<runtime::Task<support::Status>(computer_history::ComputerHistoryState&)> shutdown;
    // What the history's state is made with: Computer Use's sampler and
    // trust, and the education session's signed-in student.
    computer_history::Neighbours collector;
  } history;

  // The menu bar and appearance (menubar).
  struct MenuBar {
    // What the menu state reads: the account revision, the calling window, the clock.
    menu_bar::StateServices state;
    std::function<support::Status(host::App&)> setup;
    std::function<runtime::Task<void>(host::App&)> restore_dock_icon;
  } menubar;

  // The shortcuts (shortcuts): what the Appshots shortcut reads of Computer
  // Use, registered by the set-up.
  struct Shortcuts {
    appshots_shortcut::ComputerAccess appshots;
  } shortcuts;

  // The uniform hooks, one row per neighbour, in the order they run: the
  // set-up steps after the windows are shown, the shutdown steps at the final
  // exit (shortcuts, dictation, the desktop pet).
  std::vector<Hooks> hooks;
};

// The neighbours as this build ships them.
Neighbours real_neighbours();
// What the menu-bar menu reads and does of Computer Use and the windows.
menu_bar::native::Services menu_services();
// What the Appshots shortcut reads of Computer Use.
appshots_shortcut::ComputerAccess appshots_access();

// Managed state: what the set-up hook, the start-up and the final exit use.
struct Shell {
  Neighbours neighbours;
  events::Registrations events;
};

// What the command line chose for this run.
struct RunOptions {
  // The account service to talk to in place of the built-in one.
  std::optional<account_services::Setting> account_service;
};

// Builds and runs the application; gives the exit code it requested. A second
// launch hands over to the running instance and gives 0 at once.
int run(RunOptions options = {});

// Building the application, as `run` does on `app`: the plug-ins, the "mcp-app"
// scheme, the sandbox state, the command dispatcher (behind the framework's
// operations and access check when `ctx` is given), the shell state and the
// self-update plug-in. The set-up hook runs at the ready run event, from `handle_run_event`.
support::Status assemble(host::App& app, std::shared_ptr<const context::ApplicationContext> ctx, Neighbours neighbours,
                         events::Registrations registrations);

// Registers, for this process, the answers the guards of src/guards give: the
// account store's revisions and the private workspace's storage root.
// `assemble` calls it; a test that builds part of the application calls it
// before it loads an account store or opens a profile.
void register_guards();

// Installs the platform facilities chosen at start as the managed state of
// `app`, and the state made from them: the openers' caches (file_openers::Openers).
// Fails when a facility is missing or facilities are installed already.
support::Status install_facilities(host::App& app, platform::Facilities facilities);

// The run-event handler: ready runs the set-up hook, reopen spawns the window
// reopen, an exit request goes to the quit checkpoint, exit tears down.
void handle_run_event(host::App& app, host::RunEvent& event);

// The set-up hook; runs on the main thread before any window of the application.
support::Status setup_hook(host::App& app);

// Registers the states that exist from the start-up on: the progress state,
// the browser panel, the SSH table and the computer history (first value wins).
void setup_app(host::App& app, init_progress::InitState init_state);

// Starts the start-up task and returns at once. A failure sets the start-up
// status failed (retryable only while nothing of the attempt remains) and shows
// the sign-in window.
void start_initialize(std::shared_ptr<host::App> app);

// The start-up task. The application is held only while a step needs it.
runtime::Task<support::Status> initialize(std::weak_ptr<host::App> app);

// The page-start script of the "app-store" plug-in.
std::string app_store_script();

}  // namespace lib
