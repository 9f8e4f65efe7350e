#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "edu-gateway/src/account/account.hpp"
#include "tests/harness/account_stand_in.hpp"
#include "tests/harness/run_coroutine.hpp"
#include "tests/harness/waits.hpp"

namespace {
using namespace edu_gateway::account;
using namespace std::chrono_literals;
using test_support::AccountStandIn;
using test_support::Reply;
using test_support::StreamControl;
namespace paths = test_support::account_paths;
using edu_gateway::Url;

class AccountService : public ::testing::Test {
 protected:
  test_support::Runtime runtime;  // before the clients, so it outlives them
  AccountStandIn service;
  std::shared_ptr<AccountClient> client = service.client();
  Bearer bearer = Bearer::from_stored("bearer-token").value();

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    // Turns an awaitable into a plain value, so a test body can call the client's coroutines
    // without being one itself.
    return runtime.run(std::move(work));
  }
  template <class T>
  std::string code_of(const EduResult<T>& result) {
    // Success gets a word of its own, so a table can list good and bad outcomes in one column of
    // text.
    return result ? "success" : result.error().code;
  }
};

TEST_F(AccountService, SignInSendsTheNormalisedIdentityAndTakesTheSetAuthToken) {
  service.script(paths::sign_in, {AccountStandIn::signed_in("tok-123.ABC")});
  const auto identity = Identity::parse(" Ada@Example.ORG ").value();
  auto bearer = run(client->sign_in(identity.text(), support::Secret("pa\"ss w\\rd"), true));
  ASSERT_TRUE(bearer.has_value()) << bearer.error().code;
  EXPECT_EQ(bearer->expose(), "tok-123.ABC");

  const auto seen = service.received(paths::sign_in).at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"username":"ada@example.org","password":"pa\"ss w\\rd","rememberMe":true})");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("accept"), "application/json");
  EXPECT_EQ(seen.header("user-agent"), AccountStandIn::user_agent);
  // The fixture's client has a bearer at hand, but signing in must not send one.
  EXPECT_EQ(seen.count("authorization"), 0u);
}

TEST_F(AccountService, SignInAnswersThatGiveNoBearer) {
  struct Case {
    const char* what;
    Reply reply;
    const char* code;
  };
  // A bearer is taken only from a 200 with a usable header. A 201 is refused although its token
  // would do, and an empty or a 4097-character token spoils a 200. Refusals are told apart by
  // status and by the service's code, so BANNED_USER turns a 403 into a disabled account.
  const Case cases[] = {
      {"200 without set-auth-token", Reply::json(200, "{}"), "EDU_INVALID_RESPONSE"},
      {"token of 4097 characters", AccountStandIn::signed_in(std::string(4097, 't')), "EDU_INVALID_RESPONSE"},
      {"empty token", AccountStandIn::signed_in(""), "EDU_INVALID_RESPONSE"},
      {"201 with a token", Reply::json(201, "{}", {{"set-auth-token", "tok"}}), "EDU_INVALID_RESPONSE"},
      {"wrong password", AccountStandIn::refused(401), "EDU_INVALID_CREDENTIALS"},
      {"banned", AccountStandIn::refused(403, "BANNED_USER"), "EDU_ACCOUNT_DISABLED"},
      {"redirect", Reply::json(302, "{}", {{"location", "/api/auth/elsewhere"}}), "EDU_INVALID_RESPONSE"},
  };
  for (const auto& c : cases) {
    // The path is scripted again on each pass, so a row is answered by its own reply.
    service.script(paths::sign_in, {c.reply});
    EXPECT_EQ(code_of(run(client->sign_in("ada", support::Secret("pw"), false))), c.code) << c.what;
  }
  EXPECT_TRUE(service.received("/api/auth/elsewhere").empty());  // redirects are not followed
}

