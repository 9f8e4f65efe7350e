/*
 * Decides whether the application, window and keyboard focus that a request names are still the
 * ones on the desktop. Parsing turns the payload into a target, verification compares that target
 * with a single look at the desktop, and a focus read walks the accessibility tree from the
 * focused field up to its application. The result of a focus read can be compared with a later one
 * to notice a change between steps. Missing or unexpected answers mostly end in a refusal, so a
 * new check should keep "unknown" apart from "matches".
 */
#include "helper/actions/input_target.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <variant>

namespace computer_use_helper::input_target {

namespace accessibility = platform::accessibility;
namespace window_system = platform::window_system;
using support::fail;
using support::Result;
using support::Status;

namespace {

// 12.0 passes and 12.5 does not. Infinity passes as well, so callers pair this with a range check
// before they cast.
bool target_whole(double value) { return std::trunc(value) == value; }

std::unexpected<std::string> target_refuse(std::string_view text) { return fail(std::string(text)); }

// The reads of one focus check, each after the deadline check.
struct TargetFocusReader {
  // The facility and the clock are held by reference, so a reader must not outlive the read that
  // builds it.
  accessibility::Accessibility& facility;
  const support::Clock& clock;
  accessibility::Deadline deadline;
  std::int32_t pid;

  Status in_time() const {
    // Reaching the deadline exactly already counts as too late.
    if (clock.now() >= deadline) return target_refuse(kFocusTimedOut);
    return support::ok();
  }

  // Absent for "no value" and "unsupported"; any other error, or a value-less
  // success, cannot be trusted.
  Result<std::optional<accessibility::Value>> attribute(const accessibility::Element& element,
                                                        std::string_view name) const {
    TRY_STATUS(in_time());
    auto answer = facility.attribute(element, name, deadline);
    if (!answer) {
      // Absence is left for the caller to judge: element refuses it, while ancestry accepts a
      // missing subrole or protected flag.
      if (accessibility::absent(answer.error())) return std::optional<accessibility::Value>{};
      return fail(std::string(kFocusUnverified));
    }
    if (std::holds_alternative<std::monostate>(*answer)) return fail(std::string(kFocusUnverified));
    return std::optional<accessibility::Value>{std::move(*answer)};
  }

  // An element (of the target's process, when `same_process`).
  Result<accessibility::Element> element(const accessibility::Element& of, std::string_view name,
                                         bool same_process = true) const {
    auto value = TRY(attribute(of, name));
    if (!value) return fail(std::string(kFocusUnavailable));
    auto* found = std::get_if<accessibility::Element>(&*value);
    if (found == nullptr) return fail(std::string(kFocusUnavailable));
    accessibility::Element held = std::move(*found);
    // The walk up the parents passes false because ancestry tests the owner itself at the top of
    // each round and reports a different error.
    if (!same_process) return held;
    const auto owner = facility.pid(held);
    if (!owner || *owner != pid) return fail(std::string(kFocusOtherApplication));
    return held;
  }

  Status window_geometry(const accessibility::Element& window,
                         const std::optional<input_action::ComputerInputRect>& bounds) const {
    const auto position = TRY(attribute(window, accessibility::kPosition));
    const auto size = TRY(attribute(window, accessibility::kSize));
    // A target without bounds ends here, so a focus read can succeed only for a target that has a
    // window.
    if (!position || !size || !bounds) return target_refuse(kFocusGeometryUnavailable);
    const auto* point = std::get_if<accessibility::Point>(&*position);
    const auto* extent = std::get_if<accessibility::Size>(&*size);
    if (point == nullptr || extent == nullptr) return target_refuse(kFocusOtherWindow);
    // The comparison is exact, with no tolerance: a target of 800 by 600 at (100, 50) no longer
    // matches once the window is 801 wide.
    if (!(input_action::ComputerInputRect{point->x, point->y, extent->width, extent->height} == *bounds))
      return target_refuse(kFocusOtherWindow);
    return support::ok();
  }

