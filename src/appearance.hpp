// The Dock icon choice.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/named_type.hpp"

namespace appearance {

struct DockIconChoice : named_type::Opaque {};
struct DockIconStatus : named_type::Opaque {};

}  // namespace appearance
