// The local-service recovery monitor: its restart policy, the bindings that let
// it act, the three commands, and restarts of a real stand-in service that
// crashes, with the monitor's clock moved by hand.
#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/http.hpp"
#include "src/app/commands.hpp"
#include "src/service/service_recovery.hpp"
#include "tests/service/service_fixture.hpp"

namespace service_test {
namespace {

using service_recovery::RecoveryNotice;
using Elapsed = service_recovery::policy::Elapsed;

struct Observation {
  int at;  // seconds since monitoring began
  bool healthy;
  bool exited;
  bool restart;
};

// Healthy observations from `first` to `last` seconds, never more than 25 s apart.
std::vector<Observation> healthy_every(int first, int last) {
  std::vector<Observation> out;
  for (int at = first; at < last; at += 25) out.push_back({at, true, false, false});
  out.push_back({last, true, false, false});
  return out;
}

TEST(RecoveryPolicy, RestartsAfterSixFailuresOrAnExitAndForgetsAfterGapsAndLongHealth) {
  struct Case {
    const char* what;
    std::vector<Observation> steps;
    std::uint32_t attempts_before;
    std::uint32_t attempts_after;
  };
  const Case cases[] = {
      {"five failures wait, the sixth restarts",
       {{5, false, false, false},
        {10, false, false, false},
        {15, false, false, false},
        {20, false, false, false},
        {25, false, false, false},
        {30, false, false, true}},
       0,
       0},
      {"a healthy probe in between resets the count",
       {{5, false, false, false},
        {10, false, false, false},
        {15, false, false, false},
        {20, false, false, false},
        {25, false, false, false},
        {30, true, false, false},
        {35, false, false, false},
        {60, false, false, false}},
       0,
       0},
      {"a gap of more than 30 s resets the count",
       {{5, false, false, false},
        {10, false, false, false},
        {15, false, false, false},
        {20, false, false, false},
        {25, false, false, false},
        {56, false, false, false}},
       0,
       0},
      {"a gap of exactly 30 s does not",
       {{5, false, false, false},
        {10, false, false, false},
        {15, false, false, false},
        {20, false, false, false},
        {25, false, false, false},
        {55, false, false, true}},
       0,
       0},
      {"an exited service that still answers restarts at once", {{5, true, true, true}}, 0, 0},
      {"an exited service that does not answer restarts at once", {{5, false, true, true}}, 0, 0},
      {"300 s of health from the first healthy observation reset the attempts", healthy_every(5, 305), 2, 0},
      {"299 s do not", healthy_every(5, 304), 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_recovery::policy::Policy policy;
    policy.attempts = c.attempts_before;
    for (const auto& step : c.steps) {
      EXPECT_EQ(policy.observe(std::chrono::seconds(step.at), step.healthy, step.exited), step.restart)
          << "at " << step.at << " s";
    }
    EXPECT_EQ(policy.attempts, c.attempts_after);
  }
}

// An application whose monitor reads a hand-moved clock and whose notices are kept.
class Monitored {
 public:
  Monitored() {
    app().manage(service_recovery::Recovery(clock_));
    app().set_command_handler(commands::make_command_builder());
    app().listen(std::string(service_recovery::kEvent), [this](const host::Event& e) {
      std::lock_guard lock(mutex_);
      notices_.push_back({e.payload.get<RecoveryNotice>(), clock_->now()});
    });
  }
  ~Monitored() {
    // Abandon any restart under way, stop the owned service, and let the
    // monitor task see that the application is gone.
    if (auto locked = app().try_state<service_recovery::Recovery>()->lock()) {
      ++locked->state.generation;
      locked->state.enabled = false;
    }
    if (auto state = app().try_state<server::ServerState>())
      if (auto child = state->owned_child()) child->kill_now();
    service_.reset();
    for (int i = 0; i < 10 && runtime::await_sleepers(*clock_, 1, std::chrono::milliseconds(200)); ++i)
      clock_->advance(std::chrono::seconds(10));
  }

  host::App& app() { return service_->app(); }
  ServiceApp& service() { return *service_; }
  support::ManualClock& clock() { return *clock_; }

  // Starts the stand-in on a port of its choosing as the owned service.
  std::string serve() {
    auto served = cli::try_serve(app(), "127.0.0.1", 0, password_);
    EXPECT_TRUE(served.has_value()) << (served ? "" : served.error());
    if (!served) return {};
    const auto port = wait_for(served->start.port.recv());
    EXPECT_TRUE(port && *port && **port);
    if (!port || !*port || !**port) return {};
    url_ = "http://127.0.0.1:" + std::to_string(***port);
    return url_;
  }
  const support::Secret& password() const { return password_; }
  const std::string& url() const { return url_; }

  cli::CommandChild child() { return *(*app().state<server::ServerState>())->owned_child(); }

  struct Seen {
    RecoveryNotice notice;
    support::Clock::Monotonic at;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.notice.phase + "/" + std::to_string(s.notice.attempt));
    return out;
  }
  bool published(std::string_view phase) const {
    for (const auto& s : seen())
      if (s.notice.phase == phase) return true;
    return false;
  }

  // Moves the clock in 100 ms steps while the monitor sleeps on it, letting
  // the sleeper (which looks at the clock every millisecond) see each step:
  // a step ends when the sleep ends, or after 3 ms. Until `done` holds or the
  // steps run out.
  bool drive(const std::function<bool()>& done, int steps = 6000) {
    for (int i = 0; i < steps; ++i) {
      if (done()) return true;
      if (!runtime::await_sleepers(*clock_, 1)) return done();
      clock_->advance(std::chrono::milliseconds(100));
      runtime::await_sleepers_below(*clock_, 1, std::chrono::milliseconds(3));
    }
    return done();
  }

 private:
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::unique_ptr<ServiceApp> service_ = std::make_unique<ServiceApp>();
  support::Secret password_{"per-start-password"};
  std::string url_;
  mutable std::mutex mutex_;
  std::vector<Seen> notices_;
};

// Starts the service, binds it at start and for the verified account, and
// lets the monitor watch a healthy service for a few cycles.
void bind_and_watch(Monitored& m) {
  ASSERT_FALSE(m.serve().empty());
  service_recovery::start(m.app(), m.url(), m.password(), m.service().revision(), false);
  ASSERT_TRUE(service_recovery::verified(m.app(), m.service().revision()));
  m.drive([] { return false; }, 160);  // 16 s: three healthy cycles
  ASSERT_TRUE(m.seen().empty()) << "a healthy service publishes nothing";
}

void crash(Monitored& m) {
  const auto old = m.child();
  ASSERT_TRUE(old.pid());
  ::kill(static_cast<pid_t>(*old.pid()), SIGKILL);
  ASSERT_TRUE(wait_gone(static_cast<pid_t>(*old.pid())));
}

TEST(RecoveryMonitor, RestartsACrashedServiceOnTheSamePortAfterTheBackOff) {
  Monitored m;
  bind_and_watch(m);
  const auto old = m.child();
  crash(m);

  ASSERT_TRUE(m.drive([&] { return m.published("restored"); })) << ::testing::PrintToString(m.phases());
  EXPECT_EQ(m.phases(), (std::vector<std::string>{"waiting/1", "restarting/1", "restored/1"}));
  const auto seen = m.seen();
  EXPECT_GE(seen[1].at - seen[0].at, std::chrono::seconds(2)) << "the first back-off is 2 s";
  EXPECT_LT(seen[1].at - seen[0].at, std::chrono::seconds(5));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].notice.revision, i + 1);

