// Saved inspections and re-finding their elements. An inspection keeps the
// references of the elements it recorded under a fresh snapshot id; a later
// action names a control by that id and the control's element id, and
// `selected` finds it again only while it still belongs to the same
// application, process and focused window.
//
// One store per application: at most kSnapshotsKept snapshots after a save,
// each usable for less than kSnapshotLife. Expired ones leave at the next save;
// there is no timer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility/accessibility.hpp"
#include "platform/window_system/window_system.hpp"
#include "src/computer/computer.hpp"
#include "src/computer/computer_action.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/actions/computer_marker.hpp"
#include "src/computer/desktop/computer_tree.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace computer::desktop {

// The caller's own conditions, re-verified before, after and once more after
// a walk or before a delivery; its refusal ends the operation unchanged.
using Check = std::function<support::Status()>;
// The caller's check followed by taking the control gate: the held gate, or
// the first refusal.
using Commit = std::function<support::Result<control::Permit>()>;

namespace accessibility {

inline constexpr std::chrono::seconds kSnapshotLife{30};
inline constexpr std::size_t kSnapshotsKept = 8;

inline constexpr std::string_view kExpired = "Inspect the application again; this snapshot has expired";
inline constexpr std::string_view kInspectAgain = "Inspect this application again before choosing a control";
inline constexpr std::string_view kNoFocusedWindow = "The focused window is unavailable";
inline constexpr std::string_view kWindowChanged = "The window changed; inspect it before acting";
inline constexpr std::string_view kNotInSnapshot = "The control is not present in this snapshot";
inline constexpr std::string_view kMovedOutside = "The control moved outside the observed window; inspect again";

// One saved inspection.
struct Snapshot {
  std::string bundle_id;
  std::vector<ax::Element> handles;  // the element with id i is entry i
  support::Clock::Monotonic created;
  ax::Element window;                // the focused window that was walked
  std::int32_t pid = 0;
};

class Snapshots {
 public:
  Snapshots(std::shared_ptr<ax::Accessibility> facility, std::shared_ptr<support::Clock> clock)
      : facility_(std::move(facility)), clock_(std::move(clock)) {}

  // Saves the elements of an inspection of `pid`'s `window` under a new
  // random id, after dropping the expired snapshots and, when
  // kSnapshotsKept remain, the oldest one.
  std::string save(std::string_view bundle_id, std::int32_t pid, const ax::Element& window,
                   std::vector<ax::Element> handles);

  // Element `element_id` of snapshot `snapshot_id`, after
  // proving that the snapshot is of `bundle_id` in process `pid` and younger
  // than kSnapshotLife, that the application's focused window is still the
  // walked one, and that the element still lies inside it.
  support::Result<ax::Element> selected(std::string_view bundle_id, std::string_view snapshot_id, std::uint32_t element_id,
                                  std::int32_t pid);

  // Whether `snapshot_id` is still held (expired or not).
  bool holds(std::string_view snapshot_id) const;
  std::size_t size() const;

  const std::shared_ptr<ax::Accessibility>& facility() const { return facility_; }
  const std::shared_ptr<support::Clock>& clock() const { return clock_; }

 private:
  bool expired(const Snapshot& snapshot) const;

  std::shared_ptr<ax::Accessibility> facility_;
  std::shared_ptr<support::Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Snapshot, std::less<>> snapshots_;
};

}  // namespace accessibility

inline constexpr std::string_view kNotTrusted = "Accessibility permission is not granted in macOS System Settings";
inline constexpr std::string_view kRevokedDuringInspection = "Accessibility permission was revoked during inspection";
inline constexpr std::string_view kNoBoundedTimeout = "Could not set a bounded Accessibility timeout";
inline constexpr std::string_view kNoAccessibleWindow = "The application does not expose an accessible focused window";
inline constexpr std::string_view kActiveWindowChanged = "The active window changed during inspection; try again";
inline constexpr std::string_view kNotRechecked = "The accessible window could not be rechecked";
inline constexpr std::string_view kAccessibleWindowChanged = "The accessible window changed during inspection";

