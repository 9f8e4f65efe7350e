// The helper's request core: the shared control state and its gates, the
// dispatch of requests by a table of routes, the two serial worker queues,
// the writing of replies and events, and the orderly stop.
//
// The readers hand it each line of a channel (dispatch); the capture and the
// action marker ask it back through the interfaces it implements
// (seams::CaptureReports, seams::MarkerGate). What it needs of the process
// (writing a channel, the main thread, ending the process) comes through
// CoreEnvironment, and it drives the capture, the marker and the previews
// window through the interfaces it is given at construction
// (CoreCollaborators), so the core runs in a test as well.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helper/base/permissions.hpp"
#include "helper/base/preview_scope.hpp"
#include "helper/link/seams.hpp"
#include "helper/base/serial_queue.hpp"
#include "support/helper_protocol.hpp"
#include "support/result.hpp"

namespace computer_use_helper::core {

using Json = nlohmann::json;
using support::helper_protocol::Channel;

inline constexpr std::string_view kHelperName = "Orvella Computer Use";
inline constexpr int kProtocolVersion = 1;

inline constexpr std::string_view kInvalidControlState = "Invalid Computer Use control state";
inline constexpr std::string_view kShuttingDown = "Computer Use is shutting down";
inline constexpr std::string_view kChoosePermission = "Choose Screen Recording or Accessibility permission";
inline constexpr std::string_view kInvalidPreviewScope = "Invalid Computer Use preview scope";
inline constexpr std::string_view kControlUnavailable =
    "Computer Use changed or is unavailable. This action was cancelled; inspect current control status before "
    "continuing.";
inline constexpr std::string_view kChangedBeforeDelivery = "Computer Use changed before input was delivered.";
inline constexpr std::string_view kInvalidSharingRequest = "Invalid window sharing request";
inline constexpr std::string_view kSharingProjectChanged =
    "The active project changed. Inspect its windows before sharing again.";
inline constexpr std::string_view kAllowScreenRecording =
    "Allow Screen Recording for Orvella Computer Use in macOS System Settings, then try sharing again.";
inline constexpr std::string_view kSharingChanged = "Window sharing changed. Choose the window again.";
inline constexpr std::string_view kOldSharingStop = "An old sharing stop was cancelled";
inline constexpr std::string_view kSharingStateChanged = "Window sharing state changed";

// Requests whose action begins with this go to the input code.
inline constexpr std::string_view kInputPrefix = "input.";

// The queues' labels: the application's reverse-DNS prefix and their role.
inline constexpr std::string_view kActionsQueue = "edu.orvella.desk.computer-use.actions";
inline constexpr std::string_view kCaptureQueue = "edu.orvella.desk.computer-use.capture";

class CoreEnvironment {
 public:
  virtual ~CoreEnvironment() = default;
  // Writes a whole line (line feed included) on the channel; the core holds
  // the channel's lock around it.
  virtual support::Status write(Channel channel, std::string_view line) = 0;
  // Runs a step on the main thread later, without waiting.
  virtual void post_main(std::function<void()> step) = 0;
  // Runs a step on the main thread and waits for it (at once on the main thread).
  virtual void call_main(const std::function<void()>& step) = 0;
  // Ends the process with status 0 one second from now, whatever the main thread does.
  virtual void schedule_hard_exit() = 0;
  // On the main thread: ends the event loop 0.25 seconds from now (the process
  // then exits with status 0).
  virtual void schedule_termination() = 0;
};

// What the core drives; each does nothing when not given.
struct CoreCollaborators {
  seams::CaptureControl* capture = &seams::no_capture();
  seams::MarkerControl* marker = &seams::no_marker();
  seams::PreviewControl* previews = &seams::no_previews();
};

class Core final : public seams::CaptureReports, public seams::MarkerGate {
 public:
  Core(CoreEnvironment& environment, permissions::Permissions& permissions,
       preview_scope::ComputerPreviewScopeGate& scope_gate = preview_scope::computer_preview_scope_gate(),
       CoreCollaborators collaborators = {});
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // One line of a channel, without its line feed: checks the envelope and
  // routes the request. False when the line stopped the helper (the reader
  // then ends).
  bool dispatch(std::string_view line, Channel channel);
  // Writes a message as one line; drops what cannot be written as a line; a
  // failed write stops the helper.
  void emit(const Json& message, Channel channel);

