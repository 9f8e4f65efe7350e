// The user-name sign-in through the sign-in window, over loopback HTTPS to the
// stand-in account service: the requests it makes, the status and events the
// page sees, what the student gets (folders, gateway, remembered item, the
// account session's token) and every way it fails.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "src/account_store/license.hpp"
#include "src/account/license_gate.hpp"
#include "src/edu/keychain.hpp"
#include "src/edu/session.hpp"
#include "src/service/server.hpp"
#include "src/service/service_recovery.hpp"
#include "src/startup/startup_status.hpp"
#include "support/runtime.hpp"
#include "support/json.hpp"
#include "tests/edu/edu_app.hpp"
#include "tests/harness/http_probe.hpp"

namespace edu_test {
namespace {

namespace paths = test_support::account_paths;
using test_support::AccountStandIn;

Json sign_in_input(const std::string& username, const std::string& password = "correct horse", bool remember = true) {
  return Json{{"input", {{"username", username}, {"password", password}, {"remember", remember}}}};
}

std::vector<std::string> phases(const test_support::FakePage& page) {
  std::vector<std::string> out;
  for (const auto& event : page.events("edu-session-changed")) out.push_back(event.payload["status"]["phase"]);
  return out;
}

TEST(UserNameSignIn, SignsTheStudentInEndToEnd) {
  // The settings start with a last user name and a notice so that their absence at the end proves
  // they were cleared, not merely never written.
  EduApp app({.settings_file = R"({"username":"ada","notice":"sessionExpired"})"});
  app.service().serve_student("tok-1");
  auto page = app.sign_in_page();

  auto reply = page.call("edu_sign_in", sign_in_input("  Ada "));
  ASSERT_TRUE(reply.ok) << reply.error_text();

  // The requests: the normalised name with the password, then the credential
  // with the issued token.
  const auto sign_in = app.service().received(paths::sign_in);
  ASSERT_EQ(sign_in.size(), 1u);
  EXPECT_EQ(sign_in[0].method, "POST");
  EXPECT_EQ(Json::parse(sign_in[0].body), (Json{{"username", "ada"}, {"password", "correct horse"}, {"rememberMe", true}}));
  const auto credential = app.service().received(paths::credential);
  ASSERT_EQ(credential.size(), 1u);
  EXPECT_EQ(credential[0].body, "{}");
  EXPECT_EQ(credential[0].header("authorization"), "Bearer tok-1");

  // The status and the events.
  const auto status = page.call("edu_status").value;
  EXPECT_EQ(status["phase"], "signedIn");
  EXPECT_EQ(status["username"], "ada");
  EXPECT_EQ(status["remembered"], true);
  EXPECT_EQ(status["models"], Json::array({"openai/gpt-6-luna", "anthropic/claude-sonnet-5.5"}));
  EXPECT_EQ(status["hasPassword"], true);
  EXPECT_EQ(status["invitesLeft"], 3);
  EXPECT_TRUE(status["notice"].is_null());
  EXPECT_TRUE(status["keyExpiresAt"].get<std::string>().ends_with("+00:00"));
  // Events reach the page on their own time, so the test waits for two before it reads them. The
  // first and last are compared, which leaves room for others between.
  ASSERT_TRUE(page.wait_event("edu-session-changed", 2));
  const auto announced = phases(page);
  EXPECT_EQ(announced.front(), "signingIn");
  EXPECT_EQ(announced.back(), "signedIn");

  // The remembered item, the cleared last user name and notice.
  EXPECT_EQ(app.secrets().peek(kKeychainService, "student"), R"({"username":"ada","token":"tok-1"})");
  const auto settings = Json::parse(std::ifstream(app.settings_path()));
  EXPECT_FALSE(settings.contains("username"));
  EXPECT_FALSE(settings.contains("notice"));

  // The student's own folders, owner only.
  const auto root = app.state()->inner()->student_root;
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->parent_path(), app.app().dirs().app_data / "edu" / "students");
  // The length alone is checked: the folder has a name of 32 characters and not the student's ada,
  // which has three.
  EXPECT_EQ(root->filename().string().size(), 32u);
  for (const char* name : {"data", "config", "cache", "state", "tmp"}) {
    struct stat info {};
    ASSERT_EQ(::stat((*root / name).c_str(), &info), 0) << name;
    // The mask drops the file type bits that st_mode also carries, so 0700 means the owner has
    // full access and nobody else has any.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << name;
  }
  EXPECT_EQ(edu::session::data_home(app.app()), *root / "data");

