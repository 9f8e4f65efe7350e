// The commands of the application shell and start-up, one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/service/server.hpp"
#include "src/shell/app_store.hpp"
#include "src/shell/conversation.hpp"
#include "src/shell/diagnostics.hpp"
#include "src/shell/file_commands.hpp"
#include "src/shell/file_openers.hpp"
#include "src/shell/file_reveal.hpp"
#include "src/shell/image_export.hpp"
#include "src/service/init_progress.hpp"
#include "src/shell/start_commands.hpp"
#include "src/shell/markdown.hpp"
#include "src/startup/startup_status.hpp"
#include "src/shell/window_commands.hpp"

namespace command_table {
using LinuxDisplayBackend = window_commands::LinuxDisplayBackend;
using WslPathMode = file_commands::WslPathMode;
}  // namespace command_table

// clang-format off
#define ORVELLA_SHELL_COMMANDS(X) \
  X(get_startup_status, sync, any, R<startup_status::Status>(App), ("app"), "", startup_status::get_startup_status) \
  X(retry_startup, async, any, Done(App), ("app"), "", startup_status::retry_startup) \
  X(await_initialization, async, any, R<server::ServerReadyData>(State<server::ServerState>, State<init_progress::InitState>, Channel<server::InitStep>), ("state", "init_state", "events"), "", shell_commands::await_initialization) \
  X(error_report_context, async, any, Text(App), ("app"), "", shell_commands::error_report_context) \
  X(frontend_log, sync, any, void(Text), ("message"), " Write a line of the front end into the desktop log.", shell_commands::frontend_log) \
  X(collect_diagnostics, async, any, R<Text>(App), ("app"), "", with_state<&diagnostics::command::collect_diagnostics>) \
  X(list_openers, async, any, R<List<file_openers::OpenerApp>>(Text), ("path"), " The applications that can open the file, the system's default first, each with its name and icon.", with_state<&file_openers::command::list_openers>) \
  X(check_app_exists, sync, any, bool(Text), ("app_name"), "", with_state<&file_commands::command::check_app_exists>) \
  X(copy_file_to, sync, any, Done(Text, Text), ("from", "to"), " Copy a file to the destination that the user chose in the \"Save as\" flow.", file_commands::command::copy_file_to) \
  X(open_path, sync, any, Done(App, Text, Opt<Text>), ("app", "path", "app_name"), "", with_state<&file_commands::command::open_path>) \
  X(resolve_app_path, sync, any, R<Opt<Text>>(Text), ("app_name"), "", file_commands::command::resolve_app_path) \
  X(reveal_path, sync, any, Done(Text), ("path"), " Show a file selected in the system file manager.", with_state<&file_reveal::command::reveal_path>) \
  X(wsl_path, sync, any, R<Text>(Text, Opt<WslPathMode>), ("path", "mode"), "", file_commands::command::wsl_path) \
  X(app_store_remember, sync, any, Done(App, List<Text>), ("app", "paths"), "", app_store::command::app_store_remember) \
  X(get_display_backend, sync, any, Opt<LinuxDisplayBackend>(), (), "", window_commands::command::get_display_backend) \
  X(reveal_main_window, sync, any, void(App), ("app"), " Show the main window once the page has painted its first frame.", window_commands::command::reveal_main_window) \
  X(set_display_backend, sync, any, Done(LinuxDisplayBackend), ("_backend"), "", window_commands::command::set_display_backend) \
  X(parse_markdown_command, async, any, R<Text>(Text), ("markdown"), "", markdown::command::parse_markdown_command) \
  X(save_image, async, main_window(image_export::kChatWindowsOnly), R<bool>(App, WebviewWindow, Text, Text), ("app", "window", "filename", "data"), " Save an image sent as a data URL through the native save dialog.", with_state<&image_export::command::save_image>) \
  X(save_conversation, async, main_window(conversation::kChatWindowsOnly), R<bool>(App, WebviewWindow, Text, Text), ("app", "window", "filename", "content"), " Save a conversation or a project migration file through the native save dialog.", with_state<&conversation::command::save_conversation>)
// clang-format on
