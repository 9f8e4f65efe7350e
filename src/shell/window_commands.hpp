// The main window's first reveal and the display-backend choice, which has no
// effect in this application. All synchronous.
//
// Commands and what their bodies (namespace command) call:
//   reveal_main_window   {} -> null (never an error)
//     void window_commands::reveal_main_window(const window_commands::FindWindow& find)
//     with find = a look-up of the application's windows by label
//   get_display_backend  {} -> null
//     std::optional<window_commands::LinuxDisplayBackend> window_commands::get_display_backend()
//   set_display_backend  {"backend": LinuxDisplayBackend} -> null
//     void window_commands::set_display_backend(window_commands::LinuxDisplayBackend backend)
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace window_commands {

// Travels as "wayland" or "auto" ("auto" is a keyword, hence the hand-written
// conversion); any other text is refused.
enum class LinuxDisplayBackend { wayland, automatic };
void to_json(support::json::Json& j, LinuxDisplayBackend value);
void from_json(const support::json::Json& j, LinuxDisplayBackend& value);

// What reveal_main_window asks of a window.
class Window {
 public:
  virtual ~Window() = default;
  virtual support::Result<bool> is_visible() = 0;
  virtual support::Status show() = 0;
  virtual support::Status set_focus() = 0;
};

// The application's window with that label, or null.
using FindWindow = std::function<std::shared_ptr<Window>(std::string_view label)>;

// Shows and focuses the window "main" when it exists and is hidden; a visible
// window is left alone, and failed requests are ignored.
void reveal_main_window(const FindWindow& find);

std::optional<LinuxDisplayBackend> get_display_backend();
void set_display_backend(LinuxDisplayBackend backend);

// The command bodies, with the signatures of their rows (src/shell/command_rows.hpp).
namespace command {
std::optional<LinuxDisplayBackend> get_display_backend();
// Looks the window "main" up among the application's windows.
void reveal_main_window(host::App& app);
support::Status set_display_backend(LinuxDisplayBackend backend);
}  // namespace command

}  // namespace window_commands
