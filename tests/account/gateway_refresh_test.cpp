// The gateway token refresh against "/api/desktop/gateway-token", played by the
// HTTPS stand-in.

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/account_store/license_gateway.hpp"
#include "src/service/gateway_recovery.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "tests/harness/capturing_sink.hpp"
#include "tests/account/account_app.hpp"

namespace account_test {
namespace {

using namespace std::chrono_literals;
using test_support::AccountStandIn;
using test_support::Reply;
namespace paths = test_support::account_paths;

using test_support::CapturingSink;

struct Refresh {
  AccountApp a;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::string revision;

  Refresh() {
    auto page = a.sign_in_page();
    revision = page.call("save_license_if_current",
                         {{"licenseToken", "lic-7f3a"},
                          {"expectedRevision", page.call("get_license_context").value.at("revision")}})
                   .value.get<std::string>();
  }
  long long now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall_now().time_since_epoch()).count();
  }
  std::optional<std::string> refresh(std::optional<std::string> rejected = std::nullopt) {
    auto service = license::gateway_service_of(a.app());
    service.clock = clock;
    auto token = license::refresh_gateway_token(service, std::move(rejected), revision);
    if (!token) return std::nullopt;
    return std::string(token->expose());
  }
  std::size_t requests() { return a.service().received(paths::gateway_token).size(); }
  std::optional<std::string> stored() { return a.secrets().peek(kService, "gatewayToken"); }
};

TEST(GatewayRefresh, AFreshTokenIsStoredAndReusedUntilItsThreshold) {
  Refresh r;
  const auto token = AccountStandIn::gateway_token_expiring(r.now_ms() + (73h / 1ms));
  r.a.service().script(paths::gateway_token, {AccountStandIn::gateway_token(token)});
  EXPECT_EQ(r.refresh(), token);
  EXPECT_EQ(r.stored(), token);
  const auto sent = r.a.service().received(paths::gateway_token);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("x-license-token"), "lic-7f3a");
  EXPECT_TRUE(sent[0].body.empty());

  // More than 72 hours left: no request.
  EXPECT_EQ(r.refresh(), token);
  EXPECT_EQ(r.requests(), 1u);
  // Two hours later, 71 hours are left: a new token is asked for.
  r.clock->advance(2h);
  const auto next = AccountStandIn::gateway_token_expiring(r.now_ms() + (100h / 1ms), "next");
  r.a.service().script(paths::gateway_token, {AccountStandIn::gateway_token(next)});
  EXPECT_EQ(r.refresh(), next);
  EXPECT_EQ(r.requests(), 2u);
  EXPECT_EQ(r.stored(), next);
}

TEST(GatewayRefresh, AnExpiryInSecondsIsAlwaysRefreshed) {
  Refresh r;
  const auto seconds_token = AccountStandIn::gateway_token_expiring(r.now_ms() / 1000 + 1'000'000, "s");
  r.a.secrets().put(kService, "gatewayToken", seconds_token);
  const auto fresh = AccountStandIn::gateway_token_expiring(r.now_ms() + (80h / 1ms));
  r.a.service().script(paths::gateway_token, {AccountStandIn::gateway_token(fresh)});
  EXPECT_EQ(r.refresh(), fresh);
  EXPECT_EQ(r.requests(), 1u);
}

TEST(GatewayRefresh, ARejectedTokenIsReplacedOnceAndNeverGivenBack) {
  Refresh r;
  const auto old_token = AccountStandIn::gateway_token_expiring(r.now_ms() + (100h / 1ms), "old");
  r.a.secrets().put(kService, "gatewayToken", old_token);
  const auto rejected = gateway_recovery::fingerprint(old_token);

  r.a.service().script(paths::gateway_token, {Reply::json(503, "{}")});
  EXPECT_EQ(r.refresh(rejected), std::nullopt);  // not the rejected token

  const auto fresh = AccountStandIn::gateway_token_expiring(r.now_ms() + (100h / 1ms), "fresh");
  r.a.service().script(paths::gateway_token, {AccountStandIn::gateway_token(fresh)});
  EXPECT_EQ(r.refresh(rejected), fresh);
  // The same rejection again: the stored token differs from it, no request.
  EXPECT_EQ(r.refresh(rejected), fresh);
  EXPECT_EQ(r.requests(), 2u);
}

