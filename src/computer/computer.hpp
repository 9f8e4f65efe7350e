// Computer Use actions and what they report.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"

namespace computer {

struct ComputerAction : named_type::Opaque {};
struct ComputerActionResult : named_type::Opaque {};
struct ComputerApplication : named_type::Opaque {};
struct ComputerInspection : named_type::Opaque {};
struct ComputerObservation : named_type::Opaque {};
struct ComputerPermissionKind : named_type::Opaque {};
struct ComputerSnapshot : named_type::Opaque {};
struct ComputerSnapshotInput : named_type::Opaque {};
struct ComputerStatus : named_type::Opaque {};

}  // namespace computer
