// The local text history of allowed applications.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/named_type.hpp"

namespace computer_history {

struct ComputerHistoryStatus : named_type::Opaque {};

// Managed state; registered by its owner.
struct ComputerHistoryState {};

}  // namespace computer_history