TEST(GatewayRefresh, RefusedAnswersGiveNothingAndA401IsLogged) {
  struct Case {
    std::string name;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"401", Reply::json(401, "{}")},
      {"131073 bytes", Reply::json(200, R"({"gateway_token":"a.b.c"})" + std::string(131073 - 25, ' '))},
      {"no gateway_token", Reply::json(200, R"({"token":"a.b.c"})")},
      {"a number", Reply::json(200, R"({"gateway_token":7})")},
      {"a token with a space", Reply::json(200, R"({"gateway_token":"a b"})")},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<CapturingSink>();
    support::log::reset_for_tests();
    ASSERT_TRUE(support::log::install(sink));
    {
      Refresh r;
      r.a.service().script(paths::gateway_token, {c.reply});
      EXPECT_EQ(r.refresh(), std::nullopt) << c.name;
      EXPECT_EQ(r.stored(), std::nullopt) << c.name;
    }
    support::log::reset_for_tests();
    const auto lines = sink->lines();
    const auto logged = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), "ridavavoviz_lib::license " + line) != lines.end();
    };
    EXPECT_EQ(logged("Gateway token refresh rejected status=401"), c.name == "401") << c.name;
    EXPECT_TRUE(logged("Refreshing device gateway authorization rejected=false")) << c.name;
    for (const auto& line : lines) EXPECT_EQ(line.find("lic-7f3a"), std::string::npos) << line;
  }
}

TEST(GatewayRefresh, ASignOutDuringTheRequestStoresNothing) {
  Refresh r;
  auto& app = r.a.app();
  const auto fresh = AccountStandIn::gateway_token_expiring(r.now_ms() + (100h / 1ms));
  r.a.service().server().on(paths::gateway_token, [&app, fresh](const test_support::ReceivedRequest&) {
    // No lock is held while the request is out, so the sign-out goes through.
    EXPECT_TRUE(license::write_license(app, std::nullopt, std::nullopt).has_value());
    return AccountStandIn::gateway_token(fresh);
  });
  EXPECT_EQ(r.refresh(), std::nullopt);
  EXPECT_EQ(r.stored(), std::nullopt);
}

TEST(GatewayRefresh, SavingIsBoundToTheRevisionOfTheSignIn) {
  Refresh r;
  auto page = r.a.sign_in_page();
  EXPECT_TRUE(
      page.call("save_gateway_token_if_current", {{"gatewayToken", "g.t"}, {"expectedRevision", r.revision}}).ok);
  EXPECT_EQ(r.stored(), "g.t");
  EXPECT_EQ(page.call("save_gateway_token_if_current", {{"gatewayToken", "g t"}, {"expectedRevision", r.revision}})
                .error_text(),
            "Invalid gateway token");
  ASSERT_TRUE(page.call("clear_license").ok);
  EXPECT_EQ(page.call("save_gateway_token_if_current", {{"gatewayToken", "g.t"}, {"expectedRevision", r.revision}})
                .error_text(),
            "The account changed before its gateway token could be saved");
  EXPECT_EQ(r.refresh(), std::nullopt);  // signed out: nothing to refresh
  EXPECT_EQ(r.requests(), 0u);
}

TEST(GatewayRefresh, TheExpiryClaim) {
  const auto token = [](const std::string& claims) { return "h." + support::crypto::base64url_encode(claims) + ".s"; };
  EXPECT_EQ(license::gateway::expiry_ms(token(R"({"exp":5})")), 5);
  EXPECT_EQ(license::gateway::expiry_ms(token(R"({"exp":-5})")), -5);
  EXPECT_EQ(license::gateway::expiry_ms("h." + support::crypto::base64url_encode(R"({"exp":5})")), 5);
  EXPECT_EQ(license::gateway::expiry_ms(token(R"({"exp":9223372036854775808})")), std::nullopt);
  EXPECT_EQ(license::gateway::expiry_ms(token(R"({"exp":5.5})")), std::nullopt);
  EXPECT_EQ(license::gateway::expiry_ms(token(R"({"exp":"5"})")), std::nullopt);
  EXPECT_EQ(license::gateway::expiry_ms("nodots"), std::nullopt);
  EXPECT_EQ(license::gateway::expiry_ms("h." + support::crypto::base64_encode(R"({"exp":5})") + "=.s"), std::nullopt);
}

}  // namespace
}  // namespace account_test
