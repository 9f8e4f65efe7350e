// A session's life after sign-in and around it: the restore of a remembered
// session with its waits on the session's clock, sign-out and expiry, the
// gateway's renewal and expiry events, the quit, and what the local service is
// given.
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "edu-gateway/src/account/credential.hpp"
#include "src/account_store/license.hpp"
#include "src/service/scrub.hpp"
#include "src/edu/session.hpp"
#include "src/service/cli.hpp"
#include "src/service/cli_environment.hpp"
#include "support/runtime.hpp"
#include "tests/edu/edu_app.hpp"
#include "tests/harness/capturing_sink.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/service_stand_in.hpp"
#include "tests/harness/waits.hpp"

namespace edu_test {
namespace {

namespace paths = test_support::account_paths;
using edu::session::EduNotice;
using edu::session::EduPhase;
using test_support::AccountStandIn;
using test_support::Reply;
using namespace std::chrono_literals;

constexpr const char* kRemembered = R"({"username":"ada","token":"tok-r"})";

Json default_sign_in_input(bool remember) {
  return Json{{"input", {{"username", "ada"}, {"password", "pw"}, {"remember", remember}}}};
}

// The status of the first announcement after which the phase is not `from`.
std::optional<Json> settled(const test_support::FakePage& page, const std::string& from) {
  // Reads the status each announcement carried, not the current one, so a phase that passed
  // quickly is still seen. wait_event counts from 1 and the list from 0, hence n - 1. The answer
  // is nullopt after 19 announcements or when the next one does not come.
  for (std::size_t n = 1; n < 20; ++n) {
    if (!page.wait_event("edu-session-changed", n)) return std::nullopt;
    const auto status = page.events("edu-session-changed").at(n - 1).payload["status"];
    if (status["phase"] != from) return std::optional<Json>(status);
  }
  return std::nullopt;
}

// ---- restore ----

struct Restore {
  const char* name;
  // The answers in the order they are given; the last one repeats, so one waiting answer is enough
  // for the five requests of WaitingFiveTimes.
  std::vector<Reply> credential;
  std::vector<std::chrono::milliseconds> waits;  // each pause of the restore, in order
  std::size_t requests;
  const char* phase;
  std::optional<std::string> notice;
  // `remembered` is what the status tells the page, `item_kept` whether the secret store still has
  // the item; the two must not drift apart.
  bool remembered;
  bool item_kept;
  std::size_t sign_outs;
};

class RestoreOf : public ::testing::TestWithParam<Restore> {};

TEST_P(RestoreOf, FollowsTheCredentialAnswers) {
  const auto& c = GetParam();
  EduApp app({.remembered = kRemembered});
  app.service().script(paths::credential, c.credential);
  app.service().script(paths::sign_out, {Reply::json(200, "{}")});
  app.service().serve_terms("2026-12");
  auto page = app.sign_in_page();
  edu::session::start(app.app());
  // The first announcement is the restore; a quick answer may already have
  // moved the phase on by the time the status is read.
  ASSERT_TRUE(page.wait_event("edu-session-changed", 1));
  EXPECT_EQ(page.events("edu-session-changed").at(0).payload["status"]["phase"], "restoring");

  // Each pause is checked from both sides. For 250 ms the clock moves 249 ms, at which there must
  // be no new request, and then the last 1 ms, after which the next request is due.
  for (std::size_t i = 0; i < c.waits.size(); ++i) {
    ASSERT_TRUE(app.service().server().wait_for(i + 1, paths::credential));
    // Moving the clock before the restore sleeps would let the time pass unnoticed, and the pause
    // would then be counted from the later time.
    ASSERT_TRUE(runtime::await_sleepers(app.clock(), 1)) << "pause " << i;
    app.clock().advance(c.waits[i] - 1ms);
    EXPECT_EQ(app.service().received(paths::credential).size(), i + 1) << "asked again before the pause ended";
    app.clock().advance(1ms);
  }
  const auto status = settled(page, "restoring");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["phase"], c.phase);
  EXPECT_EQ((*status)["notice"], c.notice ? Json(*c.notice) : Json(nullptr));
  EXPECT_EQ((*status)["remembered"], c.remembered);
  EXPECT_EQ((*status)["username"], "ada");
  EXPECT_EQ(app.service().received(paths::credential).size(), c.requests);
  for (const auto& request : app.service().received(paths::credential))
    EXPECT_EQ(request.header("authorization"), "Bearer tok-r");
  EXPECT_EQ(app.secrets().peek(kKeychainService, "student").has_value(), c.item_kept);
  // The sign-out may arrive after the status has settled, so it is waited for before it is
  // counted.
  if (c.sign_outs > 0) {
    EXPECT_TRUE(app.service().server().wait_for(c.sign_outs, paths::sign_out));
  }
  EXPECT_EQ(app.service().received(paths::sign_out).size(), c.sign_outs);
}

// Apart from success and open terms, the rows show three ends. Trouble with the service, or giving
// up after two retry-now or five waiting answers, keeps the item and reports networkUnavailable. A
// 401 or a disabled account removes it. A credential for "grace" does not match the remembered
// "ada", so the item goes and the token is signed out as well.
INSTANTIATE_TEST_SUITE_P(
    Table, RestoreOf,
    ::testing::Values(
        Restore{"Issued", {AccountStandIn::credential_issued()}, {}, 1, "signedIn", std::nullopt, true, true, 0},
        Restore{"RetryNowThenIssued",
                {AccountStandIn::credential_retry(), AccountStandIn::credential_issued()},
                {250ms}, 2, "signedIn", std::nullopt, true, true, 0},
        Restore{"WaitingThenIssued",
                {AccountStandIn::credential_too_soon(3), AccountStandIn::credential_issued()},
                {3s}, 2, "signedIn", std::nullopt, true, true, 0},
        Restore{"WaitingFiveTimes", {AccountStandIn::credential_too_soon(1)}, {1s, 1s, 1s, 1s}, 5, "signedOut",
                "networkUnavailable", true, true, 0},
        Restore{"RetryNowTwice", {AccountStandIn::credential_retry()}, {250ms}, 2, "signedOut", "networkUnavailable",
                true, true, 0},
        Restore{"ServiceDown", {AccountStandIn::refused(502)}, {}, 1, "signedOut", "networkUnavailable", true, true, 0},
        Restore{"TokenNoLongerValid", {AccountStandIn::refused(401)}, {}, 1, "signedOut", "sessionExpired", false,
                false, 0},
        Restore{"AccountDisabled", {AccountStandIn::refused(403, "BANNED_USER")}, {}, 1, "signedOut",
                "accountDisabled", false, false, 0},
        Restore{"IssuedToAnotherUser", {AccountStandIn::credential_issued("grace")}, {}, 1, "signedOut", std::nullopt,
                false, false, 1},
        Restore{"TermsRequired", {AccountStandIn::credential_terms_required()}, {}, 1, "termsRequired", std::nullopt,
                true, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Restore, NeverStaysRestoringWhenTheTermsCannotBeRead) {
  EduApp app({.remembered = kRemembered});
  app.service().script(paths::credential, {AccountStandIn::credential_terms_required()});
  // The credential asks for the terms and the terms answer 502, so the restore can neither finish
  // nor show them. It has to fall back to signedOut, and as the token itself was not refused, the
  // item stays for a later try.
  app.service().script(paths::tos, {AccountStandIn::refused(502)});
  app.service().script(paths::sign_out, {Reply::json(200, "{}")});
  auto page = app.sign_in_page();
  edu::session::start(app.app());
  const auto status = settled(page, "restoring");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["phase"], "signedOut");
  EXPECT_EQ((*status)["notice"], "networkUnavailable");
  EXPECT_EQ((*status)["remembered"], true);
  EXPECT_TRUE(app.secrets().peek(kKeychainService, "student").has_value());
}

TEST(Restore, ForgettingDuringAWaitEndsTheRestoreAndSignsTheTokenOut) {
  EduApp app({.settings_file = R"({"username":"ada"})", .remembered = kRemembered});
  app.service().script(paths::credential, {AccountStandIn::credential_too_soon(30)});
  app.service().script(paths::sign_out, {Reply::json(200, "{}")});
  auto page = app.sign_in_page();
  edu::session::start(app.app());
  // The sleeper shows that the first answer is in and the 30 s pause has begun. The clock is not
  // moved after this, so what ends the restore is the forgetting.
  ASSERT_TRUE(runtime::await_sleepers(app.clock(), 1));
  auto forgot = page.call("edu_forget_session");
  ASSERT_TRUE(forgot.ok) << forgot.error_text();
  const auto status = app.state()->status();
  EXPECT_EQ(status.phase, EduPhase::signedOut);
  EXPECT_FALSE(status.remembered);
  EXPECT_FALSE(status.username.has_value());
  EXPECT_FALSE(app.secrets().peek(kKeychainService, "student").has_value());
  // Counted without a wait: the sign-out has reached the service by the time edu_forget_session
  // answers. The credential count stays at 1, so the interrupted restore did not ask again.
  EXPECT_EQ(app.service().received(paths::sign_out).size(), 1u);
  EXPECT_EQ(app.service().received(paths::credential).size(), 1u);
  EXPECT_FALSE(Json::parse(std::ifstream(app.settings_path())).contains("username"));
}

TEST(Restore, ResumeWithoutARememberedSession) {
  EduApp app;
  auto page = app.sign_in_page();
  EXPECT_EQ(page.call("edu_resume").error_text(), "EDU_NOT_REMEMBERED");
  const auto status = app.state()->status();
  EXPECT_EQ(status.phase, EduPhase::signedOut);
  EXPECT_FALSE(status.remembered);
  // start() is not called here, so this announcement comes from the refused resume, even though
  // the phase is signedOut before and after.
  EXPECT_TRUE(page.wait_event("edu-session-changed", 1));
}

// ---- sign-out and expiry ----

class SignedIn : public ::testing::Test {
 protected:
  void sign_in(bool remember) {
    app.service().serve_student("tok-1");
    ASSERT_TRUE(page.call("edu_sign_in", default_sign_in_input(remember)).ok);
  }
  EduApp app;
  // Members are built in the order they are declared, so `app` has to stay above `page`.
  test_support::FakePage page = app.sign_in_page();
};

TEST_F(SignedIn, SignOutSignsTheTokenOutForgetsTheNameAndRestarts) {
  sign_in(true);
  auto main = app.main_page();
  auto reply = main.call("edu_sign_out");
  ASSERT_TRUE(reply.ok) << reply.error_text();
  EXPECT_EQ(app.restarter().restarts(), 1);
  const auto sign_outs = app.service().received(paths::sign_out);
  ASSERT_EQ(sign_outs.size(), 1u);
  EXPECT_EQ(sign_outs[0].header("authorization"), "Bearer tok-1");
  EXPECT_FALSE(app.secrets().peek(kKeychainService, "student").has_value());
  const auto settings = Json::parse(std::ifstream(app.settings_path()));
  // The notice goes into the settings file because the app restarts, and memory would not carry it
  // over.
  EXPECT_EQ(settings["notice"], "signedOut");
  EXPECT_FALSE(settings.contains("username"));
  EXPECT_FALSE(license::get_license_token().has_value());
  EXPECT_TRUE(app.state()->inner()->gateway_handle->is_closed());
  // The fake restarter counts the restart while this app runs on, so the phase stays signingOut
  // instead of returning to signedOut.
  EXPECT_EQ(app.state()->status().phase, EduPhase::signingOut);
}

TEST_F(SignedIn, AFailedLocalSignOutLeavesExpiredAndSignOutFromExpiredGetsOut) {
  sign_in(false);
  // The session was not remembered, yet a failing removal still fails the sign-out: the removal is
  // tried either way.
  app.secrets().fail(platform::secret_store::FakeSecretStore::Op::remove,
                     platform::secret_store::Code::not_available);
  const auto failed = page.call("edu_sign_out");
  ASSERT_FALSE(failed.ok);
  // The phase does not go back to signedIn. From expired a new sign-in is refused with EDU_BUSY,
  // and repeating the sign-out is the way out shown below.
  EXPECT_EQ(app.state()->status().phase, EduPhase::expired);
  EXPECT_EQ(app.restarter().restarts(), 0);
  EXPECT_EQ(page.call("edu_sign_in", default_sign_in_input(false)).error_text(), "EDU_BUSY");

  app.secrets().clear_failures();
  ASSERT_TRUE(page.call("edu_sign_out").ok);
  EXPECT_EQ(app.restarter().restarts(), 1);
  // The second sign-out began in expired, so the next start is told sessionExpired and not
  // signedOut.
  EXPECT_EQ(Json::parse(std::ifstream(app.settings_path()))["notice"], "sessionExpired");
}

TEST_F(SignedIn, SignOutFromAWindowThatIsNeitherIsRefused) {
  sign_in(false);
  // Same address as the main window but another label, so the refusal depends on the label.
  auto other = test_support::FakePage::open(app.app(), "workflow-1", kMainUrl);
  EXPECT_EQ(other.call("edu_sign_out").error_text(), "EDU_UNAVAILABLE");
  EXPECT_EQ(app.state()->status().phase, EduPhase::signedIn);
}

// The first announcement whose status satisfies `ready`.
std::optional<Json> announced(const test_support::FakePage& page, const std::function<bool(const Json&)>& ready) {
  // The search starts at the first announcement each time, so `ready` must also rule out older
  // ones that look alike. That is why the renewal below compares the expiry with the first one and
  // does not look at the phase alone.
  for (std::size_t n = 1; n < 40; ++n) {
    if (!page.wait_event("edu-session-changed", n)) return std::nullopt;
    const auto status = page.events("edu-session-changed").at(n - 1).payload["status"];
    if (ready(status)) return std::optional<Json>(status);
  }
  return std::nullopt;
}

TEST_F(SignedIn, RenewalAndExpiryArriveThroughTheGatewaysEvents) {
  sign_in(true);
  const auto first = app.state()->status().key_expires_at;
  ASSERT_TRUE(first.has_value());
  // The session's clock stands years before the credential's times: brought
  // to now, then past the moment the gateway renews (five minutes before the
  // expiry).
  const auto to_now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() -
                                                                           app.clock().wall_now());
  app.service().script(paths::credential, {AccountStandIn::credential_issued("ada", 3h)});
  // The gateway's renewal plans from the clock's time when it next looks:
  // the clock is moved on until it has renewed.
  app.clock().advance(to_now + 56min);
  // Request 1 belongs to the sign-in, request 2 is the renewal. Each round gives it up to 1 s of
  // real time; only when it is missing does the clock move 31 s, and only with a sleeper to wake.
  // The limit of 5 rounds keeps a renewal that does not come from hanging the test.
  for (int step = 0; step < 5 && !app.service().server().wait_for(2, paths::credential, 1s); ++step) {
    ASSERT_TRUE(runtime::await_sleepers(app.clock(), 1));
    app.clock().advance(31s);
  }
  const auto renewed = announced(
      page, [&](const Json& s) { return s["phase"] == "signedIn" && s["keyExpiresAt"] != Json(*first); });
  ASSERT_TRUE(renewed.has_value()) << app.service().received(paths::credential).size() << " "
                                   << page.events("edu-session-changed").back().payload.dump();
  EXPECT_EQ((*renewed)["phase"], "signedIn");
  // The new credential lasts 3 h, so the steps of 31 s do not set off another renewal.
  EXPECT_EQ(app.service().received(paths::credential).size(), 2u);

  // The next renewal is refused for the account: the gateway ends its session.
  app.service().script(paths::credential, {AccountStandIn::refused(401)});
  app.clock().advance(3h);
  for (int step = 0; step < 5 && !app.service().server().wait_for(3, paths::credential, 1s); ++step) {
    ASSERT_TRUE(runtime::await_sleepers(app.clock(), 1));
    app.clock().advance(31s);
  }
  const auto ended = announced(page, [](const Json& s) { return s["phase"] == "expired"; });
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ((*ended)["remembered"], false);
  EXPECT_EQ(Json::parse(std::ifstream(app.settings_path()))["notice"], "sessionExpired");
  EXPECT_FALSE(app.secrets().peek(kKeychainService, "student").has_value());
  EXPECT_EQ(edu::session::environment(app.app()).error(), "EDU_SIGNED_OUT");
  EXPECT_FALSE(edu::session::data_home(app.app()).has_value());
}

TEST(ExpiryText, WritesUtcWithANumericOffsetAndFractionsOnlyWhenThere) {
  using edu_gateway::credential::parse_time;
  // The fraction is written in groups of three digits, the shortest that loses nothing: .5 becomes
  // .500, .000123 keeps six digits and .000000001 nine. A time of 11:00 at +01:00 becomes 10:00,
  // and the offset is +00:00 even where the input had Z.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"2026-12-16T10:00:00Z", "2026-12-16T10:00:00+00:00"},
           {"2026-12-16T10:00:00.5Z", "2026-12-16T10:00:00.500+00:00"},
           {"2026-12-16T11:00:00.000123+01:00", "2026-12-16T10:00:00.000123+00:00"},
           {"2026-12-16T10:00:00.000000001Z", "2026-12-16T10:00:00.000000001+00:00"}}) {
    EXPECT_EQ(edu::session::rfc3339(*parse_time(in)), out) << in;
  }
}

