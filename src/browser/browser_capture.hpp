// Region captures of the panel: the box the user marked, in the main window's
// coordinates, becomes a rectangle of the screen in logical points (from the
// window's own position and scale, never the page's), which a capture tool
// writes as a PNG; the answer is a PNG data URL.
//
// The tool is `orvella-region-capture` beside the application's executable, or
// the program the setting ORVELLA_REGION_CAPTURE names, started as
//   TOOL -x -o -R x,y,width,height PATH
// with PATH inside a private folder of its own (0700, removed afterwards).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "src/browser/browser_panel.hpp"
#include "src/commands/caller.hpp"

namespace browser_panel {

inline constexpr std::string_view kCaptureNeedsMain = "Browser capture requires its main window";
// Who may ask for a capture (browser_panel_capture's row): the main window's
// own page, never the panel's web view.
inline constexpr commands::Caller kCaptureCaller{commands::Callers::main_app, nullptr, kCaptureNeedsMain};
inline constexpr std::string_view kCaptureToolName = "orvella-region-capture";
inline constexpr std::string_view kCaptureToolSetting = "ORVELLA_REGION_CAPTURE";
inline constexpr std::string_view kCaptureEmpty = "capture produced an empty image";
// The longest the tool may take before it is stopped.
inline constexpr std::chrono::seconds kCaptureLimit{30};

// The screen rectangle, in logical points, of `region` in a window whose frame
// is at physical (`px`, `py`) with scale factor `scale`.
BrowserBounds capture_rect(const BrowserBounds& region, double scale, int px, int py);
// The shortest decimal form that reads back as `value`, never with an
// exponent and without a fractional part when whole (160, 463.5).
std::string format_number(double value);
// "x,y,width,height".
std::string rect_argument(const BrowserBounds& rect);
// The capture tool to run.
std::filesystem::path capture_tool();
// Runs the tool for `rect` and answers the data URL.
support::Result<std::string> capture_region(const BrowserBounds& rect);

runtime::Task<support::Result<std::string>> browser_panel_capture(host::App& app,
                                                                  std::shared_ptr<host::Webview> webview,
                                                                  BrowserBounds region,
                                                                  std::optional<BrowserCaptureContext> context);

}  // namespace browser_panel
