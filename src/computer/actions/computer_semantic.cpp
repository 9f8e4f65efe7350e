// The semantic actions on a control of a saved inspection ("perform" and
// "setValue") and the observation of an application's change notifications.
#include <algorithm>
#include <string>
#include <utility>

#include "host/app.hpp"
#include "src/computer/actions/computer_accessibility.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/computer/actions/computer_marker.hpp"
#include "src/config/identity.hpp"

namespace computer::desktop::accessibility {

namespace {

namespace semantic_ws = platform::window_system;

// The check repeated before every step of an action or observation: the
// caller's own, then an active desktop, the permission, and the application
// still running.
Check semantic_recheck(const Semantic& with, const semantic_ws::RunningApplication& application, const Check& check) {
  return [&with, application, check]() -> support::Status {
    TRY_STATUS(check());
    TRY_STATUS(desktop::unlocked(with.system));
    if (!with.snapshots.facility()->trusted()) return support::fail(std::string(kRevoked));
    return desktop::still_running(with.system, application);
  };
}

std::string semantic_refused(bool perform, std::string_view error) {
  return std::string(perform ? "macOS did not perform the control action (" : "macOS did not accept the value (") +
         std::string(error) + "); inspect before retrying";
}

}  // namespace

support::Result<Observer> Observer::make(std::shared_ptr<ax::Accessibility> facility,
                                         std::shared_ptr<support::Clock> clock, std::int32_t pid) {
  auto made = facility->observer(pid);
  if (!made) return support::fail(std::string(kNoNotifications));
  if (*made == 0) return support::fail(std::string(kNoResult));
  // Owned from here: every refusal below ends the registration.
  Observer out(facility, clock, *made);

  auto application = TRY(present(facility->application(pid)));
  (void)facility->set_messaging_timeout(application, ax::kMessagingTimeout);
  // The budget bounds only the two reads of the focused window and element;
  // either one missing, failing or late is left out.
  Tree tree(facility, clock, pid, kObserverBudget);
  const auto window = tree.attribute(application, ax::kFocusedWindow);
  const auto focused = tree.attribute(application, ax::kFocusedElement);

  std::vector<ax::Element> targets{std::move(application)};
  for (const auto* read : {&window, &focused})
    if (*read)
      if (auto element = element_of(**read)) targets.push_back(std::move(*element));
  std::size_t kept = 0;
  for (const ax::Element& target : targets)
    for (std::string_view name : kNotificationNames)
      if (facility->add_notification(out.id_, target, name)) ++kept;
  if (kept == 0) return support::fail(std::string(kNothingRegistered));
  return out;
}

Observer::Observer(Observer&& other) noexcept
    : facility_(std::move(other.facility_)),
      clock_(std::move(other.clock_)),
      id_(std::exchange(other.id_, 0)),
      names_(std::move(other.names_)),
      last_(other.last_) {}

Observer::~Observer() {
  if (facility_ && id_ != 0) facility_->close(id_);
}

void Observer::changed(const std::string& name) {
  const auto readable = desktop::text(ax::Value{name}, kNotificationUnits);
  if (!readable) return;
  if (names_.size() < kNotificationsKept && std::find(names_.begin(), names_.end(), *readable) == names_.end())
    names_.push_back(*readable);
  // A repeated name, and one past the list's end, still count as activity.
  last_ = clock_->now();
}

support::Result<std::vector<std::string>> Observer::wait(std::chrono::milliseconds limit, const Check& recheck) {
  const auto deadline = clock_->now() + limit;
  while (clock_->now() < deadline) {
    TRY_STATUS(recheck());
    const auto now = clock_->now();
    if (last_ && now - *last_ >= kQuietPeriod) break;
    // One slice: up to the first notification, and never past the deadline
    // or the moment the application would have been quiet long enough.
    auto until = std::min(now + kWaitSlice, deadline);
    if (last_) until = std::min(until, *last_ + kQuietPeriod);
    if (auto name = facility_->next_notification(id_, until)) changed(*name);
  }
  TRY_STATUS(recheck());
  return names_;
}

support::Result<ComputerActionResult> perform(const Semantic& with, std::string_view bundle_id,
                                              const ComputerAction& action, const Check& check,
                                              const Commit& commit) {
  const auto application = TRY(desktop::target(with.system, bundle_id, with.own));
  const Check recheck = semantic_recheck(with, application, check);
  TRY_STATUS(recheck());

  const auto* press = std::get_if<ComputerAction::Perform>(&action.value);
  const auto* set = std::get_if<ComputerAction::SetValue>(&action.value);
  if (press == nullptr && set == nullptr) return support::fail(std::string(kExpectedSemantic));
  const std::string_view snapshot_id = press != nullptr ? press->snapshot_id : set->snapshot_id;
  const std::uint32_t element_id = press != nullptr ? press->element_id : set->element_id;

  auto element = TRY(with.snapshots.selected(bundle_id, snapshot_id, element_id, application.pid));
  const auto placement = with.place ? with.place(application, element) : std::nullopt;
  // Without an observer the action goes on, only without the wait after it.
  std::optional<Observer> observer;
  if (auto made = Observer::make(with.snapshots.facility(), with.snapshots.clock(), application.pid))
    observer.emplace(std::move(*made));

  auto& facility = *with.snapshots.facility();
  auto& clock = *with.snapshots.clock();
  // Every check again right before the delivery, the control found anew.
  const auto prepare = [&]() -> support::Status {
    TRY_STATUS(recheck());
    TRY(with.snapshots.selected(bundle_id, snapshot_id, element_id, application.pid));
    return support::ok();
  };
  const auto marked = [&](support::Status delivered) {
    if (delivered && with.show) with.show(placement);
    return delivered;
  };

  support::Status delivered;
  if (press != nullptr) {
    const auto offered = accessibility::actions(facility, element);
    if (std::find(offered.begin(), offered.end(), press->action) == offered.end())
      return support::fail(std::string(kActionNotOffered));
    delivered = TRY(guard::deliver(prepare, commit, [&] {
      return marked(facility.perform(element, press->action, clock.now() + kDeliveryWait));
    }));
  } else {
    if (!accessibility::editable(facility, element)) return support::fail(std::string(kNotEditable));
    delivered = TRY(guard::deliver(prepare, commit, [&] {
      return marked(facility.set_value(element, ax::kValue, set->value, clock.now() + kDeliveryWait));
    }));
  }
  if (!delivered) return support::fail(semantic_refused(press != nullptr, delivered.error()));

  // The wait only gives the application time to react; what it heard is not used.
  if (observer) (void)observer->wait(kAfterActionWait, recheck);
  observer.reset();

  ComputerActionResult result;
  result.status = press != nullptr ? "performed" : "valueSet";
  // The action has happened: a failed look afterwards is reported, not an error.
  auto again = inspect_controls(with.system, with.snapshots, application, recheck, with.own);
  if (again)
    result.inspection = std::move(*again);
  else
    result.inspection_error = again.error();
  result.application = TRY(desktop::info(with.system, application, with.own));
  return result;
}

support::Result<ComputerObservation> observe(const Semantic& with, std::string_view bundle_id,
                                             std::uint64_t timeout_ms, const Check& check) {
  TRY_STATUS(check());
  const auto application = TRY(desktop::target(with.system, bundle_id, with.own));
  const Check recheck = semantic_recheck(with, application, check);
  TRY_STATUS(recheck());
  auto observer = TRY(Observer::make(with.snapshots.facility(), with.snapshots.clock(), application.pid));
  const auto limit = std::chrono::milliseconds(
      std::min<std::uint64_t>(timeout_ms, static_cast<std::uint64_t>(kObserveLimit.count())));
  auto names = TRY(observer.wait(limit, recheck));
  ComputerObservation out;
  out.inspection = TRY(inspect_window(with.system, with.snapshots, application, recheck, false, with.own));
  out.changed = !names.empty();
  out.notifications = std::move(names);
  return out;
}

namespace {

// The application's desktop, saved inspections and marker, held for one call.
struct SemanticOfApp {
  explicit SemanticOfApp(host::App& app)
      : system(system_of(app)),
        store(snapshots(app)),
        with{*system, *store, std::string(identity::app_identifier),
             [&app](const semantic_ws::RunningApplication& application, const ax::Element& element) {
               return action_marker(app, application, element);
             },
             [&app](const std::optional<MarkerPlacement>& placement) { show_action_marker(app, placement); }} {}
  std::shared_ptr<semantic_ws::WindowSystem> system;
  std::shared_ptr<Snapshots> store;
  Semantic with;
};

}  // namespace

support::Result<ComputerActionResult> perform(host::App& app, std::string_view bundle_id,
                                              const ComputerAction& action, const Check& check,
                                              const Commit& commit) {
  SemanticOfApp of(app);
  return perform(of.with, bundle_id, action, check, commit);
}

support::Result<ComputerObservation> observe(host::App& app, std::string_view bundle_id, std::uint64_t timeout_ms,
                                             const Check& check) {
  SemanticOfApp of(app);
  return observe(of.with, bundle_id, timeout_ms, check);
}

}  // namespace computer::desktop::accessibility
