// The Computer Use control decision and its epoch.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/named_type.hpp"

namespace computer::control {

struct ComputerControlEpoch : named_type::Opaque {};
struct ComputerControlStatus : named_type::Opaque {};

}  // namespace computer::control
