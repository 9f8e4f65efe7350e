// An application with the account session set up as the set-up hook sets it
// up (account services, the store loaded from its data folder, the device
// authority, the typed events, the sign-in gate and the start-up status), with
// a fake secret store, a fake browser opener and sign-in sheet, and the
// account service played by the HTTPS stand-in of tests/harness.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/auth_sheet/auth_sheet_fake.hpp"
#include "platform/browser/browser_fake.hpp"
#include "platform/secret_store/secret_store_fake.hpp"
#include "src/account_store/account_services.hpp"
#include "src/account_store/license.hpp"
#include "tests/harness/account_stand_in.hpp"
#include "tests/harness/fake_page.hpp"

namespace account_test {

using test_support::Json;

inline constexpr const char* kService = "edu.orvella.desk.account-store.v1";

struct Given {
  // Written into the data folder before the store loads; empty: no file.
  std::string store_file = {};
  // Items in the secret store before the store loads.
  std::vector<std::pair<std::string, std::string>> items = {};
  bool secret_reads_fail = false;  // the secret store cannot be read at load
  bool device_authority = true;
};

class AccountApp {
 public:
  explicit AccountApp(Given setup = {});
  ~AccountApp();

  host::App& app() { return fake_->app(); }
  test_support::FakeApp& fake() { return *fake_; }
  platform::secret_store::FakeSecretStore& secrets() { return *secrets_; }
  platform::auth_sheet::FakeAuthSheet& sheet() { return *sheet_; }
  test_support::AccountStandIn& service() { return service_; }
  std::filesystem::path store_path() { return app().dirs().app_data / std::string(license::kStoreFile); }
  std::vector<std::string> opened() const;

  // A page of the sign-in window, and of the main window.
  test_support::FakePage sign_in_page();
  test_support::FakePage main_page();

 private:
  test_support::AccountStandIn service_;
  std::shared_ptr<platform::secret_store::FakeSecretStore> secrets_ =
      std::make_shared<platform::secret_store::FakeSecretStore>();
  std::shared_ptr<platform::auth_sheet::FakeAuthSheet> sheet_ = std::make_shared<platform::auth_sheet::FakeAuthSheet>();
  std::shared_ptr<platform::browser::FakeBrowser> browser_ = std::make_shared<platform::browser::FakeBrowser>();
  std::unique_ptr<test_support::FakeApp> fake_;
};

}  // namespace account_test
