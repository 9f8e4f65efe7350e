// Live window sharing through the helper application: the process-wide
// sharing state (the target and the project scope; the capture epoch and the
// user's stop are computer_sharing's), the request engine that turns one
// sharing request into at most one "capture.request", the refresh loop that
// keeps a shared window's lease alive, the helper's own stop reports, the
// system picker's choices, and the command `computer_live`. The status every
// answer carries is computer_sharing's ComputerLiveStatus.
//
//   auto status = computer::capture::request_selected(app, "status", {}, {}, {}, {}, nullptr, owner, revision);
//
// Every request is a task that awaits the helper (up to its 45 s deadline) and
// runs its blocking steps (the desktop, small files) on the blocking pool; the
// plain calls are for threads off the runtime (computer_tasks::block_on).
// Requests are handled one at a time (an awaitable lock held across a whole
// request). Locks, in the order they may nest, none held across an await:
// computer::PREFERENCES, computer::ACTION (only tried; it is held across the
// start's await), the control gate, TARGET_LOCK, SCOPE_LOCK. TARGET_LOCK and
// SCOPE_LOCK are held only for a copy, a comparison or an assignment.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/computer/computer.hpp"
#include "src/computer/computer_sharing.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/guards/account_revision.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace computer::capture {

inline constexpr std::size_t kOwnerLimit = 16'384;
inline constexpr std::size_t kSelectionLimit = 131'072;
inline constexpr std::chrono::seconds kRefreshPeriod{2};

inline constexpr std::string_view kStoppedEvent = "orvella:computer-sharing-stopped";
inline constexpr std::string_view kSelectedEvent = "orvella:computer-sharing-selected";
inline constexpr std::string_view kSelectionErrorEvent = "orvella:computer-sharing-selection-error";

inline constexpr const char* kScopeChanging = "Computer Use project is changing";
inline constexpr const char* kScopeChanged = "Computer Use project changed; the old preview request was cancelled";
inline constexpr std::string_view kInvalidOwner = "Invalid Computer Use project identity";
inline constexpr std::string_view kBadAction = "Choose scope, start, follow, status, inspect, or stop";
inline constexpr std::string_view kNoProject = "Open a project before sharing an application window";
inline constexpr std::string_view kIncomplete = "Native window sharing did not complete";
inline constexpr std::string_view kTargetBusy = "Window sharing is busy";
inline constexpr std::string_view kWaitedStopped = "Window sharing was stopped while this request was waiting";
inline constexpr std::string_view kUserStopped = "Window sharing was stopped by the user";
inline constexpr std::string_view kNoApplication = "Choose an application to share";
inline constexpr std::string_view kNeedScreenRecording = "Allow Screen Recording in macOS settings to share a window";
inline constexpr std::string_view kInvalidState = "Native window sharing returned invalid state";
inline constexpr std::string_view kSelectionStale =
    "Window sharing changed before this selection was accepted. Choose the window again";
inline constexpr std::string_view kChooseOneWindow = "Choose one application window to share";
inline constexpr std::string_view kSelectionStopped =
    "The selected window could not start sharing. Review application access and choose it again";
inline constexpr std::string_view kStopNotRecorded = "Could not record the current Computer Use sharing stop";

// The stopped status made here: no owner, nothing running, phase "stopped".
ComputerLiveStatus stopped(std::uint64_t epoch, std::optional<ComputerLivePauseReason> reason);

// Reads the helper's answer to "capture.request": "active", "starting",
// "revision" (at most 2^32 - 1), "phase" and "recoverable" required; the others
// optional or null; unknown members ignored. Fails with kInvalidState.
support::Result<ComputerLiveStatus> read_status(const nlohmann::json& result);

// The sharing scope: the project the page declared last, and the project
// under which the current capture was started.
struct Scope {
  std::optional<std::string> owner;
  std::optional<std::string> capture_owner;

  // What `owner` may see of `status`: stopped by the user while `user_stopped`,
  // the status itself when `owner` started the capture and is still shown,
  // otherwise stopped; "owner" set to `owner` in every case.
  ComputerLiveStatus present(ComputerLiveStatus status, const std::optional<std::string>& owner,
                             bool user_stopped) const;
};

