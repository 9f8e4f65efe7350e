#include "src/account/account_services.hpp"

#include "host/app.hpp"
#include "platform/auth_sheet/auth_sheet_linux.hpp"
#include "platform/secret_store/secret_store_linux.hpp"
#include "platform/tools/tools.hpp"
#include "src/service_origins.hpp"

namespace account_services {

Services linux_defaults() {
  Services out;
  out.secrets = std::make_shared<platform::secret_store::LinuxSecretStore>();
  out.origin = std::string(service_origins::account_service_origin);
  out.open_browser = [](const std::string& url) {
    return platform::tools::spawn_detached({"xdg-open", {url}});
  };
  out.sheet = std::make_shared<platform::auth_sheet::LinuxAuthSheet>();
  return out;
}

void install(host::App& app, Services services) { app.manage(std::move(services)); }

support::Result<std::shared_ptr<Services>> of(const host::App& app) { return app.state<Services>(); }

}  // namespace account_services
