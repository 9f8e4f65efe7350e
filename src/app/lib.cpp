#include "src/app/lib.hpp"
#include "src/app/typed_events.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <unistd.h>

#include "host/backends.hpp"
#include "host/single_instance.hpp"
#include "host/window_state.hpp"
#include "platform/facilities.hpp"
#include "platform/http/http.hpp"
#include "platform/status_item/status_item_linux.hpp"
#include "src/menubar/appearance.hpp"
#include "src/shortcuts/appshots_shortcut.hpp"
#include "src/browser/browser_eval.hpp"
#include "src/browser/browser_panel.hpp"
#include "src/app/commands.hpp"
#include "src/service/cli.hpp"
#include "src/pet/companion_window.hpp"
#include "src/computer/actions/computer_accessibility.hpp"
#include "src/computer/desktop/computer_activation.hpp"
#include "src/computer/capture/computer_capture.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/account_store/account_services.hpp"
#include "src/account_store/device_native.hpp"
#include "src/dictation/dictation.hpp"
#include "src/edu/session.hpp"
#include "src/edu/setup.hpp"
#include "src/account_store/license.hpp"
#include "src/account/license_gate.hpp"
#include "src/browser/mcp_app.hpp"
#include "src/config/framework.hpp"
#include "src/config/identity.hpp"
#include "src/quit/task_shutdown.hpp"
#include "src/menubar/menu_bar.hpp"
#include "src/service/gateway_recovery.hpp"
#include "src/service/server_broker.hpp"
#include "src/service/service_recovery.hpp"
#include "src/shell/file_openers.hpp"
#include "src/startup/startup_status.hpp"
#include "src/shortcuts/voice_shortcut.hpp"
#include "src/windows/webview_recovery.hpp"
#include "src/windows/embedded_workspace.hpp"
#include "src/windows/window_customizer.hpp"
#include "src/windows/window_reopen.hpp"
#include "src/windows/windows.hpp"
#include "src/workspace/private_storage.hpp"
#include "src/workspace/private_storage_account.hpp"
#include "src/workspace/private_storage_volume.hpp"
#include "support/log.hpp"
#include "support/net/http_client.hpp"

