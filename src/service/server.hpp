// The local service connection as the rest of the core sees it: where the
// service answers, the start-up progress records, the owned process group and
// the WSL setting; the health probe and the waits of one start, which the
// connection task of the start-up (server_connection.hpp) runs.
//
// The connection task (`setup_server_connection`, a runtime task) reuses a
// service already answering on the configured port or starts a new one, which
// must announce readiness within `start_timeout` (30 s, 180 s without a
// database yet, 7200 s while a migration is pending). A port is believed only
// while the service's own process group listens on it (`port_listeners` over
// /proc), so a readiness line naming another program's port publishes
// nothing; every health probe goes out only then. `ServerState` holds the one
// readiness result (shared by every waiter) and the owned child; failures
// carry at most kFailureLogLines lines of the service's log. Probes use the
// application's HTTP client with Basic authorization and no proxy.
#pragma once

#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "src/service/cli_process.hpp"
#include "src/service/server_settings.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/secret.hpp"

namespace host {
class App;
}

namespace support::http {
class Client;
}

namespace server {

// Where and how to reach the local service. Keys stay as declared ("is_sidecar").
struct ServerReadyData {
  std::string url;
  std::optional<std::string> username;
  std::optional<support::Secret> password;
  bool is_sidecar = false;
};

// One start-up progress record, tagged by "phase".
struct ServerWaiting {};
struct ServerConnecting {
  ServerReadyData connection;
};
struct SqliteWaiting {};
struct InitDone {};

struct InitStep {
  using ServerWaiting = server::ServerWaiting;
  using ServerConnecting = server::ServerConnecting;
  using SqliteWaiting = server::SqliteWaiting;
  using Done = InitDone;
  std::variant<ServerWaiting, ServerConnecting, SqliteWaiting, Done> step;
};

// The outcome of the connection: where the service answers, or an error text.
using ServerReady = support::Result<ServerReadyData>;
using ServerReadyFuture = runtime::SharedFuture<ServerReady>;

// The owned process group of the latest start, behind the child lock.
struct ChildSlot {
  std::mutex mutex;
  std::optional<cli::CommandChild> child;
};

// Managed state of the local service connection, registered by the start-up
// with no child process. Every holder of the server-ready result gets its own
// copy of the outcome; it ends without a value when the connection task drops
// its sending end. The slot keeps the handle of the latest start, also after
// its process ended, until a later start replaces it.
struct ServerState {
  explicit ServerState(ServerReadyFuture ready) : server_ready(std::move(ready)), slot(std::make_shared<ChildSlot>()) {}
  ServerReadyFuture server_ready;
  std::shared_ptr<ChildSlot> slot;

  void set_child(cli::CommandChild child) {
    std::lock_guard lock(slot->mutex);
    slot->child = std::move(child);
  }
  std::optional<cli::CommandChild> owned_child() const {
    std::lock_guard lock(slot->mutex);
    return slot->child;
  }
};

// The password leaves its Secret only here, on its way to the page.
template <class J>
void to_json(J& j, const ServerReadyData& value) {
  j = J::object();
  j["url"] = value.url;
  j["username"] = value.username;
  j["password"] = value.password ? J(std::string(value.password->expose())) : J(nullptr);
  j["is_sidecar"] = value.is_sidecar;
}

template <class J>
void from_json(const J& j, ServerReadyData& value) {
  value.url = j.at("url").template get<std::string>();
  value.username = j.value("username", J(nullptr)).template get<std::optional<std::string>>();
  const auto password = j.value("password", J(nullptr));
  if (password.is_null())
    value.password.reset();
  else
    value.password.emplace(password.template get_ref<const std::string&>());
  value.is_sidecar = j.at("is_sidecar").template get<bool>();
}

template <class J>
void to_json(J& j, const InitStep& value) {
  j = J::object();
  std::visit(
      [&](const auto& step) {
        using S = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<S, InitStep::ServerWaiting>) {
          j["phase"] = "server_waiting";
        } else if constexpr (std::is_same_v<S, InitStep::ServerConnecting>) {
          j["phase"] = "server_connecting";
          j["connection"] = step.connection;
        } else if constexpr (std::is_same_v<S, InitStep::SqliteWaiting>) {
          j["phase"] = "sqlite_waiting";
        } else {
          j["phase"] = "done";
        }
      },
      value.step);
}

