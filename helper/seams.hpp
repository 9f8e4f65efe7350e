// The places where the capture and previews code of the helper meets the
// request core, listed in one place. The previews steps do nothing until the
// previews window comes.
#pragma once

#include <string>

#include "helper/preview_scope.hpp"

namespace computer_use_helper::seams {

// Stops a running window capture because control changed ("invalidate").
void computer_capture_invalidate();
// Stops the window capture as a stop by the user ("stop"), when the helper stops.
void computer_capture_stop();
// Clears the user's stop so that "follow" may capture again.
void computer_capture_allow_follow();
// Stops the window capture as a stop by the user when it shows the window of
// that previews card id; other ids do nothing.
void computer_capture_stop_from_preview(const std::string& id);
// Empties and hides the previews window.
void computer_preview_window_clear();
// The previews window's reaction to a sharing scope accepted (or repeated).
void computer_preview_window_scope_changed(const ComputerPreviewScope& scope);

}  // namespace computer_use_helper::seams