// Every operation's method, path, bearer and exact body.
TEST_F(AccountService, OperationsSendTheirRequestsAsDeclared) {
  // All the replies are set up first and all the requests are compared at the end, so the table
  // below can hold every expectation in one place.
  service.script(paths::exchange, {AccountStandIn::signed_in("t")});
  // Two operations use this path: terms_version reads the version and accept_terms sends it back.
  // One scripted reply serves both.
  service.script(paths::tos, {Reply::json(200, R"({"version":"2025-01"})")});
  service.script(paths::change_password, {Reply::json(200, "{}")});
  service.script(paths::set_password, {Reply::json(200, "{}")});
  service.script(paths::sign_up, {Reply::json(200, R"({"pendingReview":true,"email":"a@b.c","domainListed":false})")});
  service.script(paths::email_code, {Reply::json(200, "{}")});
  service.script(paths::request_access, {Reply::json(200, "{}")});
  service.script(paths::invites, {Reply::json(200, R"({"invited":[]})")});
  service.script(paths::providers, {Reply::json(200, R"({"providers":[]})")});
  service.script(paths::sign_out, {Reply::json(204, "")});
  service.script(paths::credential, {Reply::json(200, AccountStandIn::credential())});

  ASSERT_TRUE(run(client->exchange({support::Secret("the-code"), support::Secret("the-verifier")})));
  ASSERT_TRUE(run(client->credential_once(bearer, std::nullopt)));
  ASSERT_TRUE(run(client->terms_version(bearer)));
  ASSERT_TRUE(run(client->accept_terms(bearer, "2025-01")));
  // The current password keeps its outer spaces, as the expected body " old " shows. Trimming it
  // would send a different password.
  ASSERT_TRUE(run(client->change_password(bearer, support::Secret(" old "), support::Secret("new-password"))));
  ASSERT_TRUE(run(client->set_password(bearer, support::Secret("fresh-password"))));
  ASSERT_TRUE(run(client->sign_up({.email = " Ada@Uni.EDU ",
                                   .email_code = support::Secret(" 123456 "),
                                   .password = support::Secret("long-enough"),
                                   .invite_code = "abcd-efgh",
                                   .remember_me = true,
                                   .name = "Ada",
                                   .source = "friend"})));
  // Here a missing invitation is written as null, unlike in sign_up, where the key is left out.
  ASSERT_TRUE(run(client->send_email_code("Ada@Uni.edu", std::nullopt)));
  // The name is trimmed to "Ada L". An affiliation of blanks is treated like an unset one, so
  // neither it nor field reaches the body.
  ASSERT_TRUE(run(client->request_access(
      {.email = "ada@uni.edu", .name = " Ada L ", .affiliation = "  ", .field = std::nullopt, .source = "web"})));
  ASSERT_TRUE(run(client->invites(bearer)));
  // This returns a plain list and not a result, so there is no success to assert; the request
  // itself is checked below.
  run(client->providers());
  ASSERT_TRUE(run(client->sign_out(bearer)));

  // An empty body marks a GET, for which the loop also expects no content-type header.
  struct Expect {
    const char* path;
    const char* method;
    bool bearer;
    std::optional<std::string> body;
  };
  const Expect expected[] = {
      {paths::exchange, "POST", false, R"({"code":"the-code","codeVerifier":"the-verifier"})"},
      {paths::credential, "POST", true, "{}"},
      {paths::tos, "GET", true, std::nullopt},
      {paths::change_password, "POST", true, R"({"currentPassword":" old ","newPassword":"new-password"})"},
      {paths::set_password, "POST", true, R"({"password":"fresh-password"})"},
      {paths::sign_up, "POST", false,
       R"({"inviteCode":"ABCDEFGH","email":"ada@uni.edu","emailCode":"123456","password":"long-enough","rememberMe":true,"name":"Ada","source":"friend"})"},
      {paths::email_code, "POST", false, R"({"email":"ada@uni.edu","inviteCode":null})"},
      {paths::request_access, "POST", false, R"({"email":"ada@uni.edu","name":"Ada L","source":"web"})"},
      {paths::invites, "GET", true, std::nullopt},
      {paths::providers, "GET", false, std::nullopt},
      {paths::sign_out, "POST", true, "{}"},
  };
  for (const auto& e : expected) {
    const auto all = service.received(e.path);
    // The terms path is the one that is used twice. Both sides would be character pointers, so one
    // is made a std::string to compare the text and not the addresses.
    ASSERT_EQ(all.size(), e.path == std::string(paths::tos) ? 2u : 1u) << e.path;
    // The first request is the one described by the table. For the terms path that is the read;
    // the later acceptance is checked after the loop.
    const auto& seen = all.front();
    EXPECT_EQ(seen.method, e.method) << e.path;
    EXPECT_EQ(seen.header("authorization"), e.bearer ? std::optional<std::string>("Bearer bearer-token") : std::nullopt)
        << e.path;
    EXPECT_EQ(seen.header("accept"), "application/json") << e.path;
    EXPECT_EQ(seen.header("content-type"),
              e.body ? std::optional<std::string>("application/json") : std::optional<std::string>())
        << e.path;
    if (e.body) {
      EXPECT_EQ(seen.body, *e.body) << e.path;
    }
  }
  EXPECT_EQ(service.received(paths::tos).at(1).body, R"({"version":"2025-01"})");
}

