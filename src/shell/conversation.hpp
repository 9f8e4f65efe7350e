// Exporting a conversation (Markdown or HTML) or a project migration file to a
// file the user chooses in the save dialog.
//
// Command (asynchronous):
//   save_conversation  {"filename": string, "content": string} -> boolean (false: cancelled)
//     taken from a main window's own web view only (the row's caller column, which
//     refuses any other with kChatWindowsOnly); its body (namespace command) calls,
//     on the blocking pool:
//       support::Result<bool> conversation::save_conversation(
//           platform::save_dialog::SaveDialog& dialog, const std::string& filename, const std::string& content)
//     A failure of that background job is answered with the job's failure text.
#pragma once

#include "platform/facilities.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/save_dialog/save_dialog.hpp"
#include "support/result.hpp"
#include "src/commands/kinds.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}
namespace conversation {

enum class Kind { conversation, migration };

constexpr std::size_t kMaxMigrationBytes = 67'108'864;  // 64 MiB

inline constexpr std::string_view kChatWindowsOnly = "Conversation exports are available in chat windows only";

// The kind that the proposed name asks for, the size rule applied, or the refusal
// text. Touches no file and no window.
support::Result<Kind> check(std::string_view filename, std::string_view content);

// The save dialog's title for a kind.
std::string_view dialog_title(Kind kind);

// Checks name and size, then asks for the destination and writes the text there,
// flushed to disk; a new file is readable and writable by its owner only.
// Blocks while the dialog is open.
support::Result<bool> save_conversation(platform::save_dialog::SaveDialog& dialog, const std::string& filename,
                                        const std::string& content);

// The command body, with the signature of its row (src/shell/command_rows.hpp):
// waits on the blocking pool for the user's answer in the save dialog and
// writes the file there.
namespace command {
runtime::Task<support::Result<bool>> save_conversation(commands::State<platform::Facilities> facilities, host::App& app,
                                                       commands::WindowWithWebview caller, std::string filename,
                                                       std::string content);
}  // namespace command

}  // namespace conversation