// SCOPE's lock and value: the value is read and written only under the lock,
// which is held for a comparison, a copy or an assignment and nothing else.
extern license::PoisonMutex SCOPE_LOCK;
extern Scope SCOPE;
// The scope revision: raised by one by every "scope" action.
extern std::atomic<std::uint64_t> SCOPE_VERSION;

// The shared window, written only by the request engine (one request at a
// time), under TARGET_LOCK.
extern license::PoisonMutex TARGET_LOCK;
extern std::optional<desktop::CaptureTarget> TARGET;

// The application that sharing belongs to, set once by `initialize`; none
// before (the helper's reports are then ignored).
std::shared_ptr<host::App> OWNER();

// A project identity: 1 to 16,384 bytes with no NUL byte.
bool valid_owner(const std::string& owner);

// Whether `owner` and `revision` are still the scope's: nothing, or the
// "project changed" text (the "project is changing" text for a poisoned lock).
support::Status check_scope(const std::optional<std::string>& owner, std::uint64_t revision);

// Runs `work` when `owner` is given and is the scope's owner, the revision is
// still `revision` and, for a `visible` request, the user has not stopped
// sharing; otherwise answers `empty` and runs nothing.
support::Result<nlohmann::json> preview_in_scope(const std::optional<std::string>& owner, std::uint64_t revision,
                                                 bool visible,
                                                 const std::function<support::Result<nlohmann::json>()>& work,
                                                 nlohmann::json empty = nlohmann::json::array());

// The system picker's choice as the helper reports it: exactly these six members.
struct PickerSelection {
  std::uint64_t epoch = 0;
  std::string owner;
  std::uint64_t scope_revision = 0;
  std::uint32_t window_id = 0;
  std::int32_t pid = 0;
  std::string bundle_id;

  // Nothing when the choice may start sharing under capture epoch `current`,
  // else the text for the user.
  support::Status validate(std::uint64_t current) const;
};
// The picker's refusal, and the payload of kSelectionErrorEvent: exactly these
// four members, in this order.
struct PickerError {
  std::uint64_t epoch = 0;
  std::string owner;
  std::uint64_t scope_revision = 0;
  std::string message;
  bool operator==(const PickerError&) const = default;
};
BOOST_DESCRIBE_STRUCT(PickerError, (), (epoch, owner, scope_revision, message))

// Strict readers: every member present with its type, no other member.
std::optional<PickerSelection> read_selection(const nlohmann::json& payload);
std::optional<PickerError> read_picker_error(const nlohmann::json& payload);

// One sharing request. Actions: "start", "follow", "picked" (a picker choice),
// "stop", "inspect"; any other is a status poll ("summary" and
// "summary-pause" answer without the frame). `expected` is the capture epoch
// the request was prepared for; `accepted` receives the capture epoch a start
// moved to. A poll while no window is shared starts no helper.
runtime::Task<support::Result<ComputerLiveStatus>> request_task(
    std::shared_ptr<host::App> app, std::string action, std::optional<std::string> bundle_id,
    std::optional<std::uint32_t> window, std::optional<std::uint64_t> expected,
    std::optional<PickerSelection> selection, std::optional<std::uint64_t>* accepted, std::optional<std::string> owner,
    std::uint64_t revision);
support::Result<ComputerLiveStatus> request_selected(
    host::App& app, std::string_view action, std::optional<std::string> bundle_id, std::optional<std::uint32_t> window,
    std::optional<std::uint64_t> expected, const std::optional<PickerSelection>& selection,
    std::optional<std::uint64_t>* accepted, const std::optional<std::string>& owner, std::uint64_t revision);

// One "capture.request" to the helper (started when none runs), read as a
// status of the capture epoch it was sent for; an answer that arrives after the
// capture epoch moved is replaced by a stop by the user.
runtime::Task<support::Result<ComputerLiveStatus>> bridge_selected_task(
    std::string action, std::optional<std::uint32_t> window, std::optional<std::string> bundle_id,
    std::optional<std::uint64_t> expected, std::optional<std::int32_t> pid, std::optional<std::uint64_t> control_epoch,
    std::optional<std::string> owner, std::uint64_t revision);