TEST_F(AccountService, InputRulesRefuseBeforeAnythingIsSent) {
  // "seven77" has seven characters, which is too short, while the email and the code are valid, so
  // the password alone decides the result.
  EXPECT_EQ(code_of(run(client->sign_up(
                {.email = "a@b.c", .email_code = support::Secret("123456"), .password = support::Secret("seven77")}))),
            "EDU_PASSWORD_REJECTED");
  EXPECT_EQ(
      code_of(run(client->sign_up(
          {.email = "a@b.c", .email_code = support::Secret("12345"), .password = support::Secret("long-enough")}))),
      "EDU_EMAIL_CODE_INVALID");
  // The grouping matters here. "ABCDEF" without hyphens gets past the input check in the next test
  // and "abcd-efgh" is accepted above, but "AB-CD-EF" is refused.
  EXPECT_EQ(code_of(run(client->sign_up({.email = "a@b.c",
                                         .email_code = support::Secret("123456"),
                                         .password = support::Secret("long-enough"),
                                         .invite_code = "AB-CD-EF"}))),
            "EDU_INVITE_INVALID");
  EXPECT_EQ(code_of(run(client->send_email_code("no-at-sign", std::nullopt))), "EDU_INVALID_INPUT");
  EXPECT_EQ(code_of(run(client->set_password(bearer, support::Secret("short")))), "EDU_PASSWORD_REJECTED");
  EXPECT_EQ(code_of(run(client->change_password(bearer, support::Secret(""), support::Secret("new-password")))),
            "EDU_INVALID_INPUT");
  EXPECT_EQ(code_of(run(client->request_access({.email = "@x.y"}))), "EDU_INVALID_INPUT");
  for (const char* path :
       {paths::sign_up, paths::email_code, paths::set_password, paths::change_password, paths::request_access})
    EXPECT_TRUE(service.received(path).empty()) << path;
}

TEST_F(AccountService, SignUpAnswerIsCheckedAgainstTheInvitation) {
  const Reply open = Reply::json(200, R"({"pendingReview":false,"email":"a@b.c","domainListed":true})");
  service.script(paths::sign_up, {open});
  // An invitation made only of blanks counts as none, so the sign-up goes out as an open one.
  SignUp input{.email = "a@b.c",
               .email_code = support::Secret("123456"),
               .password = support::Secret("long-enough"),
               .invite_code = "   "};
  auto accepted = run(client->sign_up(input));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().code;
  EXPECT_FALSE(accepted->pending_review);
  EXPECT_TRUE(accepted->domain_listed);
  EXPECT_EQ(service.received(paths::sign_up).at(0).body.find("inviteCode"), std::string::npos);  // blank: left out

  // The answer that was accepted a moment ago is now refused, because it does not fit a sign-up
  // with an invitation. The client compares the reply with what it sent and does not trust the
  // status 200 alone.
  input.invite_code = "ABCDEF";
  EXPECT_EQ(code_of(run(client->sign_up(input))), "EDU_INVALID_RESPONSE");
  // This answer lacks domainListed. The test of all operations gets the same pendingReview with
  // that key present and is accepted, so the missing member is what fails.
  service.script(paths::sign_up, {Reply::json(200, R"({"pendingReview":true,"email":"a@b.c"})")});
  EXPECT_EQ(code_of(run(client->sign_up(input))), "EDU_INVALID_RESPONSE");
  service.script(paths::sign_up, {AccountStandIn::refused(429, "SIGNUP_FULL")});
  EXPECT_EQ(code_of(run(client->sign_up(input))), "EDU_SIGNUP_FULL");
}

