// The commands of Computer Use (actions and policy, the helper link), one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include <cstdint>

#include "src/commands/row.hpp"
#include "src/computer/computer.hpp"
#include "src/computer/computer_act.hpp"
#include "src/computer/computer_capture.hpp"
#include "src/computer/computer_control.hpp"
#include "src/computer/computer_inspect.hpp"
#include "src/computer/computer_permissions.hpp"
#include "src/computer/computer_policy.hpp"
#include "src/computer/computer_preview.hpp"
#include "src/computer/computer_snapshot.hpp"

namespace command_table {
using Epoch = computer::control::ComputerControlEpoch;
}  // namespace command_table

// clang-format off
#define ORVELLA_COMPUTER_COMMANDS(X) \
  X(computer_preferences, sync, any, R<computer::policy::ComputerPreferences>(App, Webview), ("app", "webview"), "", computer::computer_preferences) \
  X(computer_act, async, any, R<computer::ComputerActionResult>(App, Webview, Text, computer::ComputerAction, Opt<Epoch>), ("app", "webview", "bundle_id", "action", "expected_epoch"), "", computer::computer_act) \
  X(computer_applications, async, any, R<List<computer::ComputerApplication>>(App, Webview), ("app", "webview"), "", computer::computer_applications) \
  X(computer_cancel, async, any, Done(App, Webview, Epoch), ("app", "webview", "expected_epoch"), "", computer::computer_cancel) \
  X(computer_inspect, async, any, R<computer::ComputerInspection>(App, Webview, Text, Opt<Epoch>), ("app", "webview", "bundle_id", "expected_epoch"), "", computer::computer_inspect) \
  X(computer_observe, async, any, R<computer::ComputerObservation>(App, Webview, Text, std::uint32_t, Opt<Epoch>), ("app", "webview", "bundle_id", "timeout_ms", "expected_epoch"), "", computer::computer_observe) \
  X(computer_open_permission_settings, async, any, Done(App, Webview, computer::ComputerPermissionKind), ("app", "webview", "kind"), "", computer::computer_open_permission_settings) \
  X(computer_refresh_permissions, async, any, R<computer::ComputerStatus>(App, Webview), ("app", "webview"), " Check the permissions again. Unlike `computer_status` this may relaunch an idle helper, so that a grant made in System Settings is seen without quitting.", computer::computer_refresh_permissions) \
  X(computer_request_permission, async, any, R<computer::ComputerStatus>(App, Webview, computer::ComputerPermissionKind), ("app", "webview", "kind"), "", computer::computer_request_permission) \
  X(computer_snapshot, async, any, R<computer::ComputerSnapshot>(App, Webview, computer::ComputerSnapshotInput, Opt<Epoch>), ("app", "webview", "input", "expected_epoch"), "", computer::computer_snapshot) \
  X(computer_status, async, any, R<computer::ComputerStatus>(App, Webview), ("app", "webview"), "", computer::computer_status) \
  X(computer_update_preferences, async, any, R<computer::policy::ComputerPreferences>(App, Webview, computer::policy::ComputerPreferences), ("app", "webview", "input"), "", computer::computer_update_preferences) \
  X(computer_control_status, async, any, R<computer::control::ComputerControlStatus>(App, Webview), ("app", "webview"), "", computer::computer_control_status) \
  X(computer_control_update, async, any, R<computer::control::ComputerControlStatus>(App, Webview, bool), ("app", "webview", "paused"), "", computer::computer_control_update) \
  X(computer_live, async, any, R<computer::capture::ComputerLiveStatus>(App, Webview, Text, Opt<Text>, Opt<std::uint32_t>, Opt<Text>), ("app", "webview", "action", "bundle_id", "window_id", "owner"), "", computer::computer_live) \
  X(computer_preview, async, any, R<List<computer::preview::ComputerPreviewEvent>>(App, Webview, computer::preview::ComputerPreviewPayload), ("app", "webview", "payload"), "", computer::preview::computer_preview)
// clang-format on