  // "control.sync" with the envelope epoch.
  support::Result<Json> sync(const Json& payload, std::uint64_t epoch);
  // The orderly stop; only the first call has an effect.
  void stop();
  // The user stopped sharing (the capture reports it).
  void stopped() override;
  // A window was picked in the system picker; null or text that is not JSON
  // does nothing.
  void selected(const char* json_text) override;
  // The capture epoch, 0 while there is none.
  std::uint64_t epoch() override;
  // Whether control is current for the epoch (the action marker's gate).
  bool marker(std::uint64_t control_epoch) override;
  // The input code's gate before and at delivery. `commit` runs the body while
  // the state lock is held, only while control is current.
  support::Status check(std::uint64_t control_epoch);
  support::Status commit(std::uint64_t control_epoch, const std::function<void()>& body);
  // Creates the capture epoch with `value` when there is none yet (the first
  // capture request or picker configuration).
  void ensure_capture_epoch(std::uint64_t value);
  // HelperStatus.
  Json permission_status();

  // The input code: an "input." request's action, payload and envelope epoch,
  // run on the actions queue once the input gate passed. Set once at start,
  // before the readers run.
  using InputHandler = std::function<support::Result<Json>(std::string_view, const Json&, std::uint64_t)>;
  void set_input(InputHandler handler);

  bool closed();

 private:
  // Where a route runs and its gate come from the action's row.
  struct Route {
    const support::helper_protocol::ActionRow* action;
    support::Result<Json> (Core::*handle)(const support::helper_protocol::Envelope&);
    bool stop_after_reply;
  };
  static const Route kRoutes[];

 public:
  // Every action has one row (checked when the core compiles).
  static constexpr bool routes_unique();

 private:

  support::Result<Json> handle_sync(const support::helper_protocol::Envelope& request);
  support::Result<Json> handle_preview_scope(const support::helper_protocol::Envelope& request);
  support::Result<Json> handle_permissions_status(const support::helper_protocol::Envelope& request);
  support::Result<Json> handle_permissions_request(const support::helper_protocol::Envelope& request);
  support::Result<Json> handle_shutdown(const support::helper_protocol::Envelope& request);
  support::Result<Json> handle_input(const support::helper_protocol::Envelope& request);
  support::Result<Json> handle_capture_request(const support::helper_protocol::Envelope& request);
  support::Result<Json> handle_picker_configure(const support::helper_protocol::Envelope& request);
  support::Result<Json> handle_preview_request(const support::helper_protocol::Envelope& request);
  support::Result<Json> handle_unknown(const support::helper_protocol::Envelope& request);

  void reply(std::uint64_t id, const support::Result<Json>& outcome, Channel channel);
  // Cancels input, hides the marker, emits "sharingInvalidated" when given a
  // capture epoch, and has the capture queue invalidate the capture.
  void interrupt(std::optional<std::uint64_t> invalidated_capture_epoch);
  void resume_step(const Json& payload, std::uint64_t control_epoch);
  // Under state_lock_.
  bool current_locked(std::uint64_t control_epoch) const;

  CoreEnvironment& environment_;
  permissions::Permissions& permissions_;
  preview_scope::ComputerPreviewScopeGate& scope_gate_;
  CoreCollaborators collaborators_;
  InputHandler input_;

  std::mutex state_lock_;
  bool closed_ = false;
  bool paused_ = true;
  std::uint64_t control_epoch_ = 0;
  std::optional<std::uint64_t> capture_epoch_;
  std::optional<std::uint64_t> stopped_control_epoch_;

  std::mutex output_lock_;
  std::mutex control_output_lock_;

  // Last, so they end (running what was posted) before the state they use.
  serial_queue::SerialQueue actions_{std::string(kActionsQueue)};
  serial_queue::SerialQueue capture_actions_{std::string(kCaptureQueue)};
};

}  // namespace computer_use_helper::core