  // The account session holds a token of the session's own making and the
  // sign-in gate has been released.
  const auto desktop = license::get_license_token();
  ASSERT_TRUE(desktop.has_value());
  EXPECT_TRUE(desktop->expose().starts_with("edu-session-"));
  // The prefix has 12 characters, which leaves 36 for the part that follows. The account service's
  // tok-1 must not turn up here.
  EXPECT_EQ(desktop->size(), 48u);
  EXPECT_TRUE(app.app().try_state<license_gate::ActivationGate>()->current().has_value());
  {
    // The local service's recovery monitor works for this sign-in's account.
    auto recovery = app.app().try_state<service_recovery::Recovery>()->lock();
    ASSERT_TRUE(recovery.has_value());
    ASSERT_TRUE(recovery->state.identity.has_value());
    // The identity has to carry the revision the gate holds now; one from an earlier sign-in would
    // not be equal.
    EXPECT_EQ(recovery->state.identity->revision, app.app().try_state<license_gate::ActivationGate>()->current());
  }

  // The gateway listens on loopback and refuses a caller without its key.
  const auto port = app.state()->inner()->gateway_handle->port();
  // No key is sent. A 401 rather than a failed connection shows both that the gateway is up and
  // that it checks its callers.
  const auto answer = test_support::exchange(
      port, test_support::http_request("GET", "/v1/models", {{"host", "127.0.0.1:" + std::to_string(port)}}));
  EXPECT_EQ(answer.status, 401);
}

// A keyring that waits for the student holds a thread of the blocking pool,
// never one of the runtime: while the secret store holds the sign-in's
// remembered item and more of its kind, as many as the runtime has threads, the
// student's gateway still answers, and the sign-in ends once the store lets go.
TEST(UserNameSignIn, AKeyringThatWaitsForTheStudentLeavesTheGatewayAnswering) {
  EduApp app;
  app.service().serve_student("tok-1");
  auto page = app.sign_in_page();
  // Writes are held before the sign-in starts, so its save of the remembered item is sure to be
  // caught.
  app.secrets().hold(platform::secret_store::FakeSecretStore::Op::write);
  // invoke hands back a pending reply, where call would wait for the answer and block here until
  // the store is released.
  auto signing_in = page.invoke("edu_sign_in", sign_in_input("ada"));
  ASSERT_TRUE(app.secrets().await_held(1));
  const auto token = edu_gateway::account::Bearer::from_stored("tok-other").value();
  // Starts at 1 because the sign-in already holds one place: with four threads, i would run from 1
  // to 3 and the held calls would be four in all.
  for (unsigned i = 1; i < runtime::kThreads; ++i) {
    runtime::spawn(
        [store = edu::keychain::secrets_of(app.app()), token, i]() -> runtime::Task<void> {
          // Each save uses a service name of its own, so the student's item, compared at the end,
          // is not overwritten by these.
          auto saving = edu::keychain::save(store, "edu.orvella.desk.other-" + std::to_string(i), "ada", token);
          co_await std::move(saving);
        },
        "held keychain save");
  }
  // Kept in a variable and checked after release(): a fatal assertion here would leave the test
  // with the store still holding its calls.
  const bool held = app.secrets().await_held(runtime::kThreads);
  const auto port = app.state()->inner()->gateway_handle->port();
  const auto answer = test_support::exchange(
      port, test_support::http_request("GET", "/v1/models", {{"host", "127.0.0.1:" + std::to_string(port)}}),
      std::chrono::seconds(10));
  app.secrets().release();
  EXPECT_TRUE(held);
  EXPECT_EQ(answer.status, 401) << "the gateway answered while the secret store held its calls";

  const auto reply = signing_in.wait();
  ASSERT_TRUE(reply && reply->ok) << (reply ? reply->error_text() : "no answer");
  EXPECT_EQ(app.state()->status().phase, edu::session::EduPhase::signedIn);
  EXPECT_EQ(app.secrets().peek(kKeychainService, "student"), R"({"username":"ada","token":"tok-1"})");
}

// A typed user name must match the name the credential is issued for; the row
// CredentialForAnotherUser below shows ada refused when grace comes back. An address gives no name
// to compare, so the one the service reports, grace, becomes the student's. The address itself is
// trimmed and put in lower case before it is sent.
TEST(UserNameSignIn, AnEmailAddressSignsInWithoutAnExpectedName) {
  EduApp app;
  app.service().serve_student("tok-2", "grace");
  auto page = app.sign_in_page();
  auto reply = page.call("edu_sign_in", sign_in_input(" Grace@Example.ORG", "pw", false));
  ASSERT_TRUE(reply.ok) << reply.error_text();
  EXPECT_EQ(Json::parse(app.service().received(paths::sign_in).at(0).body)["username"], "grace@example.org");
  const auto status = page.call("edu_status").value;
  EXPECT_EQ(status["username"], "grace");
  EXPECT_EQ(status["remembered"], false);
  EXPECT_FALSE(app.secrets().peek(kKeychainService, "student").has_value());
}

// Each row leaves the session signed out, with the code as the answer.
struct Failure {
  const char* name;
  std::string username;
  std::string password;
  // An empty list of replies means that the test scripts nothing for that request.
  std::vector<test_support::Reply> sign_in;
  std::vector<test_support::Reply> credential;
  const char* code;
  std::size_t sign_outs;  // the token given up is signed out
};

class SignInFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(SignInFailure, AnswersTheCodeAndLeavesTheSessionSignedOut) {
  const auto& c = GetParam();
  EduApp app;
  if (!c.sign_in.empty()) app.service().script(paths::sign_in, c.sign_in);
  if (!c.credential.empty()) app.service().script(paths::credential, c.credential);
  app.service().script(paths::sign_out, {test_support::Reply::json(200, "{}")});
  auto page = app.sign_in_page();
  auto reply = page.call("edu_sign_in", sign_in_input(c.username, c.password));
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error_text(), c.code);
  const auto status = app.state()->status();
  EXPECT_EQ(status.phase, edu::session::EduPhase::signedOut);
  EXPECT_FALSE(status.notice.has_value());
  // The sign-out can reach the service after the reply has reached the page, so it is awaited
  // before the exact count is taken. For rows that expect none there is nothing to wait for.
  if (c.sign_outs > 0) {
    EXPECT_TRUE(app.service().server().wait_for(c.sign_outs, paths::sign_out));
  }
  EXPECT_EQ(app.service().received(paths::sign_out).size(), c.sign_outs);
  EXPECT_FALSE(app.secrets().peek(kKeychainService, "student").has_value());
  EXPECT_FALSE(license::get_license_token().has_value());
  // Signed out again: a new sign-in is admitted.
  app.service().serve_student("tok-ok");
  // Succeeds only if the failure released whatever marks a sign-in as running; otherwise the
  // answer would be EDU_BUSY.
  EXPECT_TRUE(page.call("edu_sign_in", sign_in_input("ada")).ok);
}

