// The Computer Use control decision and its epoch: one process-wide gate that
// holds whether Computer Use is paused and the epoch that numbers decisions,
// kept in "computer-control.json" in the application data directory. A new
// epoch makes every Computer Use action still waiting on an older one fail.
//
// Every decision is mirrored (synchronize) to the browser panel pages, the
// helper application and the owned local service; until the helper and the
// service confirm it the gate is reconnecting and refuses every action.
//
//   auto ticket = computer::control::Ticket::expected(app, expected_epoch);  // refused while paused
//   ...prepare the action...
//   auto permit = TRY(ticket->commit());  // the gate is held until `permit` goes
//
// Locks: the gate's lock is taken after computer::PREFERENCES and never while a
// lock of the helper link or the local service's state is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/computer/computer.hpp"
#include "src/computer/computer_gate.hpp"
#include "src/computer/computer_sharing.hpp"
#include "src/guards/account_revision.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace computer::control {

// The largest epoch a page can hold exactly as a number (2^53 - 1).
inline constexpr std::uint64_t kMaxEpoch = 9007199254740991ULL;
inline constexpr std::string_view kFileName = "computer-control.json";
inline constexpr std::string_view kStateEvent = "orvella:computer-control-state";
inline constexpr std::string_view kSyncErrorEvent = "orvella:computer-control-sync-error";
inline constexpr std::string_view kSharingStoppedEvent = "orvella:computer-sharing-stopped";

inline constexpr std::string_view kGateUnavailable = "Computer control is unavailable";
inline constexpr std::string_view kPaused =
    "Computer Use is paused. Resume it explicitly from Orvella before sending new actions.";
inline constexpr std::string_view kReconnecting =
    "Computer Use is reconnecting. This action was cancelled; inspect again after recovery.";
inline constexpr std::string_view kChanged =
    "Computer Use changed while this action was waiting. The old action was cancelled.";
inline constexpr std::string_view kExhausted = "Computer control generation is exhausted; input remains disabled";
inline constexpr std::string_view kEnableFirst = "Enable Computer Use in settings before resuming it";
inline constexpr std::string_view kResumeUnlocked =
    "Resume Computer Use from an unlocked desktop with Accessibility permission";

// An epoch as the page sends it: an unsigned integer below 2^53.
struct ComputerControlEpoch {
  std::uint64_t value = 0;
  bool operator==(const ComputerControlEpoch&) const = default;
};

// The decision: {"paused", "epoch", "error"} in that order, "error" null when
// there is none.
struct ComputerControlStatus {
  bool paused = false;
  std::uint64_t epoch = 0;
  std::optional<std::string> error = std::nullopt;
  bool operator==(const ComputerControlStatus&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComputerControlStatus, (), (paused, epoch, error))

// The compact JSON form, keys in the order paused, epoch, error.
std::string encode(const ComputerControlStatus& status);
// Reads the file's form: "paused" and "epoch" required, "error" optional, no
// other key, nothing but white space after the object.
support::Result<ComputerControlStatus> decode(std::string_view text);

// The current epoch, and the authority word (epoch * 2, + 1 while paused or
// reconnecting), readable without the gate's lock; refreshed whenever the gate
// publishes. A holder of epoch e may go on exactly while AUTHORITY is e * 2.
extern std::atomic<std::uint64_t> EPOCH;
extern std::atomic<std::uint64_t> AUTHORITY;

// "computer-control.json" in the application data directory.
support::Result<std::filesystem::path> path(host::App& app);
// Saves the decision atomically (0600), creating the directory; the file never
// carries an error.
support::Status persist(const std::filesystem::path& file, const ComputerControlStatus& status);

// The gate held around an action's final step: Permit (computer_gate.hpp).

// One caller's expected epoch.
class Ticket {
 public:
  // Loads the gate and admits `expected` (the current epoch when none) unless
  // Computer Use is paused, reconnecting or at another epoch.
  static support::Result<Ticket> expected(host::App& app, std::optional<std::uint64_t> expected);
  // The same checks again, without loading.
  support::Status check() const;
  // The checks, keeping the gate held on success.
  support::Result<Permit> commit() const;
  std::uint64_t epoch() const { return epoch_; }

