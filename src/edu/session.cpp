#include "src/edu/session.hpp"

#include "host/app.hpp"

namespace edu::session {

void start(host::App& app) {
  auto state = app.try_state<SessionState>();
  if (!state) return;
  // No remembered session can be read yet: the session stays signed out.
  state->started = true;
}

void shutdown(host::App& app) {
  auto state = app.try_state<SessionState>();
  if (!state) return;
  // No gateway is running and no student credential is held yet.
}

}  // namespace edu::session