// The longest password accepted. The table adds one character for 129, which is refused, and the
// test after the table sends exactly these 128.
const std::string kPassword128(128, 'p');

// The last column is 0 in the nine rows that fail before a token is issued and 1 in the four where
// the sign-in gave a token but no usable credential followed. In NoTokenHeader the service answers
// 200, yet without a token that is an invalid response. TermsAtSignIn differs from the terms step
// below: the refusal comes from the sign-in request itself, so there is no token to park.
INSTANTIATE_TEST_SUITE_P(
    Table, SignInFailure,
    ::testing::Values(
        Failure{"NameTooShort", "ab", "pw", {}, {}, "EDU_INVALID_INPUT", 0},
        Failure{"EmptyPassword", "ada", "", {}, {}, "EDU_INVALID_INPUT", 0},
        Failure{"PasswordOver128", "ada", kPassword128 + "p", {}, {}, "EDU_INVALID_INPUT", 0},
        Failure{"WrongPassword", "ada", "pw", {AccountStandIn::refused(401)}, {}, "EDU_INVALID_CREDENTIALS", 0},
        Failure{"Banned", "ada", "pw", {AccountStandIn::refused(403, "BANNED_USER")}, {}, "EDU_ACCOUNT_DISABLED", 0},
        Failure{"RateLimited", "ada", "pw", {AccountStandIn::refused(429)}, {}, "EDU_RATE_LIMITED", 0},
        Failure{"ServiceDown", "ada", "pw", {AccountStandIn::refused(502)}, {}, "EDU_SERVICE_UNAVAILABLE", 0},
        Failure{"NoTokenHeader", "ada", "pw", {test_support::Reply::json(200, "{}")}, {}, "EDU_INVALID_RESPONSE", 0},
        Failure{"TermsAtSignIn", "ada", "pw", {AccountStandIn::refused(403, "TOS_REQUIRED")}, {}, "EDU_TERMS_REQUIRED", 0},
        Failure{"CredentialForAnotherUser", "ada", "pw", {AccountStandIn::signed_in("t")},
                {AccountStandIn::credential_issued("grace")}, "EDU_INVALID_RESPONSE", 1},
        Failure{"NoModels", "ada", "pw", {AccountStandIn::signed_in("t")}, {AccountStandIn::refused(409, "NO_MODELS")},
                "EDU_NO_MODELS", 1},
        Failure{"RetryTwice", "ada", "pw", {AccountStandIn::signed_in("t")}, {AccountStandIn::credential_retry()},
                "EDU_TRY_AGAIN", 1},
        Failure{"CredentialSignedOut", "ada", "pw", {AccountStandIn::signed_in("t")}, {AccountStandIn::refused(401)},
                "EDU_SIGNED_OUT", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UserNameSignIn, APassword128CharactersLongIsSent) {
  EduApp app;
  app.service().serve_student("tok");
  auto page = app.sign_in_page();
  ASSERT_TRUE(page.call("edu_sign_in", sign_in_input("ada", kPassword128)).ok);
  EXPECT_EQ(Json::parse(app.service().received(paths::sign_in).at(0).body)["password"], kPassword128);
}

TEST(UserNameSignIn, RefusedOutsideTheSignInWindowOrPhase) {
  EduApp app;
  app.service().serve_student("tok");
  // From the main window: the guard refuses before anything is sent.
  auto main = app.main_page();
  EXPECT_EQ(main.call("edu_sign_in", sign_in_input("ada")).error_text(), "EDU_UNAVAILABLE");
  EXPECT_TRUE(app.service().received(paths::sign_in).empty());
  // Once the start-up has gone past the sign-in window: busy.
  app.app().try_state<startup_status::Startup>()->stage(startup_status::Phase::choosingWorkspace);
  auto page = app.sign_in_page();
  EXPECT_EQ(page.call("edu_sign_in", sign_in_input("ada")).error_text(), "EDU_BUSY");
  EXPECT_TRUE(app.service().received(paths::sign_in).empty());
}

TEST(UserNameSignIn, ASecondSignInWhileTheFirstWaitsIsBusy) {
  EduApp app;
  // The stalled answer keeps the first sign-in open for the whole test.
  app.service().script(paths::sign_in, {test_support::Reply::stalled()});
  auto page = app.sign_in_page();
  auto first = page.invoke("edu_sign_in", sign_in_input("ada"));
  // Without this wait the second sign-in could arrive before the first has taken the phase, and
  // either could be the one refused.
  ASSERT_TRUE(app.service().server().wait_for(1, paths::sign_in));
  EXPECT_EQ(page.call("edu_sign_in", sign_in_input("ada")).error_text(), "EDU_BUSY");
  EXPECT_EQ(page.call("edu_sign_out").error_text(), "EDU_BUSY");
  EXPECT_EQ(app.state()->status().phase, edu::session::EduPhase::signingIn);
}

TEST(UserNameSignIn, ACompletionAfterTheLocalServiceWasSetUpIsUndone) {
  EduApp app;
  app.service().serve_student("tok-3");
  // The promise is never fulfilled: it is enough that the service's state exists. The sign-in
  // itself reaches the account service and gets its token, and is then taken back.
  auto [promise, ready] = runtime::shared_future<server::ServerReady>();
  app.app().manage(server::ServerState(ready));
  auto page = app.sign_in_page();
  EXPECT_EQ(page.call("edu_sign_in", sign_in_input("ada")).error_text(), "EDU_RESTART_REQUIRED");
  const auto status = app.state()->status();
  EXPECT_EQ(status.phase, edu::session::EduPhase::signedOut);
  EXPECT_FALSE(status.remembered);
  // The handle stays in the session after the undoing, closed, which lets the test see that the
  // gateway was started and then stopped.
  EXPECT_TRUE(app.state()->inner()->gateway_handle->is_closed());
  EXPECT_FALSE(app.secrets().peek(kKeychainService, "student").has_value());
  EXPECT_FALSE(license::get_license_token().has_value());
  // The token was issued before the refusal, so it has to be signed out at the account service
  // too, not just dropped here.
  ASSERT_TRUE(app.service().server().wait_for(1, paths::sign_out));
  EXPECT_EQ(app.service().received(paths::sign_out).at(0).header("authorization"), "Bearer tok-3");
}

// ---- the terms step ----

class TermsStep : public ::testing::Test {
 protected:
  // The credential script answers in turn: the first request, made by the sign-in, gets the demand
  // for terms, and the second, made after acceptance, gets the credential. The tests then start
  // from a parked sign-in that holds tok-t.
  void SetUp() override {
    app.service().script(paths::sign_in, {AccountStandIn::signed_in("tok-t")});
    app.service().script(paths::credential,
                         {AccountStandIn::credential_terms_required(), AccountStandIn::credential_issued()});
    app.service().serve_terms("2026-12");
    app.service().script(paths::sign_out, {test_support::Reply::json(200, "{}")});
    ASSERT_TRUE(page.call("edu_sign_in", sign_in_input("ada")).ok);
  }

  // Declared before page, which is built from it and has to be destroyed first.
  EduApp app;
  test_support::FakePage page = app.sign_in_page();
};

TEST_F(TermsStep, ParksTheSignInAndAcceptingCompletesIt) {
  auto status = page.call("edu_status").value;
  EXPECT_EQ(status["phase"], "termsRequired");
  EXPECT_EQ(status["termsVersion"], "2026-12");
  EXPECT_EQ(status["username"], "ada");

  // Another byte: busy, nothing changed.
  EXPECT_EQ(page.call("edu_accept_terms", {{"version", "2026-13"}}).error_text(), "EDU_BUSY");
  // A wrong version does not use up the parked sign-in; the right one is still accepted below.
  EXPECT_EQ(app.state()->status().phase, edu::session::EduPhase::termsRequired);
  EXPECT_EQ(page.call("edu_sign_in", sign_in_input("ada")).error_text(), "EDU_BUSY");

  auto accepted = page.call("edu_accept_terms", {{"version", "2026-12"}});
  ASSERT_TRUE(accepted.ok) << accepted.error_text();
  const auto terms = app.service().received(paths::tos);
  // The GET fetched the terms during the sign-in and the POST carries the acceptance, so the
  // refused 2026-13 never reached the service.
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].method, "GET");
  EXPECT_EQ(terms[0].header("authorization"), "Bearer tok-t");
  EXPECT_EQ(terms[1].method, "POST");
  EXPECT_EQ(Json::parse(terms[1].body)["version"], "2026-12");
  status = page.call("edu_status").value;
  EXPECT_EQ(status["phase"], "signedIn");
  EXPECT_EQ(status["termsVersion"], "2026-12");
  EXPECT_EQ(app.service().received(paths::credential).size(), 2u);
}

