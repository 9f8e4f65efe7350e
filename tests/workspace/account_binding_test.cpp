// The workspace key kept in the account session's secret store.
#include <gtest/gtest.h>

#include "platform/secret_store/secret_store_fake.hpp"
#include "src/workspace/private_storage_account.hpp"

namespace workspace_test {
namespace {

namespace keychain = private_storage::keychain;
using platform::secret_store::Code;
using platform::secret_store::FakeSecretStore;

// The first add stores "first"; the second reports a duplicate and changes nothing. A replaced key
// would no longer open a volume that was created with the first one.
TEST(WorkspaceKeysInTheSecretStore, AddNeverReplacesAKeyAndFindTellsAMissingItemApart) {
  auto store = std::make_shared<FakeSecretStore>();
  private_storage::account::SecretStoreKeys keys(store);

  EXPECT_EQ(keys.find("ws.private-storage.v1", "student").error(), keychain::kItemNotFound);
  EXPECT_EQ(keys.add("ws.private-storage.v1", "student", support::Secret(std::string("first"))), keychain::kSuccess);
  EXPECT_EQ(keys.add("ws.private-storage.v1", "student", support::Secret(std::string("second"))),
            keychain::kDuplicateItem);
  // The value is read both directly from the fake and through `find`, so the stored item and the
  // adapter's answer have to agree.
  EXPECT_EQ(store->peek("ws.private-storage.v1", "student"), "first");
  EXPECT_EQ(std::string(keys.find("ws.private-storage.v1", "student")->expose()), "first");
}

TEST(WorkspaceKeysInTheSecretStore, AStoreThatCannotBeReachedMakesNoKey) {
  auto store = std::make_shared<FakeSecretStore>();
  // Only reads are made to fail, yet the add below must report kNotAvailable too and leave the
  // store empty.
  store->fail(FakeSecretStore::Op::read, Code::not_available);
  private_storage::account::SecretStoreKeys keys(store);

  EXPECT_EQ(keys.find("ws.private-storage.v1", "student").error(), keychain::kNotAvailable);
  EXPECT_EQ(keys.add("ws.private-storage.v1", "student", support::Secret(std::string("key"))), keychain::kNotAvailable);
  EXPECT_EQ(store->size(), 0u);
  // The last argument permits making a key, so the refusal comes from the failed lookup and not
  // from a missing permission.
  const auto made = keychain::keychain(keys, "ws.private-storage.v1", "student", true);
  EXPECT_FALSE(made.has_value());
  EXPECT_EQ(store->size(), 0u);
}

}  // namespace
}  // namespace workspace_test
