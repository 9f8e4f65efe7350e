// The local-service recovery monitor.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/named_type.hpp"

namespace service_recovery {

struct RecoveryNotice : named_type::Opaque {};

}  // namespace service_recovery
