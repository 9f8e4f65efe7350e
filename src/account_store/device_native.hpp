// The device authority as a managed state of the application, connected to
// the account store: its credential source reads the store, and the store's
// writers bracket every change of the account token or device id with a
// credential change of the authority.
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

// Reads the account store (license::device_credentials).
class Source final : public device_authority::CredentialSource {
 public:
  device_authority::Outcome<std::optional<device_authority::Credentials>> read() override;
};

// Creates the authority for the account service of `app`'s account services
// and registers DeviceAuthority (empty when it could not be created).
void setup(host::App& app);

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
