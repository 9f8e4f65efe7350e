// The browser sign-in from the sign-in window: the start address the browser
// is sent to, the loopback callback (only this attempt's state counts), the
// PKCE pair, the code exchange, cancelling, the 300 s wait on the session's
// clock, the invitation check and one sign-in at a time.
#include <boost/url/parse.hpp>

#include <map>

#include <gtest/gtest.h>

#include "edu-gateway/src/account/oauth.hpp"
#include "support/runtime.hpp"
#include "tests/edu/edu_app.hpp"
#include "tests/harness/http_probe.hpp"

namespace edu_test {
namespace {

using namespace std::chrono_literals;
using edu::session::EduPhase;
using test_support::AccountStandIn;
using test_support::Reply;
namespace paths = test_support::account_paths;

// The query is held twice: `query` keeps order and repeats for comparing the sequence of keys, and
// `value` gives a lookup by name, where a repeated key keeps its last value.
struct StartAddress {
  std::string origin_and_path;
  std::vector<std::pair<std::string, std::string>> query;  // in order
  std::map<std::string, std::string> value;
};

StartAddress parse_start(const std::string& url) {
  StartAddress out;
  auto parsed = boost::urls::parse_absolute_uri(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  // EXPECT_TRUE records the failure but does not leave the function, so this return keeps `parsed`
  // from being read without a value.
  if (!parsed) return out;
  out.origin_and_path = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority()) +
                        std::string(parsed->encoded_path());
  for (const auto& p : parsed->params()) {
    out.query.emplace_back(p.key, p.value);
    out.value[p.key] = p.value;
  }
  return out;
}

// The browser's visit to the loopback address, as the account service sends it back.
test_support::ProbeAnswer call_back(const StartAddress& start, const std::string& query) {
  // The port is read from the start address of this attempt. at() throws when the key is missing,
  // so a bad address ends the test here.
  const auto port = static_cast<std::uint16_t>(std::stoi(start.value.at("port")));
  const std::string host = "127.0.0.1:" + start.value.at("port");
  return test_support::exchange(port, test_support::http_request("GET", "/callback?" + query, {{"host", host}}));
}

std::vector<std::string> keys(const StartAddress& start) {
  std::vector<std::string> out;
  for (const auto& [k, v] : start.query) out.push_back(k);
  return out;
}

// gtest builds a new fixture, and so a new app, for each test. SetUp scripts a sign-in that
// succeeds: a token from the exchange, then a credential for "alan".
class BrowserSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.service().script(paths::exchange, {AccountStandIn::signed_in("browser-token")});
    app_.service().script(paths::credential, {Reply::json(200, AccountStandIn::credential("alan"))});
  }
  // Starts a sign-in and gives its pending answer and the address the browser was sent to.
  std::pair<test_support::PendingCall, StartAddress> begin(test_support::FakePage& page, Json input,
                                                           std::size_t attempt = 0) {
    // invoke() hands back a call that can stay unanswered until a callback, a cancel or the
    // timeout, so the test can act in between.
    auto pending = page.invoke("edu_sign_in_oauth", {{"input", std::move(input)}});
    const auto opened = app_.browser().wait_opened(attempt);
    EXPECT_TRUE(opened.has_value());
    return {pending, parse_start(opened.value_or(""))};
  }
  static Json github(std::optional<std::string> invite = std::nullopt) {
    Json input = {{"provider", "github"}, {"remember", false}};
    if (invite) input["invite"] = *invite;
    return input;
  }

  EduApp app_;
};

