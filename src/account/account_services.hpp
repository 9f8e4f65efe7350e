// What the account session talks to, chosen once at start and kept as one
// managed state: the secret store of its tokens and the system sign-in sheet
// (both from the platform facilities), the account service (its https origin
// is a build setting; tests give a loopback stand-in and its certificate
// authority) and the opener of the sign-in browser.
//
//   account_services::install(app, account_services::from(facilities));
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/auth_sheet/auth_sheet.hpp"
#include "platform/facilities.hpp"
#include "platform/secret_store/secret_store.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace account_services {

struct Services {
  std::shared_ptr<platform::secret_store::SecretStore> secrets;
  std::string origin;  // the account service's https origin, without a trailing "/"
  std::optional<std::filesystem::path> extra_ca_file;
  // Opens an address in the user's default browser without waiting for it.
  std::function<support::Status(const std::string& url)> open_browser;
  std::shared_ptr<platform::auth_sheet::AuthSheet> sheet;
};

// The facilities' secret store and sign-in sheet, the built-in account service,
// and xdg-open started detached through the facilities' tools.
Services from(const platform::Facilities& facilities);

// Registers `services` (the first registration stays).
void install(host::App& app, Services services);
// The registered services, or the state error.
support::Result<std::shared_ptr<Services>> of(const host::App& app);

}  // namespace account_services
