/*
 * Creates the device authority from the application's account service settings and HTTP client,
 * over a credential source that asks the license store anew at each read.
 */
#include "src/account_store/device_source.hpp"

#include "host/app.hpp"
#include "platform/http/http.hpp"
#include "src/account_store/account_services.hpp"
#include "src/account_store/device_native.hpp"
#include "src/account_store/license.hpp"

namespace device_source {

device_authority::Outcome<std::optional<device_authority::Credentials>> Source::read() {
  return license::device_credentials();
}

void setup(host::App& app) {
  device_native::DeviceAuthority state;
  if (auto services = account_services::of(app)) {
    device_authority::Options options;
    options.origin = (*services)->origin;
    options.extra_ca_file = (*services)->extra_ca_file;
    options.client = platform::http::client(app);
    if (auto made = device_authority::Authority::create(std::make_shared<Source>(), std::move(options)))
      state.authority = std::make_shared<device_authority::Authority>(std::move(*made));
  }
  // The state is registered even when empty; begin_change then finds no authority in it and lets
  // the writers go on.
  app.manage(std::move(state));
}

}  // namespace device_source
