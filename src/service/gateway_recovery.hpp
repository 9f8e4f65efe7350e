// Recovery of the local service's model connection.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"
#include "support/secret.hpp"

namespace gateway_recovery {

struct ConnectionRecovery : named_type::Opaque {};

// Managed state of the model-connection recovery, registered at rest.
struct Recovery {
  bool running = false;
};

// The native gateway secret: two random UUIDs joined, made on first use and
// kept for the life of the process. The local service receives it at every
// start; it is never logged.
const support::Secret& secret();

}  // namespace gateway_recovery
