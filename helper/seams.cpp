/*
 * Passes the request core's steps on to the installed capture or previews window. The steps that
 * fetch the installed object do nothing when there is none, while invalidate and stop go as JSON
 * text through the capture's request entry.
 */
#include "helper/seams.hpp"

#include "helper/capture.hpp"
#include "helper/preview_window.hpp"

namespace computer_use_helper::seams {

namespace {

// Runs a request through the capture's entry; its result is not needed.
void capture_seam_request(const char* request) { ov_computer_capture_free(ov_computer_capture(request)); }

}  // namespace

void computer_capture_invalidate() { capture_seam_request(R"({"action":"invalidate"})"); }
void computer_capture_stop() { capture_seam_request(R"({"action":"stop"})"); }
void computer_capture_allow_follow() {
  // The fetched handle is held for the whole call.
  if (auto capture = installed_computer_capture()) capture->allow_follow();
}
void computer_capture_stop_from_preview(const std::string& identity) {
  if (auto capture = installed_computer_capture()) capture->stop_from_preview(identity);
}

void computer_preview_window_clear() {
  if (auto window = installed_preview_window()) window->clear();
}

void computer_preview_window_scope_changed(const ComputerPreviewScope& scope) {
  if (auto window = installed_preview_window()) window->scope_changed(scope);
}

}  // namespace computer_use_helper::seams