// One verified reading of the focused window of `application`: the caller's
// check, the permission, an active desktop, the application still running
// (and in front when `require_foreground`), its window, then the walk within
// kInspectionBudget, then all of it again and the same window both in the
// window list and as the focused accessible window, then the save in
// `snapshots`. Nothing is saved when any of that fails. An application is
// still running while the window system says so (`still_running`).
support::Result<ComputerInspection> inspect_window(platform::window_system::WindowSystem& system,
                                                   accessibility::Snapshots& snapshots,
                                                   const platform::window_system::RunningApplication& application,
                                                   const Check& check, bool require_foreground, std::string_view own);
// The same, never asking for the foreground.
support::Result<ComputerInspection> inspect_controls(platform::window_system::WindowSystem& system,
                                                     accessibility::Snapshots& snapshots,
                                                     const platform::window_system::RunningApplication& application,
                                                     const Check& check, std::string_view own);

namespace accessibility {

// The application's saved inspections, installed with its facilities (without
// them, a store over a desktop with no accessibility).
std::shared_ptr<Snapshots> snapshots(host::App& app);
void install_snapshots(host::App& app, std::shared_ptr<ax::Accessibility> facility,
                       std::shared_ptr<support::Clock> clock);

}  // namespace accessibility

// The action marker's placement for `element` (a control of `application`,
// re-found from a saved inspection) over the application's saved inspections'
// facility and clock (computer_marker's `action_marker`), read before the
// action is delivered; none when anything is missing or does not add up.
std::optional<MarkerPlacement> action_marker(host::App& app,
                                             const platform::window_system::RunningApplication& application,
                                             const platform::accessibility::Element& element);

namespace accessibility {

inline constexpr std::string_view kExpectedSemantic = "Expected a semantic control action";
inline constexpr std::string_view kRevoked = "Accessibility permission was revoked";
inline constexpr std::string_view kActionNotOffered =
    "The control does not support this action; choose an action returned by inspect";
inline constexpr std::string_view kNotEditable = "This control does not support direct value changes";
inline constexpr std::string_view kNoNotifications = "This app does not provide Accessibility notifications";
inline constexpr std::string_view kNothingRegistered =
    "This application does not expose change notifications; inspect it after each action";

// The change notifications an observer registers, in this order, on the
// application, its focused window and its focused element.
inline constexpr std::array<std::string_view, 9> kNotificationNames = {
    "AXFocusedUIElementChanged", "AXFocusedWindowChanged", "AXWindowCreated",
    "AXUIElementDestroyed",      "AXValueChanged",         "AXSelectedTextChanged",
    "AXTitleChanged",            "AXLayoutChanged",        "AXSelectedChildrenChanged"};
inline constexpr std::size_t kNotificationsKept = 32;
inline constexpr std::size_t kNotificationUnits = 128;

inline constexpr std::chrono::milliseconds kObserveLimit{10000};
inline constexpr std::chrono::milliseconds kAfterActionWait{250};
inline constexpr std::chrono::milliseconds kQuietPeriod{80};
inline constexpr std::chrono::milliseconds kWaitSlice{50};
// The longest a delivery may take as a whole; the application element's
// messaging time-out bounds each message of it.
inline constexpr std::chrono::milliseconds kDeliveryWait{1000};

// What the semantic actions and observation work with: the desktop, the saved
// inspections (with their facility and clock), the application's own
// identifier, and the action marker's two steps.
struct Semantic {
  using Place = std::function<std::optional<MarkerPlacement>(const platform::window_system::RunningApplication&,
                                                            const ax::Element&)>;
  using Show = std::function<void(const std::optional<MarkerPlacement>&)>;

