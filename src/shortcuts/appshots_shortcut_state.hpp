// The saved Appshots shortcut and its one-time tokens.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"

namespace appshots_shortcut::state {

struct AppshotsShortcutChoice : named_type::Opaque {};
struct AppshotsShortcutRequest : named_type::Opaque {};
struct AppshotsShortcutStatus : named_type::Opaque {};

}  // namespace appshots_shortcut::state
