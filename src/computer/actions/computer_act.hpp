// The one command through which the agent changes another application:
// `computer_act` opens or activates it, performs an accessibility action or
// sets a value on a control of an earlier inspection, or has the helper post
// one pointer or keyboard gesture.
//
// Every action passes the same order of checks before anything reaches the
// other application, and the checks are repeated right before each delivery:
//
//   admission, on the command's task: the calling page, the action's limits,
//     the control ticket, the access file and the access decision (Control);
//   then, holding computer::ACTION (only tried: a second operation is refused
//     at once) until the answer: the blocking step on the runtime's blocking
//     pool (the action check again, the accessibility trust, then the flow of
//     the action's type, which reads the desktop); for pointer and keyboard
//     input the command's task then awaits the helper's "input.act" and checks
//     the action again; on success the application is recorded among the
//     recent ones.
//
// The action check is the ticket's check followed by the access decision; the
// action commit is the action check followed by the ticket's commit, whose
// permit holds the control gate for one native delivery and never across a
// helper request or a wait.
//
// Nothing here logs the action, its text or the "input.act" payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/computer/computer.hpp"
#include "src/computer/actions/computer_accessibility.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/computer/computer_action.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "support/helper_protocol.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace computer::desktop {

// Pointer or keyboard input ready for the helper: the "input.act" payload and
// the application as `info` described it.
struct InputStep {
  support::helper_protocol::InputAct payload;
  ComputerApplication described;
};
// What the blocking step of an action ends with: the result of an action it
// delivered itself, or the input the helper is to post.
using ActStep = std::variant<ComputerActionResult, InputStep>;

}  // namespace computer::desktop

namespace computer {

inline constexpr std::string_view kActIncomplete = "Computer action did not complete";

// What the command hands to its blocking step: the admission (its check is
// the action check, its commit the action commit) and the validated action.
struct ActionContext {
  Admission admitted;
  ComputerAction action;
};

// The blocking step (its caller holds computer::ACTION): the action's flow up
// to its delivery, or to the input the helper is to post.
support::Result<desktop::ActStep> act_step(host::App& app, const ActionContext& context);

// Command `computer_act`.
runtime::Task<support::Result<ComputerActionResult>> computer_act(
    host::App& app, std::shared_ptr<host::Webview> webview, std::string bundle_id, ComputerAction action,
    std::optional<control::ComputerControlEpoch> expected_epoch);

}  // namespace computer

namespace computer::desktop {

inline constexpr std::string_view kInputWindowChanged = "The active window changed; input was cancelled";
inline constexpr std::string_view kNoLaunchIdentity = "The application's launch identity is unavailable";
inline constexpr std::string_view kNotInstalled = "The selected application is not installed";
inline constexpr std::string_view kInstalledMismatch = "The installed application does not match the authorized bundle";
inline constexpr std::string_view kNoInstalledPath = "The installed application has no file path";
inline constexpr std::string_view kInstalledPathInvalid = "The installed application path is invalid";
inline constexpr std::string_view kIdentityInvalid = "The application identity is invalid";
inline constexpr std::string_view kNotOpened = "macOS could not open the selected application in the background";
inline constexpr std::string_view kLaunchNotReady =
    "Application launch was requested but it is not ready yet; inspect application status before retrying";
inline constexpr std::string_view kLaunchTrustRevoked = "Accessibility permission was revoked";

// How long a launched application is waited for, and the pause between looks.
inline constexpr std::chrono::seconds kLaunchWait{10};
inline constexpr std::chrono::milliseconds kLaunchPoll{100};

// The "input.act" payload: the action, the window's bounds as the first look
// found them (null without a window), the identifier, the launch time in
// seconds since 1970 with its fraction (null when not finite), the process,
// strictFocus false, the window's number (null without a window).
support::helper_protocol::InputAct input_payload(support::helper_protocol::InputAction action,
                                                 const std::optional<TargetWindow>& window,
                                                 std::string_view bundle_id, double launch_seconds,
                                                 std::int32_t pid);
// The gesture of a pointer or keyboard action as the helper takes it; none
// for the actions carried out here (open, activate, perform, set a value).
std::optional<support::helper_protocol::InputAction> input_gesture(const ComputerAction& action);

// Starts the installed application `bundle_id` (its desktop entry) through the
// delivery guard, then waits up to kLaunchWait on the facilities' clock, every
// kLaunchPoll, for it to run: each pass the deadline, the check, the unlocked
// desktop, then the look.
support::Result<RunningApplication> launch(host::App& app, std::string_view bundle_id, const Check& check,
                                           const Commit& commit);

// The flow of one action's type after admission, on a thread that may block:
// the checks, then the delivery and the checks after it (the result names the
// application as `info` describes it), or, for pointer and keyboard input, the
// checks up to the gate's commit and the input the helper is to post.
support::Result<ActStep> act(host::App& app, std::string_view bundle_id, const ComputerAction& action,
                             const Check& check, const Commit& commit);

}  // namespace computer::desktop
