// The neighbours as this build ships them: every call of the set-up, the
// start-up and the final exit into another subsystem, and the layers that the
// subsystems below read through a managed state (the local service's launcher,
// the account store's write checks).
#include "src/app/lib.hpp"

#include "src/account_store/device_source.hpp"
#include "src/account_store/license.hpp"
#include "src/computer/capture/computer_capture.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/link/computer_tasks.hpp"
#include "src/computer/actions/computer_history_sample.hpp"
#include "support/runtime.hpp"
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
#include "src/service/server_connection.hpp"
#include "src/shortcuts/appshots_shortcut.hpp"
#include "src/shortcuts/voice_shortcut.hpp"
#include "src/windows/window_reopen.hpp"
#include "src/workspace/private_storage.hpp"
#include "src/workspace/private_storage_volume.hpp"

namespace lib {

menu_bar::native::Services menu_services() {
  using namespace menu_bar::native;
  Services s;
  s.control_status = [](host::App& app) -> support::Result<ControlRead> {
    auto status = TRY(computer::control::status(app));
    return ControlRead{status.paused, status.error};
  };
  s.access = [](host::App& app) -> support::Result<AccessRead> {
    auto p = TRY(computer::preferences_for_app(app));
    return AccessRead{p.control_enabled, p.allowed_apps, p.all_apps, p.consent_revision};
  };
  s.sharing = [](host::App& app) -> support::Result<SharingRead> {
    auto live = TRY(computer::capture::request_selected(app, "summary", std::nullopt, std::nullopt, std::nullopt,
                                                        std::nullopt, nullptr, std::nullopt, 0));
    SharingRead read{live.active, live.starting, live.recoverable, live.phase == computer::capture::ComputerLivePhase::paused,
                     std::nullopt};
    if (live.application) read.name = live.application->name;
    return read;
  };
  s.recent = [](host::App& app) -> support::Result<std::vector<AppPair>> {
    auto apps = TRY(computer::control::recent_for_app(app));
    std::vector<AppPair> out;
    for (const auto& a : apps) out.emplace_back(a.bundle_id, a.name);
    return out;
  };
  s.trusted = computer::history_available;
  s.session_active = [](host::App& app) {
    return computer::desktop::desktop_session(app) == computer::ComputerDesktopSession::active;
  };
  s.pause_control = [](host::App& app) -> support::Status {
    TRY(computer::control::change(app, true, std::nullopt));
    return support::ok();
  };
  s.resume_control = [](host::App& app) -> support::Status {
    TRY(computer::control::resume(app));
    return support::ok();
  };
  s.stop_sharing = [](host::App& app) -> support::Status {
    computer::capture::USER_STOPPED = true;
    const auto epoch = computer::capture::EPOCH.fetch_add(1) + 1;
    TRY(computer::capture::stop_if_current(app, epoch));
    return support::ok();
  };
  s.reopen_main = window_reopen::reopen_main_for_menu;
  return s;
}

appshots_shortcut::ComputerAccess appshots_access() {
  appshots_shortcut::ComputerAccess access;
  access.preferences = [](host::App& app) -> support::Result<appshots_shortcut::AccessPreferences> {
    const auto p = TRY(computer::preferences_for_app(app));
    return appshots_shortcut::AccessPreferences{p.appshots_enabled, p.all_apps, p.allowed_apps, p.consent_revision};
  };
  access.target = [](host::App& app) -> support::Result<std::string> {
    return TRY(computer::appshots_target(app)).bundle_id;
  };
  return access;
}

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
  n.account.device_setup = device_source::setup;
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
  // Called on the blocking pool, which may wait for the helper's stop. Computer
  // Use's tasks end first: none of them talks to the helper after its stop.
  n.computer.stop_helper = [] {
    computer_tasks::stop();
    return runtime::block_on(computer_helper::shutdown());
  };
  n.computer.stop_tasks = computer_tasks::stop;
  n.computer.access_saved = appshots_shortcut::refresh;
  n.shortcuts.appshots = appshots_access();
  n.history.restore = [](computer_history::ComputerHistoryState& state, host::App& app) { return state.restore(app); };
  n.history.shutdown = [](computer_history::ComputerHistoryState& state) { return state.shutdown(); };
  n.history.collector.sample = [](host::App& app, const std::shared_ptr<computer_history::Runtime>& runtime,
                                  std::uint64_t generation) { return computer::history_sample(app, runtime, generation); };
  n.history.collector.available = computer::history_available;
  n.history.collector.signed_in = [](host::App& app) { return edu::session::data_home(app).has_value(); };
  n.menubar.setup = [](host::App& app) { return menu_bar::native::setup(app, menu_services()); };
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