namespace lib {

namespace {

namespace log = support::log;
using std::chrono::seconds;
using support::Status;

constexpr std::string_view kTarget = "ridavavoviz_lib";
constexpr std::string_view kStartTarget = "ridavavoviz_lib::lib";
constexpr std::string_view kCouldNotFinish =
    "Orvella could not finish starting. Your saved data is unchanged. Please restart the app.";
constexpr std::string_view kServiceInterrupted = "The Orvella service startup was interrupted. Please restart the app.";
constexpr std::string_view kAppGone = "The application has ended";

// ---- tasks with a join handle -------------------------------------------------

// How a task of its own ended: its result, or the text of its abnormal end.
struct Joined {
  std::optional<Status> result;
  std::string abnormal;
};

// Runs the task that `make` gives as a task of its own. The future ends
// without a value when the task never ran to its end (the runtime stopped).
runtime::SharedFuture<Joined> spawn_joined(std::function<runtime::Task<Status>()> make, std::string name,
                                           std::function<void()> on_end = {}) {
  auto [promise, future] = runtime::shared_future<Joined>();
  runtime::spawn(
      [promise = std::move(promise), make = std::move(make),
       on_end = std::move(on_end)]() mutable -> runtime::Task<void> {
        struct AtEnd {
          std::function<void()> f;
          ~AtEnd() {
            if (f) f();
          }
        } at_end{std::move(on_end)};
        Joined joined;
        try {
          auto task = make();
          joined.result.emplace(co_await std::move(task));
        } catch (const std::exception& e) {
          joined.abnormal = e.what();
        } catch (...) {
          joined.abnormal = "unknown exception";
        }
        if (!joined.result && joined.abnormal.empty()) joined.abnormal = "the task ended abnormally";
        promise.set(std::move(joined));
      },
      std::move(name));
  return future;
}

// The connection task's completion: its own result, or the interrupted text.
runtime::Task<Status> connection_outcome(runtime::SharedFuture<Joined> joined) {
  auto wait = joined.get();
  auto outcome = co_await std::move(wait);
  if (!outcome || !outcome->result) co_return support::fail(std::string(kServiceInterrupted));
  co_return *outcome->result;
}

Shell& shell_of(host::App& app) {
  auto shell = app.try_state<Shell>();
  if (!shell) throw std::logic_error("the shell state is not registered");
  return *shell;
}

void stage(host::App& app, startup_status::Phase phase) {
  if (auto startup = app.try_state<startup_status::Startup>()) startup->stage(phase);
}

// ---- the final exit -------------------------------------------------------------

void final_exit(host::App& app) {
  const auto& n = shell_of(app).neighbours;
  log::info(kTarget, "Received Exit");
  if (!n.quit.finish_tasks(app)) {
    log::warn(kTarget, "Sidecar kill withheld because the shutdown checkpoint was not confirmed");
  }
  // On GTK's main loop the accessibility facility answers on this thread,
  // which now waits for Computer Use's tasks and the history's sample, which
  // may be asking it: it ends first, so they are answered at once instead of
  // at their deadlines.
  if (auto facilities = app.try_state<platform::Facilities>();
      facilities && facilities->accessibility && app.runs_default_main_context())
    facilities->accessibility->stop();
  // Before any state goes: after this no task of Computer Use runs.
  if (n.computer.stop_tasks) n.computer.stop_tasks();
  if (auto device = app.try_state<device_native::DeviceAuthority>(); device && device->authority) {
    n.account.shutdown_authority(*device->authority);
  }
  for (const auto& hooks : n.hooks)
    if (hooks.shut_down) hooks.shut_down(app);
  if (auto history = app.try_state<computer_history::ComputerHistoryState>()) {
    Status stopped = support::ok();
    try {
      stopped = runtime::block_on(n.history.shutdown(*history));
    } catch (const std::exception& e) {
      stopped = support::fail(std::string(e.what()));
    }
    if (!stopped) log::warn(kTarget, "Computer history shutdown failed", {{"error", stopped.error()}});
  }
  if (auto ssh = app.try_state<ssh::SshState>()) n.service.ssh_cleanup(*ssh);
  n.edu.shutdown(app);
  if (private_storage::PROFILE.is_set()) {
    const auto profile = private_storage::PROFILE.get();
    n.logging.lock();
    const auto detached = n.workspace.detach_volume(profile ? profile->storage_root : std::filesystem::path());
    if (detached) {
      private_storage::LOCKED.store(true);
    } else {
      // The log file stays in the attached volume: open it again so the
      // failure is recorded there, and say it on the console too.
      n.logging.reopen();
      log::error(kTarget, "Private storage could not be locked", {{"error", detached.error()}});
      std::fprintf(stderr, "Private storage could not be locked: %s\n", detached.error().c_str());
      std::fflush(stderr);
    }
  }
}

// ---- the "app-store" page script ----------------------------------------------

constexpr std::string_view kAppStoreScript = R"js((function () {
  if (window.top !== window) return;
  var origin = window.location.protocol + "//" + window.location.host;
  var own = ["orvella://localhost", "http://orvella.localhost", "https://orvella.localhost"];
  if (own.indexOf(origin) < 0) return;
  if (!window.__RIDAVAVOVIZ__) window.__RIDAVAVOVIZ__ = {};
  window.__RIDAVAVOVIZ__.appStore = false;
})();
)js";

// The command line of this process, for a restart.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Starts this program again in place of the process.
void restart_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "failed to restart the application: %s\n", std::strerror(errno));
}

// The private workspace's tools: the facilities' volume, and the secret store
// for the workspace key.
private_storage::volume::Tools workspace_tools(const platform::Facilities& facilities) {
  private_storage::volume::Tools tools;
  tools.volume = facilities.volume;
  tools.keys = std::make_shared<private_storage::account::SecretStoreKeys>(facilities.secret_store);
  tools.lsof = "/usr/bin/lsof";
  return tools;
}

}  // namespace

std::string app_store_script() { return std::string(kAppStoreScript); }

