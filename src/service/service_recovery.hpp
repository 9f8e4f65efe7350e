// The local-service recovery monitor.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <string>

#include "src/commands/named_type.hpp"

namespace service_recovery {

struct RecoveryNotice : named_type::Opaque {};

// Managed state of the local-service recovery monitor, registered at rest.
struct Recovery {
  std::string phase = "idle";
};

}  // namespace service_recovery