TEST_F(BrowserSignIn, TheStartAddressCarriesItsKeysInOrderAndTheChallengeOfTheVerifierSent) {
  auto page = app_.sign_in_page();
  // The invitation goes in with outer spaces, lower case and a dash. " abcd-efgh " must be
  // trimmed, lose its dash and be put in upper case, giving ABCDEFGH in the address.
  auto [pending, start] = begin(page, github(" abcd-efgh "));
  EXPECT_EQ(start.origin_and_path, app_.service().server().origin() + "/desktop/oauth/start");
  EXPECT_EQ(keys(start), (std::vector<std::string>{"provider", "port", "state", "code_challenge", "invite"}));
  EXPECT_EQ(start.value["provider"], "github");
  EXPECT_EQ(start.value["invite"], "ABCDEFGH");
  EXPECT_EQ(start.value["state"].size(), 43u);
  EXPECT_EQ(app_.state()->inner()->phase, EduPhase::signingIn);

  // A callback with another state is not this attempt's: 404, and the wait goes on.
  EXPECT_EQ(call_back(start, "code=stolen&state=" + std::string(43, 'A')).status, 404);
  // The refused state had 43 characters like the real one, so it was turned away for its content
  // and not its length.
  EXPECT_FALSE(pending.wait(50ms).has_value());

  const auto page_answer = call_back(start, "code=the-code&state=" + start.value["state"]);
  EXPECT_EQ(page_answer.status, 200);
  const auto reply = pending.wait();
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->ok) << reply->error_text();

  const auto exchanged = app_.service().received(paths::exchange);
  ASSERT_EQ(exchanged.size(), 1u);
  const auto body = Json::parse(exchanged[0].body);
  // Looked for in the raw text, because the parsed object does not show the order on the wire.
  // Offset 1 is right behind the opening brace.
  EXPECT_EQ(exchanged[0].body.find("\"code\""), 1u);  // "code" first, then "codeVerifier"
  EXPECT_EQ(body["code"], "the-code");
  // The browser carried just the challenge. Deriving it again from the verifier in the exchange
  // must give the same text, which ties both to one attempt.
  EXPECT_EQ(edu_gateway::oauth::challenge(body["codeVerifier"].get<std::string>()), start.value["code_challenge"]);
  // The state is visible in the browser's address, so a verifier equal to it would be given away
  // there.
  EXPECT_NE(body["codeVerifier"], start.value["state"]);
  EXPECT_FALSE(exchanged[0].header("authorization").has_value());
  // The credential was fetched with the exchanged token.
  EXPECT_EQ(app_.service().received(paths::credential).at(0).header("authorization"), "Bearer browser-token");
}

TEST_F(BrowserSignIn, ABlankInvitationAddsNoKeyAndAnInvalidOneIsRefusedFirst) {
  auto page = app_.sign_in_page();
  EXPECT_EQ(page.call("edu_sign_in_oauth", {{"input", github("abc")}}).error_text(), "EDU_INVITE_INVALID");
  EXPECT_TRUE(app_.browser().opened().empty());
  EXPECT_EQ(app_.state()->inner()->phase, EduPhase::signedOut);

  // Three spaces count as no invitation, not as an invalid one, so the address has four keys where
  // the test above has five.
  auto [pending, start] = begin(page, github("   "));
  EXPECT_EQ(keys(start), (std::vector<std::string>{"provider", "port", "state", "code_challenge"}));
  ASSERT_TRUE(page.call("edu_cancel_oauth").ok);
  EXPECT_EQ(pending.wait()->error_text(), "EDU_OAUTH_CANCELLED");
}

TEST_F(BrowserSignIn, CancellingEndsTheWaitAndACancelWithNothingRunningChangesNothing) {
  auto page = app_.sign_in_page();
  const auto idle = page.call("edu_cancel_oauth");
  ASSERT_TRUE(idle.ok);
  EXPECT_EQ(idle.text, "null");

  auto [pending, start] = begin(page, github());
  ASSERT_TRUE(page.call("edu_cancel_oauth").ok);
  const auto reply = pending.wait();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->error_text(), "EDU_OAUTH_CANCELLED");
  EXPECT_EQ(app_.state()->inner()->phase, EduPhase::signedOut);
  EXPECT_TRUE(app_.service().received(paths::exchange).empty());
  // The listener is closed with the attempt.
  EXPECT_ANY_THROW(test_support::ProbeConnection(static_cast<std::uint16_t>(std::stoi(start.value["port"]))));
}

TEST_F(BrowserSignIn, NoCallbackWithinThreeHundredSecondsOfTheBrowserOpening) {
  auto page = app_.sign_in_page();
  auto [pending, start] = begin(page, github());
  // The wait must already sleep on the manual clock before time is moved. Otherwise the 299 s
  // could pass before the deadline is set, and the last second would not reach it.
  ASSERT_TRUE(runtime::await_sleepers(app_.clock(), 1));
  app_.clock().advance(299s);
  EXPECT_FALSE(pending.wait(50ms).has_value());
  app_.clock().advance(1s);
  const auto reply = pending.wait();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->error_text(), "EDU_OAUTH_TIMEOUT");
  EXPECT_EQ(app_.state()->inner()->phase, EduPhase::signedOut);
}

TEST_F(BrowserSignIn, OneSignInAtATime) {
  auto page = app_.sign_in_page();
  auto [first, start] = begin(page, github());
  // Both ways of signing in share one slot: while the browser attempt is pending, a second browser
  // sign-in and a password sign-in are each refused.
  EXPECT_EQ(page.call("edu_sign_in_oauth", {{"input", github()}}).error_text(), "EDU_BUSY");
  EXPECT_EQ(page.call("edu_sign_in", {{"input", {{"username", "ada"}, {"password", "pw"}, {"remember", false}}}})
                .error_text(),
            "EDU_BUSY");
  EXPECT_EQ(app_.browser().opened().size(), 1u);
  // The first one still runs to its end.
  EXPECT_EQ(call_back(start, "error=not_authorised&state=" + start.value["state"]).status, 200);
  // The error's name matters: not_authorised gives this code of its own, while access_denied in
  // the table below ends as the general EDU_OAUTH_FAILED.
  EXPECT_EQ(first.wait()->error_text(), "EDU_OAUTH_NOT_AUTHORISED");
}

