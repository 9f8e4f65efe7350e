#include "src/guards/quit_phase.hpp"

#include "host/app.hpp"

namespace task_shutdown {

std::shared_ptr<QuitGate> gate(const host::App& app) { return app.try_state<QuitGate>(); }

runtime::Task<support::Status> before_kill(host::App& app) {
  auto shutdown = gate(app);
  if (!shutdown) co_return support::fail(std::string(kCannotInspect));
  auto step = shutdown->before_kill(app);
  co_return co_await std::move(step);
}

support::Status kill_ready(host::App& app) {
  auto shutdown = gate(app);
  if (!shutdown) return support::fail(std::string(kCannotInspect));
  return shutdown->kill_ready(app);
}

runtime::Task<support::Status> close_storage(host::App& app) {
  auto shutdown = gate(app);
  if (!shutdown) co_return support::fail(std::string(kNoCoordinator));
  auto step = shutdown->close_storage(app);
  co_return co_await std::move(step);
}

void cancel(host::App& app) {
  if (auto shutdown = gate(app)) shutdown->cancel(app);
}

}  // namespace task_shutdown
