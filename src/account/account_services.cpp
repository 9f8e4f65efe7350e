/*
 * Gathers what the account session talks to from the platform facilities and keeps it as one
 * managed state that other account code looks up through `of`.
 */
#include "src/account/account_services.hpp"

#include "host/app.hpp"
#include "src/config/service_origins.hpp"

namespace account_services {

Services from(const platform::Facilities& facilities) {
  Services out;
  out.secrets = facilities.secret_store;
  out.origin = std::string(service_origins::account_service_origin);
  // The tools handle is copied into the lambda, which keeps no reference to `facilities`; a null
  // handle fails at opening time, not here.
  out.open_browser = [tools = facilities.tools](const std::string& url) -> support::Status {
    if (!tools) return support::fail("no system tools");
    return tools->spawn_detached({"xdg-open", {url}});
  };
  out.sheet = facilities.auth_sheet;
  return out;
}

void install(host::App& app, Services services) { app.manage(std::move(services)); }

support::Result<std::shared_ptr<Services>> of(const host::App& app) { return app.state<Services>(); }

}  // namespace account_services
