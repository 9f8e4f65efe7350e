// The sidebar window material.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"

namespace material {

struct MaterialMode : named_type::Opaque {};
struct MaterialStatus : named_type::Opaque {};

}  // namespace material
