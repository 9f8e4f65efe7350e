// The device authority as a managed state of the application (registered by
// device_source::setup, whose credential source reads the account store), and
// the credential change of the authority with which the store's writers
// bracket every change of the account token or device id.
#pragma once

#include <memory>
#include <optional>

#include "src/account_store/device_authority.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace device_native {

// Holds the authority, or nothing when it could not be created.
struct DeviceAuthority {
  std::shared_ptr<device_authority::Authority> authority;
};

inline constexpr std::string_view kChangeBusy = "Another account change is still in progress";
inline constexpr std::string_view kChangeLost = "The account changed while its credentials were being saved";

// An open credential change: the authority it belongs to and its change.
struct CredentialChange {
  std::shared_ptr<device_authority::Authority> authority;
  device_authority::Change change;
};

// None while no authority is registered (the writer goes on unguarded).
support::Result<std::optional<CredentialChange>> begin_change(host::App& app);
// Finishes the change as persisted; ok for none.
support::Status finish_change(std::optional<CredentialChange> change);

}  // namespace device_native
