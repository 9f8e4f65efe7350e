// What the local service is given of the signed-in student: the education
// variables and the data home.
#include "edu-gateway/src/providers/engine.hpp"
#include "host/app.hpp"
#include "src/edu/session.hpp"

namespace edu {

namespace session {

support::Result<std::vector<std::pair<std::string, std::string>>> environment(host::App& app) {
  auto state = State::of(app);
  if (!state) return support::fail(std::string(codes::unavailable));
  // Held until the function returns: gateway below is a reference into this state, and the
  // variables must all describe the same sign-in.
  auto inner = state->inner();
  const auto& gateway = inner->gateway_handle;
  // All four conditions are needed. A signed-in phase with a closed gateway still answers
  // signed_out, because its address would lead nowhere.
  if (inner->phase != EduPhase::signedIn || !gateway || !inner->student_root || gateway->is_closed())
    return support::fail(std::string(codes::signed_out));
  edu_gateway::engine::GatewayView view{gateway->base_url(),
                                        gateway->local_key(),
                                        inner->models,
                                        inner->model_catalog,
                                        inner->default_model,
                                        inner->image_models,
                                        inner->service_flags.latex,
                                        inner->service_flags.citation};
  auto variables = edu_gateway::engine::environment(view, *inner->student_root);
  const auto route = gateway->system_proxy_url();
  // Both resolver variables are set in every successful answer. Without a system-proxy route they
  // are both empty; with one, the token is the gateway's local key and the URL is the route.
  variables.emplace_back("ORVELLA_CODEX_PROXY_RESOLVER_TOKEN",
                         route ? std::string(gateway->local_key().expose()) : std::string());
  variables.emplace_back("ORVELLA_CODEX_PROXY_RESOLVER_URL", route.value_or(std::string()));
  return variables;
}

std::optional<std::filesystem::path> data_home(const host::App& app) {
  auto state = State::of(app);
  if (!state) return std::nullopt;
  auto inner = state->inner();
  // Needs no open gateway, unlike environment(), so the folder stays known after the gateway
  // closes. A root of /base/s1 gives /base/s1/data.
  if (inner->phase != EduPhase::signedIn || !inner->student_root) return std::nullopt;
  return *inner->student_root / "data";
}

}  // namespace session
}  // namespace edu
