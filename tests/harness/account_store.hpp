// A fresh account store for a test's application: a fake secret store behind
// it, loaded once and answering the account revision guard, so a test can
// sign in with license::write_for_tests.
#pragma once

#include <memory>

#include "host/app.hpp"
#include "platform/secret_store/secret_store_fake.hpp"
#include "src/account_store/account_services.hpp"
#include "src/account_store/license.hpp"

namespace test_support {

inline void fresh_account_store(host::App& app) {
  license::reset_for_tests();
  // The revision guard asks this store, as the application's assembly registers it.
  license::register_revisions(license::store_revisions());
  account_services::Services services;
  services.secrets = std::make_shared<platform::secret_store::FakeSecretStore>();
  account_services::install(app, std::move(services));
  license::initialize(app);
}

}  // namespace test_support
