// What the account session talks to, chosen once at start and kept as one
// managed state: the secret store of its tokens and the system sign-in sheet
// (both from the platform facilities), the account service (its https origin
// is a build setting; tests give a loopback stand-in and its certificate
// authority) and the user's default browser.
//
//   account_services::install(app, account_services::from(facilities));
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/auth_sheet/auth_sheet.hpp"
#include "platform/browser/browser.hpp"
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
  // The user's default browser, where the browser sign-ins open their pages.
  std::shared_ptr<platform::browser::Browser> browser;
  std::shared_ptr<platform::auth_sheet::AuthSheet> sheet;
};

// The facilities' secret store and sign-in sheet, the built-in account service,
// and the facilities' browser.
Services from(const platform::Facilities& facilities);

// Which account service the application talks to: the built-in one, or one
// given at start for this run (a stand-in, with a certificate authority to
// trust besides the system's). Kept as a managed state when given; TLS
// verification stays on either way.
struct Setting {
  std::string origin;  // "https://host[:port]", without a trailing "/"
  std::optional<std::filesystem::path> ca_file;
};

Setting built_in();
// Checks a setting given at start: the origin must be an https address with a
// host and nothing after it, the authority a readable file; each error names
// the value at fault.
support::Result<Setting> checked(std::string_view origin, std::optional<std::filesystem::path> ca_file);

// The facilities' secret store, sign-in sheet and browser, with `setting`'s
// account service.
Services from(const platform::Facilities& facilities, const Setting& setting);

// Registers `services` (the first registration stays).
void install(host::App& app, Services services);
// The registered services, or the state error.
support::Result<std::shared_ptr<Services>> of(const host::App& app);

}  // namespace account_services