template <class J>
void from_json(const J& j, InitStep& value) {
  const auto& phase = j.at("phase").template get_ref<const std::string&>();
  if (phase == "server_waiting")
    value.step = InitStep::ServerWaiting{};
  else if (phase == "server_connecting")
    value.step = InitStep::ServerConnecting{j.at("connection").template get<ServerReadyData>()};
  else if (phase == "sqlite_waiting")
    value.step = InitStep::SqliteWaiting{};
  else if (phase == "done")
    value.step = InitStep::Done{};
  else
    throw support::json::Refused(
        support::json::fault_text(support::json::Fault::other_error, "unknown variant \"" + phase + "\""));
}

// What the start-up hands the connection task.
struct Connection {
  std::shared_ptr<host::App> app;
  runtime::WatchSender<InitStep> progress;
  runtime::Promise<ServerReady> server_ready;
  ServerReadyFuture server_ready_copy;
  std::optional<std::uint64_t> migration_listener;  // the listener's id, when one was registered
  bool migration_pending = false;
  bool migration_expected = false;
  std::shared_ptr<support::Clock> clock = support::Clock::system();
};

inline constexpr std::string_view kCouldNotStart =
    "The Orvella service could not start. Your saved data is unchanged. Please restart the app.";
inline constexpr std::string_view kStoppedDuringStartup =
    "The Orvella service stopped during startup. Please restart the app.";
inline constexpr std::string_view kSigningOut = "The local service cannot connect while signing out";
inline constexpr std::string_view kOwnershipUnavailable = "Local service ownership is unavailable";
inline constexpr std::string_view kChangedBeforePublishing = "The local service changed before publishing its endpoint";
inline constexpr std::string_view kChangedBeforeReady = "The local service changed before becoming ready";
// The failure text names at most this many of the desktop log's last lines.
inline constexpr std::size_t kFailureLogLines = 100;

// The start timeout: 7200 s with a pending migration, 180 s without a
// database file, else 30 s.
std::chrono::seconds start_timeout(bool migration_pending, bool migration_expected);

// One GET of "/global/health" below `url` (7 s limit, Basic authorization for
// "ridavavoviz" when a password is given, no proxy for a loopback address),
// through `client` (the application's).
runtime::Task<support::Status> probe_health(std::shared_ptr<support::http::Client> client, std::string url,
                                            std::optional<support::Secret> password);
runtime::Task<bool> check_health(std::shared_ptr<support::http::Client> client, std::string url,
                                 std::optional<support::Secret> password);

// How one start of the service ended, for every wait of that start; none when
// its end cannot be known (the output relay dropped it).
using Termination = runtime::SharedFuture<cli::TerminatedPayload>;

// The end of one start, read by every wait of that start.
Termination watch_termination(runtime::OneshotReceiver<cli::TerminatedPayload> terminated);

// The port that the readiness line names is the service's only once a member
// of its process group listens on it: a line naming another program's port
// (or a port nobody listens on) is not believed, and the start goes on waiting
// for its port until the deadline.
runtime::Task<support::Status> announced_port_owned(std::optional<std::uint32_t> group, std::uint16_t port,
                                                    Termination end, std::shared_ptr<support::Clock> clock,
                                                    support::Clock::Monotonic deadline);

// Waits until the service answers its health path (probes 100 ms apart), or
// ends with the termination text when the service ends first. With
// `port_group`, a probe is only sent while that process group listens on the
// port itself, so the password never reaches another program's listener.
runtime::Task<support::Status> health_wait(std::shared_ptr<support::http::Client> client, std::string host,
                                           std::uint16_t port, support::Secret password, Termination terminated,
                                           std::shared_ptr<support::Clock> clock,
                                           std::optional<std::uint32_t> port_group);

// The owned child of the application's server state: none when no state is
// registered or its slot is empty; an error when the slot cannot be locked.
support::Result<std::optional<cli::CommandChild>> owned_child(host::App& app);

// Who listens on 127.0.0.1:port: nobody, only members of the process group
// `group`, or (also) another program.
enum class PortListeners { none, group_only, other };
PortListeners port_listeners(std::uint32_t group, std::uint16_t port);

// RIDAVAVOVIZ_PORT as an unsigned 16-bit number ("+" allowed), else 0.
std::uint16_t get_sidecar_port();
std::uint16_t parse_sidecar_port(std::optional<std::string_view> value);

// True when the local service's database file exists (or its place cannot be
// determined): the student's data home (`student_home`, the education
// session's), the private storage root, or the user's data home, each joined
// with "ovedu/ridavavoviz.db".
bool sqlite_file_exists(const std::optional<std::filesystem::path>& student_home);

// The command body, with the signature of its row (src/service/command_rows.hpp):
// WSL is never in use on this platform, whatever set_wsl_config stored.
namespace command {
support::Result<WslConfig> get_wsl_config(host::App& app);
}  // namespace command

}  // namespace server
