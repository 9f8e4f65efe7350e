// The commands of the computer history, one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/history/computer_history.hpp"
#include "src/history/computer_history_policy.hpp"

// clang-format off
#define ORVELLA_HISTORY_COMMANDS(X) \
  X(computer_history_clear, async, computer_access, R<computer_history::ComputerHistoryStatus>(App, Webview, State<computer_history::ComputerHistoryState>), ("app", "webview", "state"), "", computer_history::computer_history_clear) \
  X(computer_history_pause, async, computer_access, R<computer_history::ComputerHistoryStatus>(App, Webview, State<computer_history::ComputerHistoryState>), ("app", "webview", "state"), "", computer_history::computer_history_pause) \
  X(computer_history_query, async, computer_access, R<computer_history::policy::ComputerHistoryPage>(App, Webview, State<computer_history::ComputerHistoryState>, computer_history::policy::ComputerHistoryQuery), ("app", "webview", "state", "input"), "", computer_history::computer_history_query) \
  X(computer_history_status, async, computer_access, R<computer_history::ComputerHistoryStatus>(App, Webview, State<computer_history::ComputerHistoryState>), ("app", "webview", "state"), "", computer_history::computer_history_status) \
  X(computer_history_update, async, computer_access, R<computer_history::ComputerHistoryStatus>(App, Webview, State<computer_history::ComputerHistoryState>, computer_history::policy::ComputerHistoryPreferences), ("app", "webview", "state", "input"), "", computer_history::computer_history_update)
// clang-format on
