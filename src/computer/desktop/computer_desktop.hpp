// The desktop facts Computer Use checks before it reads from or acts on
// another application, over the window-system facility: the desktop session,
// the application's own permissions, which running application a bundle
// identifier means and how it is described, its window, the foreground, the
// uniqueness of a window and a point inside it, and the list of applications
// the user can choose from.
//
// An application's bundle identifier here is its desktop entry's file ID,
// ".desktop" kept ("org.gnome.Calculator.desktop"): the entry names it and
// gives its name and icon. A running application without an entry has no
// identity and is never a target.
//
// Nothing keeps state or takes a lock; each call asks the window system afresh,
// so callers that need a consistent target repeat the checks. Every operation
// has two forms: over the application's facility (none installed reads as a
// desktop with no session, no window list and no application) and over a given
// window system, for tests and for callers that hold one already.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/window_system/checks.hpp"
#include "platform/window_system/window_system.hpp"
#include "src/computer/computer.hpp"
#include "src/computer/computer_gate.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace computer::desktop {

using platform::window_system::RunningApplication;
using platform::window_system::TargetWindow;
using platform::window_system::WindowSystem;

inline constexpr std::string_view kDesktopRefusal = "Computer access requires your unlocked, active desktop session";
inline constexpr std::string_view kNoIdentity = "This application has no bundle identity";
inline constexpr std::string_view kNotRegular = "Choose a regular desktop application";
inline constexpr std::string_view kNotRunning = "The selected application is not running; open it first";
inline constexpr std::string_view kNoForeground = "No foreground application is available";
inline constexpr std::string_view kNoAvailableWindow = "The selected application has no available window";
// The system's own text when it gives no window list.
inline constexpr std::string_view kNoWindowList = "macOS returned no result";

inline constexpr std::string_view kClosed = "The selected application closed";

// The window system the application was given, or one that sees nothing.
std::shared_ptr<WindowSystem> system_of(host::App& app);

// The user's desktop session: only an active one allows Computer Use work.
ComputerDesktopSession desktop_session(WindowSystem& system);
ComputerDesktopSession desktop_session(host::App& app);

// Success when the session is active, else kDesktopRefusal.
support::Status unlocked(WindowSystem& system);
support::Status unlocked(host::App& app);

// The application's own permissions and the desktop session: supported, the
// consent revision 1, the rest of the status left unset. Never prompts.
ComputerStatus permissions(WindowSystem& system);
ComputerStatus permissions(host::App& app);

// An icon's PNG bytes as the data URL the page shows.
std::string icon_data_url(std::string_view png);

// The record of a running application: its entry's file ID as bundleId, the
// entry's name, running true, foreground when it is the process in front, the
// entry's icon. No entry: kNoIdentity; an identifier that fails the identifier
// test or is the application's own (`own`): kNotRegular.
support::Result<ComputerApplication> info(WindowSystem& system, const RunningApplication& application,
                                          std::string_view own);
support::Result<ComputerApplication> info(host::App& app, const RunningApplication& application);

// The running application that `bundle_id` names: the first running instance
// with that identifier decides (its info refusal is the answer); none:
// kNotRunning.
support::Result<RunningApplication> target(WindowSystem& system, std::string_view bundle_id, std::string_view own);
support::Result<RunningApplication> target(host::App& app, std::string_view bundle_id);

// kClosed once `application` has ended.
support::Status still_running(WindowSystem& system, const RunningApplication& application);

// That `application` is still the one in front (an active session, the same
// process and entry, still alive).
support::Status foreground(WindowSystem& system, const RunningApplication& application);
support::Status foreground(host::App& app, const RunningApplication& application);

// The process in front, as the running list has it (its pid alone when the
// list does not); none in front: kNoForeground.
support::Result<RunningApplication> front_process(WindowSystem& system);

// The record of the application in front, after the foreground check.
support::Result<ComputerApplication> foreground_application(WindowSystem& system, std::string_view own);
support::Result<ComputerApplication> foreground_application(host::App& app);