runtime::Task<support::Result<ComputerLiveStatus>> bridge_task(std::string action);
support::Result<ComputerLiveStatus> bridge_selected(std::string_view action, std::optional<std::uint32_t> window,
                                                    const std::optional<std::string>& bundle_id,
                                                    std::optional<std::uint64_t> expected,
                                                    std::optional<std::int32_t> pid,
                                                    std::optional<std::uint64_t> control_epoch,
                                                    const std::optional<std::string>& owner, std::uint64_t revision);
support::Result<ComputerLiveStatus> bridge(std::string_view action);
// Records the started window in `slot` unless the helper answered "stopped";
// a status carrying the helper's refusal fails with it and changes nothing.
support::Result<ComputerLiveStatus> replace_target(std::optional<desktop::CaptureTarget>& slot,
                                                   const ComputerApplication& application, std::uint32_t window,
                                                   ComputerLiveStatus status);
// An inspection's answer as the desktop allows it: paused while the session is
// not active, stopped for "permission" when access was withdrawn.
ComputerLiveStatus inspected(ComputerLiveStatus status, bool granted, ComputerDesktopSession session);

// Starts window sharing under a permit: advances EPOCH from `expected` to
// `expected` + 1 while the ticket is still good. Answers the held permit and
// `expected`.
support::Result<std::pair<control::Permit, std::uint64_t>> accept_start(std::uint64_t expected,
                                                                        const control::Ticket& ticket);

// Stops sharing while `capture_epoch` is still the capture epoch and, once
// stopped, tells every window (kStoppedEvent). The task for tasks; the call for
// threads off the runtime (computer_tasks::block_on). Handed to the control
// gate (control::set_sharing_stop) as this module loads: a pause stops sharing.
runtime::Task<support::Result<ComputerLiveStatus>> stop_if_current_task(std::shared_ptr<host::App> app,
                                                                        std::uint64_t capture_epoch);
support::Result<ComputerLiveStatus> stop_if_current(host::App& app, std::uint64_t capture_epoch);

// The helper's "sharingStopped" (with the helper's control epoch) and
// "sharingInvalidated" (without), the helper link's listeners (handed it at `initialize`): window
// sharing ended at that capture epoch. Returns at once; the work runs as a
// task of Computer Use.
void helper_stopped(std::uint64_t capture_epoch, std::optional<std::uint64_t> control_epoch);
// The helper's "sharingSelected" (null when the event carried none): a
// refusal is announced at once, a choice starts sharing in a task of Computer Use.
void helper_selected(nlohmann::json payload);

// On its first call remembers the application, initialises the helper link
// with its listeners and starts the refresh loop (every 2 s on the application's clock: the
// picker's configuration, and a "summary" that renews a shared window's
// lease); later calls do nothing. The loop ends with the application.
void initialize(host::App& app);

// What the control gate runs, held, for such a report: the capture epoch raised
// to `capture_epoch`, and the stopped status to announce, or none for a stale
// report.
std::optional<ComputerLiveStatus> capture_step(std::uint64_t capture_epoch, std::optional<std::uint64_t> control_epoch);

// Sends the picker's configuration ("picker.configure") to a running helper,
// and starts one for it when `launch` is set and the picker is to be offered;
// never fails.
runtime::Task<void> sync_picker_task(std::shared_ptr<host::App> app, bool launch);
void sync_picker(host::App& app);
void sync_picker(host::App& app, bool launch);
// Announces a picker refusal or a failed choice while its scope is still shown.
void selection_error(host::App& app, std::uint64_t epoch, const std::string& owner, std::uint64_t revision,
                     std::string message);
// What a picker choice does: the task, and the same on the calling thread.
runtime::Task<void> selection_task(std::shared_ptr<host::App> app, PickerSelection selection);
void selection_job(host::App& app, const PickerSelection& selection);

namespace testing {
// The sharing state as at process start: no application, no target, no scope,
// the scope revision 0; a running refresh loop ends at its next wake-up.
// (The capture epoch and the user's stop: computer::control::testing::reset.)
void reset();
}  // namespace testing

}  // namespace computer::capture

namespace computer {

// Command `computer_live`: declares the page's project ("scope") or starts,
// follows, polls ("status"), inspects or stops the sharing of one window.
runtime::Task<support::Result<capture::ComputerLiveStatus>> computer_live(
    host::App& app, std::shared_ptr<host::Webview> webview, std::string action, std::optional<std::string> bundle_id,
    std::optional<std::uint32_t> window_id, std::optional<std::string> owner);

}  // namespace computer