  const auto fresh = m.child();
  EXPECT_FALSE(fresh.same_process(old));
  EXPECT_FALSE(fresh.has_exited());
  EXPECT_EQ(fresh.revision().value(), m.service().revision());
  EXPECT_EQ(wait_for(server::check_health(platform::http::client(m.app()), m.url(), m.password())),
            std::optional<bool>(true))
      << "the new service answers at the old address with the old password";
}

TEST(RecoveryMonitor, AServiceThatKeepsCrashingIsBlockedAfterThreeRestartsUntilRetry) {
  Monitored m;
  bind_and_watch(m);
  // Every later start of the service dies before it listens.
  auto launcher = m.app().try_state<cli::Launcher>();
  const auto education = launcher->education;
  launcher->education = [education](host::App& app) -> support::Result<cli::Pairs> {
    auto pairs = TRY(education(app));
    pairs.emplace_back(test_support::kStandInCrash, "9");
    return pairs;
  };
  crash(m);

  ASSERT_TRUE(m.drive([&] { return m.published("blocked"); })) << ::testing::PrintToString(m.phases());
  EXPECT_EQ(m.phases(), (std::vector<std::string>{"waiting/1", "restarting/1", "waiting/2", "restarting/2",
                                                  "waiting/3", "restarting/3", "blocked/3"}));
  const auto seen = m.seen();
  const int backoff[] = {2, 5, 15};
  for (int i = 0; i < 3; ++i) {
    const auto waited = seen[2 * i + 1].at - seen[2 * i].at;
    EXPECT_GE(waited, std::chrono::seconds(backoff[i])) << "attempt " << i + 1;
    EXPECT_LT(waited, std::chrono::seconds(backoff[i] + 2)) << "attempt " << i + 1;
  }
  EXPECT_EQ(seen.back().notice.reason, std::optional<std::string>(std::string(service_recovery::kRepeated)));

  // Blocked: no more probing or restarting.
  const auto blocked_child = m.child();
  m.drive([] { return false; }, 300);
  EXPECT_EQ(m.seen().size(), seen.size());
  EXPECT_TRUE(m.child().same_process(blocked_child));

  auto page = test_support::FakePage::open(m.app(), "main", "orvella://localhost/");
  const auto retried = page.call("service_recovery_retry");
  ASSERT_TRUE(retried.ok) << retried.error_text();
  EXPECT_EQ(retried.value, (Json{{"revision", 8}, {"phase", "checking"}, {"attempt", 0}, {"limit", 3},
                                 {"reason", nullptr}}));
  ASSERT_TRUE(m.drive([&] { return m.seen().size() > seen.size() + 1; }));
  EXPECT_EQ(m.phases()[seen.size() + 1], "waiting/1") << "the retried series starts again at the first back-off";
}

