/*
 * Builds a complete application for one test and takes it down again. The constructor hands the
 * same fake secret store, browser, restarter and clock to the app that the test reaches through
 * the accessors, so both sides see one state. The remembered item and the settings file are
 * written before the session is set up, so that it finds them in place. The page helpers reuse a
 * window that is already open under their label.
 */
#include "tests/edu/edu_app.hpp"

#include <fstream>

#include "platform/facilities.hpp"
#include "src/account_store/account_services.hpp"
#include "src/account_store/device_source.hpp"
#include "src/account_store/license.hpp"
#include "src/account/license_gate.hpp"
#include "src/app/commands.hpp"
#include "src/app/typed_events.hpp"
#include "src/edu/setup.hpp"
#include "src/service/service_recovery.hpp"
#include "src/startup/startup_status.hpp"
#include "support/runtime.hpp"
#include "tests/harness/stop_runtime.hpp"

namespace edu_test {

EduApp::EduApp(Given given) {
  license::reset_for_tests();
  if (!given.remembered.empty()) secrets_->put(kKeychainService, "student", given.remembered);
  fake_ = std::make_unique<test_support::FakeApp>();
  auto& app = fake_->app();
  // The directory has to exist first: an ofstream does not create it, and the settings file would
  // be missing without an error.
  std::filesystem::create_directories(app.dirs().app_data);
  if (!given.settings_file.empty()) std::ofstream(settings_path()) << given.settings_file;
  auto facilities = platform::fake_facilities();
  facilities.secret_store = secrets_;
  facilities.restarter = restarter_;
  EXPECT_TRUE(platform::install(app, std::move(facilities)).has_value());
  account_services::Services services;
  services.secrets = secrets_;
  services.origin = service_.server().origin();
  services.extra_ca_file = service_.server().ca_file();
  services.browser = browser_;
  account_services::install(app, std::move(services));
  app.set_command_handler(commands::make_command_builder());
  auto registrations = events::registrations();
  EXPECT_TRUE(registrations.has_value());
  events::mount(app, *registrations);
  app.manage(license_gate::ActivationGate{});
  app.manage(service_recovery::Recovery{});
  // The start-up waits at the sign-in window.
  auto startup = std::make_shared<startup_status::Startup>();
  startup->stage(startup_status::Phase::signIn);
  app.manage_shared(std::move(startup));

  edu::session::Config config;
  config.identifier = "edu.orvella.desk";
  config.account_origin = service_.account_origin();
  config.gateway_origin = test_support::AccountStandIn::gateway_origin();
  config.user_agent = test_support::AccountStandIn::user_agent;
  config.client_options = service_.options();
  config.clock = clock_;
  app.manage(std::move(config));
  edu::setup(app);
  license::register_revisions(license::store_revisions());
  license::initialize(app);
  device_source::setup(app);
}

EduApp::~EduApp() {
  // The app goes before the licence state is reset, so nothing in it can still use that state. The
  // reset at both ends keeps one test's licence out of the next.
  fake_.reset();
  license::reset_for_tests();
}

test_support::FakePage EduApp::sign_in_page() {
  if (auto webview = app().webview("license")) return test_support::FakePage(webview);
  return test_support::FakePage::open(app(), "license", kSignInUrl);
}

test_support::FakePage EduApp::main_page() {
  if (auto webview = app().webview("main")) return test_support::FakePage(webview);
  return test_support::FakePage::open(app(), "main", kMainUrl);
}

}  // namespace edu_test