void register_guards() {
  license::register_revisions(license::store_revisions());
  private_storage::register_root(&private_storage::mounted_root);
}

// ---- building the application ------------------------------------------------------

support::Status install_facilities(host::App& app, platform::Facilities facilities) {
  auto openers =
      facilities.complete() ? std::make_shared<file_openers::Openers>(facilities.workspace, facilities.clock) : nullptr;
  auto accessibility = facilities.accessibility;
  auto clock = facilities.clock;
  TRY_STATUS(platform::install(app, std::move(facilities)));
  app.manage_shared(std::move(openers));
  if (accessibility && clock) computer::desktop::accessibility::install_snapshots(app, accessibility, clock);
  // The application entry points act through these facilities from now on.
  computer::activation::bind(app);
  return support::ok();
}

support::Status assemble(host::App& app, std::shared_ptr<const context::ApplicationContext> ctx, Neighbours neighbours,
                         events::Registrations registrations) {
  // The plug-ins, in the order the framework initialises them: "app-store",
  // "single-instance", "deep-link", "os", "window-state", the eight framework
  // plug-ins, "webview-defaults" and "webview-recovery".
  TRY_STATUS(app.register_plugin(host::Plugin{"app-store", app_store_script(), {}}));
  TRY_STATUS(app.register_plugin(host::Plugin{"single-instance", {}, {}}));
  app.set_single_instance_callback([](host::App& self, std::vector<std::string>, std::string) {
    // The second launch's arguments and working directory are ignored.
    auto& n = shell_of(self).neighbours;
    runtime::spawn(n.windows.reopen(self.shared_from_this()), "request_window_reopen");
  });
  TRY_STATUS(app.register_plugin(host::Plugin{"deep-link", {}, {}}));
  TRY_STATUS(app.register_plugin(host::Plugin{"os", {}, {}}));
  host::window_state::Store window_state(app.dirs().app_data / std::string(host::window_state::kFileName),
                                         windows::untracked_geometry());
  TRY_STATUS(app.register_plugin(window_state.plugin()));
  app.manage(std::move(window_state));
  for (const char* name :
       {"store", "dialog", "process", "opener", "clipboard-manager", "http", "websocket", "notification"}) {
    TRY_STATUS(app.register_plugin(host::Plugin{name, {}, {}}));
  }
  TRY_STATUS(app.register_plugin(window_customizer::WebviewDefaultsPlugin::make()));
  TRY_STATUS(app.register_plugin(webview_recovery::RecoveryPlugin::make()));

  TRY_STATUS(app.register_scheme(
      "mcp-app", [](host::App& self, const host::SchemeRequest& request) { return mcp_app::response(self, request); }));
  app.manage_shared(std::make_shared<mcp_app::Sandbox>());
  // Computer Use tells the panel pages every control decision.
  computer::control::set_panel_synchronizer(&browser_panel::synchronize_control);
  // What the lower floors ask of their owners above them: the account store's
  // revision and the private workspace's storage root (once per process), and
  // the local service's state as the Computer Use broker reads it.
  register_guards();
  app.manage(server_broker::view());
  // The desktop facilities, chosen once here, and the one HTTP client every
  // request of the application goes through.
  TRY_STATUS(install_facilities(app, platform::linux_facilities(app)));
  if (!platform::http::client(app)) return support::fail("the HTTP client could not be made");
  // On a screen the windows' message dialogs are real and the watchdogs probe the pages.
  if (app.has_screen()) {
    // The status items go on the session bus, where the desktop's tray reads them.
    app.set_status_area(platform::status_item::session_bus_area(app));
    app.manage(windows::screen_dialogs(app));
    app.manage(webview_recovery::Watch{webview_recovery::host_screen(), windows::clock_of(app)});
  }
  // What the account session talks to (the first registration stays, so tests
  // install theirs before): the account service given at start, or the built-in one.
  if (auto facilities = app.try_state<platform::Facilities>()) {
    auto setting = app.try_state<account_services::Setting>();
    account_services::install(app,
                              account_services::from(*facilities, setting ? *setting : account_services::built_in()));
  }
  if (auto facilities = app.try_state<platform::Facilities>()) {
    private_storage::volume::install(workspace_tools(*facilities));
  }

  auto dispatcher = commands::make_command_builder();
  if (ctx) {
    // The pages' HTTP requests and the updater go through the application's client.
    framework::Services services;
    services.http = platform::http::client(app);
    services.resource_hook = [](const host::SchemeRequest& request, host::SchemeResponse& response) {
      if (embedded_workspace::hooked(request.webview_label)) embedded_workspace::response(request, response);
    };
    auto operations = TRY(framework::install(app, ctx, std::move(services)));
    app.set_command_handler([operations = std::move(operations), dispatcher](host::Invocation&& invocation) {
      if (operations(std::move(invocation))) return true;
      return dispatcher(std::move(invocation));
    });
  } else {
    app.set_command_handler(std::move(dispatcher));
  }

  app.manage(Shell{std::move(neighbours), std::move(registrations)});
  TRY_STATUS(app.register_plugin(host::Plugin{"updater", {}, {}}));
  return support::ok();
}