TEST(RecoveryCommands, CallerCheckNoticesStopAndRetry) {
  Monitored m;
  auto main = test_support::FakePage::open(m.app(), "main-chat-ses_1", "orvella://localhost/");
  auto license = test_support::FakePage::open(m.app(), "license", "orvella://localhost/");
  auto window = test_support::FakePage::open(m.app(), "main", "orvella://localhost/");
  auto child = window.window()->add_child_webview(host::WebviewOptions{.label = "main-panel"});
  ASSERT_TRUE(child.has_value());
  test_support::FakePage panel(*child);

  for (auto* page : {&license, &panel}) {
    for (const char* command : {"service_recovery_status", "service_recovery_stop", "service_recovery_retry"}) {
      const auto refused = page->call(command);
      EXPECT_FALSE(refused.ok) << command;
      EXPECT_EQ(refused.error_text(), service_recovery::kChatOnly) << command;
    }
  }

  EXPECT_EQ(main.call("service_recovery_status").value,
            Json::parse(R"({"revision":0,"phase":"idle","attempt":0,"limit":3,"reason":null})"));
  const auto no_identity = main.call("service_recovery_retry");
  EXPECT_EQ(no_identity.error_text(), service_recovery::kVerifyFirst);

  const auto stopped = main.call("service_recovery_stop");
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  EXPECT_EQ(stopped.value.at("phase"), "stopped");
  EXPECT_EQ(stopped.value.at("revision"), 1);

  // Bound to one account: the spawn revision and the verified identity agree.
  ASSERT_TRUE(service_recovery::verified(m.app(), m.service().revision()));
  {
    auto locked = m.app().try_state<service_recovery::Recovery>()->lock();
    locked->state.owner = m.service().revision();
  }
  const auto checking = main.call("service_recovery_retry");
  ASSERT_TRUE(checking.ok) << checking.error_text();
  EXPECT_EQ(checking.value, (Json{{"revision", 2}, {"phase", "checking"}, {"attempt", 0}, {"limit", 3},
                                  {"reason", nullptr}}));
  const auto again = main.call("service_recovery_retry");
  EXPECT_EQ(again.value, checking.value) << "retry outside stopped and blocked changes nothing";
  EXPECT_EQ(m.seen().size(), 2u);
  EXPECT_TRUE(main.wait_event(service_recovery::kEvent, 2)) << "every window hears the notices";
}

TEST(RecoveryBinding, AnAccountWriteAfterTheSpawnKeepsTheMonitorFromBeginning) {
  Monitored m;
  ASSERT_FALSE(m.serve().empty());
  const auto spawned_under = m.service().revision();
  service_recovery::start(m.app(), m.url(), m.password(), spawned_under, false);
  const auto later = license::write_for_tests(support::Secret("account-token-2"));
  ASSERT_TRUE(later.has_value());

  const auto verified = service_recovery::verified(m.app(), *later);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), service_recovery::kNotAuthorized);
  const auto stale = service_recovery::verified(m.app(), spawned_under);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), license::kAccountChanged);
  auto locked = m.app().try_state<service_recovery::Recovery>()->lock();
  EXPECT_FALSE(locked->state.identity.has_value()) << "monitoring does not begin";
  EXPECT_EQ(locked->state.owner, std::optional<std::string>(spawned_under));
}

TEST(RecoveryBinding, AStartForAnotherSignInBlocksTheMonitor) {
  Monitored m;
  ASSERT_TRUE(service_recovery::verified(m.app(), m.service().revision()));  // no child yet
  ASSERT_FALSE(m.serve().empty());
  (*m.app().state<server::ServerState>())->set_child([&] {
    auto c = m.child();
    c.set_revision("other:1");
    return c;
  }());
  service_recovery::start(m.app(), m.url(), m.password(), "other:1", false);
  const auto seen = m.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].notice.phase, "blocked");
  EXPECT_EQ(seen[0].notice.reason, std::optional<std::string>(std::string(service_recovery::kOtherSignIn)));
}

}  // namespace
}  // namespace service_test
