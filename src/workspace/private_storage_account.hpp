// The private workspace bound to the account session: the workspace key kept in
// the system's secret store, and the account verified by the device authority.
#pragma once

#include <memory>

#include "platform/secret_store/secret_store.hpp"
#include "src/account_store/device_authority.hpp"
#include "src/workspace/private_storage.hpp"
#include "src/workspace/private_storage_keychain.hpp"

namespace private_storage::account {

// The workspace key's two calls on the secret store. `add` never replaces an
// item that is there already: it answers kDuplicateItem.
class SecretStoreKeys final : public keychain::WorkspaceKeyStore {
 public:
  explicit SecretStoreKeys(std::shared_ptr<platform::secret_store::SecretStore> store) : store_(std::move(store)) {}
  std::expected<support::Secret, keychain::StoreStatus> find(std::string_view service,
                                                             std::string_view account) override;
  keychain::StoreStatus add(std::string_view service, std::string_view account, const support::Secret& data) override;

 private:
  std::shared_ptr<platform::secret_store::SecretStore> store_;
};

// The opening flow's verification through the device authority: a refused or
// missing sign-in asks for a new one, an unreachable service is a network failure.
AccountVerifier verifier(std::shared_ptr<device_authority::Authority> authority);

}  // namespace private_storage::account