support::Status setup_hook(host::App& app) {
  auto& shell = shell_of(app);
  auto& n = shell.neighbours;
  const auto& log_dir = app.dirs().app_log;
  if (log_dir.empty()) return support::fail("failed to resolve app log dir");
  auto guard = n.logging.init(log_dir);
  if (!guard) return std::unexpected(std::move(guard).error());
  app.manage(std::move(*guard));
  log::info(kTarget, "Startup preserves sidecars owned by existing windows");

  app.manage(n.account.store_writes);
  if (n.shortcuts.appshots.preferences || n.shortcuts.appshots.target) app.manage(n.shortcuts.appshots);
  if (n.computer.access_saved) app.manage(computer::AccessSaved{n.computer.access_saved});
  if (n.service.launcher.education) app.manage(n.service.launcher);
  app.manage(license_gate::ActivationGate{});
  app.manage_shared(std::make_shared<startup_status::Startup>(start_initialize));
  task_shutdown::Hooks quit_hooks;
  quit_hooks.stop_helper = n.computer.stop_helper;
  // The quit coordinator, which the lower floors reach as their quit gate.
  task_shutdown::manage(app,
                        std::make_shared<task_shutdown::Shutdown>(support::Clock::system(), std::move(quit_hooks)));
  app.manage(window_reopen::Reopen{});
  app.manage(service_recovery::Recovery{});
  app.manage(gateway_recovery::Recovery{});

  TRY_STATUS(n.quit.install(app));
  n.edu.setup(app);
  n.account.license_initialize(app);
  n.account.device_setup(app);
  // The opening of the private workspace verifies the account through the device authority.
  if (auto device = app.try_state<device_native::DeviceAuthority>(); device && device->authority)
    app.manage(private_storage::account::verifier(device->authority));
  events::mount(app, shell.events);
  if (app.manage_shared(std::make_shared<menu_bar::ComputerMenuState>(n.menubar.state)))
    TRY_STATUS(n.menubar.setup(app));
  n.edu.session_start(app);
  start_initialize(app.shared_from_this());
  return support::ok();
}

void handle_run_event(host::App& app, host::RunEvent& event) {
  switch (event.kind()) {
    case host::RunEventKind::ready:
      if (auto ready = setup_hook(app); !ready) {
        shell_of(app).neighbours.fatal(ready.error());
      }
      break;
    case host::RunEventKind::reopen: {
      auto& n = shell_of(app).neighbours;
      runtime::spawn(n.windows.reopen(app.shared_from_this()), "request_window_reopen");
      break;
    }
    case host::RunEventKind::exit_requested:
      shell_of(app).neighbours.quit.exit_requested(app, event, event.exit_code());
      break;
    case host::RunEventKind::exit:
      final_exit(app);
      break;
  }
}

void setup_app(host::App& app, init_progress::InitState init_state) {
  app.manage(std::move(init_state));
  app.manage_shared(std::make_shared<browser_panel::BrowserPanelState>());
  app.manage_shared(std::make_shared<ssh::SshState>());
  auto shell = app.try_state<Shell>();
  app.manage_shared(std::make_shared<computer_history::ComputerHistoryState>(
      shell ? shell->neighbours.history.collector : computer_history::Neighbours{}));
}