TEST_F(AccountService, AnswerDocumentsAreReadWhole) {
  // The smallest readable answer: an entry needs only joinedAt. A missing inviter, username or
  // email reads as absent, a missing disabled reads as false, and the unknown key "extra" is
  // skipped.
  service.script(paths::invites, {Reply::json(200, R"({"invited":[{"joinedAt":"2025-03-01","extra":1}]})")});
  auto graph = run(client->invites(bearer));
  ASSERT_TRUE(graph.has_value());
  ASSERT_EQ(graph->invited.size(), 1u);
  EXPECT_FALSE(graph->invited_by.has_value());
  EXPECT_EQ(graph->invited[0].joined_at, "2025-03-01");
  EXPECT_FALSE(graph->invited[0].username || graph->invited[0].email || graph->invited[0].disabled);

  // Each body has one flaw: no joinedAt, no invited list, a repeated key, text after the document,
  // and a flag given as a string. One bad entry makes the whole answer unreadable; the client does
  // not return the rest of the list.
  const char* unreadable[] = {
      R"({"invited":[{"username":"bob"}]})",
      R"({"invitedBy":null})",
      R"({"invited":[],"invited":[]})",
      R"({"invited":[]} trailing)",
      R"({"invited":[{"joinedAt":"x","disabled":"yes"}]})",
  };
  for (const char* body : unreadable) {
    service.script(paths::invites, {Reply::json(200, body)});
    EXPECT_EQ(code_of(run(client->invites(bearer))), "EDU_INVALID_RESPONSE") << body;
  }
  service.script(paths::tos, {Reply::json(200, R"({"version":5})")});
  EXPECT_EQ(code_of(run(client->terms_version(bearer))), "EDU_INVALID_RESPONSE");
}

TEST_F(AccountService, ProvidersKeepKnownNamesAndNeverFail) {
  // Names are matched exactly, so "GOOGLE" is dropped together with the number. Order and repeats
  // are kept, which is why github appears twice in the expected list.
  service.script(paths::providers, {Reply::json(200, R"({"providers":["github","GOOGLE",1,"google","github"]})")});
  using edu_gateway::oauth::Provider;
  EXPECT_EQ(run(client->providers()), (std::vector<Provider>{Provider::github, Provider::google, Provider::github}));
  // A server error, a missing key and broken JSON all end in an empty list, since the return type
  // has no room for an error.
  for (const Reply& reply :
       {AccountStandIn::refused(500), Reply::json(200, R"({"other":[]})"), Reply::json(200, "[")}) {
    service.script(paths::providers, {reply});
    EXPECT_TRUE(run(client->providers()).empty());
  }
}

TEST_F(AccountService, ChangePasswordReplacementBearerIsOptional) {
  // The three replies are used in order, one for each call below: no token, a good token and a
  // token with a space in it.
  service.script(paths::change_password, {Reply::json(200, "{}"), AccountStandIn::signed_in("replacement"),
                                          AccountStandIn::signed_in("bad token")});
  const support::Secret old_pw("old"), new_pw("new-password");
  auto none = run(client->change_password(bearer, old_pw, new_pw));
  ASSERT_TRUE(none.has_value());
  // The result has two layers. The outer one says whether the password was changed, the inner one
  // whether a replacement bearer came with it.
  EXPECT_FALSE(none->has_value());
  auto replaced = run(client->change_password(bearer, old_pw, new_pw));
  ASSERT_TRUE(replaced.has_value() && replaced->has_value());
  EXPECT_EQ((*replaced)->expose(), "replacement");
  auto invalid = run(client->change_password(bearer, old_pw, new_pw));
  // The password has already been changed by the time the token is read, so an unusable token must
  // not turn the call into a failure. The caller just gets no replacement.
  ASSERT_TRUE(invalid.has_value());
  EXPECT_FALSE(invalid->has_value());
  service.script(paths::change_password, {AccountStandIn::refused(400, "INVALID_PASSWORD")});
  EXPECT_EQ(code_of(run(client->change_password(bearer, old_pw, new_pw))), "EDU_WRONG_PASSWORD");
}

// ---------------------------------------------------------------------------
// Credential and its retry policies.

