// An application with the education session set up as the set-up hook sets it
// up (account services with a fake secret store, the account store, the typed
// events, the sign-in gate, the start-up status and the session itself), its
// account service played by the loopback HTTPS stand-in and its time by a
// manual clock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/browser/browser_fake.hpp"
#include "platform/restarter/restarter_fake.hpp"
#include "platform/secret_store/secret_store_fake.hpp"
#include "src/edu/session.hpp"
#include "support/clock.hpp"
#include "tests/harness/account_stand_in.hpp"
#include "tests/harness/fake_page.hpp"

namespace edu_test {

using test_support::Json;

inline constexpr const char* kKeychainService = "edu.orvella.desk.edu-session";
inline constexpr const char* kSignInUrl = "orvella://localhost/edu-sign-in.html";
inline constexpr const char* kMainUrl = "orvella://localhost/index.html";

struct Given {
  // "edu.settings.dat" before the session is installed; empty: no file.
  std::string settings_file = {};
  // The remembered session's item before start; empty: none.
  std::string remembered = {};
};

class EduApp {
 public:
  explicit EduApp(Given given = {});
  ~EduApp();

  host::App& app() { return fake_->app(); }
  test_support::FakeApp& fake() { return *fake_; }
  platform::secret_store::FakeSecretStore& secrets() { return *secrets_; }
  platform::browser::FakeBrowser& browser() { return *browser_; }
  test_support::AccountStandIn& service() { return service_; }
  support::ManualClock& clock() { return *clock_; }
  const std::shared_ptr<support::ManualClock>& shared_clock() const { return clock_; }
  platform::restarter::FakeRestarter& restarter() { return *restarter_; }
  std::shared_ptr<edu::session::State> state() { return edu::session::State::of(app()); }
  std::filesystem::path settings_path() { return app().dirs().app_data / "edu.settings.dat"; }

  // A page of the sign-in window, and of the main window.
  test_support::FakePage sign_in_page();
  test_support::FakePage main_page();

 private:
  test_support::AccountStandIn service_;
  std::shared_ptr<platform::secret_store::FakeSecretStore> secrets_ =
      std::make_shared<platform::secret_store::FakeSecretStore>();
  std::shared_ptr<platform::browser::FakeBrowser> browser_ = std::make_shared<platform::browser::FakeBrowser>();
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::shared_ptr<platform::restarter::FakeRestarter> restarter_ =
      std::make_shared<platform::restarter::FakeRestarter>();
  std::unique_ptr<test_support::FakeApp> fake_;
};

}  // namespace edu_test
