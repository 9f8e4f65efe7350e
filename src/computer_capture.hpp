// Live window sharing through the helper application.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/named_type.hpp"

namespace computer::capture {

struct ComputerLiveStatus : named_type::Opaque {};

}  // namespace computer::capture