  platform::window_system::WindowSystem& system;
  Snapshots& snapshots;
  std::string own;
  Place place;
  Show show;
};

// A registration of change notifications of one running application, for
// the length of one action or observation. The names heard are kept in order
// of first arrival, each once, at most kNotificationsKept of at most
// kNotificationUnits UTF-16 units.
class Observer {
 public:
  // Registers kNotificationNames on the application element and, when they
  // can be read within kObserverBudget, its focused window and focused element.
  static support::Result<Observer> make(std::shared_ptr<ax::Accessibility> facility,
                                        std::shared_ptr<support::Clock> clock, std::int32_t pid);
  Observer(Observer&& other) noexcept;
  Observer& operator=(Observer&&) = delete;
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  ~Observer();

  // Waits up to `limit`, ending early once a notification has come and
  // kQuietPeriod has passed without another: before each pass `recheck`
  // (its refusal is the answer), then a wait of at most kWaitSlice for the
  // next notification. After the wait `recheck` once more; then the names.
  support::Result<std::vector<std::string>> wait(std::chrono::milliseconds limit, const Check& recheck);

  const std::vector<std::string>& names() const { return names_; }

 private:
  Observer(std::shared_ptr<ax::Accessibility> facility, std::shared_ptr<support::Clock> clock, ax::Observer id)
      : facility_(std::move(facility)), clock_(std::move(clock)), id_(id) {}
  // One notification heard.
  void changed(const std::string& name);

  std::shared_ptr<ax::Accessibility> facility_;
  std::shared_ptr<support::Clock> clock_;
  ax::Observer id_ = 0;
  std::vector<std::string> names_;
  std::optional<support::Clock::Monotonic> last_;
};

// "perform" or "setValue" on a control of a saved inspection of `bundle_id`:
// `check` is the caller's check, `commit` takes the control gate for the
// delivery. Any other action: kExpectedSemantic. The marker is placed before
// the delivery and shown only once the application accepted it.
support::Result<ComputerActionResult> perform(const Semantic& with, std::string_view bundle_id,
                                              const ComputerAction& action, const Check& check,
                                              const Commit& commit);
support::Result<ComputerActionResult> perform(host::App& app, std::string_view bundle_id,
                                              const ComputerAction& action, const Check& check,
                                              const Commit& commit);

// Waits up to `timeout_ms` (at most kObserveLimit) for `bundle_id`'s change
// notifications, then inspects its window again.
support::Result<ComputerObservation> observe(const Semantic& with, std::string_view bundle_id,
                                             std::uint64_t timeout_ms, const Check& check);
support::Result<ComputerObservation> observe(host::App& app, std::string_view bundle_id, std::uint64_t timeout_ms,
                                             const Check& check);

}  // namespace accessibility

namespace guard {

// The one way a native effect reaches another application: `prepare` (its
// refusal ends it), then `gate` (the held control gate, or its refusal), then
// `delivery` while the gate is held; the gate is let go before the delivery's
// answer is handed back.
template <class Prepare, class Gate, class Delivery>
auto deliver(Prepare&& prepare, Gate&& gate, Delivery&& delivery)
    -> support::Result<std::invoke_result_t<Delivery&>> {
  TRY_STATUS(prepare());
  auto permit = TRY(gate());
  auto delivered = delivery();
  permit.release();
  return delivered;
}

inline constexpr std::string_view kControlGone = "The control no longer exists";
inline constexpr std::string_view kAmbiguous = "The input target ancestry is ambiguous";
inline constexpr std::string_view kIncomplete = "The input target ancestry is incomplete";
inline constexpr std::string_view kTooDeep = "The input target ancestry is too deep to verify";
inline constexpr std::size_t kAncestors = 12;

// That `element` and its parents up to the application all belong to
// `expected_pid`, none of them secure, within kAncestors ancestors; `visit`
// sees the element and each ancestor met. Reads under `tree`'s deadline.
support::Status ancestry(Tree& tree, const ax::Element& element, std::int32_t expected_pid,
                         const std::function<void(const ax::Element&)>& visit);

}  // namespace guard

}  // namespace computer::desktop
