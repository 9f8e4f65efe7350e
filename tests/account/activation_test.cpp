// The sign-in gate and its commands in the assembled application: a completed
// sign-in releases the waiting start-up, stale completions are refused, the
// sign-in window on request, sign-out, and who may ask for the desktop account.

#include <gtest/gtest.h>

#include "src/account/license_gate.hpp"
#include "src/windows/windows.hpp"
#include "tests/harness/shell_harness.hpp"
#include "tests/harness/waits.hpp"

namespace account_test {
namespace {

using startup_status::Phase;
using startup_test::connects;
using startup_test::Harness;
using test_support::FakePage;
using test_support::Json;

// The sign-in window's page signs in as it does after the browser hand-off.
std::string save_sign_in(FakePage& page, const std::string& token) {
  const auto revision = page.call("get_license_context").value.at("revision");
  const auto saved = page.call("save_license_if_current", {{"licenseToken", token}, {"expectedRevision", revision}});
  EXPECT_TRUE(saved.ok) << saved.error_text();
  return saved.value.get<std::string>();
}

TEST(SignInGate, ACompletedSignInReleasesTheWaitingStartUp) {
  Harness h({.signed_in = false});
  ASSERT_TRUE(h.wait_phase(Phase::signIn));
  ASSERT_TRUE(h.wait_window(windows::kLicenseLabel));
  FakePage page(h.app().webview(windows::kLicenseLabel));

  const auto stale = save_sign_in(page, "first");
  const auto current = save_sign_in(page, "second");
  // A completion under a revision that is no longer current leaves the gate alone.
  EXPECT_EQ(page.call("complete_activation_if_current", {{"expectedRevision", stale}}).error_text(),
            "The account changed before sign-in completed");
  EXPECT_EQ(h.app().try_state<license_gate::ActivationGate>()->current(), std::nullopt);
  EXPECT_TRUE(h.wait_log("Native sign-in handoff rejected"));

  const auto done = page.call("complete_activation_if_current", {{"expectedRevision", current}});
  ASSERT_TRUE(done.ok) << done.error_text();
  EXPECT_EQ(h.app().try_state<license_gate::ActivationGate>()->current(), current);
  h.connection().finish(connects());
  ASSERT_TRUE(h.wait_phase(Phase::ready));
  EXPECT_TRUE(waits::until([&] { return h.app().window(windows::kLicenseLabel) == nullptr; }));
  EXPECT_TRUE(h.app().window(windows::kMainLabel) != nullptr);
}

TEST(SignInGate, ASignInAfterTheStartUpFinishedBringsTheMainWindowBack) {
  Harness h;
  h.connection().finish(connects());
  ASSERT_TRUE(h.wait_phase(Phase::ready));
  FakePage main(h.app().webview(windows::kMainLabel));
  ASSERT_TRUE(main.call("show_license_window").ok);
  EXPECT_EQ(h.status().phase, Phase::signIn);
  ASSERT_TRUE(waits::until([&] { return h.app().window(windows::kMainLabel) == nullptr; }));
  ASSERT_TRUE(h.wait_window(windows::kLicenseLabel));

  FakePage page(h.app().webview(windows::kLicenseLabel));
  // The local service's state exists: a new account needs a restart first.
  const auto context = page.call("get_license_context").value;
  EXPECT_EQ(
      page.call("save_license_if_current", {{"licenseToken", "new"}, {"expectedRevision", context.at("revision")}})
          .error_text(),
      "Sign out and restart Orvella before changing the local service account");
  // The stored sign-in completes again: the main window comes back in place of the sign-in window.
  const auto revision = *license::current_revision().value();
  ASSERT_TRUE(page.call("complete_activation_if_current", {{"expectedRevision", revision}}).ok);
  EXPECT_TRUE(waits::until([&] { return h.app().window(windows::kMainLabel) != nullptr; }));
  EXPECT_TRUE(waits::until([&] { return h.app().window(windows::kLicenseLabel) == nullptr; }));
  EXPECT_EQ(h.status().phase, Phase::ready);
}

TEST(SignOut, BeforeAnyProfileOrServiceItOnlyClearsTheToken) {
  Harness h({.signed_in = false});
  ASSERT_TRUE(h.wait_window(windows::kLicenseLabel));
  FakePage page(h.app().webview(windows::kLicenseLabel));
  save_sign_in(page, "tok");
  EXPECT_EQ(page.call("get_license_token").value, "tok");
  ASSERT_TRUE(page.call("clear_license").ok);
  EXPECT_EQ(page.call("get_license_token").value, nullptr);
  EXPECT_FALSE(h.app().restart_requested());
  EXPECT_EQ(h.status().phase, Phase::signIn);  // still waiting at the sign-in window
}

TEST(SignOut, OnceTheLocalServiceStateExistsItRestartsTheApplication) {
  Harness h;
  h.connection().finish(connects());
  ASSERT_TRUE(h.wait_phase(Phase::ready));
  FakePage main(h.app().webview(windows::kMainLabel));
  ASSERT_TRUE(main.call("clear_license").ok);
  EXPECT_EQ(license::current_revision().value(), std::nullopt);
  EXPECT_TRUE(waits::until([&] { return h.app().restart_requested(); }));
}

// Who may ask for the desktop account, and its answer: tests/transcripts/account/desktop_account.txt.

}  // namespace
}  // namespace account_test
