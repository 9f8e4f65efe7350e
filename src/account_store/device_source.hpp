// The device authority's set-up: the authority's credential source, which
// reads the account store, and the set-up that creates the authority on it and
// registers it as the managed state device_native::DeviceAuthority.
#pragma once

#include <optional>

#include "src/account_store/device_authority.hpp"

namespace host {
class App;
}

namespace device_source {

// Reads the account store (license::device_credentials).
class Source final : public device_authority::CredentialSource {
 public:
  device_authority::Outcome<std::optional<device_authority::Credentials>> read() override;
};

// Creates the authority for the account service of `app`'s account services
// and registers DeviceAuthority (empty when it could not be created).
void setup(host::App& app);

}  // namespace device_source
