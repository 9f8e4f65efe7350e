#include "src/service/cli.hpp"

#include <sys/stat.h>

#include "host/app.hpp"
#include "src/account_store/license.hpp"
#include "src/service/server.hpp"
#include "src/service/cli_relay.hpp"
#include "src/guards/quit_phase.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace cli {

namespace {
namespace log = support::log;

std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto begin = text.find_first_not_of(" \t\r\n\v\f", at);
    if (begin == std::string_view::npos) break;
    auto end = text.find_first_of(" \t\r\n\v\f", begin);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(begin, end - begin));
    at = end;
  }
  return out;
}
}  // namespace

support::Result<std::filesystem::path> get_sidecar_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return support::fail("Failed to get current binary");
  const auto dir = exe.parent_path();
  if (dir.empty()) return support::fail("Failed to get parent dir");
  return dir / kSidecarName;
}

support::Result<Spawned> spawn_with_gateway(host::App& app, std::string_view arguments, const Pairs& extra,
                                            const std::optional<std::string>& gateway_token) {
  const auto launcher = launcher_of(app);
  const auto map = TRY(layered_environment(launcher, app, own_values(app), gateway_token, extra));
  const auto path = TRY(get_sidecar_path());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return support::fail("the local service executable " + path.string() +
                         " is missing (an installed package ships it beside OrvellaEdu)");
  }
  support::process::Options options;
  options.executable = path;
  options.arguments = split_arguments(arguments);
  options.environment = child_environment(support::process::current_environment(), map);
  auto started = TRY(start_group(std::move(options)));
  sqlite_migration::logs_middleware(started.events, app.weak_from_this());
  return Spawned{std::move(started.events), std::move(started.child)};
}

support::Result<ServeStart> serve_prepared(host::App& app, std::string_view host, std::uint16_t port,
                                           const support::Secret& password,
                                           const std::optional<std::string>& gateway_token, std::string revision) {
  auto [port_tx, port_rx] = runtime::oneshot<server_ready::PortResult>();
  auto [end_tx, end_rx] = runtime::oneshot<TerminatedPayload>();
  log::info(kLogTarget, "Spawning sidecar", {{"port", port}});
  const Pairs credentials{{"RIDAVAVOVIZ_SERVER_USERNAME", std::string(kServerUsername)},
                          {"RIDAVAVOVIZ_SERVER_PASSWORD", std::string(password.expose())}};
  const auto arguments =
      "--print-logs --log-level WARN serve --hostname " + std::string(host) + " --port " + std::to_string(port);
  auto spawned = spawn_with_gateway(app, arguments, credentials, gateway_token);
  if (!spawned) return support::fail("Cannot start the local service: " + spawned.error());
  runtime::spawn(relay(std::move(spawned->events), std::move(port_tx), std::move(end_tx)), "sidecar output relay");
  spawned->child.set_revision(std::move(revision));
  return ServeStart{std::move(spawned->child), std::move(end_rx), std::move(port_rx)};
}

support::Result<Served> try_serve(host::App& app, std::string_view host, std::uint16_t port,
                                  const support::Secret& password) {
  // The login shell is probed before any guard is taken, so no lock is held
  // across it.
  (void)launcher_of(app).shell_environment();
  const auto current = TRY(license::current_revision());
  if (!current) return support::fail(std::string(kNotSignedIn));
  const std::string revision = *current;
  auto guarded = task_shutdown::while_running(app, revision, [&]() -> support::Result<ServeStart> {
    auto start = TRY(serve_prepared(app, host, port, password, std::nullopt, revision));
    auto state = app.state<server::ServerState>();
    if (!state) {
      start.child.kill_now();
      return std::unexpected(std::move(state).error());
    }
    (*state)->set_child(start.child);
    return start;
  });
  if (!guarded) return support::fail(std::string(kStartWhileSigningOut));
  if (!*guarded) return std::unexpected(std::move(*guarded).error());
  return Served{std::move(**guarded), revision};
}

namespace {
runtime::Task<support::Status> stop_owned_service(host::App& app) {
  auto checkpoint = task_shutdown::before_kill(app);
  if (auto checked = co_await std::move(checkpoint); !checked) co_return checked;
  if (auto killed = task_shutdown::kill_ready(app); !killed) co_return killed;
  auto close = task_shutdown::close_storage(app);
  co_return co_await std::move(close);
}
}  // namespace

runtime::Task<support::Status> kill_sidecar(host::App& app) {
  auto stop = stop_owned_service(app);
  co_return co_await std::move(stop);
}

runtime::Task<support::Status> restart_desktop(host::App& app) {
  auto stop = stop_owned_service(app);
  auto stopped = co_await std::move(stop);
  if (stopped) app.request_restart();
  co_return stopped;
}

}  // namespace cli
