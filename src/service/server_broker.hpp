// What the Computer Use broker (src/computer/control/computer_broker) reads of the
// local service's state: its readiness result and its running child, as the
// broker's `ServiceView`, which the application registers as a managed state.
#pragma once

#include "src/computer/control/computer_broker.hpp"

namespace server_broker {

// The view over the application's `server::ServerState`: no readiness and no
// child while the application has no such state.
computer_broker::ServiceView view();

}  // namespace server_broker
