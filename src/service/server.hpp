// The local service connection as the rest of the core sees it: where the
// service answers, the start-up progress records and the WSL setting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/secret.hpp"

namespace host {
class App;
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

struct WslConfig {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(WslConfig, (), (enabled))

// The outcome of the connection: where the service answers, or an error text.
using ServerReady = support::Result<ServerReadyData>;
using ServerReadyFuture = runtime::SharedFuture<ServerReady>;

// Managed state of the local service connection, registered by the start-up
// with no child process. Every holder of the server-ready result gets its own
// copy of the outcome; it ends without a value when the connection task drops
// its sending end.
struct ServerState {
  explicit ServerState(ServerReadyFuture ready) : server_ready(std::move(ready)) {}
  ServerReadyFuture server_ready;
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
  if (password.is_null()) value.password.reset();
  else value.password.emplace(password.template get_ref<const std::string&>());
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
  if (phase == "server_waiting") value.step = InitStep::ServerWaiting{};
  else if (phase == "server_connecting") value.step = InitStep::ServerConnecting{j.at("connection").template get<ServerReadyData>()};
  else if (phase == "sqlite_waiting") value.step = InitStep::SqliteWaiting{};
  else if (phase == "done") value.step = InitStep::Done{};
  else throw nlohmann::detail::other_error::create(501, "unknown variant \"" + phase + "\"", &j);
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
};

// The connection task: connects to a configured server or starts or reuses
// the local service, writes progress records, sends the outcome on the
// server-ready channel and ends with success or an error text. Until the local
// service supervision lands it needs the education session's model gateway,
// which does not exist yet, and ends with "EDU_UNAVAILABLE".
runtime::Task<support::Status> setup_server_connection(Connection connection);

// True when the local service's database file "ridavavoviz.db" exists in its
// data folder.
bool sqlite_file_exists(const host::App& app);

// The command body, with the signature of its row (src/service/command_rows.hpp):
// WSL is never in use on this platform, whatever set_wsl_config stored.
namespace command {
support::Result<WslConfig> get_wsl_config(host::App& app);
}  // namespace command

}  // namespace server
