// The system sign-in sheet behind `sign_in_native`, with a scripted sheet.

#include <thread>

#include <gtest/gtest.h>

#include "src/account/aswebauth.hpp"
#include "tests/account/account_app.hpp"
#include "tests/harness/shell_harness.hpp"
#include "tests/harness/waits.hpp"

namespace account_test {
namespace {


struct Sheet {
  AccountApp a;
  test_support::FakePage page = a.sign_in_page();
  std::string url() const { return const_cast<AccountApp&>(a).service().server().origin() + "/auth/authorize?x=1"; }
  test_support::PendingCall start() {
    return page.invoke("sign_in_native", {{"authUrl", url()}, {"callbackScheme", "orvella"}});
  }
  bool started(std::size_t n) {
    return waits::until([&] { return a.sheet().sessions() >= n; });
  }
};

TEST(SignInSheet, TheCallbackAddressIsTheAnswerAndTheSlotEmpties) {
  Sheet s;
  auto call = s.start();
  ASSERT_TRUE(s.started(1));
  EXPECT_EQ(s.a.sheet().session(0).callback_scheme, "orvella");
  EXPECT_TRUE(aswebauth::imp::live());
  s.a.sheet().complete(0, "orvella://done?code=1#f", std::nullopt);
  s.a.sheet().complete(0, "orvella://twice", std::nullopt);  // a second completion is ignored
  const auto answer = call.wait();
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->value, "orvella://done?code=1#f");
  EXPECT_EQ(call.answers(), 1);
  EXPECT_FALSE(aswebauth::imp::live());
}

TEST(SignInSheet, EveryWayASessionEndsGivesOneAnswer) {
  struct Case {
    std::string name;
    std::function<void(platform::auth_sheet::FakeAuthSheet&)> end;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the user closed it", [](auto& sheet) { sheet.complete(0, std::nullopt, "The user canceled the sign-in."); },
       "The user canceled the sign-in."},
      {"neither address nor error", [](auto& sheet) { sheet.complete(0, std::nullopt, std::nullopt); },
       "No callback URL returned"},
      {"released uncalled", [](auto& sheet) { sheet.release(0); }, "Sign-in session ended unexpectedly"},
  };
  for (const auto& c : cases) {
    Sheet s;
    auto call = s.start();
    ASSERT_TRUE(s.started(1)) << c.name;
    c.end(s.a.sheet());
    const auto answer = call.wait();
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->error_text(), c.error) << c.name;
  }
}

TEST(SignInSheet, RefusalsBeforeTheSheetShows) {
  {
    Sheet s;
    s.a.sheet().refuse_start(true);
    EXPECT_EQ(s.page.call("sign_in_native", {{"authUrl", s.url()}, {"callbackScheme", "orvella"}}).error_text(),
              "Failed to start ASWebAuthenticationSession");
    EXPECT_FALSE(aswebauth::imp::live());
  }
  {
    Sheet s;
    s.a.sheet().reject_urls(true);
    EXPECT_EQ(s.page.call("sign_in_native", {{"authUrl", s.url()}, {"callbackScheme", "orvella"}}).error_text(),
              "Invalid authorization URL");
  }
  {
    // Only the account service's sign-in page is presented.
    Sheet s;
    EXPECT_EQ(
        s.page
            .call("sign_in_native", {{"authUrl", "https://evil.example/auth/authorize"}, {"callbackScheme", "orvella"}})
            .error_text(),
        "Invalid authorization URL");
    EXPECT_EQ(s.a.sheet().sessions(), 0u);
  }
  {
    platform::auth_sheet::FakeAuthSheet sheet;
    std::optional<support::Result<std::string>> got;
    aswebauth::imp::run(sheet, false, "https://x/auth/authorize", "orvella", [&](auto r) { got = std::move(r); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->error(), "ASWebAuthenticationSession must start on the main thread");
    EXPECT_EQ(sheet.sessions(), 0u);
    EXPECT_FALSE(aswebauth::imp::live());
  }
}

TEST(SignInSheet, AReplacedSessionsEndLeavesItsSuccessorLive) {
  Sheet s;
  auto first = s.start();
  ASSERT_TRUE(s.started(1));
  auto second = s.start();
  ASSERT_TRUE(s.started(2));
  s.a.sheet().complete(0, std::nullopt, "replaced");
  EXPECT_EQ(first.wait()->error_text(), "replaced");
  EXPECT_TRUE(aswebauth::imp::live());  // the second session still owns the slot
  s.a.sheet().complete(1, "orvella://second", std::nullopt);
  EXPECT_EQ(second.wait()->value, "orvella://second");
  EXPECT_FALSE(aswebauth::imp::live());
}

}  // namespace
}  // namespace account_test