// The first on-screen window of `pid` that passes the row test: none is no
// window; no window list is kNoWindowList.
support::Result<std::optional<TargetWindow>> input_window(WindowSystem& system, std::int64_t pid);
support::Result<std::optional<TargetWindow>> input_window(host::App& app, std::int64_t pid);
// The same scan, no window a refusal: the window to inspect.
support::Result<TargetWindow> window(WindowSystem& system, std::int64_t pid);
support::Result<TargetWindow> window(host::App& app, std::int64_t pid);
// The same scan, for the snapshot.
support::Result<TargetWindow> window_matching(WindowSystem& system, std::int64_t pid);
support::Result<TargetWindow> window_matching(host::App& app, std::int64_t pid);

// The on-screen rows of the window list, front to back, for guard::unique.
support::Result<std::vector<platform::window_system::Window>> on_screen(WindowSystem& system);

// What window sharing captures: the application and the window's number.
struct CaptureTarget {
  ComputerApplication application;
  std::uint32_t window = 0;
  bool operator==(const CaptureTarget&) const = default;
};

// The caller's re-check, run before the look and again once the window is
// found; its refusal passes through unchanged.
using Recheck = std::function<support::Status()>;

// The window of `bundle_id` to capture: with `window` that window, on screen
// or not, else the first on-screen one; no such window: kNoAvailableWindow.
support::Result<CaptureTarget> capture_target(WindowSystem& system, std::string_view bundle_id,
                                              std::optional<std::uint32_t> window, const Recheck& recheck,
                                              std::string_view own);
support::Result<CaptureTarget> capture_target(host::App& app, std::string_view bundle_id,
                                              std::optional<std::uint32_t> window, const Recheck& recheck);

namespace guard {
// That the window found earlier (`number`, `bounds`) is the only one of `pid`
// with those bounds in `rows`, an on-screen list the caller took afresh.
support::Status unique(std::int64_t pid, std::uint32_t number, const ComputerBounds& bounds,
                       const std::vector<platform::window_system::Window>& rows);
}  // namespace guard

// The point unchanged when it lies inside `bounds` (left and top edges in,
// right and bottom edges out), else the refusal.
support::Result<std::pair<double, double>> point(const ComputerBounds& bounds, double x, double y);

ComputerBounds bounds_of(const platform::window_system::Bounds& bounds);
platform::window_system::Bounds bounds_of(const ComputerBounds& bounds);

inline constexpr std::string_view kNotActivated = "macOS could not activate this application";
inline constexpr std::string_view kNotActive = "The selected application did not become active";
// How long activation waits for the application to come to the front, and
// how long it pauses between two looks.
inline constexpr std::chrono::seconds kActivationWait{2};
inline constexpr std::chrono::milliseconds kActivationPoll{25};

// The caller's check (its ticket and access) and its commit (the check, then
// the ticket's commit, which holds the control gate).
using Check = std::function<support::Status()>;
using Commit = std::function<support::Result<control::Permit>()>;
// The entry point that asks the window system to bring a process forward.
using ActivateEntry = std::function<std::int32_t(std::int32_t pid)>;

// Brings `target` to the front: the check and the unlocked desktop, both
// twice; the commit; the entry point called while the permit is held (and
// released as soon as it returns; a nonzero code is kNotActivated); then, from
// at once until 2 s have passed on `clock`, the check again and the foreground
// test every 25 ms: in front is success, the deadline kNotActive, a refused
// check its own message.
support::Status activate(WindowSystem& system, support::Clock& clock, const RunningApplication& target,
                         const Check& check, const Commit& commit, const ActivateEntry& entry);
support::Status activate(host::App& app, const RunningApplication& target, const Check& check, const Commit& commit);

// The applications the user can choose from: the installed entries and the
// running applications, one record per identifier (a running one replaces the
// installed one and takes its icon), the application itself left out, sorted
// by lower-cased name (equal names in identifier order). Never fails: whatever
// cannot be read is skipped.
std::vector<ComputerApplication> applications(WindowSystem& system, std::string_view own);
std::vector<ComputerApplication> applications(host::App& app, std::string_view own);

}  // namespace computer::desktop
