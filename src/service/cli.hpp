// The local service executable: where it is, how it is started (in a process
// group of its own, with its arguments, credentials and layered environment),
// and what its output tells the core.
//
// `spawn_with_gateway` is the only place that starts the executable;
// `serve_prepared` runs it as the server ("serve") with the output relay;
// `try_serve` does that under the quit and account guards and records the
// handle as the owned child of the server state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "src/service/cli_environment.hpp"
#include "src/service/cli_process.hpp"
#include "src/service/cli_relay.hpp"
#include "src/service/server_ready.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"

namespace host {
class App;
}

namespace cli {

inline constexpr std::string_view kSidecarName = "ridavavoviz-cli";
inline constexpr std::string_view kNotSignedIn = "Sign in before starting the local service";
inline constexpr std::string_view kStartWhileSigningOut = "The local service cannot start while signing out";

// "ridavavoviz-cli" in the folder of the running executable; whether it exists
// is not looked at.
support::Result<std::filesystem::path> get_sidecar_path();

struct Spawned {
  EventStream events;  // behind the migration filter
  CommandChild child;  // without a spawn revision
};
// Starts the executable with `arguments` (split at white space), the layered
// environment with `extra` and the gateway token, standard input from
// /dev/null and both outputs read into the stream. Blocking (the first start
// of the process may probe the login shell).
support::Result<Spawned> spawn_with_gateway(host::App& app, std::string_view arguments, const Pairs& extra,
                                            const std::optional<std::string>& gateway_token);

// What a server start gives back: the handle, the termination and the port the
// service announces (or why none came).
struct ServeStart {
  CommandChild child;
  runtime::OneshotReceiver<TerminatedPayload> terminated;
  server_ready::PortReceiver port;
};
support::Result<ServeStart> serve_prepared(host::App& app, std::string_view host, std::uint16_t port,
                                           const support::Secret& password,
                                           const std::optional<std::string>& gateway_token, std::string revision);

struct Served {
  ServeStart start;
  std::string revision;
};
// serve_prepared for the signed-in account, while no quit runs; the handle
// becomes the owned child of the server state. Blocking.
support::Result<Served> try_serve(host::App& app, std::string_view host, std::uint16_t port,
                                  const support::Secret& password);

// The commands that stop the owned local service outside a quit: the
// checkpoint, the group kill, the storage close; restart_desktop then asks for
// a restart of the application.
runtime::Task<support::Status> kill_sidecar(host::App& app);
runtime::Task<support::Status> restart_desktop(host::App& app);

// Brings the installed command-line copy of the local service up to date, on
// the blocking pool; nothing waits for it.
void spawn_cli_sync_task(host::App& app);

}  // namespace cli
