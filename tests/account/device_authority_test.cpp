// The device authority against the account service's "/api/me", played by the
// HTTPS stand-in: the verification outcomes, the grant's lifetime on both
// clocks, and credential changes.

#include <atomic>
#include <condition_variable>
#include <future>

#include <gtest/gtest.h>

#include "support/net/http_client.hpp"
#include "src/account_store/device_authority.hpp"
#include "src/account_store/device_native.hpp"
#include "support/runtime.hpp"
#include "tests/account/account_app.hpp"
#include "tests/harness/shell_harness.hpp"
#include "tests/harness/waits.hpp"

namespace account_test {
namespace {

using namespace std::chrono_literals;
using device_authority::Failure;
using test_support::AccountStandIn;
using test_support::Reply;
namespace paths = test_support::account_paths;

// A verification as the opening of the private workspace asks for it: through
// the application's authority, after a sign-in in the sign-in window.
device_authority::Outcome<device_authority::Permit> verify_signed_in(AccountApp& a) {
  // The reply for the account path must be scripted before this is called, since the verification
  // sends its request at once.
  auto page = a.sign_in_page();
  EXPECT_TRUE(page.call("save_license", {{"licenseToken", "tok"}}).ok);
  auto state = a.app().try_state<device_native::DeviceAuthority>();
  EXPECT_TRUE(state && state->authority);
  // Blocks the calling thread until the verification has its outcome.
  return runtime::block_on(state->authority->verify());
}

TEST(DeviceAuthority, VerificationOutcomesOfTheAccountService) {
  // The JSON text is 45 bytes long, so 65491 spaces bring the body to exactly 65536. Spaces after
  // the value keep it valid JSON, so the size alone decides, and one more space in the later case
  // goes over the limit.
  const std::string big_padding(65536 - std::string(R"({"authenticated":true,"account":{"id":"acc"}})").size(), ' ');
  struct Case {
    std::string name;
    Reply reply;
    std::optional<Failure> failure;  // none: a permit
    std::string account = "acc_1";
    std::optional<std::string> user = std::nullopt;
  };
  // A 200 reply is not enough for a permit: the body must say authenticated and carry a
  // well-formed account id. A user id of the wrong form is dropped without failing the
  // verification, but a user object with no id fails it. Rejected stands for an answer that denies
  // the account, Unavailable for a status that says nothing about it.
  const std::vector<Case> cases = {
      {"authenticated", AccountStandIn::me("acc_1", "usr_9"), std::nullopt, "acc_1", "usr_9"},
      {"a user id of just usr_", AccountStandIn::me("acc_1", "usr_"), std::nullopt, "acc_1", "usr_"},
      {"a user id without usr_ is dropped", AccountStandIn::me("acc_1", "u1"), std::nullopt, "acc_1", std::nullopt},
      {"a 200-character account", AccountStandIn::me(std::string(200, 'a')), std::nullopt, std::string(200, 'a')},
      {"exactly 65536 bytes", Reply::json(200, R"({"authenticated":true,"account":{"id":"acc"}})" + big_padding),
       std::nullopt, "acc"},
      {"401", Reply::json(401, "{}"), Failure::Rejected},
      {"403", Reply::json(403, "{}"), Failure::Rejected},
      {"not authenticated", Reply::json(200, R"({"authenticated":false,"account":{"id":"acc_1"}})"), Failure::Rejected},
      {"500", Reply::json(500, "{}"), Failure::Unavailable},
      {"a redirect", Reply::json(302, "{}", {{"location", "https://elsewhere.example/api/me"}}), Failure::Unavailable},
      {"65537 bytes", Reply::json(200, R"({"authenticated":true,"account":{"id":"acc"}})" + big_padding + " "),
       Failure::ResponseTooLarge},
      {"a duplicate key", Reply::json(200, R"({"authenticated":true,"authenticated":true,"account":{"id":"acc"}})"),
       Failure::InvalidResponse},
      {"a null account", Reply::json(200, R"({"authenticated":true,"account":null})"), Failure::InvalidResponse},
      {"no authenticated", Reply::json(200, R"({"account":{"id":"acc"}})"), Failure::InvalidResponse},
      {"a 201-character account", AccountStandIn::me(std::string(201, 'a')), Failure::InvalidResponse},
      {"an account with a dot", AccountStandIn::me("acc.1"), Failure::InvalidResponse},
      {"a user without an id", Reply::json(200, R"({"authenticated":true,"account":{"id":"a"},"user":{}})"),
       Failure::InvalidResponse},
      {"not JSON", Reply::json(200, "authenticated"), Failure::InvalidResponse},
  };
  for (const auto& c : cases) {
    AccountApp a;
    a.service().script(paths::me, {c.reply});
    const auto permit = verify_signed_in(a);
    if (c.failure) {
      ASSERT_FALSE(permit.has_value()) << c.name;
      EXPECT_STREQ(device_authority::name(permit.error()), device_authority::name(*c.failure)) << c.name;
    } else {
      ASSERT_TRUE(permit.has_value()) << c.name << ": " << device_authority::name(permit.error());
      EXPECT_EQ(permit->account, c.account) << c.name;
      // Compares the optional itself, so a dropped user id must be absent and not empty.
      EXPECT_EQ(permit->user, c.user) << c.name;
    }
  }
}

TEST(DeviceAuthority, SendsTheStoredCredentialsAndTheApplicationsHeaders) {
  AccountApp a;
  a.service().script(paths::me, {AccountStandIn::me("acc_1")});
  ASSERT_TRUE(verify_signed_in(a).has_value());
  const auto got = a.service().received(paths::me);
  // Exactly one request: saving the license does not contact this path by itself.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].header("x-license-token"), "tok");
  // The device id was made on demand, so the expected value is read back from the store and not
  // written here.
  EXPECT_EQ(got[0].header("x-device-id"), license::get_license_context(a.app())->device_id);
  EXPECT_EQ(got[0].header("accept"), "application/json");
  EXPECT_EQ(got[0].header("cache-control"), "no-store");
  EXPECT_EQ(got[0].header("user-agent"), std::string(device_authority::kUserAgent));
}

TEST(DeviceAuthority, NoStoredTokenIsNoCredentials) {
  AccountApp a;
  auto state = a.app().try_state<device_native::DeviceAuthority>();
  const auto permit = runtime::block_on(state->authority->verify());
  EXPECT_STREQ(device_authority::name(permit.error()), "NoCredentials");
  // The missing token is noticed before anything is sent, so the service sees no request.
  EXPECT_TRUE(a.service().received(paths::me).empty());
}

// ---- an authority on test clocks and a scripted credential source ----

class TestClock final : public device_authority::Clock {
 public:
  device_authority::ClockReading now() const override {
    std::lock_guard lock(mutex_);
    return reading_;
  }
  // Moves the two clocks by separate amounts, so that a test can shift the wall clock while no
  // monotonic time passes, or turn it back with a negative value.
  void advance(std::chrono::seconds by, std::chrono::seconds wall_by) {
    std::lock_guard lock(mutex_);
    reading_.monotonic += by;
    reading_.wall += wall_by;
  }

