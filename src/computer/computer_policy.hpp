// Per-application Computer Use access preferences.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"

namespace computer::policy {

struct ComputerPreferences : named_type::Opaque {};

}  // namespace computer::policy
