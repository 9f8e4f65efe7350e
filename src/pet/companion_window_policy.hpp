// What the desktop pet window exchanges with its pages.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"

namespace companion_window::policy {

struct CompanionWindowPayload : named_type::Opaque {};
struct CompanionWindowRequest : named_type::Opaque {};
struct CompanionWindowSnapshot : named_type::Opaque {};

}  // namespace companion_window::policy