TEST_F(AccountService, CredentialIsParsedForTheExpectedStudent) {
  service.script(paths::credential, {Reply::json(200, AccountStandIn::credential("ada"))});
  auto credential = run(client->credential_once(bearer, "ada"));
  ASSERT_TRUE(credential.has_value()) << credential.error().code;
  EXPECT_EQ(credential->user.username, "ada");
  EXPECT_EQ(credential->key.expose(), "gk-test-key");
  // The same answer for "ada" is served again, but another student is expected, so a well-formed
  // credential is still refused.
  EXPECT_EQ(code_of(run(client->credential_once(bearer, "bob"))), "EDU_INVALID_RESPONSE");

  service.script(paths::credential, {AccountStandIn::refused(403, "TOS_REQUIRED")});
  // The service's code wins over the status: a 403 whose code cannot be read gives
  // EDU_NOT_ALLOWED, as the test of body sizes shows.
  EXPECT_EQ(code_of(run(client->credential_once(bearer, std::nullopt))), "EDU_TERMS_REQUIRED");
  service.script(paths::credential, {Reply::json(200, "{not json")});
  EXPECT_EQ(code_of(run(client->credential_once(bearer, std::nullopt))), "EDU_INVALID_RESPONSE");
}

TEST_F(AccountService, PlainTryAgainIsRetriedOnceAfter250ms) {
  service.script(paths::credential,
                 {AccountStandIn::refused(409, "RETRY"), Reply::json(200, AccountStandIn::credential())});
  ASSERT_TRUE(run(client->credential(bearer, std::nullopt)));
  auto at = service.arrivals(paths::credential);
  ASSERT_EQ(at.size(), 2u);
  // Only the lower bound is checked, as a busy machine may stretch the gap but must not shorten
  // it.
  EXPECT_GE(at[1] - at[0], 250ms);

  AccountStandIn twice;
  twice.script(paths::credential, {AccountStandIn::refused(503, "REVOCATION_PENDING")});
  auto result = run(twice.client()->credential(bearer, std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "EDU_TRY_AGAIN");
  EXPECT_FALSE(result.error().wait.has_value());
  EXPECT_EQ(twice.arrivals(paths::credential).size(), 2u);

  // A wait named by the service is not retried here.
  AccountStandIn named;
  named.script(paths::credential, {AccountStandIn::refused(429, "TOO_SOON", "3")});
  auto waited = run(named.client()->credential(bearer, std::nullopt));
  // The "3" from the service is passed on as three seconds, so the caller can decide whether to
  // wait. The single arrival shows that credential itself did not.
  EXPECT_EQ(waited.error().wait, 3s);
  EXPECT_EQ(named.arrivals(paths::credential).size(), 1u);
}

TEST_F(AccountService, CredentialWhenReadyHonoursRetryAfter) {
  auto options = service.options();
  // Scales the waits so that the test stays short: a named wait of 2 seconds takes 40 ms here.
  options.wait_second = 20ms;  // one second of the service's waits
  auto fast = service.client(options);

  service.script(paths::credential, {AccountStandIn::refused(429, "TOO_SOON", "2")});
  auto result = run(fast->credential_when_ready(bearer, std::nullopt, 4));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "EDU_TRY_AGAIN");
  // The reported wait stays in the service's own seconds and is not scaled by wait_second.
  EXPECT_EQ(result.error().wait, 2s);
  auto at = service.arrivals(paths::credential);
  // Four waits are allowed, and each is followed by a new request: the first one plus four makes
  // five.
  ASSERT_EQ(at.size(), 5u);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 40ms) << i;

  AccountStandIn later;
  // A plus sign in front of the number is accepted. "+3" means three seconds, which at 20 ms each
  // gives the 60 ms checked below.
  later.script(paths::credential,
               {AccountStandIn::refused(429, "TOO_SOON", "+3"), Reply::json(200, AccountStandIn::credential())});
  auto opts = later.options();
  opts.wait_second = 20ms;
  ASSERT_TRUE(run(later.client(opts)->credential_when_ready(bearer, std::nullopt, 4)));
  auto got = later.arrivals(paths::credential);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_GE(got[1] - got[0], 60ms);

  AccountStandIn none;
  // With no waits allowed the first refusal is returned at once, still carrying its one second.
  // The normal time scale can be used because nothing is slept through.
  none.script(paths::credential, {AccountStandIn::refused(429, "TOO_SOON", "1")});
  auto no_waits = run(none.client()->credential_when_ready(bearer, std::nullopt, 0));
  EXPECT_EQ(no_waits.error().wait, 1s);
  EXPECT_EQ(none.arrivals(paths::credential).size(), 1u);
}

// ---------------------------------------------------------------------------
// Bodies, time limits and transport.

