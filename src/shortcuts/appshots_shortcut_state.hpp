// The saved Appshots shortcut and its one-time tokens.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <cstdint>

#include "src/commands/named_type.hpp"

namespace appshots_shortcut::state {

struct AppshotsShortcutChoice : named_type::Opaque {};
struct AppshotsShortcutRequest : named_type::Opaque {};
struct AppshotsShortcutStatus : named_type::Opaque {};

// The both-Command key: fires once when both Command keys are down together
// without Shift, Control, Option or Function, whichever went down first, and
// again only after both have been up. A press that involves another modifier
// fires nothing until both are released; a press seen in one of the
// application's own windows never fires.
struct BothCommand {
  static constexpr std::uint64_t kOtherModifiers = 0x8E0000;  // Shift, Control, Option, Function

  bool latched = false;

  // A change seen in another application's window; true when the shortcut fires.
  bool global(bool left, bool right, std::uint64_t flags) {
    const bool other = (flags & kOtherModifiers) != 0;
    if (left) {
      if (other) {
        latched = true;
      } else if (right && !latched) {
        latched = true;
        return true;
      }
      return false;
    }
    if (other || !right) latched = right;
    return false;
  }

  // A change seen in one of the application's own windows.
  void local(bool left, bool right) { latched = left || right; }
};

}  // namespace appshots_shortcut::state
