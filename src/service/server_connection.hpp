// The connection task of the start-up: it starts the local service, learns and
// checks its port, publishes the connection record, waits for its health and
// hands the outcome to every holder of the server-ready result; the recovery
// monitor takes over the service it started.
#pragma once

#include "src/service/server.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace server {

// The connection task: starts a new local service on 127.0.0.1, learns its
// port, publishes the connection record, and (from a task of its own) waits
// for its health path, checks that the process is still the account's own and
// delivers the outcome on the server-ready channel. Ends with success or one
// of the two texts above. Starting needs a signed-in education session with a
// running model gateway ("EDU_SIGNED_OUT" / "EDU_UNAVAILABLE" otherwise).
runtime::Task<support::Status> setup_server_connection(Connection connection);

}  // namespace server
