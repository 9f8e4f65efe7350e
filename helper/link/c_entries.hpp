// The helper's exported C entries, each a thin adapter over the typed
// interface of the object start-up binds here: JSON text in is read strictly,
// the typed call runs, its result goes back as a newly allocated (malloc)
// JSON text. Nothing in the helper calls them; its modules use the typed
// interfaces (seams.hpp).
#pragma once

#include <cstdint>

#include "helper/link/seams.hpp"

extern "C" {
// A JSON request in, a newly allocated (malloc) JSON result out; null for a
// request that is null, not JSON or not an object. Waits for the main thread.
char* ov_computer_capture(const char* request);
// The same entry under the name the previews code uses.
char* ov_computer_preview_capture(const char* request);
void ov_computer_capture_free(char* text);
// Hands the configuration (a JSON object text) to the sharing picker.
void ov_computer_capture_picker_configure(const char* configuration);
// Asks for the marker at (point_x, point_y) over window `window` of process
// `pid`, whose frame the request gave, for the action's control epoch.
void ov_computer_action_indicator_show(std::int32_t pid, std::uint32_t window, double point_x, double point_y,
                                       double bounds_x, double bounds_y, double bounds_width, double bounds_height,
                                       std::uint64_t epoch);
// Takes the marker off the screen, and cancels every show still queued.
void ov_computer_action_indicator_hide();
// A "preview.request" payload as JSON text in; the user's events as a JSON
// array out, allocated with malloc (the caller frees it with free); null for a
// null or unreadable argument, or without a previews window.
char* ov_computer_preview_window(const char* json);
}

namespace computer_use_helper::c_entries {

// What the entries act on; a member left out does nothing (the capture then
// answers the stopped status, the previews entry null).
struct Bound {
  seams::CaptureControl* capture = &seams::no_capture();
  seams::MarkerControl* marker = &seams::no_marker();
  seams::PreviewControl* previews = &seams::no_previews();
};

// Start-up binds the process's objects once; a test binds its own and
// `Bound{}` afterwards.
void bind(Bound bound);

}  // namespace computer_use_helper::c_entries