  // The field and its ancestors up to the application element; answers the
  // field's role.
  Result<std::string> ancestry(const accessibility::Element& field) const {
    std::string field_role;
    accessibility::Element current = field;  // the element being examined
    // Each round examines one element completely before moving to its parent, so a protected
    // container refuses the field inside it even when the field itself looks ordinary.
    for (int level = 0;; ++level) {
      const auto owner = facility.pid(current);
      if (!owner || *owner != pid) return fail(std::string(kFocusAmbiguous));
      const auto role_value = TRY(attribute(current, accessibility::kRole));
      const auto* role = role_value ? std::get_if<std::string>(&*role_value) : nullptr;
      if (role == nullptr || role->empty() || role->size() > kTargetBundleBytes)
        return fail(std::string(kFocusAmbiguous));
      const auto subrole_value = TRY(attribute(current, accessibility::kSubrole));
      const auto protected_value = TRY(attribute(current, accessibility::kProtectedContent));
      const auto* subrole = subrole_value ? std::get_if<std::string>(&*subrole_value) : nullptr;
      const auto* protected_flag = protected_value ? std::get_if<bool>(&*protected_value) : nullptr;
      // A subrole or flag of the wrong type is treated like a secure field, because it cannot show
      // that the content is unprotected. Plain absence of either is accepted.
      if ((subrole_value && subrole == nullptr) || (protected_value && protected_flag == nullptr) ||
          *role == accessibility::kSecureTextField || (subrole != nullptr && *subrole == accessibility::kSecureTextField) ||
          (protected_flag != nullptr && *protected_flag))
        return fail(std::string(kFocusSecure));
      // The starting field's role is kept for the editable check. The application role is tested
      // from level 1 on, so the walk reads at least one parent.
      if (level == 0) {
        field_role = *role;
      } else if (*role == accessibility::kApplicationRole) {
        return field_role;
      }
      // Tested after the application role, so an application element exactly at the limit is still
      // accepted; the limit counts steps upward, and the field itself is level 0.
      if (level == kFocusAncestorsLimit) return fail(std::string(kFocusTooDeep));
      current = TRY(element(current, accessibility::kParent, false));
    }
  }