TEST_F(BrowserSignIn, TheOutcomesOfTheCallbackAndTheExchange) {
  struct Case {
    std::string query;  // after the state
    std::optional<Reply> exchange;
    std::string code;
  };
  // A 403 is told apart by the code in its body, a 400 counts as a plain failure, and a 200
  // without a token is an invalid response.
  const Case cases[] = {
      {"error=access_denied", std::nullopt, "EDU_OAUTH_FAILED"},
      {"code=c", AccountStandIn::refused(400), "EDU_OAUTH_FAILED"},
      {"code=c", AccountStandIn::refused(403, "INVITE_REQUIRED"), "EDU_INVITE_REQUIRED"},
      {"code=c", AccountStandIn::refused(403, "NOT_AUTHORISED"), "EDU_OAUTH_NOT_AUTHORISED"},
      {"code=c", Reply::json(200, "{}"), "EDU_INVALID_RESPONSE"},
  };
  for (const auto& c : cases) {
    EduApp app;
    if (c.exchange) app.service().script(paths::exchange, {*c.exchange});
    auto page = app.sign_in_page();
    auto pending = page.invoke("edu_sign_in_oauth", {{"input", github()}});
    const auto start = parse_start(app.browser().wait_opened(0).value_or(""));
    call_back(start, c.query + "&state=" + start.value.at("state"));
    const auto reply = pending.wait();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->error_text(), c.code) << c.query;
    EXPECT_EQ(app.state()->inner()->phase, EduPhase::signedOut) << c.query;
  }
}

TEST_F(BrowserSignIn, ABrowserThatCannotOpenFailsAtOnce) {
  app_.browser().fail_with("no browser");
  auto page = app_.sign_in_page();
  // The manual clock is not moved, so this answer cannot come from the 300 s wait.
  EXPECT_EQ(page.call("edu_sign_in_oauth", {{"input", github()}}).error_text(), "EDU_OAUTH_FAILED");
  EXPECT_EQ(app_.state()->inner()->phase, EduPhase::signedOut);
}

TEST_F(BrowserSignIn, OnlyTheSignInWindowStartsOne) {
  auto main = app_.main_page();
  EXPECT_EQ(main.call("edu_sign_in_oauth", {{"input", github()}}).error_text(), "EDU_UNAVAILABLE");
  // A cancel with nothing running succeeds from the sign-in window, so the refusal here comes from
  // the window and not from the state.
  EXPECT_EQ(main.call("edu_cancel_oauth").error_text(), "EDU_UNAVAILABLE");
  EXPECT_TRUE(app_.browser().opened().empty());
}

TEST(BrowserProviders, TheStatusListsTheOfferedProvidersOnceEachInTheirOrder) {
  struct Case {
    Reply answer;
    std::vector<std::string> shown;
  };
  // An entry may be a name or an object with the name as its key. In the second row
  // {"google":null} counts, while {"github":1} and 7 are dropped. A 500 gives no providers even
  // with a readable body.
  const Case cases[] = {
      {Reply::json(200, R"({"providers":["github","apple","google","github"]})"), {"github", "google"}},
      {Reply::json(200, R"({"providers":[{"google":null},{"github":1},7]})"), {"google"}},
      {Reply::json(200, R"({"providers":[]})"), {}},
      {Reply::json(500, R"({"providers":["github"]})"), {}},
  };
  for (const auto& c : cases) {
    EduApp app;
    app.service().script(paths::providers, {c.answer});
    auto page = app.sign_in_page();
    edu::session::start(app.app());
    ASSERT_TRUE(app.service().server().wait_for(1, paths::providers));
    // The list comes in after start() has returned, so the status is read only once the
    // announcement is there. With nothing to show, none is awaited.
    if (!c.shown.empty()) {
      ASSERT_TRUE(page.wait_event("edu-session-changed"));
    }
    const auto status = page.call("edu_status");
    std::vector<std::string> shown;
    for (const auto& p : status.value["providers"]) shown.push_back(p.get<std::string>());
    EXPECT_EQ(shown, c.shown) << c.answer.body;
  }
}

}  // namespace
}  // namespace edu_test
