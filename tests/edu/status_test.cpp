// The session's status as the page reads it, the window guard of the
// education commands, and how the page's argument records are read. (A fresh
// session's whole status, every member in order: tests/transcripts/edu/status.txt.)
#include <gtest/gtest.h>

#include "src/edu/records.hpp"
#include "src/edu/settings.hpp"
#include "tests/edu/edu_app.hpp"

namespace edu_test {
namespace {

using edu::session::EduNotice;

// One row of the window table. The label and url are what the host reports for the calling page,
// and child picks how that page is opened, so a row can give a web view inside the main window a
// label that looks like a window's own.
struct Caller {
  const char* name;
  const char* label;
  const char* url;
  bool child;  // a web view of its own inside the main window
  bool admitted;
};

class EduStatusCaller : public ::testing::TestWithParam<Caller> {};

TEST_P(EduStatusCaller, OnlyTheApplicationsOwnSignInAndMainWindowsAreAnswered) {
  const auto& c = GetParam();
  EduApp app;
  // A plain row opens its page directly under the row's label and URL. A child row opens the main
  // page first and attaches a web view to that page's window, so the label then belongs to the web
  // view and not to the window around it.
  auto page = [&] {
    if (!c.child) return test_support::FakePage::open(app.app(), c.label, c.url);
    auto main = app.main_page();
    host::WebviewOptions options;
    options.label = c.label;
    options.url = c.url;
    auto child = main.window()->add_child_webview(options);
    // EXPECT is used because the fatal ASSERT macros return void, which a lambda that returns a
    // page cannot do.
    EXPECT_TRUE(child.has_value());
    return test_support::FakePage(*child);
  }();
  auto reply = page.call("edu_status");
  EXPECT_EQ(reply.ok, c.admitted) << reply.error_text();
  if (!c.admitted) {
    // Each refused row must give exactly this text, so a caller cannot tell from the answer
    // whether its label, its origin or its place in the window was the cause.
    EXPECT_EQ(reply.error_text(), "EDU_UNAVAILABLE");
  }
}

// The rows come in near pairs. "main" and "main-2" are admitted while "main2" and "mainx" are not,
// so a suffix counts only after a hyphen, and "licenses" shows that "license" must match whole.
// "main-panel" has the hyphen and the main URL yet is refused as a child web view. The two foreign
// rows carry admitted labels, so there the URL alone causes the refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, EduStatusCaller,
    ::testing::Values(Caller{"SignInWindow", "license", kSignInUrl, false, true},
                      Caller{"MainWindow", "main", kMainUrl, false, true},
                      Caller{"SecondMainWindow", "main-2", kMainUrl, false, true},
                      Caller{"MainWithoutHyphen", "main2", kMainUrl, false, false},
                      Caller{"MainWithLetter", "mainx", kMainUrl, false, false},
                      Caller{"Licenses", "licenses", kSignInUrl, false, false},
                      Caller{"WorkflowWindow", "workflow-1", kMainUrl, false, false},
                      Caller{"ChildWebviewInMain", "main-panel", kMainUrl, true, false},
                      Caller{"ForeignOriginInMain", "main", "https://evil.example/index.html", false, false},
                      Caller{"ForeignOriginInSignIn", "license", "https://example.com/", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Feeds whole settings texts to a new application and reads the status from its state directly,
// without a page. The name survives only beside an expired session or a changed password: "ada"
// with sessionExpired is kept, while "ada" with signedOut is dropped.
TEST(EduStatus, InstallationTakesTheNoticeAndOnlyAnExpiredStudentsName) {
  struct Row {
    const char* settings;
    std::optional<EduNotice> notice;
    std::optional<std::string> username;
  };
  // A notice may be written as a bare string or as an object with one key and a null value. The
  // name "Ada" is dropped for its capital while its notice stays. An unknown spelling such as
  // "SignedOut", a number or text that is not JSON leaves both members empty and does not stop the
  // application from starting.
  for (const auto& row : std::vector<Row>{
           {R"({"username":"ada","notice":"sessionExpired"})", EduNotice::sessionExpired, "ada"},
           {R"({"username":"ada","notice":{"passwordChanged":null}})", EduNotice::passwordChanged, "ada"},
           {R"({"username":"ada","notice":"signedOut"})", EduNotice::signedOut, std::nullopt},
           {R"({"username":"Ada","notice":"sessionExpired"})", EduNotice::sessionExpired, std::nullopt},
           {R"({"username":"ada","notice":"SignedOut"})", std::nullopt, std::nullopt},
           {R"({"username":"ada","notice":3})", std::nullopt, std::nullopt},
           {R"(not json)", std::nullopt, std::nullopt},
       }) {
    // The settings text is handed over at construction, so each row needs an application of its
    // own.
    EduApp app({.settings_file = row.settings});
    const auto status = app.state()->status();
    EXPECT_EQ(status.notice, row.notice) << row.settings;
    EXPECT_EQ(status.username, row.username) << row.settings;
  }
}

// ---- argument records ----

struct Decoding {
  const char* name;
  const char* command;
  // The whole argument object of the call. The record sits under the key "input", so an empty
  // object stands for a missing key and not for an empty record.
  Json args;
  const char* fragment;  // a piece of the error text
};

class ArgumentDecoding : public ::testing::TestWithParam<Decoding> {};

TEST_P(ArgumentDecoding, RefusedBeforeTheCommandRunsWithTheReadersText) {
  const auto& c = GetParam();
  EduApp app;
  // From the main window: a malformed argument gets the decoding error even
  // where the window itself would be refused.
  auto page = app.main_page();
  auto reply = page.call(c.command, c.args);
  ASSERT_FALSE(reply.ok);
  // Only a piece of the message is compared, because the full text also names the command, which
  // the next check looks for.
  EXPECT_NE(reply.error_text().find(c.fragment), std::string::npos) << reply.error_text();
  EXPECT_NE(reply.error_text().find(c.command), std::string::npos) << reply.error_text();
  // For the sign-in rows this shows that the refusal came before the command sent anything to the
  // account service.
  EXPECT_TRUE(app.service().received(test_support::account_paths::sign_in).empty());
}

// Records may arrive as objects or as arrays read by position. Sign-in has three fields, so two
// elements give "invalid length 2" and four give "invalid length 4", each with its own wording. A
// provider may be a string or an object with a single key whose value is null, which is why the
// value 1 and the two-key object fail with different texts.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentDecoding,
    ::testing::Values(
        Decoding{"NoInputKey", "edu_sign_in", Json::object(), "missing required key input"},
        Decoding{"InputNull", "edu_sign_in", {{"input", nullptr}}, "expected struct EduSignInInput"},
        Decoding{"InputString", "edu_sign_in", {{"input", "ada"}}, "invalid type: string \"ada\", expected struct EduSignInInput"},
        Decoding{"InputNumber", "edu_sign_in", {{"input", 5}}, "invalid type: integer `5`, expected struct EduSignInInput"},
        Decoding{"NoRemember", "edu_sign_in", {{"input", {{"username", "ada"}, {"password", "pw"}}}}, "missing field `remember`"},
        Decoding{"RememberAsText", "edu_sign_in", {{"input", {{"username", "ada"}, {"password", "pw"}, {"remember", "true"}}}},
                 "invalid type: string \"true\", expected a boolean"},
        Decoding{"SnakeCaseKeysIgnored", "edu_change_password",
                 {{"input", {{"current_password", "a"}, {"new_password", "b"}}}}, "missing field `currentPassword`"},
        Decoding{"SignUpWithoutInvite", "edu_sign_up",
                 {{"input", {{"email", "a@b.c"}, {"emailCode", "123456"}, {"password", "pw"}, {"remember", true}}}},
                 "missing field `inviteCode`"},
        Decoding{"ArrayTooShort", "edu_sign_in", {{"input", Json::array({"ada", "pw"})}},
                 "invalid length 2, expected struct EduSignInInput with 3 elements"},
        Decoding{"ArrayTooLong", "edu_sign_in", {{"input", Json::array({"ada", "pw", true, 1})}},
                 "invalid length 4, expected fewer elements in array"},
        Decoding{"OneElementRecord", "edu_set_password", {{"input", Json::array()}},
                 "invalid length 0, expected struct EduSetPasswordInput with 1 element"},
        Decoding{"ProviderCapitalised", "edu_sign_in_oauth", {{"input", {{"provider", "Google"}, {"remember", false}}}},
                 "unknown variant `Google`, expected `google` or `github`"},
        Decoding{"ProviderValueNotNull", "edu_sign_in_oauth",
                 {{"input", {{"provider", {{"github", 1}}}, {"remember", false}}}}, "invalid type: integer `1`"},
        Decoding{"ProviderTwoEntries", "edu_sign_in_oauth",
                 {{"input", {{"provider", {{"github", nullptr}, {"google", nullptr}}}, {"remember", false}}}},
                 "expected map with a single key"},
        Decoding{"EmailCodeNotText", "edu_send_email_code", {{"input", {{"email", 7}}}},
                 "invalid type: integer `7`, expected a string"},
        Decoding{"AccessRequestArray", "edu_request_access", {{"input", Json::array({"a@b.c"})}},
                 "expected struct EduRequestAccessInput with 5 elements"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArgumentRecords, AcceptedFormsReadTheirFields) {
  using namespace edu::session;
  // The key "extra" belongs to no field and is skipped, so a page that sends more than the record
  // knows is still accepted.
  auto in = support::json::decode<EduSignInInput>(
      Json{{"username", "ada"}, {"password", "pw"}, {"remember", true}, {"extra", {1, 2}}});
  ASSERT_TRUE(in.has_value()) << in.error();
  EXPECT_EQ(in->username, "ada");
  EXPECT_EQ(in->password.expose(), "pw");
  EXPECT_TRUE(in->remember);

  // Position decides the field here: username, password, remember. The final false therefore has
  // to show up in remember.
  auto array = support::json::decode<EduSignInInput>(Json::array({"ada", "pw", false}));
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_FALSE(array->remember);

  // Both spellings of the provider must read the same, and an invite given as null must equal one
  // that is left out.
  for (const auto& oauth : {Json{{"provider", {{"github", nullptr}}}, {"remember", false}, {"invite", nullptr}},
                            Json{{"provider", "github"}, {"remember", false}}}) {
    auto read = support::json::decode<EduOAuthInput>(oauth);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->provider, EduProvider::github);
    EXPECT_FALSE(read->invite.has_value());
  }

  // All nine positions are filled, with null holding the place of an optional field. The empty
  // string in the first place stays an empty invite_code and does not become absent, and "Uni" in
  // the seventh lands in affiliation, so moving a field in the record's order would break this.
  auto sign_up = support::json::decode<EduSignUpInput>(
      Json::array({"", "a@b.c", "123456", "pw", true, nullptr, "Uni", nullptr, nullptr}));
  ASSERT_TRUE(sign_up.has_value()) << sign_up.error();
  EXPECT_EQ(sign_up->invite_code, "");
  EXPECT_EQ(sign_up->affiliation, "Uni");
  EXPECT_FALSE(sign_up->name.has_value());
}

// The dumps are compared as whole strings, so the order of the keys is checked along with their
// values. Reordering the members written for a reply fails here.
TEST(ReplyRecords, EveryKeyIsWrittenAndAbsentValuesAreNull) {
  using namespace edu::session;
  // A graph with nothing set still writes both keys: the missing inviter becomes null, and the
  // empty list stays [] so the page can loop over it without a check.
  const support::json::OrderedJson empty = EduInviteGraph{};
  EXPECT_EQ(empty.dump(), R"({"invitedBy":null,"invited":[]})");
  // The default person in the list shows which members can be absent. Username and email become
  // null, while joinedAt is a plain string and is written as "".
  const support::json::OrderedJson graph =
      EduInviteGraph{EduInvitePerson{"grace", std::nullopt, "2026-01-02", false}, {EduInvitePerson{}}};
  EXPECT_EQ(graph.dump(),
            R"({"invitedBy":{"username":"grace","email":null,"joinedAt":"2026-01-02","disabled":false},)"
            R"("invited":[{"username":null,"email":null,"joinedAt":"","disabled":false}]})");
  // The flags are given by position, and the single false in the middle would move in the output
  // if pendingReview changed places with a neighbour.
  const support::json::OrderedJson registered = EduRegistered{"a@b.c", true, false, true};
  EXPECT_EQ(registered.dump(), R"({"email":"a@b.c","domainListed":true,"pendingReview":false,"signedIn":true})");
}

}  // namespace
}  // namespace edu_test
