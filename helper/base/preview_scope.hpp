// The sharing scope that bounds the helper's previews and window sharing, the
// gate that keeps the newest one, and the rules for the window that hosts the
// previews.
//
//   auto scope = ComputerPreviewScope::parse(payload);   // {"owner": ..., "revision": ...}
//   if (scope && gate.matches(*scope)) ...
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace computer_use_helper::preview_scope {

using Json = nlohmann::json;

inline constexpr std::size_t kScopeOwnerLimit = 16'384;
inline constexpr std::uint64_t kScopeRevisionLimit = 9'007'199'254'740'991;

struct ComputerPreviewScope {
  // The project that owns previews and sharing; absent when none is named.
  std::optional<std::string> owner;
  std::uint64_t revision = 0;

  // The revision is read under `revision_key` ("scopeRevision" for capture and
  // picker requests); nothing when the payload is not a valid scope.
  static std::optional<ComputerPreviewScope> parse(const Json& payload, std::string_view revision_key = "revision");
  // {"owner": the owner or null, "revision": the revision}
  Json payload() const;
  // The scope has an owner and it is the captured window's owner.
  bool owns_capture(const std::optional<std::string>& captured_owner) const;
  // Whether the user may change the shared window in the system picker.
  bool allows_picker(bool attached, const std::optional<std::string>& captured_owner) const;

  friend bool operator==(const ComputerPreviewScope&, const ComputerPreviewScope&) = default;
};

// The newest scope the application announced. Only a higher revision
// replaces the current one.
class ComputerPreviewScopeGate {
 public:
  ComputerPreviewScope snapshot() const;
  // The scope in force after the update.
  ComputerPreviewScope update(const ComputerPreviewScope& scope);
  bool matches(const ComputerPreviewScope& scope) const;

 private:
  mutable std::mutex lock_;
  ComputerPreviewScope current_;
};

// The process's gate, made on first use and never replaced.
ComputerPreviewScopeGate& computer_preview_scope_gate();

// The window the previews are laid over must be the parent's own ordinary
// on-screen window on the active space, with the parent or the helper in front.
struct ComputerPreviewOwner {
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
  };
  struct Snapshot {
    std::uint32_t window_id = 0;
    Rect frame;  // bottom-left origin, y upwards
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  // `records` are the window-list entries for the window number (a JSON array
  // of objects with "kCGWindowNumber", "kCGWindowOwnerPID", "kCGWindowLayer",
  // "kCGWindowIsOnscreen" and "kCGWindowBounds" {"X", "Y", "Width", "Height"}).
  static std::optional<Snapshot> validate(std::uint32_t window_id, std::int32_t parent_pid, std::int32_t helper_pid,
                                          bool parent_running, bool parent_hidden,
                                          std::optional<std::int32_t> frontmost_pid,
                                          const std::set<std::uint32_t>& active_window_ids, const Json& records,
                                          double desktop_top);
};

}  // namespace computer_use_helper::preview_scope
