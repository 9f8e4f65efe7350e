/*
 * Builds a host application around fakes and tears it down again, so that account tests can drive
 * it through pages. The constructor seeds the secret store and the data folder first, then
 * installs the services and commands, and loads the license state last, because the load reads
 * what was seeded. The license state outlives a single application object, so it is reset at both
 * ends.
 */
#include "tests/account/account_app.hpp"

#include <fstream>

#include "src/app/commands.hpp"
#include "src/app/lib.hpp"
#include "support/runtime.hpp"
#include "src/account_store/device_source.hpp"
#include "src/app/typed_events.hpp"
#include "src/account/license_gate.hpp"
#include "src/startup/startup_status.hpp"
#include "src/windows/windows.hpp"
#include "tests/harness/stop_runtime.hpp"

namespace account_test {

AccountApp::AccountApp(Given setup) {
  license::reset_for_tests();
  for (const auto& [account, password] : setup.items) secrets_->put(kService, account, password);
  if (setup.secret_reads_fail)
    secrets_->fail(platform::secret_store::FakeSecretStore::Op::read, platform::secret_store::Code::not_available);
  fake_ = std::make_unique<test_support::FakeApp>();
  auto& app = fake_->app();
  if (!setup.store_file.empty()) {
    std::filesystem::create_directories(app.dirs().app_data);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // store loads.
    std::ofstream(store_path()) << setup.store_file;
  }
  account_services::Services services;
  services.secrets = secrets_;
  services.origin = service_.server().origin();
  services.extra_ca_file = service_.server().ca_file();
  services.browser = browser_;
  services.sheet = sheet_;
  account_services::install(app, std::move(services));
  app.set_command_handler(commands::make_command_builder());
  auto registrations = events::registrations();
  EXPECT_TRUE(registrations.has_value());
  events::mount(app, *registrations);
  app.manage(lib::real_neighbours().account.store_writes);
  app.manage(license_gate::ActivationGate{});
  app.manage_shared(std::make_shared<startup_status::Startup>());
  license::register_revisions(license::store_revisions());
  license::initialize(app);
  // The read failure is meant for the load alone; later reads by the test succeed.
  secrets_->clear_failures();
  if (setup.device_authority) device_source::setup(app);
}

AccountApp::~AccountApp() {
  // The application goes first, while the license state it was set up with still exists.
  fake_.reset();
  license::reset_for_tests();
}

std::vector<std::string> AccountApp::opened() const {
  return browser_->opened();
}

test_support::FakePage AccountApp::sign_in_page() {
  // An open window is reused, so repeated calls reach the same webview.
  if (auto webview = app().webview(windows::kLicenseLabel)) return test_support::FakePage(webview);
  return test_support::FakePage::open(app(), std::string(windows::kLicenseLabel),
                                      "orvella://localhost/edu-sign-in.html");
}

test_support::FakePage AccountApp::main_page() {
  if (auto webview = app().webview(windows::kMainLabel)) return test_support::FakePage(webview);
  return test_support::FakePage::open(app(), std::string(windows::kMainLabel), "orvella://localhost/index.html");
}

}  // namespace account_test
