// Which private workspace to open.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"

namespace private_storage_location {

struct Choice : named_type::Opaque {};

}  // namespace private_storage_location
