/*
 * Keeps the element handles of inspected windows for a limited time and later turns a snapshot id
 * and element id back into a control. Snapshots::save stores the handles under a fresh id, and
 * selected looks them up, then asks the running application whether the same window is focused and
 * the control still sits inside it. That last test is guard::ancestry, which climbs the parents up
 * to the application. One mutex guards the snapshot map.
 */
#include "src/computer/computer_accessibility.hpp"

#include <optional>

#include "support/crypto.hpp"

namespace computer::desktop {

namespace accessibility {

bool Snapshots::expired(const Snapshot& snapshot) const {
  // The age is cut to whole seconds and the limit itself already counts as expired.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - snapshot.created) >= kSnapshotLife;
}

std::string Snapshots::save(std::string_view bundle_id, std::int32_t pid, const Owned& window,
                            std::vector<Owned> handles) {
  std::string id = support::crypto::uuid_v4();
  // The snapshot is built before the lock is taken, and holds its own clone of the window because
  // the caller keeps the original.
  Snapshot made{std::string(bundle_id), std::move(handles), clock_->now(), window.clone(), pid};
  std::lock_guard hold(mutex_);
  // Expired snapshots go first, so a live one is evicted only when the map is still full.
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

bool Snapshots::holds(std::string_view snapshot_id) const {
  std::lock_guard hold(mutex_);
  // Age is not considered: an expired snapshot is still held until a later save removes it, though
  // selected refuses it.
  return snapshots_.contains(snapshot_id);
}

support::Result<Owned> Snapshots::selected(std::string_view bundle_id, std::string_view snapshot_id,
                                           std::uint32_t element_id, std::int32_t pid) {
  // The lock is held to the end because snapshot refers into the map, where a concurrent save
  // could erase it.
  std::lock_guard hold(mutex_);
  auto found = snapshots_.find(snapshot_id);
  if (found == snapshots_.end()) return support::fail(std::string(kExpired));
  const Snapshot& snapshot = found->second;
  if (snapshot.bundle_id != bundle_id || snapshot.pid != pid || expired(snapshot))
    return support::fail(std::string(kInspectAgain));

  auto application = TRY(Owned::make(facility_, facility_->application(pid).value_or(ax::kNoElement)));
  // A failure to bound the application's answers is not fatal here: the reads
  // below have their own deadline.
  (void)facility_->set_messaging_timeout(application.get(), ax::kMessagingTimeout);
  Tree tree(facility_, clock_, pid, kRefindBudget);

  auto focused = tree.attribute(application.get(), ax::kFocusedWindow);
  if (!focused) return support::fail(std::string(kNoFocusedWindow));
  if (focused->element() != snapshot.window.get()) return support::fail(std::string(kWindowChanged));
  // The element id is an index into the saved handles, so it is checked before use.
  if (element_id >= snapshot.handles.size()) return support::fail(std::string(kNotInSnapshot));

  const Owned& control = snapshot.handles[element_id];
  bool inside = false;
  TRY_STATUS(guard::ancestry(tree, control.get(), snapshot.pid, [&](ax::Element visited) {
    if (visited == snapshot.window.get()) inside = true;
  }));
  // The climb can succeed without meeting the saved window, for instance when the control now
  // belongs to another window of the same application.
  if (!inside) return support::fail(std::string(kMovedOutside));
  // The caller gets a clone, which outlives the snapshot's removal from the map.
  return control.clone();
}

}  // namespace accessibility

namespace guard {

// Visits the element and each ancestor, checking that all belong to expected_pid, and succeeds on
// reaching the application. For a button in a group in a window, the levels are 0, 1 and 2, and
// the application ends the climb at 3. visit runs before an element is checked, so its findings
// count only if the whole climb succeeds.
support::Status ancestry(Tree& tree, ax::Element element, std::int32_t expected_pid,
                         const std::function<void(ax::Element)>& visit) {
  auto& facility = tree.facility();
  // The parent read last; it keeps the element under look alive.
  std::optional<Held> parent;
  ax::Element current = element;
  for (std::size_t level = 0;; ++level) {
    visit(current);
    auto owner = facility.pid(current);
    if (!owner) return support::fail(std::string(kControlGone));
    auto role = TRY(tree.safe_role(current));
    std::optional<Held> next;
    // The application is the top of the tree, so no parent is read for it; starting from one
    // therefore fails at level 0 as incomplete.
    if (role != ax::kApplicationRole) next = TRY(tree.optional(current, ax::kParent));
    std::optional<ax::Element> up = next ? next->element() : std::nullopt;
    if (level == 0) {
      if (expected_pid <= 0 || *owner != expected_pid) return support::fail(std::string(kAmbiguous));
      if (!up) return support::fail(std::string(kIncomplete));
    } else {
      if (*owner != expected_pid) return support::fail(std::string(kAmbiguous));
      // This test precedes the depth limit, so an application found exactly at level kAncestors
      // still succeeds.
      if (role == ax::kApplicationRole) return support::ok();
      if (!up) return support::fail(std::string(kIncomplete));
      if (level == kAncestors) return support::fail(std::string(kTooDeep));
    }
    // The old parent is released only now, after its own parent has been read; the new one must
    // stay held while current refers to it.
    parent = std::move(next);
    current = *up;
  }
}

}  // namespace guard

}  // namespace computer::desktop
