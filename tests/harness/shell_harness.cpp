/*
 * Runs the application's own assembly and event handling inside a fake host, with most of its
 * surroundings replaced by stubs that append a name to a shared call list, so a test can check
 * what was called and in which order. The constructor prepares the process-wide license and
 * logging state, fills in the stubs from the options and gives them to the fake application, which
 * assembles on the ready event and forwards each event to `lib::handle_run_event`. Start-up pauses
 * at the server connection until the test supplies a script for it. The remaining methods poll or
 * read the running application, and the destructor checks that nothing keeps it alive.
 */
#include "tests/harness/shell_harness.hpp"
#include "tests/harness/waits.hpp"

#include <fstream>

#include "platform/auth_sheet/auth_sheet_fake.hpp"
#include "platform/browser/browser_fake.hpp"
#include "platform/secret_store/secret_store_fake.hpp"
#include "src/account_store/account_services.hpp"
#include "src/account_store/device_source.hpp"
#include "src/app/typed_events.hpp"
#include "src/windows/windows.hpp"

namespace startup_test {

namespace {

// Holds a connection attempt open until the test sends a script, whose return value becomes the
// outcome. The parameters are taken by value because the coroutine still needs them after it
// resumes.
runtime::Task<support::Status> fake_connect(std::shared_ptr<Calls> calls, std::shared_ptr<FakeConnection> control,
                                            server::Connection connection) {
  calls->add("connect_server");
  auto [tx, rx] = runtime::oneshot<Script>();
  // The sender must be handed over before the wait below, or the test would have nothing to answer
  // with. Each attempt arms a fresh channel.
  control->arm(std::move(tx));
  auto wait = rx.recv();
  auto script = co_await std::move(wait);
  // An empty result means the sender went away without a script; the attempt then ends as a
  // failure.
  if (!script) co_return support::fail(std::string("the test dropped the connection"));
  co_return (*script)(connection);
}

runtime::Task<void> fake_restore(std::shared_ptr<Calls> calls, bool throws) {
  // Recorded before the throw, so a failing restore still appears in the list.
  calls->add("restore_dock_icon");
  if (throws) throw std::runtime_error("the Dock went away");
  co_return;
}

runtime::Task<support::Status> fake_history(std::shared_ptr<Calls> calls, std::string call) {
  calls->add(std::move(call));
  co_return support::ok();
}

runtime::Task<void> fake_reopen(std::shared_ptr<Calls> calls) {
  calls->add("reopen_window");
  co_return;
}

}  // namespace

Harness::Harness(Options o) {
  // License and logging state outlives a single harness, so it is cleared before this one sets up
  // its own; the destructor clears it again.
  license::reset_for_tests();
  logging::reset_for_tests();
  license::initialize_from(license::Storage{store_.path() / std::string(license::kStoreFile), secrets_,
                                            "edu.orvella.desk.account-store.v1"});
  // The token is written before the application exists, so start-up begins with the account
  // already signed in.
  if (o.signed_in) {
    auto revision = license::write_for_tests(support::Secret("account-token"));
    EXPECT_TRUE(revision.has_value());
  }

  lib::Neighbours n;
  n.clock = clock_;
  // The stubs capture this shared pointer, not the harness, so a task that is still running can
  // record its call safely.
  auto calls = calls_;
  const auto record = [calls](std::string name) { return [calls, name](host::App&) { calls->add(name); }; };
  n.fatal = [calls](const std::string& message) { calls->add("fatal: " + message); };
  n.logging.init = [calls](const std::filesystem::path& dir) {
    calls->add("init_logging");
    return logging::init(dir, logging::InitOptions{.console_fd = -1, .panic_hook = false});
  };
  n.quit.install = [calls](host::App&) {
    calls->add("install_quit_checkpoint");
    return support::ok();
  };
  n.edu.setup = record("edu_setup");
  n.account.license_initialize = [calls, invalid = o.account_store_invalid](host::App& app) {
    calls->add("license_initialize");
    if (!invalid) return license::initialize(app);
    // The stream is a temporary, closed at the end of its statement, so the bad content is on disk
    // before `license::initialize` runs. The reset drops the store the constructor had already
    // initialized.
    std::filesystem::create_directories(app.dirs().app_data);
    std::ofstream(app.dirs().app_data / std::string(license::kStoreFile)) << "[\"not an object\"]";
    license::reset_for_tests();
    license::initialize(app);
  };
  // Taken from the real neighbours unchanged; its calls are not recorded.
  n.account.store_writes = lib::real_neighbours().account.store_writes;
  n.account.device_setup = [calls, with = o.device_authority](host::App& app) {
    calls->add("device_setup");
    if (with) device_source::setup(app);
  };
  n.menubar.setup = [calls, fails = o.menu_bar_fails](host::App&) -> support::Status {
    calls->add("menu_bar_setup");
    if (fails) return support::fail(std::string("Native menu bar is unavailable"));
    return support::ok();
  };
  n.edu.session_start = record("edu_session_start");
  n.menubar.restore_dock_icon = [calls, throws = o.dock_icon_throws](host::App&) {
    return fake_restore(calls, throws);
  };
  n.workspace.migration_pending = [pending = o.migration_pending](host::App&) { return pending; };
  n.service.sqlite_file_exists = [exists = o.database_exists](host::App&) { return exists; };
  n.service.spawn_cli_sync = record("spawn_cli_sync");
  n.service.connect_server = [calls, control = connection_](server::Connection c) {
    return fake_connect(calls, control, std::move(c));
  };
  n.computer.control_status = [calls](host::App&) -> support::Result<computer::control::ComputerControlStatus> {
    calls->add("control_status");
    return support::fail(std::string("Computer control is unavailable"));
  };
  n.computer.control_synchronize = [calls](host::App&, computer::control::ComputerControlStatus) {
    calls->add("control_synchronize");
  };
  n.computer.capture_initialize = record("capture_initialize");
  n.history.restore = [calls](computer_history::ComputerHistoryState&, host::App&) {
    return fake_history(calls, "history_restore");
  };
  // The application pointer is not passed on to the coroutine, which would otherwise prolong the
  // lifetime the destructor checks.
  n.windows.reopen = [calls](std::shared_ptr<host::App>) { return fake_reopen(calls); };
  n.quit.exit_requested = [calls](host::App&, host::RunEvent&, std::optional<int> code) {
    // Exit code 3 is recorded as "exit_requested 3", and a request without a code as
    // "exit_requested none".
    calls->add("exit_requested " + (code ? std::to_string(*code) : std::string("none")));
  };
  n.quit.finish_tasks = [calls, finished = o.finish_tasks](host::App&) {
    calls->add("finish_tasks");
    return finished;
  };
  // The real authority is shut down here, and the entry is added only once that call has returned.
  n.account.shutdown_authority = [calls](device_authority::Authority& a) {
    a.shutdown();
    calls->add("shutdown_authority");
  };
  n.hooks = {
      {"appshots_shortcut", record("appshots_setup"), record("appshots_shutdown")},
      {"voice_shortcut", record("voice_setup"), record("voice_shutdown")},
      {"dictation", record("dictation_setup"), record("dictation_shutdown")},
      {"companion_window", nullptr, record("companion_shutdown")},
  };
  n.history.shutdown = [calls](computer_history::ComputerHistoryState&) {
    return fake_history(calls, "history_shutdown");
  };
  n.service.ssh_cleanup = [calls](ssh::SshState&) { calls->add("ssh_cleanup"); };
  n.edu.shutdown = record("edu_shutdown");
  n.logging.lock = [calls] { calls->add("lock_log"); };
  n.logging.reopen = [calls] { calls->add("reopen_log"); };
  n.workspace.detach_volume = [calls, error = o.detach_error](const std::filesystem::path& mount) -> support::Status {
    // The attempt is recorded with its mount path even when the option makes it fail; an empty
    // error text means success.
    calls->add("detach_volume " + mount.string());
    if (!error.empty()) return support::fail(error);
    return support::ok();
  };

  auto registrations = events::registrations();
  EXPECT_TRUE(registrations.has_value());
  // The lambda is mutable because the ready branch moves the neighbours and registrations out of
  // it, so they serve a single ready event.
  fake_ = std::make_unique<test_support::FakeApp>([n = std::move(n), registrations = std::move(*registrations),
                                                   webviews = webviews_, mutex = webviews_mutex_,
                                                   secrets = secrets_](host::App& app, host::RunEvent& event) mutable {
    // Assembly comes before the same ready event is forwarded below. The recorder plugin is
    // registered first so that web views created during assembly are noted too.
    if (event.kind() == host::RunEventKind::ready) {
      // Records every web view that the application creates.
      (void)app.register_plugin(host::Plugin{"test-recorder", {}, [webviews, mutex](host::Webview& v) {
                                               std::lock_guard lock(*mutex);
                                               webviews->push_back(v.label());
                                             }});
      account_services::Services services;
      services.secrets = secrets;
      // The reserved .invalid domain never resolves, so a stray request cannot reach a real
      // service.
      services.origin = "https://account.invalid";
      services.browser = std::make_shared<platform::browser::FakeBrowser>();
      services.sheet = std::make_shared<platform::auth_sheet::FakeAuthSheet>();
      account_services::install(app, std::move(services));
      const auto assembled = lib::assemble(app, nullptr, std::move(n), std::move(registrations));
      EXPECT_TRUE(assembled.has_value()) << assembled.error();
    }
    lib::handle_run_event(app, event);
  });
}

Harness::~Harness() {
  // A weak pointer observes the application without keeping it alive.
  const std::weak_ptr<host::App> app = fake_->shared();
  fake_.reset();
  connection_->close();
  // Whatever the start-up still runs lets go of the application once it has
  // stopped; one kept alive past here is a leak (a cycle through its states).
  if (!waits::until([&] { return app.expired(); })) ADD_FAILURE() << "the application outlived its harness";
  // Reset only after the wait, since start-up work still finishing may use the log or the license
  // state.
  logging::reset_for_tests();
  license::reset_for_tests();
}

// Returns a copy made under the lock the recorder plugin also takes, so the caller can read it
// while more web views appear.
std::vector<std::string> Harness::created_webviews() const {
  std::lock_guard lock(*webviews_mutex_);
  return *webviews_;
}

// Gives a default status while the start-up state or its status does not exist yet.
startup_status::Status Harness::status() {
  auto startup = app().try_state<startup_status::Startup>();
  if (!startup) return {};
  auto status = startup->status();
  return status ? *status : startup_status::Status{};
}

// The state's existence is checked as well, so the default status from `status()` before start-up
// cannot pass for the awaited phase.
bool Harness::wait_phase(startup_status::Phase phase) {
  return waits::until([&] { return app().try_state<startup_status::Startup>() && status().phase == phase; });
}

bool Harness::wait_window(std::string_view label) {
  return waits::until([&] { return app().window(label) != nullptr; });
}

// Searches the whole log, so text that was logged before the call matches at once.
bool Harness::wait_log(std::string_view text) {
  return waits::until([&] { return logging::get_logs().find(text) != std::string::npos; });
}

// Signs in while the application runs: the new token is stored first, then its revision goes to
// the activation gate. The gate must already be registered as application state. The revision is
// returned for the test to compare.
std::string Harness::sign_in() {
  auto revision = license::write_for_tests(support::Secret("new-account-token"));
  EXPECT_TRUE(revision.has_value());
  app().try_state<license_gate::ActivationGate>()->replace(*revision);
  return *revision;
}

}  // namespace startup_test
