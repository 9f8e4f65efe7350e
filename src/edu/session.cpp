#include "src/edu/session.hpp"

#include "host/app.hpp"

namespace edu::session {

void start(host::App& app) {
  auto state = app.try_state<SessionState>();
  if (!state) return;
  // No remembered session can be read yet: the session stays signed out.
  state->started = true;
}

support::Result<std::vector<std::pair<std::string, std::string>>> environment(host::App& app) {
  if (!app.try_state<SessionState>()) return support::fail("EDU_UNAVAILABLE");
  return support::fail("EDU_SIGNED_OUT");
}

std::optional<std::filesystem::path> data_home(const host::App&) { return std::nullopt; }

void shutdown(host::App& app) {
  auto state = app.try_state<SessionState>();
  if (!state) return;
  // No gateway is running and no student credential is held yet.
}

}  // namespace edu::session