// ---- the quit ----

TEST_F(SignedIn, QuitWaitsForTheSignOutAtMostItsLimit) {
  sign_in(false);
  auto sink = std::make_shared<test_support::CapturingSink>();
  support::log::reset_for_tests();
  support::log::install(sink);
  // Without an answer from the service, only the clock can end the quit. shutdown() blocks until
  // then, so it runs on its own thread while this one moves the time.
  app.service().script(paths::sign_out, {Reply::stalled()});
  auto quitting = std::async(std::launch::async, [&] { edu::session::shutdown(app.app()); });
  ASSERT_TRUE(app.service().server().wait_for(1, paths::sign_out));
  // The sign-out's limit and the quit's wait sleep on the session's clock.
  ASSERT_TRUE(runtime::await_sleepers(app.clock(), 2));
  // At 1999 ms the quit must still be waiting, and 201 ms more, 2200 ms in all, must end it.
  // wait_for(0ms) just looks at the state, while the 10 s further down are real time and matter
  // only when the quit hangs.
  app.clock().advance(1999ms);
  EXPECT_EQ(quitting.wait_for(0ms), std::future_status::timeout);
  app.clock().advance(201ms);
  ASSERT_EQ(quitting.wait_for(10s), std::future_status::ready);
  const auto lines = sink->lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const auto& l) { return l.find("Edu sign-out at quit did not finish in time") != std::string::npos; }),
            lines.end());
  EXPECT_TRUE(app.state()->inner()->gateway_handle->is_closed());
  support::log::reset_for_tests();
}

