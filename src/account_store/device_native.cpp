#include "src/account_store/device_native.hpp"

#include "host/app.hpp"
#include "platform/http/http.hpp"
#include "src/account_store/account_services.hpp"
#include "src/account_store/license.hpp"

namespace device_native {

device_authority::Outcome<std::optional<device_authority::Credentials>> Source::read() {
  return license::device_credentials();
}

void setup(host::App& app) {
  DeviceAuthority state;
  if (auto services = account_services::of(app)) {
    device_authority::Options options;
    options.origin = (*services)->origin;
    options.extra_ca_file = (*services)->extra_ca_file;
    options.client = platform::http::client(app);
    if (auto made = device_authority::Authority::create(std::make_shared<Source>(), std::move(options)))
      state.authority = std::make_shared<device_authority::Authority>(std::move(*made));
  }
  app.manage(std::move(state));
}

support::Result<std::optional<CredentialChange>> begin_change(host::App& app) {
  auto state = app.try_state<DeviceAuthority>();
  if (!state || !state->authority) return std::optional<CredentialChange>();
  auto change = state->authority->begin_change();
  if (!change) return support::fail(std::string(kChangeBusy));
  return std::optional<CredentialChange>(CredentialChange{state->authority, std::move(*change)});
}

support::Status finish_change(std::optional<CredentialChange> change) {
  if (!change) return support::ok();
  if (!change->authority->finish_change(change->change, true)) return support::fail(std::string(kChangeLost));
  return support::ok();
}

}  // namespace device_native