TEST_F(TermsStep, DecliningSignsThePendingTokenOut) {
  ASSERT_TRUE(page.call("edu_decline_terms").ok);
  const auto status = page.call("edu_status").value;
  EXPECT_EQ(status["phase"], "signedOut");
  // Declining is the student's own choice and leaves a notice, whereas a failed acceptance, tested
  // below, leaves none.
  EXPECT_EQ(status["notice"], "signedOut");
  EXPECT_TRUE(status["termsVersion"].is_null());
  ASSERT_TRUE(app.service().server().wait_for(1, paths::sign_out));
  EXPECT_EQ(app.service().received(paths::sign_out).at(0).header("authorization"), "Bearer tok-t");
  EXPECT_EQ(page.call("edu_decline_terms").error_text(), "EDU_BUSY");
}

TEST_F(TermsStep, AFailedAcceptanceSignsTheTokenOutAndEndsSignedOut) {
  // Scripted after SetUp has already used the GET, so the 502 meets the acceptance.
  app.service().serve_terms("2026-12", AccountStandIn::refused(502));
  auto accepted = page.call("edu_accept_terms", {{"version", "2026-12"}});
  EXPECT_EQ(accepted.error_text(), "EDU_SERVICE_UNAVAILABLE");
  const auto status = app.state()->status();
  // The token is given up along with the attempt: the student cannot accept again and has to sign
  // in anew.
  EXPECT_EQ(status.phase, edu::session::EduPhase::signedOut);
  EXPECT_FALSE(status.notice.has_value());
  ASSERT_TRUE(app.service().server().wait_for(1, paths::sign_out));
  EXPECT_EQ(app.service().received(paths::sign_out).at(0).header("authorization"), "Bearer tok-t");
}

}  // namespace
}  // namespace edu_test