TEST_F(AccountService, AnswerBodiesAreCappedAt64KiB) {
  const std::string doc = AccountStandIn::credential();
  // Spaces after a JSON document are allowed, so padding changes the length and nothing else. This
  // body is exactly max_body long and the second reply is one byte longer, which puts the two on
  // either side of the limit.
  const std::string exact = doc + std::string(max_body - doc.size(), ' ');
  service.script(paths::credential, {Reply::json(200, exact), Reply::json(200, exact + " ")});
  EXPECT_TRUE(run(client->credential_once(bearer, std::nullopt)).has_value());
  EXPECT_EQ(code_of(run(client->credential_once(bearer, std::nullopt))), "EDU_INVALID_RESPONSE");

  // An oversize error body is not read, so its code is lost and the status decides.
  const std::string big = R"({"code":"TOS_REQUIRED","pad":")" + std::string(70000, 'x') + "\"}";
  service.script(paths::credential, {Reply::json(403, big)});
  EXPECT_EQ(code_of(run(client->credential_once(bearer, std::nullopt))), "EDU_NOT_ALLOWED");
}

TEST_F(AccountService, StalledBodyRunsIntoTheRequestLimit) {
  auto options = service.options();
  // A short limit keeps each of the two stalled requests to about a second and a half.
  options.request_limit = 1500ms;
  auto quick = service.client(options);

  // The control sends the start of a body and is never told to finish, so only the request limit
  // can end the read. Status 200 has already arrived by then, yet the result is a network error,
  // as there is no whole answer to judge.
  auto ok_stall = std::make_shared<StreamControl>();
  service.script(paths::credential, {Reply::event_stream(ok_stall, 200)});
  ok_stall->send(R"({"gatewayBaseUrl":)");
  EXPECT_EQ(code_of(run(quick->credential_once(bearer, std::nullopt))), "EDU_NETWORK");

  // The same stall in an error answer loses only the service's code.
  auto error_stall = std::make_shared<StreamControl>();
  service.script(paths::credential, {Reply::event_stream(error_stall, 403)});
  error_stall->send(R"({"code":"TOS_REQUIRED")");
  EXPECT_EQ(code_of(run(quick->credential_once(bearer, std::nullopt))), "EDU_NOT_ALLOWED");
}

TEST_F(AccountService, TransportFailuresAreNetworkErrors) {
  // The stand-in's authority is a setting: without it the certificate is refused.
  auto untrusting =
      AccountClient::create(service.account_origin(), AccountStandIn::gateway_origin(), "ua", AccountStandIn::http())
          .value();
  EXPECT_EQ(code_of(run(untrusting->sign_in("ada", support::Secret("pw"), false))), "EDU_NETWORK");
  // The connection fails before any request is sent, so the password never leaves the client.
  EXPECT_TRUE(service.received(paths::sign_in).empty());

  // A port where nothing listens.
  std::uint16_t port;
  {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
    // which leaves a port number that was valid a moment ago and that nobody listens on.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto nowhere =
      AccountClient::create(*Url::parse("https://localhost:" + std::to_string(port)), AccountStandIn::gateway_origin(),
                            "ua", AccountStandIn::http(), service.options())
          .value();
  EXPECT_EQ(code_of(run(nowhere->sign_in("ada", support::Secret("pw"), false))), "EDU_NETWORK");
}

TEST(AccountClientCreate, OnlyBareHttpsOriginsWithAHostName) {
  // The gateway is valid throughout the loop, so each refusal is caused by the account origin.
  // Even an empty query, as in "/?", is enough.
  const auto gateway = *Url::parse("https://gateway.example");
  for (const char* origin : {"http://account.example", "https://account.example/api", "https://127.0.0.1",
                             "https://[::1]", "https://user@account.example", "https://account.example/?"}) {
    auto client = AccountClient::create(*Url::parse(origin), gateway, "ua", AccountStandIn::http());
    ASSERT_FALSE(client.has_value()) << origin;
    EXPECT_EQ(client.error().code, "EDU_INTERNAL") << origin;
  }
  // The second origin is held to the same rule: here the account side is valid and the plain http
  // gateway is refused.
  EXPECT_FALSE(
      AccountClient::create(gateway, *Url::parse("http://gateway.example"), "ua", AccountStandIn::http()).has_value());
  EXPECT_TRUE(AccountClient::create(*Url::parse("https://account.example:8443/"), gateway, "ua", AccountStandIn::http())
                  .has_value());
}

// ---------------------------------------------------------------------------
// Sign-out.

TEST_F(AccountService, SignOutStatuses) {
  // Each row is tried through both forms of sign-out. The coroutine reports a code, while the
  // blocking form only says whether the sign-out was confirmed.
  struct Case {
    Reply reply;
    const char* code;
    bool blocking;
  };
  // A 401 counts as signed out, like 200 and 204. A 403 does not, nor does a redirect, which is
  // judged by its status and not followed.
  const Case cases[] = {
      {Reply::json(204, ""), "success", true},
      {Reply::json(200, "{}"), "success", true},
      {AccountStandIn::refused(401), "success", true},
      {AccountStandIn::refused(500), "EDU_SERVICE_UNAVAILABLE", false},
      {AccountStandIn::refused(403), "EDU_INVALID_RESPONSE", false},
      {Reply::json(302, "{}", {{"location", "/"}}), "EDU_INVALID_RESPONSE", false},
  };
  // The blocking form takes the bearer by shared pointer because its request runs on another
  // thread, which can still be at work after the call has returned.
  auto shared = std::make_shared<const Bearer>(bearer);
  for (const auto& c : cases) {
    service.script(paths::sign_out, {c.reply});
    // The row's one reply answers both this request and the one made by the blocking call below.
    EXPECT_EQ(code_of(run(client->sign_out(bearer))), c.code) << c.reply.status;
    EXPECT_EQ(sign_out_blocking(service.account_origin(), AccountStandIn::gateway_origin(), "ua",
                                AccountStandIn::http(), shared, 5s, service.options()),
              c.blocking)
        << c.reply.status;
  }
  // The last recorded request comes from the blocking form, so this shows that it sends the bearer
  // too.
  EXPECT_EQ(service.received(paths::sign_out).back().header("authorization"), "Bearer bearer-token");
}

// Looks through the names of this process's threads, which Linux lists under /proc/self/task. The
// kernel keeps at most 15 characters of a name, so a longer one would not be found. If the
// directory cannot be opened the answer is false, the same as for a missing thread.
bool thread_named(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    // A thread may end between the listing and this read. The read then fails and the entry is
    // passed over.
    if (std::getline(comm, line) && line == name) found = true;
  }
  closedir(dir);
  return found;
}

