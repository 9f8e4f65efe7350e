// Scripts in panel pages and their values back as result markers
// (browser_transport reads them). The initialization script that every panel
// frame runs at document start, in the page's own script world and in the
// panel view's private one (host::PanelView); the title handler that sorts
// marker titles from ordinary ones; the private channel's handler that
// completes evaluations; the pending evaluations, the evaluation commands and
// the push of Computer Use control decisions into every panel page.
//
// The core's scripts run in the private world and their markers come back on
// its channel, which no page script can reach or write: a page that replaces
// window.__OV_RESULT__, hooks the title or writes markers into it changes
// nothing the agent receives. A marker in the title completes nothing.
//
// Threads: on_title_changed, on_private_message, drive and finish_eval run on
// the main thread, in the view's signals; browser_panel_eval_result waits on a
// blocking worker, at most 30 s on the state's clock, polling every 25 ms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/app.hpp"
#include "src/browser/browser_panel.hpp"
#include "src/browser/browser_transport.hpp"

namespace browser_panel {

inline constexpr std::string_view kOperationIdentity = "Browser input requires an operation identity";
inline constexpr std::string_view kTimedOut = "eval timed out (no result marker from the page)";
inline constexpr std::string_view kClosedUnanswered = "Browser page closed before completing its action";
inline constexpr std::string_view kClosedDuringTransfer = "browser panel closed during transfer";
inline constexpr std::string_view kNotAResult = "chunked payload was not a result";
inline constexpr std::string_view kEvalFailed = "eval failed";
inline constexpr std::chrono::seconds kResultWait{30};
inline constexpr std::chrono::milliseconds kPollInterval{25};
inline constexpr std::size_t kMaxOperationId = 200;
inline constexpr std::string_view kControlPrefix = "ov-browser-panel";

// The result bridge, the post hook and the agent driver, one line feed apart.
std::string init_script();
// The script that runs `expression` in the page (private world) and hands its
// completion record to the result bridge there.
std::string evaluation_script(std::string_view evaluation_id, std::string_view expression);
// `expression` as one controlled gesture of `epoch` and `operation_id`.
std::string control_wrapper(std::uint64_t epoch, std::string_view operation_id, std::string_view expression);
// "ov" + 32 lower-case hexadecimal digits.
std::string evaluation_id();

// A title of the page: an ordinary one is recorded and announced; a marker is
// neither, and an unreadable one is reported as an error event.
void on_title_changed(host::App& app, BrowserPanelState& state, const std::string& label, const std::string& title);
// A text from the panel's private world: a result marker of an evaluation.
void on_private_message(host::App& app, BrowserPanelState& state, const std::string& label, const std::string& text);

struct PullChunk {
  std::uint64_t seq = 0;
};
struct Complete {
  std::string text;
};
using Step = std::variant<PullChunk, Complete>;
void drive(host::App& app, BrowserPanelState& state, const std::string& label, const std::string& id, Step step);
void finish_eval(BrowserPanelState& state, const browser_transport::EvalPayload& record);
void deliver(BrowserPanelState& state, const std::string& id, Outcome outcome);

// Tells every panel page the control epoch and whether it is paused.
void synchronize_control(host::App& app, bool paused, std::uint64_t epoch);

runtime::Task<support::Status> browser_panel_eval(host::App& app, commands::State<BrowserPanelState> state,
                                                  std::optional<std::string> id, std::string js);
runtime::Task<support::Result<std::string>> browser_panel_eval_result(
    host::App& app, commands::State<BrowserPanelState> state, std::optional<std::string> id, std::string expression,
    std::optional<Epoch> control_epoch, std::optional<std::string> operation_id);
runtime::Task<support::Result<bool>> browser_panel_agent_navigate(host::App& app,
                                                                  commands::State<BrowserPanelState> state,
                                                                  std::string url);
support::Status browser_panel_message(host::App& app, std::string raw);

}  // namespace browser_panel
