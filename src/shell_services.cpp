/*
 * Puts together the objects the shell's commands work with and registers them with the application
 * as one shared `Services`. `linux_defaults` supplies the Linux implementations, two of them as
 * functions because the save dialog and the diagnostics environment need the application;
 * `install` calls those two, builds `Services` and hands it over. Installation is checked before
 * anything is registered, so a failure leaves no partial set behind.
 */
#include "src/shell_services.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "host/app.hpp"
#include "platform/workspace/workspace_linux.hpp"
#include "src/context.hpp"
#include "src/identity.hpp"
#include "src/service_origins.hpp"

// The build's identity, from the unit the build generates (src/CMakeLists.txt).
extern "C" const char orvella_build_commit[];
extern "C" const char orvella_build_id[];

namespace shell_services {

namespace fs = std::filesystem;

namespace {

// The local service executable ships beside the application's own.
constexpr std::string_view kSidecarName = "ridavavoviz-cli";

support::Result<fs::path> running_executable() {
  std::error_code ec;
  // Linux keeps this link pointing at the binary of the running process, so the answer depends
  // neither on the working directory nor on how the program was started.
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return support::fail(ec.message());
  return path;
}

}  // namespace

diagnostics::Environment default_environment(const host::App& app) {
  const auto& source = context::generated_source();
  diagnostics::Environment env;
  env.build = diagnostics::BuildFacts{
      .build_id = orvella_build_id,
      .bundle_id = std::string(source.identifier),
      .release_bundle_id = std::string(identity::app_identifier),
      .commit = orvella_build_commit,
      .console = std::string(service_origins::account_service_origin),
      .version = std::string(source.version),
  };
  // The folders are copied into the closures now, so these answers do not need `app` to be alive
  // later.
  env.log_dir = [dir = app.dirs().app_log]() -> support::Result<fs::path> { return dir; };
  env.desktop_dir = [dir = app.dirs().desktop]() -> support::Result<fs::path> { return dir; };
  env.current_exe = running_executable;
  env.sidecar_path = []() -> support::Result<fs::path> {
    // Resolved anew at each call. A binary at /opt/x/app gives /opt/x/ridavavoviz-cli; whether
    // that file exists is not checked here.
    return TRY(running_executable()).parent_path() / kSidecarName;
  };
  std::error_code ec;
  env.temp_dir = fs::temp_directory_path(ec);
  if (ec) env.temp_dir = "/tmp";
  return env;
}

Facilities linux_defaults() {
  Facilities out;
  out.workspace = std::make_shared<platform::workspace::LinuxWorkspace>();
  out.system = std::make_shared<platform::system_info::LinuxSystemInfo>();
  out.archiver = std::make_shared<platform::archive::ZipArchiver>();
  out.clock = support::Clock::system();
  out.save_dialog = [](host::App& app) -> std::shared_ptr<platform::save_dialog::SaveDialog> {
    // The dialog gets a weak pointer: the application will own it through `Services`, and a strong
    // one would keep both alive forever.
    return std::make_shared<platform::save_dialog::HostSaveDialog>(app.weak_from_this());
  };
  out.diagnostics = default_environment;
  return out;
}

// The openers are built from the members, since the parameters have been moved from by then.
// Members are initialised in the order of their declaration, so `openers_` must stay declared
// after `workspace_` and `clock_`.
Services::Services(std::shared_ptr<platform::workspace::Workspace> workspace,
                   std::shared_ptr<platform::system_info::SystemInfo> system,
                   std::shared_ptr<platform::archive::Archiver> archiver, std::shared_ptr<support::Clock> clock,
                   std::shared_ptr<platform::save_dialog::SaveDialog> save_dialog, diagnostics::Environment environment)
    : workspace_(std::move(workspace)),
      system_(std::move(system)),
      archiver_(std::move(archiver)),
      clock_(std::move(clock)),
      save_dialog_(std::move(save_dialog)),
      environment_(std::move(environment)),
      openers_(std::make_unique<file_openers::Openers>(*workspace_, clock_)) {}

diagnostics::Facilities Services::diagnostics_facilities() const {
  return diagnostics::Facilities{*system_, *archiver_, *workspace_, *clock_};
}

support::Status install(host::App& app, Facilities facilities) {
  // Checked before the two functions are called, because calling an empty std::function throws.
  if (!facilities.workspace || !facilities.system || !facilities.archiver || !facilities.clock ||
      !facilities.save_dialog || !facilities.diagnostics)
    return support::fail("the shell services need every facility");
  auto dialog = facilities.save_dialog(app);
  if (!dialog) return support::fail("the shell services need a save dialog");
  auto services = std::make_shared<Services>(std::move(facilities.workspace), std::move(facilities.system),
                                             std::move(facilities.archiver), std::move(facilities.clock),
                                             std::move(dialog), facilities.diagnostics(app));
  // A second installation is refused here, after its `Services` was built; that new object is then
  // simply dropped.
  if (!app.manage_shared<Services>(std::move(services))) return support::fail("the shell services are installed already");
  return support::ok();
}

}  // namespace shell_services
