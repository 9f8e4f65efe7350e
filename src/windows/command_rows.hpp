// The commands of the windows and web-view recovery, one row each:
//   X(name, mode, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"

// clang-format off
#define ORVELLA_WINDOWS_COMMANDS(X) \
  X(take_webview_recovery_report, sync, bool(Webview), ("webview"), "", pending) \
  X(new_window, async, Done(App, Opt<Text>), ("app", "dir"), " Create a further main window, opened on `dir` when it is given.", pending) \
  X(open_workflow_window, async, Done(App, Text), ("app", "directory"), "", pending)
// clang-format on