// ---- the start-up -------------------------------------------------------------------

void start_initialize(std::shared_ptr<host::App> app) {
  std::weak_ptr<host::App> weak = app;
  app.reset();
  runtime::spawn(
      [weak]() -> runtime::Task<void> {
        auto joined = spawn_joined([weak] { return initialize(weak); }, "initialize");
        auto wait = joined.get();
        auto outcome = co_await std::move(wait);
        std::string failure;
        if (outcome && outcome->result) {
          if (*outcome->result) co_return;
          failure = outcome->result->error();
        } else {
          log::error(kStartTarget, "Orvella startup task failed",
                     {{"error", outcome ? outcome->abnormal : std::string("the task was cancelled")}});
          failure = std::string(kCouldNotFinish);
        }
        auto app = weak.lock();
        if (!app) co_return;
        const bool retryable = !private_storage::PROFILE.is_set() && !app->try_state<init_progress::InitState>();
        if (auto startup = app->try_state<startup_status::Startup>()) startup->fail(std::move(failure), retryable);
        auto show = app->run_on_main([app] { return windows::LicenseWindow::create(*app); });
        try {
          (void)co_await std::move(show);
        } catch (const std::exception&) {
          // The failure screen could not be shown; the status keeps the failure.
        }
      },
      "start_initialize");
}

