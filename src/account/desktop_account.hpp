// The signed-in account as a trusted main window sees it.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"

namespace desktop_account {

struct DesktopAccount : named_type::Opaque {};

}  // namespace desktop_account
