/*
 * Brackets an account write with a change of the device authority, opened before anything is
 * persisted and finished after it; without an authority both steps succeed and do nothing.
 */
#include "src/account_store/device_native.hpp"

#include "host/app.hpp"

namespace device_native {

support::Result<std::optional<CredentialChange>> begin_change(host::App& app) {
  auto state = app.try_state<DeviceAuthority>();
  if (!state || !state->authority) return std::optional<CredentialChange>();
  auto change = state->authority->begin_change();
  if (!change) return support::fail(std::string(kChangeBusy));
  // The shared pointer keeps the authority alive until the change is finished.
  return std::optional<CredentialChange>(CredentialChange{state->authority, std::move(*change)});
}

support::Status finish_change(std::optional<CredentialChange> change) {
  if (!change) return support::ok();
  if (!change->authority->finish_change(change->change, true)) return support::fail(std::string(kChangeLost));
  return support::ok();
}

}  // namespace device_native