runtime::Task<Status> initialize(std::weak_ptr<host::App> weak) {
  log::info(kStartTarget, "Initializing app");
  auto app = weak.lock();
  if (!app) co_return support::fail(std::string(kAppGone));
  const Neighbours n = shell_of(*app).neighbours;
  const auto clock = n.clock;

  {
    // Its owner records and logs its own failures; it never stops the start-up.
    auto restore = n.menubar.restore_dock_icon(*app);
    co_await std::move(restore);
  }

  // The sign-in gate: subscribed before the first read, so no sign-in is missed.
  // Only a receiver is kept: the gate itself closes with the application.
  std::optional<license_gate::GateReceiver> subscribed;
  if (auto gate_state = app->try_state<license_gate::ActivationGate>()) subscribed.emplace(gate_state->subscribe());
  if (!subscribed) co_return support::fail(std::string(host::errors::state_not_registered));
  auto& gate = *subscribed;
  auto first = license::current_revision();
  if (!first) {
    log::error(kStartTarget, "Failed to read startup sign-in", {{"error", first.error()}});
    co_return std::unexpected(std::move(first).error());
  }
  license_gate::Accepted accepted = *first;
  if (!accepted) stage(*app, startup_status::Phase::signIn);

  app.reset();  // the sign-in may take as long as the user needs
  {
    auto confirm = license_gate::transition(weak, gate, accepted, license_gate::confirm_sign_in());
    auto confirmed = co_await std::move(confirm);
    if (!confirmed) {
      // The gate closes with the application: an exit during the sign-in wait is no failure.
      if (confirmed.error() == license_gate::kGateClosed || weak.expired()) {
        log::info(kStartTarget, "Startup sign-in wait ended with the application");
      } else {
        log::error(kStartTarget, "Startup sign-in failed", {{"error", confirmed.error()}});
      }
      co_return std::unexpected(std::move(confirmed).error());
    }
  }
  log::info(kStartTarget, "Startup sign-in gate completed");
  // This edition's start-up opens no private workspace and asks no workspace
  // question: the local service starts for the signed-in student as it is.
  app = weak.lock();
  if (!app) co_return support::fail(std::string(kAppGone));
  stage(*app, startup_status::Phase::openingStorage);

  auto [progress, progress_rx] = runtime::watch(server::InitStep{server::InitStep::ServerWaiting{}});
  stage(*app, startup_status::Phase::startingService);
  setup_app(*app, init_progress::InitState(std::move(progress_rx)));
  // With a private profile open the copy belongs to the volume's world; only a
  // start without one refreshes it.
  if (!private_storage::PROFILE.is_set()) n.service.spawn_cli_sync(*app);

  auto [ready_promise, ready] = runtime::shared_future<server::ServerReady>();
  app->manage(server::ServerState(ready));

  // Armed before the connection task and any window exist, so no
  // acknowledgement of the loading window is missed.
  auto [ack_tx, ack] = runtime::oneshot<std::monostate>();
  {
    auto sender = std::make_shared<runtime::OneshotSender<std::monostate>>(std::move(ack_tx));
    (void)events::listen_once<init_progress::LoadingWindowComplete>(
        *app, [sender](std::uint64_t, init_progress::LoadingWindowComplete) { sender->send(std::monostate{}); });
  }
  log::info(kStartTarget, "Main and loading windows created");

  const bool migration_pending = n.workspace.migration_pending(*app);
  const bool migration_expected = migration_pending || !n.service.sqlite_file_exists(*app);
  std::optional<std::uint64_t> migration_listener;
  if (migration_expected) {
    auto listener = events::listen<cli::sqlite_migration::SqliteMigrationProgress>(
        *app, [progress](std::uint64_t, const cli::sqlite_migration::SqliteMigrationProgress&) mutable {
          progress.send(server::InitStep{server::InitStep::SqliteWaiting{}});
        });
    if (listener) migration_listener = *listener;
  }

  server::Connection connection{
      app, progress, std::move(ready_promise), ready, migration_listener, migration_pending, migration_expected, clock};
  // The migration listener holds a sender of the progress channel: it goes when
  // the connection task ends, whatever happened, so the channel can close.
  std::function<void()> drop_listener = [weak, migration_listener] {
    if (!migration_listener) return;
    if (auto a = weak.lock()) a->unlisten(*migration_listener);
  };
  auto connect = n.service.connect_server;
  auto joined = spawn_joined(
      [connect, connection = std::make_shared<server::Connection>(std::move(connection))]() mutable {
        return connect(std::move(*connection));
      },
      "setup_server_connection", std::move(drop_listener));

  bool loading_branch = false;
  if (!migration_expected) {
    log::debug(kStartTarget, "Showing main window without loading window");
  } else {
    auto first_second = runtime::with_timeout(clock, seconds(1), joined.get());
    const auto finished = co_await std::move(first_second);
    if (finished) {
      log::debug(kStartTarget, "Showing main window without loading window");
    } else {
      log::debug(kStartTarget, "Loading task timed out, showing loading window");
      loading_branch = true;
    }
  }
  app.reset();

  std::shared_ptr<host::Window> loading;
  {
    auto step = license_gate::transition(weak, gate, accepted,
                                         loading_branch ? license_gate::loading_window() : license_gate::main_window());
    auto shown = co_await std::move(step);
    if (!shown) {
      log::error(kStartTarget, "Startup window transition failed", {{"error", shown.error()}});
      co_return std::unexpected(std::move(shown).error());
    }
    if (loading_branch) {
      loading = std::move(*shown);
      auto keep = runtime::sleep_for(clock, seconds(1));
      co_await std::move(keep);
    }
  }

  {
    auto connected = connection_outcome(joined);
    auto outcome = co_await std::move(connected);
    if (!outcome) co_return outcome;
  }
  log::info(kStartTarget, "Loading done, completing initialisation");

  app = weak.lock();
  if (!app) co_return support::fail(std::string(kAppGone));
  if (auto control = n.computer.control_status(*app)) {
    n.computer.control_synchronize(*app, std::move(*control));
  } else {
    log::warn(kStartTarget, "Computer Use pause state restore failed", {{"error", control.error()}});
  }
  n.computer.capture_initialize(*app);
  progress.send(server::InitStep{server::InitStep::Done{}});
  app.reset();

  if (loading) {
    auto acknowledged = runtime::with_timeout(clock, seconds(5), ack.recv());
    const auto arrived = co_await std::move(acknowledged);
    if (!arrived) log::warn(kStartTarget, "Loading window acknowledgement timed out; opening the ready workspace");
  }

  {
    auto step = license_gate::transition(weak, gate, accepted, license_gate::main_window());
    auto shown = co_await std::move(step);
    if (!shown) {
      log::error(kStartTarget, "Startup window transition failed", {{"error", shown.error()}});
      co_return std::unexpected(std::move(shown).error());
    }
  }

  app = weak.lock();
  if (!app) co_return support::fail(std::string(kAppGone));
  for (const auto& hooks : n.hooks)
    if (hooks.set_up) hooks.set_up(*app);
  if (auto history = app->try_state<computer_history::ComputerHistoryState>()) {
    auto restore = n.history.restore(*history, *app);
    const auto restored = co_await std::move(restore);
    if (!restored) log::warn(kStartTarget, "Computer history restore failed", {{"error", restored.error()}});
  }
  app.reset();

  {
    auto step = license_gate::transition(weak, gate, accepted, license_gate::close_sign_in_window());
    auto closed = co_await std::move(step);
    if (!closed) {
      log::error(kStartTarget, "Startup window transition failed", {{"error", closed.error()}});
      co_return std::unexpected(std::move(closed).error());
    }
  }

  app = weak.lock();
  if (!app) co_return support::fail(std::string(kAppGone));
  if (loading) {
    app->post_to_main([window = std::move(loading)] { window->close(); });
  }
  stage(*app, startup_status::Phase::ready);
  co_return support::ok();
}

