// The commands of the quit checkpoint, one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/quit/task_shutdown.hpp"

// clang-format off
#define ORVELLA_DESKTOP_COMMANDS(X) \
  X(task_shutdown_cancel, sync, main_window(task_shutdown::kChatOnly), R<bool>(Webview, Text), ("webview", "id"), "", task_shutdown::command::task_shutdown_cancel) \
  X(task_shutdown_status, sync, main_window(task_shutdown::kChatOnly), R<task_shutdown::ShutdownNotice>(Webview), ("webview"), "", task_shutdown::command::task_shutdown_status)
// clang-format on
