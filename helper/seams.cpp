#include "helper/seams.hpp"

namespace computer_use_helper::seams {

void computer_capture_invalidate() {}
void computer_capture_stop() {}
void computer_capture_allow_follow() {}
void computer_preview_window_clear() {}
void computer_preview_window_scope_changed() {}

}  // namespace computer_use_helper::seams
