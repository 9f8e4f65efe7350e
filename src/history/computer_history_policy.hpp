// Queries and preferences of the computer history.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"

namespace computer_history::policy {

struct ComputerHistoryPage : named_type::Opaque {};
struct ComputerHistoryPreferences : named_type::Opaque {};
struct ComputerHistoryQuery : named_type::Opaque {};

}  // namespace computer_history::policy
