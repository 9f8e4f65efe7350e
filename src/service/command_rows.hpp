// The commands of the local service supervision, one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/config/own_pages.hpp"
#include "src/service/cli.hpp"
#include "src/service/cli_copy.hpp"
#include "src/service/gateway_recovery.hpp"
#include "src/service/server.hpp"
#include "src/service/server_settings.hpp"
#include "src/service/service_recovery.hpp"
#include "src/service/ssh.hpp"
#include "src/service/ssh_policy.hpp"

namespace command_table {
// The SSH port forwards take calls only from the first main window at the
// application's own origin, the test Computer Use's callers pass too.
inline constexpr Caller ssh_caller = main_app(ssh::kMainAppOnly);
}  // namespace command_table

// clang-format off
#define ORVELLA_SERVICE_COMMANDS(X) \
  X(get_default_server_url, sync, any, R<Opt<Text>>(App), ("app"), "", server::get_default_server_url) \
  X(get_wsl_config, sync, any, R<server::WslConfig>(App), ("app"), "", server::command::get_wsl_config) \
  X(install_cli, async, any, R<Text>(App), ("app"), "", cli::install_cli_command) \
  X(service_recovery_retry, sync, main_window(service_recovery::kChatOnly), R<service_recovery::RecoveryNotice>(Webview), ("webview"), "", service_recovery::service_recovery_retry) \
  X(service_recovery_status, sync, main_window(service_recovery::kChatOnly), R<service_recovery::RecoveryNotice>(Webview), ("webview"), "", service_recovery::service_recovery_status) \
  X(service_recovery_stop, sync, main_window(service_recovery::kChatOnly), R<service_recovery::RecoveryNotice>(Webview), ("webview"), "", service_recovery::service_recovery_stop) \
  X(set_wsl_config, sync, any, Done(App, server::WslConfig), ("app", "config"), "", server::set_wsl_config) \
  X(ssh_list, sync, ssh_caller, R<List<ssh::policy::SshConnection>>(App, Webview, State<ssh::SshState>), ("app", "webview", "state"), "", ssh::ssh_list) \
  X(ssh_start, sync, ssh_caller, R<ssh::policy::SshConnection>(App, Webview, State<ssh::SshState>, ssh::policy::SshInput), ("app", "webview", "state", "input"), "", ssh::ssh_start) \
  X(ssh_stop, sync, ssh_caller, R<ssh::policy::SshConnection>(App, Webview, State<ssh::SshState>, Text), ("app", "webview", "state", "id"), "", ssh::ssh_stop) \
  X(kill_sidecar, async, any, Done(App), ("app"), "", cli::kill_sidecar) \
  X(recover_model_connection, async, main_window(gateway_recovery::kUnavailable), R<gateway_recovery::ConnectionRecovery>(App, Webview, Text), ("app", "webview", "expected_url"), "", gateway_recovery::recover_model_connection) \
  X(restart_desktop, async, any, Done(App), ("app"), "", cli::restart_desktop) \
  X(set_default_server_url, async, any, Done(App, Opt<Text>), ("app", "url"), "", server::set_default_server_url)
// clang-format on
