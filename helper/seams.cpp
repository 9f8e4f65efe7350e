#include "helper/seams.hpp"

#include "helper/preview_window.hpp"

namespace computer_use_helper::seams {

void computer_capture_invalidate() {}
void computer_capture_stop() {}
void computer_capture_allow_follow() {}
void computer_capture_stop_from_preview(const std::string&) {}

void computer_preview_window_clear() {
  if (auto window = installed_preview_window()) window->clear();
}

void computer_preview_window_scope_changed(const ComputerPreviewScope& scope) {
  if (auto window = installed_preview_window()) window->scope_changed(scope);
}

}  // namespace computer_use_helper::seams
