#include "src/windows/window_commands.hpp"

namespace window_commands {

void to_json(support::json::Json& j, LinuxDisplayBackend value) {
  j = value == LinuxDisplayBackend::wayland ? "wayland" : "auto";
}

void from_json(const support::json::Json& j, LinuxDisplayBackend& value) {
  if (!j.is_string())
    throw nlohmann::detail::type_error::create(302, "type must be string, but is " + std::string(j.type_name()), &j);
  const auto& text = j.get_ref<const std::string&>();
  if (text == "wayland") value = LinuxDisplayBackend::wayland;
  else if (text == "auto") value = LinuxDisplayBackend::automatic;
  else throw nlohmann::detail::other_error::create(501, "unknown variant \"" + text + "\"", &j);
}

void reveal_main_window(const FindWindow& find) {
  const auto window = find ? find("main") : nullptr;
  if (!window) return;
  const auto visible = window->is_visible();
  if (!visible || *visible) return;
  (void)window->show();
  (void)window->set_focus();
}

std::optional<LinuxDisplayBackend> get_display_backend() { return std::nullopt; }

void set_display_backend(LinuxDisplayBackend) {}

}  // namespace window_commands
