// The commands of the local service supervision, one row each:
//   X(name, mode, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/service/cli.hpp"
#include "src/service/cli_copy.hpp"
#include "src/service/gateway_recovery.hpp"
#include "src/service/server.hpp"
#include "src/service/server_settings.hpp"
#include "src/service/service_recovery.hpp"
#include "src/service/ssh.hpp"
#include "src/service/ssh_policy.hpp"

// clang-format off
#define ORVELLA_SERVICE_COMMANDS(X) \
  X(get_default_server_url, sync, R<Opt<Text>>(App), ("app"), "", server::get_default_server_url) \
  X(get_wsl_config, sync, R<server::WslConfig>(App), ("app"), "", server::command::get_wsl_config) \
  X(install_cli, async, R<Text>(App), ("app"), "", cli::install_cli_command) \
  X(service_recovery_retry, sync, R<service_recovery::RecoveryNotice>(Webview), ("webview"), "", service_recovery::service_recovery_retry) \
  X(service_recovery_status, sync, R<service_recovery::RecoveryNotice>(Webview), ("webview"), "", service_recovery::service_recovery_status) \
  X(service_recovery_stop, sync, R<service_recovery::RecoveryNotice>(Webview), ("webview"), "", service_recovery::service_recovery_stop) \
  X(set_wsl_config, sync, Done(App, server::WslConfig), ("app", "config"), "", server::set_wsl_config) \
  X(ssh_list, sync, R<List<ssh::policy::SshConnection>>(App, Webview, State<ssh::SshState>), ("app", "webview", "state"), "", ssh::ssh_list) \
  X(ssh_start, sync, R<ssh::policy::SshConnection>(App, Webview, State<ssh::SshState>, ssh::policy::SshInput), ("app", "webview", "state", "input"), "", ssh::ssh_start) \
  X(ssh_stop, sync, R<ssh::policy::SshConnection>(App, Webview, State<ssh::SshState>, Text), ("app", "webview", "state", "id"), "", ssh::ssh_stop) \
  X(kill_sidecar, async, Done(App), ("app"), "", cli::kill_sidecar) \
  X(recover_model_connection, async, R<gateway_recovery::ConnectionRecovery>(App, Webview, Text), ("app", "webview", "expected_url"), "", gateway_recovery::recover_model_connection) \
  X(restart_desktop, async, Done(App), ("app"), "", cli::restart_desktop) \
  X(set_default_server_url, async, Done(App, Opt<Text>), ("app", "url"), "", server::set_default_server_url)
// clang-format on
