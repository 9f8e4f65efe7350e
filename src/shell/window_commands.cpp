/*
 * Reveals the hidden main window and converts the display-backend choice to and from JSON. The
 * functions in `command` take the host application and forward to those in `window_commands`; for
 * the reveal, a look-up wraps the host's window in an adapter, so the logic needs only the
 * `Window` interface. No state is kept here, so reading the backend gives no value whatever was
 * set before.
 */
#include "src/shell/window_commands.hpp"

#include "host/app.hpp"
#include "host/window.hpp"

namespace window_commands {

void to_json(support::json::Json& j, LinuxDisplayBackend value) {
  j = value == LinuxDisplayBackend::wayland ? "wayland" : "auto";
}

// Refuses by throwing, and assigns `value` only on a match: a refused text such as "x11" leaves it
// as it was.
void from_json(const support::json::Json& j, LinuxDisplayBackend& value) {
  if (!j.is_string())
    throw support::json::Refused(support::json::fault_text(
        support::json::Fault::type_error, "type must be string, but is " + std::string(j.type_name())));
  const auto& text = j.get_ref<const std::string&>();
  if (text == "wayland")
    value = LinuxDisplayBackend::wayland;
  else if (text == "auto")
    value = LinuxDisplayBackend::automatic;
  else
    throw support::json::Refused(
        support::json::fault_text(support::json::Fault::other_error, "unknown variant \"" + text + "\""));
}

void reveal_main_window(const FindWindow& find) {
  const auto window = find ? find("main") : nullptr;
  if (!window) return;
  // A failed query ends the call just as an answer of true does; only a successful false goes on
  // to show and focus.
  const auto visible = window->is_visible();
  if (!visible || *visible) return;
  (void)window->show();
  (void)window->set_focus();
}

std::optional<LinuxDisplayBackend> get_display_backend() { return std::nullopt; }

void set_display_backend(LinuxDisplayBackend) {}

namespace command {

std::optional<LinuxDisplayBackend> get_display_backend() { return window_commands::get_display_backend(); }

namespace {

// A window of the host as the window commands ask of it.
class HostWindow final : public Window {
 public:
  explicit HostWindow(std::shared_ptr<host::Window> window) : window_(std::move(window)) {}
  support::Result<bool> is_visible() override { return window_->is_visible(); }
  support::Status show() override {
    window_->show();
    return support::ok();
  }
  support::Status set_focus() override {
    window_->set_focus();
    return support::ok();
  }

 private:
  std::shared_ptr<host::Window> window_;
};

}  // namespace

void reveal_main_window(host::App& app) {
  window_commands::reveal_main_window([&app](std::string_view label) -> std::shared_ptr<Window> {
    // A missing window has to stay null: an adapter around a null pointer would pass the reveal's
    // check and then be dereferenced.
    auto window = app.window(label);
    return window ? std::make_shared<HostWindow>(std::move(window)) : nullptr;
  });
}

support::Status set_display_backend(LinuxDisplayBackend backend) {
  window_commands::set_display_backend(backend);
  return support::ok();
}

}  // namespace command

}  // namespace window_commands