TEST_F(SignedIn, QuitLeavesARememberedSessionSignedIn) {
  sign_in(true);
  edu::session::shutdown(app.app());
  EXPECT_TRUE(app.service().received(paths::sign_out).empty());
  EXPECT_TRUE(app.secrets().peek(kKeychainService, "student").has_value());
}

// ---- the local service ----

TEST_F(SignedIn, TheLocalServiceGetsTheStudentsVariablesAndNoneOfTheRemovedNames) {
  sign_in(false);
  auto education = edu::session::environment(app.app());
  ASSERT_TRUE(education.has_value()) << education.error();
  // The last two pairs are read counting from the end; with fewer than two, the unsigned size() -
  // 2 would wrap round.
  ASSERT_GE(education->size(), 2u);
  const auto port = std::to_string(app.state()->inner()->gateway_handle->port());
  EXPECT_EQ(education->at(education->size() - 1),
            (std::pair<std::string, std::string>{"ORVELLA_CODEX_PROXY_RESOLVER_URL",
                                                 "http://127.0.0.1:" + port + "/internal/system-proxy"}));
  EXPECT_EQ(education->at(education->size() - 2).first, "ORVELLA_CODEX_PROXY_RESOLVER_TOKEN");
  EXPECT_EQ(education->at(education->size() - 2).second.size(), 43u);

  // The stand-in local service started as the supervision starts it: every
  // removed name set by the login shell or the private workspace is gone.
  test_support::ScratchDir scratch;
  const auto record = scratch / "record.jsonl";
  cli::Launcher launcher;
  launcher.education = [record](host::App& a) -> support::Result<cli::Pairs> {
    auto pairs = TRY(edu::session::environment(a));
    pairs.emplace_back(test_support::kStandInRecord, record.string());
    pairs.emplace_back(test_support::kStandInExit, "0");
    return pairs;
  };
  launcher.profile_opened = [] { return true; };
  launcher.private_volume = []() -> support::Result<cli::Pairs> {
    return cli::Pairs{{"ORVELLA_PRIVATE_ROOT", "/private"}, {"XDG_DATA_HOME", "/private/data"}};
  };
  launcher.shell_environment = [] {
    cli::EnvMap shell;
    // Sets each listed name, read from the list itself, so a name added later is covered here and
    // in the check below.
    for (const auto name : cli::scrub_list) shell[std::string(name)] = "from-the-shell";
    return std::optional<cli::EnvMap>(shell);
  };
  app.app().manage(std::move(launcher));
  auto spawned = cli::spawn_with_gateway(app.app(), "--print-logs --log-level WARN serve --hostname 127.0.0.1 --port 0",
                                         {}, std::string("gateway-token"));
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  // The stand-in records its start and exits; its stream ends with it.
  runtime::block_on([&]() -> runtime::Task<void> {
    for (;;) {
      auto next = runtime::with_timeout(support::Clock::system(), waits::bound(), spawned->events.next());
      auto event = co_await std::move(next);
      if (!event || !*event) break;
    }
  }());
  const auto written = test_support::read_stand_in_record(record);
  ASSERT_TRUE(written.has_value());
  const auto env = written->start["env"];
  for (const auto name : cli::scrub_list) EXPECT_FALSE(env.contains(std::string(name))) << name;
  EXPECT_EQ(env["XDG_DATA_HOME"], "/private/data");
  EXPECT_EQ(env["ORVELLA_CODEX_PROXY_RESOLVER_URL"], "http://127.0.0.1:" + port + "/internal/system-proxy");
}

TEST(LocalServiceEnvironment, ScrubRemovesExactlyTheListedNames) {
  std::vector<std::string> environment;
  for (const auto name : cli::scrub_list) environment.push_back(std::string(name) + "=x");
  environment.push_back("OPENAI_API_KEY_FILE=kept");
  environment.push_back("XDG_STATE_HOME=/s");
  environment.push_back("TMPDIR=/t");
  cli::scrub(environment);
  EXPECT_EQ(environment, (std::vector<std::string>{"OPENAI_API_KEY_FILE=kept", "XDG_STATE_HOME=/s", "TMPDIR=/t"}));
}

TEST(LocalServiceEnvironment, NoneBeforeASignIn) {
  // An app without the session set up answers EDU_UNAVAILABLE, one with it but no sign-in
  // EDU_SIGNED_OUT.
  test_support::FakeApp bare;
  EXPECT_EQ(edu::session::environment(bare.app()).error(), "EDU_UNAVAILABLE");
  EXPECT_FALSE(edu::session::data_home(bare.app()).has_value());
  EduApp app;
  EXPECT_EQ(edu::session::environment(app.app()).error(), "EDU_SIGNED_OUT");
}

}  // namespace
}  // namespace edu_test
