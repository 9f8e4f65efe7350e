#include "helper/base/preview_scope.hpp"

#include <cmath>

namespace computer_use_helper::preview_scope {

namespace {

// A JSON number with an integral value that fits a signed 64-bit integer.
std::optional<std::int64_t> integral_number(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

std::optional<double> real_number(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

std::optional<ComputerPreviewOwner::Rect> rect_of(const Json& bounds) {
  if (!bounds.is_object()) return std::nullopt;
  const auto x = real_number(bounds, "X");
  const auto y = real_number(bounds, "Y");
  const auto width = real_number(bounds, "Width");
  const auto height = real_number(bounds, "Height");
  if (!x || !y || !width || !height) return std::nullopt;
  return ComputerPreviewOwner::Rect{*x, *y, *width, *height};
}

}  // namespace

std::optional<ComputerPreviewScope> ComputerPreviewScope::parse(const Json& payload, std::string_view revision_key) {
  if (!payload.is_object()) return std::nullopt;
  const auto revision = payload.find(revision_key);
  if (revision == payload.end() || !revision->is_number()) return std::nullopt;
  std::uint64_t value = 0;
  if (revision->is_number_unsigned()) {
    value = revision->get<std::uint64_t>();
  } else if (revision->is_number_integer()) {
    const auto number = revision->get<std::int64_t>();
    if (number < 0) return std::nullopt;
    value = static_cast<std::uint64_t>(number);
  } else {
    const double number = revision->get<double>();
    if (!std::isfinite(number) || number < 0 || number > static_cast<double>(kScopeRevisionLimit) ||
        std::trunc(number) != number)
      return std::nullopt;
    value = static_cast<std::uint64_t>(number);
  }
  if (value > kScopeRevisionLimit) return std::nullopt;
  const auto owner = payload.find("owner");
  if (owner == payload.end()) return std::nullopt;
  ComputerPreviewScope scope;
  scope.revision = value;
  if (owner->is_null()) return scope;
  if (!owner->is_string()) return std::nullopt;
  auto text = owner->get<std::string>();
  if (text.empty() || text.size() > kScopeOwnerLimit) return std::nullopt;
  scope.owner = std::move(text);
  return scope;
}

Json ComputerPreviewScope::payload() const {
  Json value = Json::object();
  value["owner"] = owner ? Json(*owner) : Json(nullptr);
  value["revision"] = revision;
  return value;
}

bool ComputerPreviewScope::owns_capture(const std::optional<std::string>& captured_owner) const {
  return owner && captured_owner && *owner == *captured_owner;
}

bool ComputerPreviewScope::allows_picker(bool attached, const std::optional<std::string>& captured_owner) const {
  if (!owner) return false;
  if (!attached) return true;
  return captured_owner && *captured_owner == *owner;
}

ComputerPreviewScope ComputerPreviewScopeGate::snapshot() const {
  std::lock_guard hold(lock_);
  return current_;
}

ComputerPreviewScope ComputerPreviewScopeGate::update(const ComputerPreviewScope& scope) {
  std::lock_guard hold(lock_);
  if (scope.revision > current_.revision) current_ = scope;
  return current_;
}

bool ComputerPreviewScopeGate::matches(const ComputerPreviewScope& scope) const {
  std::lock_guard hold(lock_);
  return scope.owner == current_.owner && scope.revision == current_.revision;
}

ComputerPreviewScopeGate& computer_preview_scope_gate() {
  static ComputerPreviewScopeGate gate;
  return gate;
}

std::optional<ComputerPreviewOwner::Snapshot> ComputerPreviewOwner::validate(
    std::uint32_t window_id, std::int32_t parent_pid, std::int32_t helper_pid, bool parent_running, bool parent_hidden,
    std::optional<std::int32_t> frontmost_pid, const std::set<std::uint32_t>& active_window_ids, const Json& records,
    double desktop_top) {
  // 1. Two distinct real processes and a window.
  if (parent_pid < 2 || helper_pid < 2 || parent_pid == helper_pid || window_id == 0) return std::nullopt;
  // 2. The parent runs and shows.
  if (!parent_running || parent_hidden) return std::nullopt;
  // 3.
  if (!std::isfinite(desktop_top)) return std::nullopt;
  // 4. The parent or the helper itself is in front.
  if (!frontmost_pid || (*frontmost_pid != parent_pid && *frontmost_pid != helper_pid)) return std::nullopt;
  // 5. The window is on the active space.
  if (!active_window_ids.contains(window_id)) return std::nullopt;
  // 6. Exactly one record names the window.
  if (!records.is_array()) return std::nullopt;
  const Json* record = nullptr;
  for (const auto& entry : records) {
    if (!entry.is_object()) continue;
    const auto number = entry.find("kCGWindowNumber");
    if (number == entry.end()) continue;
    const auto value = integral_number(*number);
    if (!value || *value != static_cast<std::int64_t>(window_id)) continue;
    if (record != nullptr) return std::nullopt;
    record = &entry;
  }
  if (record == nullptr) return std::nullopt;
  // 7. The parent's own ordinary window, on screen, with bounds.
  const auto owner = record->find("kCGWindowOwnerPID");
  if (owner == record->end() || integral_number(*owner) != std::optional<std::int64_t>(parent_pid)) return std::nullopt;
  const auto layer = record->find("kCGWindowLayer");
  if (layer == record->end() || integral_number(*layer) != std::optional<std::int64_t>(0)) return std::nullopt;
  const auto onscreen = record->find("kCGWindowIsOnscreen");
  if (onscreen == record->end() || !onscreen->is_boolean() || !onscreen->get<bool>()) return std::nullopt;
  const auto bounds = record->find("kCGWindowBounds");
  if (bounds == record->end()) return std::nullopt;
  const auto rect = rect_of(*bounds);
  if (!rect) return std::nullopt;
  // 8. A real, finite rectangle.
  const double max_x = rect->x + rect->width;
  const double max_y = rect->y + rect->height;
  if (!(rect->width > 0) || !(rect->height > 0)) return std::nullopt;
  for (const double value : {rect->x, rect->y, max_x, max_y, rect->width, rect->height})
    if (!std::isfinite(value)) return std::nullopt;
  // 9. The window server's top-left rectangle in bottom-left coordinates.
  const Rect frame{rect->x, desktop_top - max_y, rect->width, rect->height};
  if (!std::isfinite(frame.y) || !std::isfinite(frame.y + frame.height)) return std::nullopt;
  return Snapshot{window_id, frame};
}

}  // namespace computer_use_helper::preview_scope
