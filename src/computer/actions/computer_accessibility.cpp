#include "src/computer/actions/computer_accessibility.hpp"

#include <algorithm>
#include <optional>

#include "host/app.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "support/crypto.hpp"

namespace computer::desktop {

namespace accessibility {

bool Snapshots::expired(const Snapshot& snapshot) const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - snapshot.created) >= kSnapshotLife;
}

std::string Snapshots::save(std::string_view bundle_id, std::int32_t pid, const ax::Element& window,
                            std::vector<ax::Element> handles) {
  std::string id = support::crypto::uuid_v4();
  Snapshot made{std::string(bundle_id), std::move(handles), clock_->now(), window, pid};
  std::lock_guard hold(mutex_);
  std::erase_if(snapshots_, [&](const auto& entry) { return expired(entry.second); });
  if (snapshots_.size() >= kSnapshotsKept) {
    // The oldest goes; on equal instants the smallest id, as the map is in id order.
    auto oldest = snapshots_.begin();
    for (auto at = snapshots_.begin(); at != snapshots_.end(); ++at)
      if (at->second.created < oldest->second.created) oldest = at;
    snapshots_.erase(oldest);
  }
  snapshots_.emplace(id, std::move(made));
  return id;
}

std::size_t Snapshots::size() const {
  std::lock_guard hold(mutex_);
  return snapshots_.size();
}

bool Snapshots::holds(std::string_view snapshot_id) const {
  std::lock_guard hold(mutex_);
  return snapshots_.contains(snapshot_id);
}

support::Result<ax::Element> Snapshots::selected(std::string_view bundle_id, std::string_view snapshot_id,
                                           std::uint32_t element_id, std::int32_t pid) {
  std::lock_guard hold(mutex_);
  auto found = snapshots_.find(snapshot_id);
  if (found == snapshots_.end()) return support::fail(std::string(kExpired));
  const Snapshot& snapshot = found->second;
  if (snapshot.bundle_id != bundle_id || snapshot.pid != pid || expired(snapshot))
    return support::fail(std::string(kInspectAgain));

  const auto application = TRY(desktop::present(facility_->application(pid)));
  // A failure to bound the application's answers is not fatal here: the reads
  // below have their own deadline.
  (void)facility_->set_messaging_timeout(application, ax::kMessagingTimeout);
  Tree tree(facility_, clock_, pid, kRefindBudget);

  auto focused = tree.attribute(application, ax::kFocusedWindow);
  if (!focused) return support::fail(std::string(kNoFocusedWindow));
  if (desktop::element_of(*focused) != snapshot.window) return support::fail(std::string(kWindowChanged));
  if (element_id >= snapshot.handles.size()) return support::fail(std::string(kNotInSnapshot));

  const ax::Element& control = snapshot.handles[element_id];
  bool inside = false;
  TRY_STATUS(guard::ancestry(tree, control, snapshot.pid, [&](const ax::Element& visited) {
    if (visited == snapshot.window) inside = true;
  }));
  if (!inside) return support::fail(std::string(kMovedOutside));
  return control;
}

}  // namespace accessibility

namespace {

namespace inspect_ws = platform::window_system;

// The permission to read other applications: the facility's own refusal when
// it has no accessibility at all, else whether this process is trusted.
support::Status inspect_permission(ax::Accessibility& facility, std::string_view untrusted) {
  TRY_STATUS(facility.available());
  if (!facility.trusted()) return support::fail(std::string(untrusted));
  return support::ok();
}

support::Status inspect_liveness(inspect_ws::WindowSystem& system, const inspect_ws::RunningApplication& application,
                                 bool require_foreground) {
  TRY_STATUS(desktop::unlocked(system));
  TRY_STATUS(desktop::still_running(system, application));
  if (require_foreground) TRY_STATUS(desktop::foreground(system, application));
  return support::ok();
}

}  // namespace

