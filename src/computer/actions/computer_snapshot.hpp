// The Appshot command: one picture of one window of another application for
// the agent, as a PNG data URL scaled to at most 1900 pixels on its longer
// side, optionally with the window's accessible text and optionally after the
// application was brought to the front.
//
// The Appshots switch governs it, never the control switch. It runs under a
// control ticket only when the page passes an expected epoch or asks for
// activation, so a plain Appshot is not stopped by paused control.
//
// The picture is taken by `orvella-window-capture` (beside the main
// executable) into a private folder in the temporary directory that exists
// only for one run and is removed on every way out; the tool is killed when
// the run ends before it does. The image is checked unchanged (the ticket and
// access, the unlocked desktop, the application, the permission, the window's
// identity and bounds) before, during and after the capture. No image reaches
// a log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/computer/computer.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace computer {

inline constexpr std::string_view kSnapshotIncomplete = "Appshot did not complete";

// What the command hands to its blocking step.
struct SnapshotJob {
  std::optional<control::Ticket> ticket;
  std::filesystem::path access_file;
  std::string bundle_id;
  bool activate = false;
  bool include_text = false;

  // The snapshot check: the ticket's check when there is one, then the access
  // decision for Appshots.
  support::Status check() const;
  // The check, then the ticket's commit (only with a ticket).
  support::Result<control::Permit> commit() const;
};

// The blocking step, holding computer::ACTION (tried only).
support::Result<ComputerSnapshot> snapshot_step(host::App& app, const SnapshotJob& job);

// Command `computer_snapshot`.
runtime::Task<support::Result<ComputerSnapshot>> computer_snapshot(
    host::App& app, std::shared_ptr<host::Webview> webview, ComputerSnapshotInput input,
    std::optional<control::ComputerControlEpoch> expected_epoch);

}  // namespace computer

namespace computer::desktop {

inline constexpr std::string_view kNoScreenRecording =
    "Screen Recording permission is not granted in macOS System Settings";
inline constexpr std::string_view kActivationNeedsTicket = "Activating an app requires a current Computer Use ticket";
inline constexpr std::string_view kNoCaptureStorage = "Could not create private capture storage";
inline constexpr std::string_view kCaptureNotStarted = "Could not start macOS window capture";
inline constexpr std::string_view kCaptureFailed = "Window capture failed";
inline constexpr std::string_view kCaptureStopped = "Window capture was cancelled or timed out";
inline constexpr std::string_view kNotCaptured = "macOS could not capture the selected window";
inline constexpr std::string_view kCaptureUnreadable = "Could not read the captured window";
inline constexpr std::string_view kCaptureTooLarge = "The captured image is too large";
inline constexpr std::string_view kCaptureInvalid = "The captured image is missing, invalid, or too large";
inline constexpr std::string_view kScaledNotPng = "The scaled capture is not a PNG";
inline constexpr std::string_view kOtherWindowText = "The accessible text belongs to a different window";
inline constexpr std::string_view kRecordingRevoked = "Screen Recording permission was revoked during capture";
inline constexpr std::string_view kCapturedClosed = "The captured application closed";
inline constexpr std::string_view kCapturedGone = "The captured window is temporarily unavailable";
inline constexpr std::string_view kCapturedMoved = "The captured window moved or resized; capture it again";

inline constexpr std::string_view kCaptureTool = "orvella-window-capture";
inline constexpr std::string_view kCaptureFolderPrefix = "orvella-appshot-";
inline constexpr std::string_view kCaptureFile = "window.png";
// The tool's time, counted on the facilities' clock from its start; between
// two looks the run waits up to kCapturePoll on the tool itself.
inline constexpr std::chrono::seconds kCaptureWait{5};
inline constexpr std::chrono::milliseconds kCapturePoll{25};
// The largest image file taken; one byte more is refused.
inline constexpr std::size_t kLargestCapture = 16 * 1024 * 1024;

// One private folder for one capture: created owner-only (0700) inside an
// existing parent, removed with everything in it when dropped (failures of the
// removal are ignored).
class CaptureDirectory {
 public:
  // `parent`/"orvella-appshot-<uuid>"; kNoCaptureStorage when it cannot be made.
  static support::Result<CaptureDirectory> create(const std::filesystem::path& parent);
  CaptureDirectory(CaptureDirectory&& other) noexcept;
  CaptureDirectory& operator=(CaptureDirectory&&) = delete;
  CaptureDirectory(const CaptureDirectory&) = delete;
  ~CaptureDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit CaptureDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Exactly equal rectangles (a NaN is never equal).
bool same_bounds(const ComputerBounds& a, const ComputerBounds& b);

// The capture check: the snapshot check, the unlocked desktop, the
// application still running, the screen still readable, and the window still
// on screen at layer 0 with the same number and exactly the same bounds (the
// 80 × 60 minimum does not apply; each side must exceed 1).
support::Status capture_check(WindowSystem& system, const Check& check, const RunningApplication& target,
                              std::uint32_t number, const ComputerBounds& bounds);

// The capture file read once, without following a link, at most
// kLargestCapture + 1 bytes, checked for the PNG signature and its size.
support::Result<std::string> read_capture(const std::filesystem::path& file);

// RFC 3339 in UTC with "+00:00" and the fraction of a second in 3, 6 or 9
// digits, as few as show it exactly (none when it is zero).
std::string captured_at(support::Clock::Wall when);

// The capture tool: beside the main executable.
support::Result<std::filesystem::path> capture_tool();

// What one run acts through (the command builds it from the application).
struct SnapshotWorld {
  WindowSystem& system;
  support::Clock& clock;
  std::filesystem::path tool;
  std::filesystem::path temporary;
  // The accessible-text inspection of the target, with the given check.
  std::function<support::Result<ComputerInspection>(const Check&)> inspect;
  std::string own;
};

// The capture routine: the window, the private folder, the tool under the
// capture check, the image read, scaled and checked again, the text when asked.
support::Result<ComputerSnapshot> snapshot(const SnapshotWorld& world, const RunningApplication& target,
                                           bool include_text, const Check& check);

}  // namespace computer::desktop

namespace computer::snapshot_testing {
// Runs `tool` instead of the one beside the main executable (none: back to it).
void use_tool(std::optional<std::filesystem::path> tool);
}  // namespace computer::snapshot_testing
