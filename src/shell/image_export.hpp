// Saving an image that a conversation window holds as a data URL to a file the
// user chooses in the save dialog.
//
// Command (asynchronous):
//   save_image  {"filename": string, "data": string} -> boolean (false: cancelled)
//     taken from a main window's own web view only (the row's caller column, which
//     refuses any other with kChatWindowsOnly); its body (namespace command) calls,
//     on the blocking pool:
//       support::Result<bool> image_export::save_image(
//           platform::save_dialog::SaveDialog& dialog, const std::string& filename, const std::string& data)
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
namespace image_export {

// 44,739,244 (the base64 length of 32 MiB) plus 128.
constexpr std::size_t kMaxDataUrlBytes = 44'739'372;
constexpr std::size_t kMaxImageBytes = 33'554'432;

inline constexpr std::string_view kChatWindowsOnly = "Image exports are available in chat windows only";

// The image bytes of a data URL whose header and proposed name agree, or the
// refusal text. Touches no file and no window.
support::Result<std::string> decode(std::string_view filename, std::string_view data_url);

// Checks the image, then asks for the destination ("Save image") and writes the
// bytes there. Blocks while the dialog is open.
support::Result<bool> save_image(platform::save_dialog::SaveDialog& dialog, const std::string& filename,
                                 const std::string& data);

// The command body, with the signature of its row (src/shell/command_rows.hpp):
// waits on the blocking pool for the user's answer in the save dialog and
// writes the file there.
namespace command {
runtime::Task<support::Result<bool>> save_image(commands::State<platform::Facilities> facilities, host::App& app,
                                                commands::WindowWithWebview caller, std::string filename,
                                                std::string data);
}  // namespace command

}  // namespace image_export