// ---- the process ----------------------------------------------------------------------

int run(RunOptions options) {
  // A closed pipe (standard error whose reader went away, a peer's socket) is a
  // write error to handle, not a reason to die. Children get the default back.
  ::signal(SIGPIPE, SIG_IGN);

  // The command registry (a constant table, nothing to build) and the typed events.
  auto registrations = events::registrations();
  if (!registrations) {
    std::fprintf(stderr, "%s\n", registrations.error().c_str());
    return 1;
  }
  // The application context, on its own 8 MiB thread (exit 101 on a fault).
  auto ctx = std::make_shared<const context::ApplicationContext>(context::start());

  const auto dirs = paths::resolve(std::string(identity::app_identifier));
  if (!dirs) {
    std::fprintf(stderr, "failed to resolve app log dir: %s\n", dirs.error().c_str());
    return 1;
  }
  // The single-instance claim before anything else of the application: a second
  // launch hands over and ends here.
  const auto args = own_arguments();
  auto claimed = host::single_instance::claim(dirs->runtime, args, working_directory());
  if (!claimed) {
    std::fprintf(stderr, "single instance: %s\n", claimed.error().c_str());
    return 1;
  }
  if (std::holds_alternative<host::single_instance::HandedOver>(*claimed)) return 0;
  auto instance = std::move(std::get<0>(*claimed));

  int code = 0;
  bool restart = false;
  {
    // Building the application: plug-ins, schemes, states, the dispatcher.
    // The one choice of the host's backend: real windows when there is a display,
    // unless ORVELLA_HOST_BACKEND names another.
    auto backend =
        host::backends::at_start(host::backends::Settings{dirs->app_data / "webview", dirs->app_cache / "webview"});
    if (!backend) {
      std::fprintf(stderr, "%s\n", backend.error().c_str());
      return 1;
    }
    auto app = host::App::create(host::App::Options{*dirs, true, std::move(*backend)});
    if (options.account_service) app->manage(std::move(*options.account_service));
    if (auto assembled = assemble(*app, ctx, real_neighbours(), std::move(*registrations)); !assembled) {
      std::fprintf(stderr, "failed to build the application: %s\n", assembled.error().c_str());
      return 1;
    }
    std::weak_ptr<host::App> weak = app;
    instance->serve([weak](std::vector<std::string> second_args, std::string cwd) {
      if (auto a = weak.lock()) a->second_instance(std::move(second_args), std::move(cwd));
    });
    // The event loop, until the final exit.
    code = app->run(handle_run_event);
    restart = app->restart_requested();
    if (auto window_state = app->try_state<host::window_state::Store>()) (void)window_state->save_all(*app);
    // Whoever still holds the application, the log writer ends here and
    // writes what is queued.
    if (auto guard = app->try_state<logging::Guard>()) logging::Guard last = std::move(*guard);
  }
  instance.reset();  // the next instance may claim the lock
  runtime::stop();
  if (restart) restart_process(args);
  return code;
}

}  // namespace lib