support::Result<ComputerInspection> inspect_window(inspect_ws::WindowSystem& system,
                                                   accessibility::Snapshots& snapshots,
                                                   const inspect_ws::RunningApplication& application,
                                                   const Check& check, bool require_foreground, std::string_view own) {
  auto& facility = *snapshots.facility();
  TRY_STATUS(check());
  TRY_STATUS(inspect_permission(facility, kNotTrusted));
  TRY_STATUS(inspect_liveness(system, application, require_foreground));
  const auto before = TRY(desktop::window(system, application.pid));

  const auto element = TRY(desktop::present(facility.application(application.pid)));
  if (!facility.set_messaging_timeout(element, ax::kMessagingTimeout))
    return support::fail(std::string(kNoBoundedTimeout));
  Tree tree(snapshots.facility(), snapshots.clock(), application.pid, kInspectionBudget);
  auto focused = tree.attribute(element, ax::kFocusedWindow);
  auto window_element = focused ? desktop::element_of(*focused) : std::nullopt;
  if (!window_element) return support::fail(std::string(kNoAccessibleWindow));
  tree.walk_all(*window_element);

  TRY_STATUS(check());
  TRY_STATUS(inspect_permission(facility, kRevokedDuringInspection));
  TRY_STATUS(inspect_liveness(system, application, require_foreground));
  const auto after = TRY(desktop::window(system, application.pid));
  if (after.number != before.number) return support::fail(std::string(kActiveWindowChanged));

  // The walk may have spent its budget; the re-check has its own.
  const bool truncated = tree.truncated;
  tree.renew(kRecheckBudget);
  auto again = tree.attribute(element, ax::kFocusedWindow);
  auto again_element = again ? desktop::element_of(*again) : std::nullopt;
  if (!again_element) return support::fail(std::string(kNotRechecked));
  if (*again_element != *window_element) return support::fail(std::string(kAccessibleWindowChanged));
  TRY_STATUS(check());

  auto described = TRY(desktop::info(system, application, own));
  ComputerInspection out;
  out.elements = std::move(tree.elements);
  out.text = std::move(tree.text);
  out.truncated = truncated;
  out.bounds = desktop::bounds_of(before.bounds);
  out.snapshot_id = snapshots.save(described.bundle_id, application.pid, *window_element, std::move(tree.handles));
  out.application = TRY(desktop::info(system, application, own));
  return out;
}

support::Result<ComputerInspection> inspect_controls(inspect_ws::WindowSystem& system,
                                                     accessibility::Snapshots& snapshots,
                                                     const inspect_ws::RunningApplication& application,
                                                     const Check& check, std::string_view own) {
  return inspect_window(system, snapshots, application, check, false, own);
}

namespace guard {

support::Status ancestry(Tree& tree, const ax::Element& element, std::int32_t expected_pid,
                         const std::function<void(const ax::Element&)>& visit) {
  auto& facility = tree.facility();
  ax::Element current = element;
  for (std::size_t level = 0;; ++level) {
    visit(current);
    auto owner = facility.pid(current);
    if (!owner) return support::fail(std::string(kControlGone));
    auto role = TRY(tree.safe_role(current));
    std::optional<ax::Value> next;
    if (role != ax::kApplicationRole) next = TRY(tree.optional(current, ax::kParent));
    std::optional<ax::Element> up = next ? desktop::element_of(*next) : std::nullopt;
    if (level == 0) {
      if (expected_pid <= 0 || *owner != expected_pid) return support::fail(std::string(kAmbiguous));
      if (!up) return support::fail(std::string(kIncomplete));
    } else {
      if (*owner != expected_pid) return support::fail(std::string(kAmbiguous));
      if (role == ax::kApplicationRole) return support::ok();
      if (!up) return support::fail(std::string(kIncomplete));
      if (level == kAncestors) return support::fail(std::string(kTooDeep));
    }
    current = std::move(*up);
  }
}

}  // namespace guard

namespace accessibility {

std::shared_ptr<Snapshots> snapshots(host::App& app) {
  if (auto installed = app.try_state<Snapshots>()) return installed;
  static const auto none = std::make_shared<Snapshots>(std::make_shared<ax::NoAccessibility>(),
                                                       support::Clock::system());
  return none;
}

void install_snapshots(host::App& app, std::shared_ptr<ax::Accessibility> facility,
                       std::shared_ptr<support::Clock> clock) {
  app.manage_shared(std::make_shared<Snapshots>(std::move(facility), std::move(clock)));
}

}  // namespace accessibility

std::optional<MarkerPlacement> action_marker(host::App& app,
                                             const platform::window_system::RunningApplication& application,
                                             const platform::accessibility::Element& element) {
  const auto snapshots = accessibility::snapshots(app);
  return desktop::action_marker(snapshots->facility(), snapshots->clock(), *system_of(app), application, element);
}

}  // namespace computer::desktop
