// The places where the capture and previews code of the helper meets the
// request core, listed in one place. The previews steps do nothing until the
// previews window comes.
#pragma once

namespace computer_use_helper::seams {

// Stops a running window capture because control changed ("invalidate").
void computer_capture_invalidate();
// Stops the window capture as a stop by the user ("stop"), when the helper stops.
void computer_capture_stop();
// Clears the user's stop so that "follow" may capture again.
void computer_capture_allow_follow();
// Empties and hides the previews window.
void computer_preview_window_clear();
// The previews window's reaction to a new sharing scope.
void computer_preview_window_scope_changed();

}  // namespace computer_use_helper::seams
