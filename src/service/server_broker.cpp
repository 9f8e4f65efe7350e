// What the Computer Use broker (src/computer/computer_broker.hpp) reads of the
// local service's state: its readiness result and its running child.
#include "host/app.hpp"
#include "src/computer/computer_broker.hpp"
#include "src/service/server.hpp"

namespace computer_broker {

struct OwnedService::Held {
  cli::CommandChild child;
};

bool OwnedService::same_process(const OwnedService& other) const {
  return held_ && other.held_ && held_->child.same_process(other.held_->child);
}

bool OwnedService::has_exited() const { return !held_ || held_->child.has_exited(); }

namespace {

runtime::Task<Readiness> broker_readiness(server::ServerReadyFuture future) {
  auto get = future.get();
  auto outcome = co_await std::move(get);
  if (!outcome) co_return std::nullopt;
  if (!*outcome) co_return Readiness(support::fail(outcome->error()));
  auto& data = **outcome;
  co_return Readiness(ServiceReady{std::move(data.url), std::move(data.username), std::move(data.password),
                                   data.is_sidecar});
}

}  // namespace

std::optional<runtime::Task<Readiness>> readiness(host::App& app) {
  auto state = app.try_state<server::ServerState>();
  if (!state) return std::nullopt;
  return broker_readiness(state->server_ready);
}

support::Result<std::optional<OwnedService>> owned_service(host::App& app) {
  auto child = server::owned_child(app);
  if (!child) return support::fail(child.error());
  if (!*child) return std::optional<OwnedService>();
  return std::optional<OwnedService>(OwnedService(std::make_shared<const OwnedService::Held>(std::move(**child))));
}

}  // namespace computer_broker
