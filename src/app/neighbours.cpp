// The neighbours as this build ships them: every call of the set-up, the
// start-up and the final exit into another subsystem, and the layers that the
// subsystems below read through a managed state (the local service's launcher,
// the account store's write checks).
#include "src/app/lib.hpp"

#include "src/account_store/device_native.hpp"
#include "src/account_store/license.hpp"
#include "src/computer/computer_capture.hpp"
#include "src/computer/computer_helper.hpp"
#include "src/computer/computer_history_sample.hpp"
#include "src/dictation/dictation.hpp"
#include "src/edu/session.hpp"
#include "src/edu/setup.hpp"
#include "src/log/logging.hpp"
#include "src/menubar/appearance.hpp"
#include "src/menubar/menu_bar.hpp"
#include "src/pet/companion_window.hpp"
#include "src/quit/task_shutdown.hpp"
#include "src/service/cli.hpp"
#include "src/service/cli_environment.hpp"
#include "src/service/gateway_recovery.hpp"
#include "src/service/server.hpp"
#include "src/shortcuts/appshots_shortcut.hpp"
#include "src/shortcuts/voice_shortcut.hpp"
#include "src/windows/window_reopen.hpp"
#include "src/workspace/private_storage.hpp"
#include "src/workspace/private_storage_volume.hpp"

namespace lib {

Neighbours real_neighbours() {
  Neighbours n;
  n.fatal = [](const std::string& message) { logging::panic(message); };
  n.logging.init = [](const std::filesystem::path& dir) { return logging::init(dir); };
  n.logging.lock = logging::lock;
  n.logging.reopen = logging::reopen;
  n.quit.install = task_shutdown::install;
  n.quit.exit_requested = task_shutdown::requested;
  n.quit.finish_tasks = task_shutdown::finish;
  n.account.license_initialize = license::initialize;
  n.account.device_setup = device_native::setup;
  n.account.shutdown_authority = [](device_authority::Authority& authority) { authority.shutdown(); };
  n.account.store_writes.service_running = [](const host::App& app) { return app.try_state<server::ServerState>() != nullptr; };
  n.account.store_writes.forget_recovery = [](host::App& app) {
    if (auto recovery = app.try_state<gateway_recovery::Recovery>()) recovery->forget_pending();
  };
  n.workspace.migration_pending = private_storage::migration_pending;
  n.workspace.detach_volume = private_storage::volume::detach;
  n.service.sqlite_file_exists = [](host::App& app) { return server::sqlite_file_exists(edu::session::data_home(app)); };
  n.service.spawn_cli_sync = cli::spawn_cli_sync_task;
  n.service.connect_server = server::setup_server_connection;
  n.service.ssh_cleanup = [](ssh::SshState& state) { state.cleanup(); };
  n.service.launcher.education = [](host::App& app) { return edu::session::environment(app); };
  n.service.launcher.profile_opened = [] { return private_storage::PROFILE.is_set(); };
  n.service.launcher.private_volume = [] { return private_storage::environment(); };
  n.service.launcher.shell_environment = [] { return cli::load_shell_env(cli::user_shell()); };
  n.windows.reopen = window_reopen::request_window_reopen;
  n.edu.setup = edu::setup;
  n.edu.session_start = edu::session::start;
  n.edu.shutdown = edu::session::shutdown;
  n.computer.control_status = computer::control::status;
  n.computer.control_synchronize = computer::control::synchronize;
  n.computer.capture_initialize = computer::capture::initialize;
  n.computer.stop_helper = computer_helper::shutdown;
  n.history.restore = [](computer_history::ComputerHistoryState& state, host::App& app) { return state.restore(app); };
  n.history.shutdown = [](computer_history::ComputerHistoryState& state) { return state.shutdown(); };
  n.history.collector.sample = [](host::App& app, const std::shared_ptr<computer_history::Runtime>& runtime,
                                  std::uint64_t generation) { return computer::history_sample(app, runtime, generation); };
  n.history.collector.available = computer::history_available;
  n.history.collector.signed_in = [](host::App& app) { return edu::session::data_home(app).has_value(); };
  n.menubar.setup = menu_bar::native::setup;
  n.menubar.restore_dock_icon = appearance::restore;
  n.hooks = {
      {"appshots_shortcut", appshots_shortcut::setup, appshots_shortcut::shutdown},
      {"voice_shortcut", voice_shortcut::setup, voice_shortcut::shutdown},
      {"dictation", dictation::setup, dictation::shutdown},
      {"companion_window", nullptr, companion_window::shutdown},
  };
  return n;
}

}  // namespace lib
