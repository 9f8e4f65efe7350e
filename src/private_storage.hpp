// The private workspace volume of the signed-in account.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/named_type.hpp"

namespace private_storage {

struct WorkspaceOptions : named_type::Opaque {};

}  // namespace private_storage
