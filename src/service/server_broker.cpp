#include "src/service/server_broker.hpp"

#include "host/app.hpp"
#include "src/service/server.hpp"

namespace server_broker {

namespace {

using computer_broker::OwnedService;
using computer_broker::Readiness;

// One start of the owned service: its process group's handle.
class HeldChild final : public OwnedService::Held {
 public:
  explicit HeldChild(cli::CommandChild child) : child_(std::move(child)) {}
  bool same_process(const OwnedService::Held& other) const override {
    const auto* held = dynamic_cast<const HeldChild*>(&other);
    return held && child_.same_process(held->child_);
  }
  bool has_exited() const override { return child_.has_exited(); }

 private:
  cli::CommandChild child_;
};

runtime::Task<Readiness> broker_readiness(server::ServerReadyFuture future) {
  auto get = future.get();
  auto outcome = co_await std::move(get);
  if (!outcome) co_return std::nullopt;
  if (!*outcome) co_return Readiness(support::fail(outcome->error()));
  auto& data = **outcome;
  co_return Readiness(computer_broker::ServiceReady{std::move(data.url), std::move(data.username),
                                                    std::move(data.password), data.is_sidecar});
}

std::optional<runtime::Task<Readiness>> view_readiness(host::App& app) {
  auto state = app.try_state<server::ServerState>();
  if (!state) return std::nullopt;
  return broker_readiness(state->server_ready);
}

support::Result<std::optional<OwnedService>> view_owned_service(host::App& app) {
  auto child = server::owned_child(app);
  if (!child) return support::fail(child.error());
  if (!*child) return std::optional<OwnedService>();
  return std::optional<OwnedService>(OwnedService(std::make_shared<const HeldChild>(std::move(**child))));
}

}  // namespace

computer_broker::ServiceView view() { return {view_readiness, view_owned_service}; }

}  // namespace server_broker
