// The secret store on the freedesktop Secret Service of the desktop session
// (GNOME Keyring, KWallet), through libsecret. Items live in the default
// collection under a schema of this application's with the attributes
// "service" and "account". Without a session bus or a Secret Service every
// call fails with not_available; the store never writes a plain file instead.
#pragma once

#include "platform/secret_store/secret_store.hpp"

namespace platform::secret_store {

class LinuxSecretStore final : public SecretStore {
 protected:
  Outcome<support::Secret> read_item(std::string_view service, std::string_view account) override;
  Outcome<void> write_item(std::string_view service, std::string_view account,
                           const support::Secret& password) override;
  Outcome<void> remove_item(std::string_view service, std::string_view account) override;
};

}  // namespace platform::secret_store
