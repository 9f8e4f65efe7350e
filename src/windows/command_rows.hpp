// The commands of the windows and web-view recovery, one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/windows/webview_recovery.hpp"
#include "src/windows/windows.hpp"
#include "src/windows/workflow_window.hpp"

// clang-format off
#define ORVELLA_WINDOWS_COMMANDS(X) \
  X(take_webview_recovery_report, sync, any, bool(Webview), ("webview"), "", webview_recovery::command::take_webview_recovery_report) \
  X(new_window, async, any, Done(App, Opt<Text>), ("app", "dir"), " Create a further main window, opened on `dir` when it is given.", windows::command::new_window) \
  X(open_workflow_window, async, any, Done(App, Text), ("app", "directory"), "", workflow_window::command::open_workflow_window)
// clang-format on