TEST_F(AccountService, SignOutBlockingReturnsWithinItsLimitWhenTheServiceNeverAnswers) {
  service.script(paths::sign_out, {Reply::stalled()});
  auto shared = std::make_shared<const Bearer>(bearer);
  // Long enough for the request to reach the service on a slow (instrumented)
  // build; the caller's own time is measured around the call alone.
  const auto limit = 1500ms;
  // The call blocks, so it runs on a thread of its own while the test looks at the request from
  // outside. Without the explicit launch policy it could be put off until get(), and the wait for
  // the request would then run out.
  auto confirmed = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = sign_out_blocking(service.account_origin(), AccountStandIn::gateway_origin(), "ua",
                                      AccountStandIn::http(), shared, limit, service.options());
    return std::pair{ok, std::chrono::steady_clock::now() - start};
  });
  // The thread's name can be looked for only once the request has arrived; checking earlier could
  // come before the thread exists. If this assertion fails, the future's destructor still waits
  // for the call, which its own limit brings to an end.
  ASSERT_TRUE(service.server().wait_for(1, paths::sign_out));
  EXPECT_TRUE(thread_named("edu-sign-out"));  // the request runs on its own named thread
  const auto [ok, elapsed] = confirmed.get();
  EXPECT_FALSE(ok);
  // The promised bound is the limit plus 200 ms; a tenth of the limit more
  // covers scheduling on a busy machine, far less than a second wait would add.
  EXPECT_LE(elapsed, limit + 200ms + limit / 10);

  // An origin that is not https: false, and nothing is sent.
  EXPECT_FALSE(sign_out_blocking(*Url::parse("http://localhost:1"), AccountStandIn::gateway_origin(), "ua",
                                 AccountStandIn::http(), shared, limit, service.options()));

  // The given-up request's thread ends on its own: it does not linger (here,
  // into the test program's exit, where its half torn-down client would read
  // as a leak).
  (void)waits::until([&] { return !thread_named("edu-sign-out"); });
  // The wait above may also end by running out of time, and its result is dropped, so this check
  // is what decides the test.
  EXPECT_FALSE(thread_named("edu-sign-out"));
}

}  // namespace