  Status editable(const accessibility::Element& field, const std::string& role) const {
    const bool text = role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox";
    if (!text) return target_refuse(kFocusNotEditable);
    // Both flags must be present and true; a missing or non-boolean answer counts as not editable.
    for (const std::string_view name : {std::string_view("AXEnabled"), std::string_view("AXFocused")}) {
      const auto value = TRY(attribute(field, name));
      const auto* flag = value ? std::get_if<bool>(&*value) : nullptr;
      if (flag == nullptr || !*flag) return target_refuse(kFocusNotEditable);
    }
    // The settable query does not go through attribute, so it needs a deadline check of its own.
    TRY_STATUS(in_time());
    const auto settable = facility.settable(field, accessibility::kValue, deadline);
    if (!settable || !*settable) return target_refuse(kFocusNotEditable);
    return support::ok();
  }
};

}  // namespace

Result<ComputerInputTarget> ComputerInputTarget::parse(const Json& payload) {
  ComputerInputTarget target;
  const auto bundle = payload.find("bundleId");
  // The type test has to come first, since get_ref throws on a value that is not a string.
  if (bundle == payload.end() || !bundle->is_string() || bundle->get_ref<const std::string&>().empty() ||
      bundle->get_ref<const std::string&>().size() > kTargetBundleBytes)
    return fail(std::string(kTargetRequiresIdentity));
  target.bundle = bundle->get<std::string>();
  const double pid = TRY(input_action::input_number(payload, "pid"));
  const double launch = TRY(input_action::input_number(payload, "launch"));
  // The range is tested while the pid is still a double, because casting an out-of-range value to
  // an integer is undefined. Writing !(launch > 0) also refuses NaN, which launch <= 0 would let
  // through.
  if (!target_whole(pid) || pid <= 0 || pid > 2'147'483'647.0 || !(launch > 0))
    return fail(std::string(kTargetInvalidProcess));
  target.pid = static_cast<std::int32_t>(pid);
  target.launch = launch;
  if (const auto strict = payload.find("strictFocus"); strict != payload.end()) {
    // An absent key keeps the default policy, but an explicit null is refused, unlike a null
    // windowId or bounds.
    if (!strict->is_boolean()) return fail(std::string(kTargetInvalidFocusPolicy));
    target.strict_focus = strict->get<bool>();
  }
  const auto window = payload.find("windowId");
  const auto bounds = payload.find("bounds");
  if (window != payload.end() && !window->is_null()) {
    const double number = TRY(input_action::input_number(payload, "windowId"));
    if (!target_whole(number) || number <= 0 || number > 4'294'967'295.0)
      return fail(std::string(kTargetInvalidWindow));
    if (bounds == payload.end() || !bounds->is_object()) return fail(std::string(kTargetInvalidWindow));
    const auto frame = TRY(input_action::input_wire_bounds(*bounds));
    // The sums keep the far edges finite: x and width of 1e308 each are finite, yet their sum
    // overflows to infinity. The negated comparisons refuse NaN as well as sizes of 1 or less.
    if (!(frame.width > 1) || !(frame.height > 1) || !std::isfinite(frame.x + frame.width) ||
        !std::isfinite(frame.y + frame.height))
      return fail(std::string(kTargetInvalidGeometry));
    // Window and bounds are set together, so a parsed target has both or neither.
    target.window = static_cast<std::uint32_t>(number);
    target.bounds = frame;
  } else if (bounds != payload.end() && !bounds->is_null()) {
    // Bounds without a window number are refused instead of ignored, so a caller that lost the
    // number does not get a target without a window.
    return fail(std::string(kTargetIncompleteWindow));
  }
  return target;
}

bool ComputerInputTarget::matches(const std::optional<std::string>& observed_bundle, std::int32_t observed_pid,
                                  std::optional<double> observed_launch, std::optional<std::int32_t> foreground,
                                  std::span<const window_system::Window> rows) const {
  if (!observed_bundle || *observed_bundle != bundle) return false;
  if (observed_pid != pid) return false;
  // Exact equality on doubles: the payload's launch must be the same double that verify gets by
  // dividing milliseconds by 1000.
  if (!observed_launch || *observed_launch != launch) return false;
  // An unknown foreground compares unequal to the pid, so strict focus refuses it too.
  if (strict_focus && foreground != pid) return false;
  if (rows.size() > kTargetRowsLimit) return false;
  const window_system::Window* first = nullptr;
  std::size_t same_frame = 0;
  for (const auto& row : rows) {
    const bool candidate = row.owner == std::int64_t{pid} && row.layer == window_system::normal_layer &&
                           row.on_screen && row.bounds.width >= kTargetMinimumWidth &&
                           row.bounds.height >= kTargetMinimumHeight;
    if (!candidate) continue;
    // The first candidate in the order of the rows is the one that must be the target's window, so
    // reordering the rows beforehand would change the answer.
    if (first == nullptr) first = &row;
    if (bounds &&
        input_action::ComputerInputRect{row.bounds.x, row.bounds.y, row.bounds.width, row.bounds.height} == *bounds)
      ++same_frame;
  }
  // A target without a window matches only while the application has no candidate window; once one
  // appears, the request is out of date.
  if (!window) return first == nullptr;
  if (first == nullptr || first->number != *window) return false;
  const input_action::ComputerInputRect frame{first->bounds.x, first->bounds.y, first->bounds.width,
                                              first->bounds.height};
  // The frame must belong to one candidate alone. If two windows of the application both sit at
  // (0, 0) with 800 by 600, same_frame is 2 and the target is refused, even though the first has
  // the right number.
  return bounds && frame == *bounds && same_frame == 1;
}

Result<std::optional<std::int32_t>> ComputerInputTarget::verify(const facilities::HelperFacilities& facilities) const {
  if (!facilities.permissions->granted(permissions::PermissionKind::accessibility))
    return target_refuse(kTargetAllowAccessibility);
  auto& windows = *facilities.window_system;
  if (windows.session() != window_system::Session::active) return target_refuse(kTargetDesktopSession);
  // The application, the window list and the one in front from one look.
  auto scene = windows.scene();
  if (!scene) return target_refuse(input::kInputTargetChanged);
  // Runs before the off-screen rows are removed, so a window number now owned by another process
  // is noticed even when that window is hidden.
  if (window)
    for (const auto& row : scene->windows)
      if (row.number == *window && row.owner != std::int64_t{pid}) return target_refuse(kTargetOwnerUnverified);
  if (std::find(scene->unverified.begin(), scene->unverified.end(), pid) != scene->unverified.end())
    return target_refuse(kTargetOwnerUnverified);
  const window_system::RunningApplication* application = nullptr;
  for (const auto& candidate : scene->running)
    if (candidate.pid == pid) application = &candidate;
  // The look may already be out of date, so the process is asked about once more before its entry
  // and launch time are used.
  if (application == nullptr || !windows.still_running(*application)) return target_refuse(input::kInputTargetChanged);
  auto& rows = scene->windows;
  // matches would skip off-screen rows anyway, but they would count toward its row limit, so many
  // hidden windows could cause a refusal.
  std::erase_if(rows, [](const window_system::Window& row) { return !row.on_screen; });
  std::optional<std::string> observed_bundle;
  if (application->entry) observed_bundle = window_system::entry_identifier(*application->entry);
  std::optional<double> observed_launch;
  // The launch time is in milliseconds and the target's in seconds: 1500 becomes 1.5. Without a
  // launch time the value stays empty and matches refuses.
  if (application->launched) observed_launch = static_cast<double>(*application->launched) / 1000.0;
  if (!matches(observed_bundle, application->pid, observed_launch, scene->foreground, rows))
    return target_refuse(input::kInputTargetChanged);
  // Handing back the foreground from the same look lets the caller decide on activation without
  // asking again.
  return scene->foreground;
}

Result<ComputerInputFocus> ComputerInputFocus::read(const ComputerInputTarget& target, bool editable,
                                                    std::shared_ptr<accessibility::Accessibility> facility,
                                                    const support::Clock& clock) {
  auto& ax = *facility;
  const auto application = ax.application(target.pid);
  if (!application || !*application) return fail(std::string(kFocusUnverified));
  // The deadline is tested between calls, so the messaging timeout is set first to bound the wait
  // inside a single call.
  if (!ax.set_messaging_timeout(*application, kFocusMessagingTimeout)) return fail(std::string(kFocusCannotBound));
  // One deadline covers all the reads that follow, so a deep tree shares the same time budget as a
  // shallow one.
  const TargetFocusReader reader{
      ax, clock,
      clock.now() + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kFocusReadSeconds)),
      target.pid};
  auto window = TRY(reader.element(*application, accessibility::kFocusedWindow));
  auto field = TRY(reader.element(*application, accessibility::kFocusedElement));
  TRY_STATUS(reader.window_geometry(window, target.bounds));
  // The window itself can hold the focus. Any other field has to name the focused window as its
  // own, or the keys could land in a different window of the same application.
  if (field != window) {
    const auto field_window = TRY(reader.element(field, accessibility::kWindow));
    if (field_window != window) return fail(std::string(kFocusOtherWindow));
  }
  // Runs even when no editable field is demanded, because the refusal of secure fields happens in
  // this walk.
  const auto role = TRY(reader.ancestry(field));
  if (editable) TRY_STATUS(reader.editable(field, role));
  return ComputerInputFocus(std::move(field), std::move(window));
}

Result<ComputerInputFocus> ComputerInputFocus::read(const ComputerInputTarget& target, bool editable,
                                                    const facilities::HelperFacilities& facilities) {
  return read(target, editable, facilities.accessibility, *facilities.clock);
}

}  // namespace computer_use_helper::input_target
