// The account-service commands against the stand-in account service over real
// loopback HTTPS: the bodies they send, the windows and phases they need, and
// how the service's answers become codes for each operation.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/edu/edu_app.hpp"

namespace edu_test {
namespace {

using edu::session::EduPhase;
using test_support::AccountStandIn;
using test_support::Reply;
namespace paths = test_support::account_paths;

constexpr const char* kToken = "account-token-1";

// The session as completing a sign-in leaves it, holding `kToken`.
void signed_in(EduApp& app) {
  // A stored token may be refused, hence the optional. The assertion below ends only this helper,
  // not the test that called it.
  auto bearer = edu_gateway::account::Bearer::from_stored(kToken);
  ASSERT_TRUE(bearer.has_value());
  auto inner = app.state()->inner();
  // Phase and token are set together: the phase gets a command past its signed-out check, and the
  // token is what its request then carries.
  inner->phase = EduPhase::signedIn;
  inner->account_token = std::make_shared<const edu_gateway::account::Bearer>(std::move(*bearer));
}

// Both commands work from the sign-in window without a session. The bodies are compared as exact
// text, so the order of the keys and the choice between null and an absent key count too.
TEST(AccountCommands, EmailCodeAndAccessRequestSendNormalisedBodies) {
  EduApp app;
  // One scripted reply serves all three email-code rows, as the last reply of a script is
  // repeated.
  app.service().script(paths::email_code, {Reply::json(200, "{}")});
  app.service().script(paths::request_access, {Reply::json(200, "{}")});
  auto page = app.sign_in_page();

  struct Case {
    const char* command;
    Json input;
    const char* body;  // what the service received
  };
  // Addresses are trimmed and lowercased, and an invitation loses its hyphen and is uppercased.
  // The missing values differ: no invitation is sent as null, while a blank affiliation is left
  // out of the body.
  const Case cases[] = {
      {"edu_send_email_code", {{"email", " Ada@Uni.Example.EDU "}, {"inviteCode", "abcd-efgh"}},
       R"({"email":"ada@uni.example.edu","inviteCode":"ABCDEFGH"})"},
      // An invitation the rules refuse is sent as none.
      {"edu_send_email_code", {{"email", "ada@uni.example.edu"}, {"inviteCode", "abc"}},
       R"({"email":"ada@uni.example.edu","inviteCode":null})"},
      {"edu_send_email_code", {{"email", "ada@uni.example.edu"}}, R"({"email":"ada@uni.example.edu","inviteCode":null})"},
      {"edu_request_access",
       {{"email", "ada@uni.example.edu"}, {"name", " Ada "}, {"affiliation", "   "}, {"field", "Maths"}},
       R"({"email":"ada@uni.example.edu","name":"Ada","field":"Maths"})"},
  };
  for (const auto& c : cases) {
    const auto reply = page.call(c.command, {{"input", c.input}});
    ASSERT_TRUE(reply.ok) << c.command << " " << reply.error_text();
    EXPECT_EQ(reply.text, "null");
    // The command is a C string, so it is made a std::string first; comparing the pointers would
    // not compare the text.
    const auto path = std::string(c.command) == "edu_send_email_code" ? paths::email_code : paths::request_access;
    const auto received = app.service().received(path);
    ASSERT_FALSE(received.empty());
    // Three rows share one path, and the newest request there is the one this row made.
    EXPECT_EQ(received.back().body, c.body);
    EXPECT_EQ(received.back().method, "POST");
    EXPECT_FALSE(received.back().header("authorization").has_value());
  }
  // A refused address goes nowhere.
  EXPECT_EQ(page.call("edu_send_email_code", {{"input", {{"email", "not-an-address"}}}}).error_text(),
            "EDU_INVALID_INPUT");
  // The three valid rows account for all of these requests; the refused address added none.
  EXPECT_EQ(app.service().received(paths::email_code).size(), 3u);
}

// The same answer means different things to different operations.
TEST(AccountCommands, AnswersBecomeTheOperationsCodes) {
  struct Case {
    const char* command;
    const char* path;
    Reply answer;
    const char* code;
  };
  const Json email = {{"email", "ada@uni.example.edu"}};
  // A plain 429 is EDU_TOO_MANY_ATTEMPTS for an email code but EDU_RATE_LIMITED for an access
  // request, and the service's own code TOO_SOON changes the latter to EDU_TRY_AGAIN. The last two
  // rows show that success means status 200: 201 and 204 are invalid responses.
  const Case cases[] = {
      {"edu_send_email_code", paths::email_code, AccountStandIn::refused(429), "EDU_TOO_MANY_ATTEMPTS"},
      {"edu_request_access", paths::request_access, AccountStandIn::refused(429), "EDU_RATE_LIMITED"},
      {"edu_request_access", paths::request_access, AccountStandIn::refused(429, "TOO_SOON"), "EDU_TRY_AGAIN"},
      {"edu_send_email_code", paths::email_code, AccountStandIn::refused(503, "EMAIL_UNAVAILABLE"),
       "EDU_EMAIL_UNAVAILABLE"},
      {"edu_send_email_code", paths::email_code, AccountStandIn::refused(400, "EMAIL_CODE_INVALID"),
       "EDU_EMAIL_CODE_INVALID"},
      {"edu_request_access", paths::request_access, AccountStandIn::refused(403, "NOT_ALLOWED"), "EDU_NOT_ALLOWED"},
      {"edu_request_access", paths::request_access, AccountStandIn::refused(502), "EDU_SERVICE_UNAVAILABLE"},
      {"edu_send_email_code", paths::email_code, Reply::json(201, "{}"), "EDU_INVALID_RESPONSE"},
      {"edu_send_email_code", paths::email_code, Reply::json(204, ""), "EDU_INVALID_RESPONSE"},
  };
  for (const auto& c : cases) {
    // A new application for each row, so that the count of one request below belongs to this row
    // alone.
    EduApp app;
    app.service().script(c.path, {c.answer});
    auto page = app.sign_in_page();
    EXPECT_EQ(page.call(c.command, {{"input", email}}).error_text(), c.code) << c.command << " " << c.answer.status;
    EXPECT_EQ(app.service().received(c.path).size(), 1u);  // never retried
  }
}

// Two conditions guard these commands, the kind of window and the phase of the session. Both are
// checked before anything is sent.
TEST(AccountCommands, InvitationsAndAFirstPasswordNeedASignedInStudentOnAMainWindow) {
  EduApp app;
  app.service().script(paths::invites,
                       {Reply::json(200, R"({"invitedBy":{"username":"ada","email":null,"joinedAt":"2026-01-02",)"
                                         R"("disabled":false},"invited":[{"username":null,"email":"b@c.de",)"
                                         R"("joinedAt":"2026-02-03","disabled":true}]})")});
  // The replies are used in order: the first password request is told that a password exists, the
  // second succeeds.
  app.service().script(paths::set_password,
                       {AccountStandIn::refused(409, "HAS_PASSWORD"), Reply::json(200, "{}")});
  auto main = app.main_page();
  auto sign_in = app.sign_in_page();
  const Json password = {{"input", {{"password", "long-enough"}}}};

  // The session is signed out in all four calls, yet the sign-in window gets EDU_UNAVAILABLE and
  // the main window EDU_SIGNED_OUT. The window is therefore judged before the phase.
  EXPECT_EQ(sign_in.call("edu_invites").error_text(), "EDU_UNAVAILABLE");
  EXPECT_EQ(sign_in.call("edu_set_password", password).error_text(), "EDU_UNAVAILABLE");
  EXPECT_EQ(main.call("edu_invites").error_text(), "EDU_SIGNED_OUT");
  EXPECT_EQ(main.call("edu_set_password", password).error_text(), "EDU_SIGNED_OUT");
  EXPECT_TRUE(app.service().received(paths::invites).empty());

  // Signs in under the open windows, so the same main page that was just refused is now served.
  signed_in(app);
  const auto graph = main.call("edu_invites");
  ASSERT_TRUE(graph.ok) << graph.error_text();
  EXPECT_EQ(graph.text,
            R"({"invitedBy":{"username":"ada","email":null,"joinedAt":"2026-01-02","disabled":false},)"
            R"("invited":[{"username":null,"email":"b@c.de","joinedAt":"2026-02-03","disabled":true}]})");
  const auto asked = app.service().received(paths::invites).at(0);
  EXPECT_EQ(asked.method, "GET");
  EXPECT_EQ(asked.header("authorization"), std::string("Bearer ") + kToken);

  // Seven characters are refused before any request; multi-byte characters count once.
  EXPECT_EQ(main.call("edu_set_password", {{"input", {{"password", "1234567"}}}}).error_text(),
            "EDU_PASSWORD_REJECTED");
  EXPECT_TRUE(app.service().received(paths::set_password).empty());

  // Seven two-byte characters make 14 bytes, more than the 11 of the password accepted below.
  // Counting bytes would let them through; counting characters gives seven, which is refused.
  EXPECT_EQ(main.call("edu_set_password", {{"input", {{"password", "ééééééé"}}}}).error_text(),
            "EDU_PASSWORD_REJECTED");
  EXPECT_EQ(main.call("edu_set_password", password).error_text(), "EDU_HAS_PASSWORD");
  // The refusal leaves the flag as it was; only a successful request sets it.
  EXPECT_FALSE(app.state()->inner()->has_password);
  // Counted first so that the wait below is for an event this call causes and not for an earlier
  // one.
  const auto events_before = main.events("edu-session-changed").size();
  ASSERT_TRUE(main.call("edu_set_password", password).ok);
  EXPECT_TRUE(app.state()->inner()->has_password);
  ASSERT_TRUE(main.wait_event("edu-session-changed", events_before + 1));
  EXPECT_EQ(Json(main.events("edu-session-changed").back().payload)["status"]["hasPassword"], true);
  // The body carries the password alone. The session is identified by the request's bearer token.
  EXPECT_EQ(app.service().received(paths::set_password).back().body, R"({"password":"long-enough"})");
}

// The address, the email code and the name are padded with spaces to show that they are trimmed.
// Callers vary the invitation or overwrite a single field.
Json sign_up_input(const std::string& invite = "") {
  return {{"input",
           {{"inviteCode", invite},
            {"email", " New@Uni.Example.EDU "},
            {"emailCode", " 123456 "},
            {"password", "new password"},
            {"remember", false},
            {"name", " New "}}}};
}

// A sign-up may be followed by a sign-in with the same address and password. The table checks both
// what the command reports and how many sign-ins reached the service.
TEST(SignUp, TheAnswerDecidesWhetherTheNewAccountSignsInAtOnce) {
  struct Case {
    const char* name;
    std::string invite;
    std::string answer;
    bool sign_in_served;  // the service knows the new student
    std::string reply;    // the command's reply, or its error
    std::size_t sign_ins;
  };
  // With a review pending no sign-in is tried, although the service would accept it. A failed
  // sign-in changes only signedIn to false. An invitation answered with pendingReview false
  // contradicts the rule, so the answer is rejected and no sign-in follows.
  const Case cases[] = {
      {"PendingReview", "", R"({"pendingReview":true,"email":"new@uni.example.edu","domainListed":false})", true,
       R"({"email":"new@uni.example.edu","domainListed":false,"pendingReview":true,"signedIn":false})", 0},
      {"ListedDomain", "", R"({"pendingReview":false,"email":"new@uni.example.edu","domainListed":true})", true,
       R"({"email":"new@uni.example.edu","domainListed":true,"pendingReview":false,"signedIn":true})", 1},
      // The registration stands when its sign-in fails.
      {"SignInFails", "", R"({"pendingReview":false,"email":"new@uni.example.edu","domainListed":true})", false,
       R"({"email":"new@uni.example.edu","domainListed":true,"pendingReview":false,"signedIn":false})", 1},
      // An invited account always waits for review.
      {"InvitedNotPending", "abcd-efgh", R"({"pendingReview":false,"email":"new@uni.example.edu","domainListed":false})",
       true, "EDU_INVALID_RESPONSE", 0},
      {"Unreadable", "", R"({"pendingReview":false})", true, "EDU_INVALID_RESPONSE", 0},
  };
  for (const auto& c : cases) {
    EduApp app;
    app.service().script(paths::sign_up, {Reply::json(200, c.answer)});
    if (c.sign_in_served)
      app.service().serve_student("tok-new", "newbie");
    else
      app.service().script(paths::sign_in, {AccountStandIn::refused(401)});
    auto page = app.sign_in_page();
    const auto reply = page.call("edu_sign_up", sign_up_input(c.invite));
    // Folds both outcomes into one string, so that a row can expect either a reply or an error
    // code.
    EXPECT_EQ(reply.ok ? reply.text : reply.error_text(), c.reply) << c.name;
    const auto sign_ins = app.service().received(paths::sign_in);
    // An assertion, because the request is indexed below and must exist.
    ASSERT_EQ(sign_ins.size(), c.sign_ins) << c.name;
    if (c.sign_ins == 1) {
      // Parsed before comparing, so key order does not matter. The username is the normalised
      // address, and `remember` travels as rememberMe.
      EXPECT_EQ(Json::parse(sign_ins[0].body),
                (Json{{"username", "new@uni.example.edu"}, {"password", "new password"}, {"rememberMe", false}}));
    }
  }
}

TEST(SignUp, TheBodyIsNormalisedAndBadInputGoesNowhere) {
  EduApp app;
  // The answer has to say that a review is pending: this sign-up carries an invitation, and false
  // would make it an invalid response.
  app.service().script(paths::sign_up, {Reply::json(200, R"({"pendingReview":true,"email":"a@b.cd","domainListed":false})")});
  auto page = app.sign_in_page();
  ASSERT_TRUE(page.call("edu_sign_up", sign_up_input(" abcd-efgh ")).ok);
  EXPECT_EQ(app.service().received(paths::sign_up).at(0).body,
            R"({"inviteCode":"ABCDEFGH","email":"new@uni.example.edu","emailCode":"123456",)"
            R"("password":"new password","rememberMe":false,"name":"New"})");

  struct Case {
    const char* key;
    Json value;
    const char* code;
  };
  // Unlike the email-code command, which sends an unusable invitation as none, sign-up refuses
  // "abc" with an error of its own.
  const Case cases[] = {
      {"inviteCode", "abc", "EDU_INVITE_INVALID"},
      {"email", "no-at-sign", "EDU_INVALID_INPUT"},
      {"emailCode", "12345a", "EDU_EMAIL_CODE_INVALID"},
      {"password", "1234567", "EDU_PASSWORD_REJECTED"},
  };
  for (const auto& c : cases) {
    // Starts from a valid input each time and replaces one field, so the code returned can only
    // come from that field.
    auto input = sign_up_input();
    input["input"][c.key] = c.value;
    EXPECT_EQ(page.call("edu_sign_up", input).error_text(), c.code) << c.key;
  }
  // The one request is the valid sign-up at the start; the four bad inputs were stopped before
  // sending.
  EXPECT_EQ(app.service().received(paths::sign_up).size(), 1u);
}

// Each test starts signed in through the real sign-in command, so the session holds the service's
// token "tok-1" just as in use.
class PasswordChange : public ::testing::Test {
 protected:
  void SetUp() override {
    app.service().serve_student("tok-1");
    // A fatal failure here keeps the test body from running without a session. The sign-in asks to
    // be remembered, which gives a later test a stored secret to find removed.
    ASSERT_TRUE(app.sign_in_page()
                    .call("edu_sign_in", {{"input", {{"username", "ada"}, {"password", "old password"}, {"remember", true}}}})
                    .ok);
  }
  static Json change(const std::string& current, const std::string& next) {
    return {{"input", {{"currentPassword", current}, {"newPassword", next}}}};
  }
  EduApp app;
};

// Only the first call reaches the service. The empty current password and the short new one are
// refused locally, each with its own code, and none of the three ends the session or restarts the
// application.
TEST_F(PasswordChange, AWrongPasswordKeepsTheSessionSignedIn) {
  app.service().script(paths::change_password, {AccountStandIn::refused(400, "INVALID_PASSWORD")});
  auto main = app.main_page();
  EXPECT_EQ(main.call("edu_change_password", change("wrong", "new password")).error_text(), "EDU_WRONG_PASSWORD");
  EXPECT_EQ(main.call("edu_change_password", change("", "new password")).error_text(), "EDU_INVALID_INPUT");
  EXPECT_EQ(main.call("edu_change_password", change("old password", "short")).error_text(), "EDU_PASSWORD_REJECTED");
  EXPECT_EQ(app.service().received(paths::change_password).size(), 1u);
  EXPECT_EQ(app.state()->status().phase, EduPhase::signedIn);
  EXPECT_EQ(app.restarter().restarts(), 0);
}

TEST_F(PasswordChange, AChangeSignsTheIssuedTokenOutAndEndsTheSession) {
  // The service answers a change with a fresh token in a header. The application does not go on
  // with it, so it has to be signed out as well.
  app.service().script(paths::change_password, {Reply::json(200, "{}", {{"set-auth-token", "tok-issued"}})});
  auto main = app.main_page();
  ASSERT_TRUE(main.call("edu_change_password", change("old password", "new password")).ok);
  const auto changed = app.service().received(paths::change_password);
  ASSERT_EQ(changed.size(), 1u);
  // The change itself is authorised by the token the session held before it.
  EXPECT_EQ(changed[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(changed[0].body, R"({"currentPassword":"old password","newPassword":"new password"})");
  // Both the issued token and the session's own are signed out.
  ASSERT_TRUE(app.service().server().wait_for(2, paths::sign_out));
  std::vector<std::string> signed_out;
  for (const auto& r : app.service().received(paths::sign_out)) signed_out.push_back(r.header("authorization").value_or(""));
  // The two sign-outs may arrive in either order, so they are sorted before the comparison.
  std::ranges::sort(signed_out);
  EXPECT_EQ(signed_out, (std::vector<std::string>{"Bearer tok-1", "Bearer tok-issued"}));
  EXPECT_EQ(app.restarter().restarts(), 1);
  // The remembered sign-in is removed from the secret store too, or the next start would find a
  // token that has been signed out.
  EXPECT_FALSE(app.secrets().peek(kKeychainService, "student").has_value());
  // The next start shows why, with the user name kept for the next sign-in.
  const auto settings = Json::parse(std::ifstream(app.settings_path()));
  EXPECT_EQ(settings["notice"], "passwordChanged");
  EXPECT_EQ(settings["username"], "ada");
}

TEST_F(PasswordChange, BusyWhileAnotherOperationHoldsTheSession) {
  // Takes the session's operation slot and keeps it for the whole test, so the command finds it
  // occupied. It must answer EDU_BUSY at once and send nothing, not wait for its turn.
  auto hold = edu::session::try_operation(*app.state());
  ASSERT_TRUE(hold.has_value());
  EXPECT_EQ(app.main_page().call("edu_change_password", change("old password", "new password")).error_text(),
            "EDU_BUSY");
  EXPECT_TRUE(app.service().received(paths::change_password).empty());
}

}  // namespace
}  // namespace edu_test
