// The quit checkpoint.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/named_type.hpp"

namespace task_shutdown {

struct ShutdownNotice : named_type::Opaque {};

}  // namespace task_shutdown