 private:
  mutable std::mutex mutex_;
  device_authority::ClockReading reading_{std::chrono::steady_clock::time_point(1000s),
                                          std::chrono::system_clock::time_point(1'700'000'000s)};
};

class TestSource final : public device_authority::CredentialSource {
 public:
  // Has three outcomes: an empty optional when there is no token, an error when the token has a
  // bad form, and otherwise new credentials built from the current token. Since nothing is cached,
  // a change made with set shows at the next read.
  device_authority::Outcome<std::optional<device_authority::Credentials>> read() override {
    std::lock_guard lock(mutex_);
    if (!token_) return std::optional<device_authority::Credentials>();
    auto made = device_authority::Credentials::make(support::Secret(*token_), "device-1");
    if (!made) return std::unexpected(made.error());
    return std::optional<device_authority::Credentials>(std::move(*made));
  }
  void set(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> token_ = "tok";
};

// The members are initialised in the order they are declared. The authority comes last because
// make() uses the service, both clocks and the source.
struct Rig {
  std::unique_ptr<test_support::AccountStandIn> stand_in = std::make_unique<test_support::AccountStandIn>();
  // Refers into `stand_in`, so it must not be used once settle() has destroyed that object.
  test_support::AccountStandIn& service = *stand_in;
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<support::ManualClock> timer = std::make_shared<support::ManualClock>();
  std::shared_ptr<TestSource> source = std::make_shared<TestSource>();
  device_authority::Authority authority = make();

  device_authority::Authority make() {
    device_authority::Options options;
    options.origin = service.server().origin();
    options.extra_ca_file = service.server().ca_file();
    options.client = support::http::Client::create().value();
    // Two clocks with different work: this one gives the readings by which a grant ages, while the
    // timer clock below drives the request's timeout. Advancing one does not move the other.
    options.clock = clock;
    options.timer_clock = timer;
    return *device_authority::Authority::create(source, std::move(options));
  }
  device_authority::Outcome<device_authority::Permit> verify() { return runtime::block_on(authority.verify()); }
  // Ends the stand-in, and with it every request left waiting for an answer;
  // gives whether none is under way any more.
  bool settle() {
    // A stalled request gets no reply, so it ends only when its server goes. The count is then
    // polled, as the requests wind down on their own time.
    stand_in.reset();
    return waits::until([&] { return authority.requests_in_flight() == 0; });
  }
};

// Turns an outcome into text, so one comparison covers success and the kind of failure, and a
// mismatch prints a readable name.
std::string failure(const device_authority::Outcome<void>& outcome) {
  return outcome ? "ok" : device_authority::name(outcome.error());
}

TEST(DeviceAuthority, CredentialFormsOfTheStore) {
  struct Case {
    std::string token;
    std::string device;
    bool accepted;
  };
  // The first case puts both values at their longest, 4096 bytes for the token and 256 for the
  // device id. Each refused case breaks one of the two and keeps the other valid.
  const std::vector<Case> cases = {
      {std::string(4096, 't'), std::string(256, 'd'), true},
      {std::string(4097, 't'), "d", false},
      {"", "d", false},
      {"t k", "d", false},
      {"t", std::string(257, 'd'), false},
      {"t", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_authority::Credentials::make(support::Secret(c.token), c.device).has_value(), c.accepted)
        << c.token.size() << " / " << c.device.size();
  }
}

TEST(DeviceAuthority, AGrantLastsUnder300SecondsOnBothClocks) {
  Rig r;
  r.service.script(paths::me, {AccountStandIn::me("acc")});
  const auto permit = r.verify();
  ASSERT_TRUE(permit.has_value());
  // 299 seconds after the grant it still holds; the next step makes it 300, which is already too
  // old. The limit itself is outside the lifetime.
  r.clock->advance(299s, 299s);
  EXPECT_EQ(failure(r.authority.check(*permit)), "ok");
  r.clock->advance(1s, 1s);
  EXPECT_EQ(failure(r.authority.check(*permit)), "Changed");
}

TEST(DeviceAuthority, AWallClockThatJumpsDuringTheRequestExpiresTheAnswer) {
  // Five seconds backwards, and forwards by the whole lifetime of a grant.
  for (const auto wall : {-5s, 300s}) {
    Rig r;
    auto clock = r.clock;
    // The handler runs between the sending of the request and its answer, so the jump falls inside
    // the verification. The monotonic clock stands still, which leaves the wall clock as the sole
    // cause of the expiry.
    r.service.server().on(paths::me, [clock, wall](const test_support::ReceivedRequest&) {
      clock->advance(0s, wall);
      return AccountStandIn::me("acc");
    });
    const auto permit = r.verify();
    ASSERT_FALSE(permit.has_value());
    EXPECT_STREQ(device_authority::name(permit.error()), "Expired") << wall.count();
  }
}

TEST(DeviceAuthority, ANewerVerificationEndsTheOneInFlight) {
  Rig r;
  // The first request is left hanging and the second is answered, so the order in which they
  // arrive matters.
  r.service.script(paths::me, {Reply::stalled(), AccountStandIn::me("acc")});
  auto first = std::async(std::launch::async, [&] { return r.verify(); });
  // Without this wait the second verification could reach the service first, take the stalled
  // reply and block the test.
  ASSERT_TRUE(r.service.server().wait_for(1, paths::me));
  const auto second = r.verify();
  EXPECT_TRUE(second.has_value());
  // The first call returns although its request was never answered: the newer verification ended
  // it.
  const auto ended = first.get();
  EXPECT_STREQ(device_authority::name(ended.error()), "Changed");
  EXPECT_TRUE(r.settle());
}

TEST(DeviceAuthority, AServiceThatNeverAnswersTimesOutAfterTenSeconds) {
  Rig r;
  r.service.script(paths::me, {Reply::stalled()});
  auto verifying = std::async(std::launch::async, [&] { return r.verify(); });
  // The timeout must be asleep on the manual clock before that clock moves. An earlier advance
  // would pass unnoticed, and the verification would wait on. With the manual clock no real ten
  // seconds go by.
  ASSERT_TRUE(runtime::await_sleepers(*r.timer, 1));
  r.timer->advance(10s);
  EXPECT_STREQ(device_authority::name(verifying.get().error()), "TimedOut");
  EXPECT_TRUE(r.settle());
}

TEST(DeviceAuthority, ChangesInvalidationAndShutdown) {
  Rig r;
  // One scripted reply has to serve the three verifications that succeed below; the others fail
  // without a permit.
  r.service.script(paths::me, {AccountStandIn::me("acc")});
  auto permit = r.verify();
  ASSERT_TRUE(permit.has_value());

  auto change = r.authority.begin_change();
  ASSERT_TRUE(change.has_value());
  // A second change while one runs is Busy, and the grant is gone all the same.
  EXPECT_STREQ(device_authority::name(r.authority.begin_change().error()), "Busy");
  // While a change is open, a check answers Busy and does not judge the permit.
  EXPECT_EQ(failure(r.authority.check(*permit)), "Busy");
  // Dropped unfinished: every verification and check answers Persistence...
  { auto dropped = std::move(*change); }
  EXPECT_STREQ(device_authority::name(r.verify().error()), "Persistence");
  // ...until a change finishes with its credentials saved.
  auto saved = r.authority.begin_change();
  ASSERT_TRUE(saved.has_value());
  // The flag says that the credentials were saved. This finish lifts the Persistence state, and a
  // new verification is still needed, as the old permit does not come back.
  EXPECT_EQ(failure(r.authority.finish_change(*saved, true)), "ok");
  permit = r.verify();
  ASSERT_TRUE(permit.has_value());

  // Credentials replaced behind the grant's back.
  r.source->set("other");
  // The check reads the source again and compares, so a replaced token is noticed even though no
  // change was announced.
  EXPECT_EQ(failure(r.authority.check(*permit)), "Changed");
  r.source->set("tok");
  // The old token is back, but the test takes a new permit before it goes on, so that the next
  // refusal is due to invalidate() alone.
  permit = r.verify();
  ASSERT_TRUE(permit.has_value());
  // Drops the grant without touching the credentials or opening a change.
  r.authority.invalidate();
  EXPECT_EQ(failure(r.authority.check(*permit)), "Changed");

  r.authority.shutdown();
  // Shutdown is final for this authority: both new verifications and new changes are refused.
  EXPECT_STREQ(device_authority::name(r.verify().error()), "Closed");
  EXPECT_STREQ(device_authority::name(r.authority.begin_change().error()), "Closed");
  // A permit of another authority is never valid here.
  Rig other;
  other.service.script(paths::me, {AccountStandIn::me("acc")});
  auto foreign = other.verify();
  ASSERT_TRUE(foreign.has_value());
  // The foreign permit is for the same account and is good at its own authority, so equal contents
  // do not make it valid here.
  EXPECT_EQ(failure(r.authority.check(*foreign)), "Changed");
}

}  // namespace
}  // namespace account_test