 private:
  explicit Ticket(std::uint64_t epoch) : epoch_(epoch) {}
  std::uint64_t epoch_;
};

// The stored control decision (loaded from its file on first use; without a
// file, not paused at epoch 0).
support::Result<ComputerControlStatus> status(host::App& app);

// Starts a new epoch: paused true or false, or none to keep the pause state.
// With an expected epoch the change applies only while that epoch is current
// (a pause: while it lies between the epoch of the decision in force and the
// current one); otherwise nothing changes and the current status is answered.
// An applied change is saved, sent as "orvella:computer-control-state" and
// mirrored (synchronize); a pause is mirrored even when it cannot be saved.
support::Result<ComputerControlStatus> change(host::App& app, std::optional<bool> paused,
                                              std::optional<std::uint64_t> expected);

// The same as a task: the file and the gate's decision on the blocking pool,
// the mirroring awaited (the pause reaches a running helper before the answer).
runtime::Task<support::Result<ComputerControlStatus>> change_task(std::shared_ptr<host::App> app,
                                                                  std::optional<bool> paused,
                                                                  std::optional<std::uint64_t> expected);

// Resumes after checking the preferences, the accessibility bus and the desktop
// session; answers the status after the helper was asked to follow again.
support::Result<ComputerControlStatus> resume(host::App& app);
// The same as a task: the desktop's checks and the file on the blocking pool,
// the helper awaited.
runtime::Task<support::Result<ComputerControlStatus>> resume_task(std::shared_ptr<host::App> app);

// Mirroring `epoch` failed with `message`: the gate moves to a new epoch
// (once per reconnection), refuses actions while reconnecting and records the
// message. Answers the status to mirror next, or none (the epoch is no longer
// current, the gate is unusable, or with `only_if_not_reconnecting` while it
// already reconnects).
std::optional<ComputerControlStatus> unavailable(host::App& app, std::uint64_t epoch, std::string message,
                                                 bool only_if_not_reconnecting);
// `unavailable` unless already reconnecting, then mirrors the new status
// (control::synchronize). The task (the helper link's failure listener, which
// window sharing hands the link at its set-up) keeps the gate's file on the
// blocking pool and awaits the mirroring.
void reconnect_if_current(host::App& app, std::uint64_t epoch, std::string message);
runtime::Task<void> reconnect_task(std::shared_ptr<host::App> app, std::uint64_t epoch, std::string message);

// The applications Computer Use acted on, newest first, at most 8, one per
// bundle identifier. `record` neither loads nor saves.
inline constexpr std::size_t kRecentLimit = 8;
void record(ComputerApplication application);
support::Result<std::vector<ComputerApplication>> recent_for_app(host::App& app);

// What window sharing decides, gate held, about a report that sharing stopped:
// the stopped live status to send, or none when the report is stale.
using CaptureStep = std::function<std::optional<support::json::OrderedJson>()>;
// The user (with the control epoch of the report) or the system (without)
// stopped window sharing. With an epoch between the decision in force and the
// current one, Computer Use pauses. Answers whether the stop was applied.
support::Result<bool> sharing_stopped(host::App& app, std::optional<std::uint64_t> control_epoch,
                                      const CaptureStep& capture_step);
// The same as a task: the gate's file on the blocking pool, the mirroring awaited.
runtime::Task<support::Result<bool>> sharing_stopped_task(std::shared_ptr<host::App> app,
                                                          std::optional<std::uint64_t> control_epoch,
                                                          CaptureStep capture_step);

// Mirrors the decision to the browser panel pages, the helper and the owned
// local service without waiting for them: one task per decision retries with
// growing pauses (1, 2, 4, 8, then 16 s) until the decision is confirmed or a
// newer one replaces it. A pause also stops window sharing.
void synchronize(host::App& app, ComputerControlStatus status);
// The same from a task, which awaits the pause's arrival at the helper.
runtime::Task<void> synchronize_task(std::shared_ptr<host::App> app, ComputerControlStatus status);

// Window sharing's stop of one generation (capture::stop_if_current and its
// task), which window sharing, a room above this one, hands in as its module
// loads. Until then a stop stops nothing.
struct SharingStop {
  support::Result<capture::ComputerLiveStatus> (*call)(host::App& app, std::uint64_t capture_epoch) = nullptr;
  runtime::Task<support::Result<capture::ComputerLiveStatus>> (*task)(std::shared_ptr<host::App> app,
                                                                      std::uint64_t capture_epoch) = nullptr;
};
void set_sharing_stop(SharingStop stop);

// Stops window sharing of capture epoch `capture_epoch`; a failure while
// `control_epoch` is current becomes the decision's error.
void stop_capture(host::App& app, std::uint64_t capture_epoch, std::uint64_t control_epoch);
runtime::Task<void> stop_capture_task(std::shared_ptr<host::App> app, std::uint64_t capture_epoch,
                                      std::uint64_t control_epoch);

// Tells the browser panel pages the epoch and whether they must stop, through
// the hook the browser panel installs (browser_panel::synchronize_control; the
// assembly installs it before any window): the panel lives above this folder.
using PanelSynchronizer = void (*)(host::App& app, bool paused, std::uint64_t epoch);
void set_panel_synchronizer(PanelSynchronizer synchronizer);
void synchronize_browser_panels(host::App& app, bool blocked, std::uint64_t epoch);

namespace testing {
// Blocks until no synchronization is under way: every task has ended or waits
// between attempts, and Computer Use's pool is idle (true), or `limit_ms` of
// real time has passed (false).
bool settle(unsigned limit_ms = 10'000);
// After `settle`: the gate as at process start (not loaded, running at epoch 0,
// nothing recent), both published words and the capture epoch 0, no stop by
// the user.
void reset();
}  // namespace testing

}  // namespace computer::control

namespace computer {

// Command `computer_control_update`: pauses (a new decision) or resumes.
runtime::Task<support::Result<control::ComputerControlStatus>> computer_control_update(
    host::App& app, std::shared_ptr<host::Webview> webview, bool paused);
// Command `computer_control_status`: the decision in force.
runtime::Task<support::Result<control::ComputerControlStatus>> computer_control_status(
    host::App& app, std::shared_ptr<host::Webview> webview);
// Command `computer_cancel`: a new epoch with the pause state kept, while
// `expected_epoch` is current; answers nothing either way.
runtime::Task<support::Status> computer_cancel(host::App& app, std::shared_ptr<host::Webview> webview,
                                               control::ComputerControlEpoch expected_epoch);

// A step that blocks on the desktop (the accessibility bus, the display) or on
// files, run on the runtime's blocking pool: its result (a support::Result),
// or the failure `incomplete` when it ended with an exception.
template <class F>
auto blocking_step(F work, std::string_view incomplete) -> runtime::Task<std::invoke_result_t<F&>> {
  std::optional<std::invoke_result_t<F&>> out;
  try {
    auto step = runtime::blocking(std::move(work));
    out.emplace(co_await std::move(step));
  } catch (...) {
  }
  if (!out) co_return support::fail(std::string(incomplete));
  co_return std::move(*out);
}

}  // namespace computer

template <>
struct nlohmann::adl_serializer<computer::control::ComputerControlEpoch> {
  template <class J>
  static void to_json(J& j, const computer::control::ComputerControlEpoch& value) {
    j = value.value;
  }
  template <class J>
  static void from_json(const J& j, computer::control::ComputerControlEpoch& value) {
    if (!j.is_number_unsigned() && !(j.is_number_integer() && j.template get<std::int64_t>() >= 0))
      throw support::json::Refused(support::json::fault_text(
          support::json::Fault::type_error, "expected an unsigned integer for a computer control epoch"));
    const auto epoch = j.template get<std::uint64_t>();
    if (epoch > computer::control::kMaxEpoch)
      throw support::json::Refused(support::json::fault_text(support::json::Fault::other_error,
                                                             "Computer control epoch must be a safe integer"));
    value.value = epoch;
  }
};
