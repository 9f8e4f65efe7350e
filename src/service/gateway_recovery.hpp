// Recovery of the local service's model connection.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"

namespace gateway_recovery {

struct ConnectionRecovery : named_type::Opaque {};

// Managed state of the model-connection recovery, registered at rest.
struct Recovery {
  bool running = false;
};

}  // namespace gateway_recovery
