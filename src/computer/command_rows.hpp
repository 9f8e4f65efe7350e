// The commands of Computer Use (actions and policy, the helper link), one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include <cstdint>

#include "src/commands/row.hpp"
#include "src/computer/computer.hpp"
#include "src/computer/actions/computer_act.hpp"
#include "src/computer/capture/computer_capture.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/actions/computer_inspect.hpp"
#include "src/computer/actions/computer_permissions.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/computer/capture/computer_preview.hpp"
#include "src/computer/actions/computer_snapshot.hpp"

namespace command_table {
using Epoch = computer::control::ComputerControlEpoch;
}  // namespace command_table

// clang-format off
#define ORVELLA_COMPUTER_COMMANDS(X) \
  X(computer_preferences, sync, computer_access, R<computer::policy::ComputerPreferences>(App, Webview), ("app", "webview"), "", computer::computer_preferences) \
  X(computer_act, async, computer_access, R<computer::ComputerActionResult>(App, Webview, Text, computer::ComputerAction, Opt<Epoch>), ("app", "webview", "bundle_id", "action", "expected_epoch"), "", computer::computer_act) \
  X(computer_applications, async, computer_access, R<List<computer::ComputerApplication>>(App, Webview), ("app", "webview"), "", computer::computer_applications) \
  X(computer_cancel, async, computer_access, Done(App, Webview, Epoch), ("app", "webview", "expected_epoch"), "", computer::computer_cancel) \
  X(computer_inspect, async, computer_access, R<computer::ComputerInspection>(App, Webview, Text, Opt<Epoch>), ("app", "webview", "bundle_id", "expected_epoch"), "", computer::computer_inspect) \
  X(computer_observe, async, computer_access, R<computer::ComputerObservation>(App, Webview, Text, std::uint32_t, Opt<Epoch>), ("app", "webview", "bundle_id", "timeout_ms", "expected_epoch"), "", computer::computer_observe) \
  X(computer_open_permission_settings, async, computer_access, Done(App, Webview, computer::ComputerPermissionKind), ("app", "webview", "kind"), "", computer::computer_open_permission_settings) \
  X(computer_refresh_permissions, async, computer_access, R<computer::ComputerStatus>(App, Webview), ("app", "webview"), " Check the permissions again. Unlike `computer_status` this may relaunch an idle helper, so that a grant made in System Settings is seen without quitting.", computer::computer_refresh_permissions) \
  X(computer_request_permission, async, computer_access, R<computer::ComputerStatus>(App, Webview, computer::ComputerPermissionKind), ("app", "webview", "kind"), "", computer::computer_request_permission) \
  X(computer_snapshot, async, computer_access, R<computer::ComputerSnapshot>(App, Webview, computer::ComputerSnapshotInput, Opt<Epoch>), ("app", "webview", "input", "expected_epoch"), "", computer::computer_snapshot) \
  X(computer_status, async, computer_access, R<computer::ComputerStatus>(App, Webview), ("app", "webview"), "", computer::computer_status) \
  X(computer_update_preferences, async, computer_access, R<computer::policy::ComputerPreferences>(App, Webview, computer::policy::ComputerPreferences), ("app", "webview", "input"), "", computer::computer_update_preferences) \
  X(computer_control_status, async, computer_access, R<computer::control::ComputerControlStatus>(App, Webview), ("app", "webview"), "", computer::computer_control_status) \
  X(computer_control_update, async, computer_access, R<computer::control::ComputerControlStatus>(App, Webview, bool), ("app", "webview", "paused"), "", computer::computer_control_update) \
  X(computer_live, async, computer_access, R<computer::capture::ComputerLiveStatus>(App, Webview, Text, Opt<Text>, Opt<std::uint32_t>, Opt<Text>), ("app", "webview", "action", "bundle_id", "window_id", "owner"), "", computer::computer_live) \
  X(computer_preview, async, computer_access, R<List<computer::preview::ComputerPreviewEvent>>(App, Webview, computer::preview::ComputerPreviewPayload), ("app", "webview", "payload"), "", computer::preview::computer_preview)
// clang-format on
