/*
 * Checks how a web view that stops rendering is noticed, reloaded and, failing that, put to the
 * user. Probe answers become a health and an optional report, a Sample goes to Recovery::observe,
 * and the returned Action says whether to reload, ask or wait. The first tests drive these pieces
 * alone with made-up times; the later ones run a Watchdog against a scripted screen, a fake page
 * and a clock that the test advances. Reports, quit requests and the count of running watchdogs
 * are reached through free functions and shared between tests, so tests drain them or compare with
 * a starting count.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "src/app/commands.hpp"
#include "src/quit/task_shutdown.hpp"
#include "src/windows/webview_recovery.hpp"
#include "support/runtime.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/waits.hpp"
#include "tests/windows/windows_fixture.hpp"

namespace windows_test {
namespace {

using namespace std::chrono_literals;
using test_support::FakePage;
using webview_recovery::Action;
using webview_recovery::Health;
using webview_recovery::Recovery;
using webview_recovery::Sample;

// ---- the decision --------------------------------------------------------------

struct Timeline {
  std::vector<int> reloads;  // seconds of observed time at each reload
  // Counted like `reloads`, from the `start` given to run(): with a start of 1000 s, a 20 here is
  // 1020 s on the monotonic clock.
  std::vector<int> asks;
};

// Feeds one sample every 5 s (from 5 s to `until`) and notes the decisions.
Timeline run(Recovery& recovery, support::Clock::Monotonic start, int until,
             const std::function<Sample(int second)>& sample) {
  Timeline out;
  // Decisions fall on multiples of 5 s, and a hold ends at the sample that equals it: one until 75
  // s allows a reload at t = 75.
  for (int t = 5; t <= until; t += 5) {
    const auto action = recovery.observe(sample(t), start + std::chrono::seconds(t));
    if (action == Action::reload) out.reloads.push_back(t);
    if (action == Action::ask_user) out.asks.push_back(t);
  }
  return out;
}

// Each hold counts from its own reload: 15 + 60 = 75, then 75 + 120 = 195. The third hold ends at
// 195 + 240 = 435, yet the bad samples up to 1000 s bring no fourth reload, so an episode is
// limited to three.
TEST(RecoveryDecision, AnUnresponsivePageIsReloadedThreeTimesWithGrowingWaitsAndTheUserAskedOnce) {
  const support::Clock::Monotonic start{};
  Recovery recovery(start);
  std::vector<std::chrono::nanoseconds> waits;
  Timeline t;
  for (int s = 5; s <= 1000; s += 5) {
    const auto action = recovery.observe({std::nullopt, Health::Unresponsive}, start + std::chrono::seconds(s));
    if (action == Action::reload) {
      t.reloads.push_back(s);
      // Read straight after the reload, while clock() still stands at its moment, so the
      // difference is the wait just chosen: 75 - 15 = 60 s the first time.
      waits.push_back(recovery.reload_not_before() - recovery.clock());
    }
    if (action == Action::ask_user) t.asks.push_back(s);
  }
  // Bad at once; the second bad cycle would reload but the first 15 s hold it back.
  EXPECT_EQ(t.reloads, (std::vector<int>{15, 75, 195}));
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{60s, 120s, 240s}));
  EXPECT_EQ(t.asks, (std::vector<int>{35})) << "asked once, at the first bad sample 20 s after a reload";

  // The user's reload starts a new episode on the next back-off step (4: 480 s).
  recovery.user_reloaded(start + 1000s);
  // The user's reload puts observed time back to zero and the new hold counts from there, while
  // the back-off step carries over from the three automatic reloads.
  EXPECT_EQ(recovery.clock(), 0s);
  EXPECT_EQ(recovery.reload_not_before(), 480s);
  // Samples go on from 1000 s, the moment of the user's reload, so t is again the observed time.
  // That reload counts for the question too: it comes 20 s later, long before the hold lets an
  // automatic reload through at 480 s.
  const auto after = run(recovery, start + 1000s, 500, [](int) { return Sample{std::nullopt, Health::Unresponsive}; });
  EXPECT_EQ(after.asks, (std::vector<int>{20})) << "the user may be asked again";
  EXPECT_EQ(after.reloads, (std::vector<int>{480}));
}

TEST(RecoveryDecision, APageStuckLoadingIsReloadedThenTheUserIsAsked) {
  Recovery recovery(support::Clock::Monotonic{});
  const auto t = run(recovery, {}, 100, [](int) { return Sample{std::nullopt, Health::Loading}; });
  // Problem from 5 s; bad at 35 s (30 s old), reload at the next one; asked 20 s after it.
  EXPECT_EQ(t.reloads, (std::vector<int>{40, 100})) << "the second waits for the 60 s back-off";
  EXPECT_EQ(t.asks, (std::vector<int>{60}));
}

TEST(RecoveryDecision, ABlankPageWhoseBootMovesIsToleratedUntilItsProblemIsTwoMinutesOld) {
  Recovery recovery(support::Clock::Monotonic{});
  std::vector<int> bad_since;
  const auto t = run(recovery, {}, 140, [](int s) {
    // Integer division gives step 1 at 5 s and 10 s, step 2 at 15 s and 20 s, and so on. No step
    // lasts 15 s, so the boot never counts as stopped and the two-minute limit alone decides.
    return Sample{static_cast<std::uint64_t>((s + 5) / 10), Health::Blank};  // a new step every 10 s
  });
  EXPECT_EQ(t.reloads, (std::vector<int>{130})) << "bad from 125 s (5 s + 120 s), reloaded at the second";

  Recovery still(support::Clock::Monotonic{});
  // Step 7 is first seen at 5 s, has stood still for 15 s at 20 s, and the second bad sample at 25
  // s reloads.
  const auto frozen = run(still, {}, 30, [](int) { return Sample{7, Health::Blank}; });
  EXPECT_EQ(frozen.reloads, (std::vector<int>{25})) << "a boot that stops moving is bad from 15 s on (at 20 s)";
}

TEST(RecoveryDecision, AReadyPageEndsTheEpisodeButKeepsTheBackOff) {
  Recovery recovery(support::Clock::Monotonic{});
  const auto first = run(recovery, {}, 15, [](int) { return Sample{std::nullopt, Health::Unresponsive}; });
  ASSERT_EQ(first.reloads, (std::vector<int>{15}));
  EXPECT_TRUE(recovery.reloaded());
  // One ready sample clears the reload count and the step but not the hold of 15 + 60 = 75 s. A
  // page that wavers between ready and stuck therefore can't be reloaded faster than the back-off
  // allows.
  EXPECT_EQ(recovery.observe({std::nullopt, Health::Ready}, support::Clock::Monotonic{20s}), Action::none);
  EXPECT_FALSE(recovery.reloaded());
  EXPECT_EQ(recovery.reloads(), 0);
  EXPECT_EQ(recovery.backoff_step(), 0);
  EXPECT_EQ(recovery.reload_not_before(), 75s) << "the wait of the last reload still holds";
}

TEST(RecoveryDecision, SkippedCyclesDoNotCountTime) {
  Recovery recovery(support::Clock::Monotonic{});
  recovery.observe({std::nullopt, Health::Loading}, support::Clock::Monotonic{5s});
  recovery.skip();  // hidden for a long while
  recovery.observe({std::nullopt, Health::Loading}, support::Clock::Monotonic{500s});
  // The first sample after a skip adds no time; it marks where counting resumes. The 495 s between
  // the two samples are lost on purpose.
  EXPECT_EQ(recovery.clock(), 5s);
  // This adds 530 - 500 = 30 s, so the clock reads 35 s. A reload needs a second bad sample in a
  // row, hence none here.
  EXPECT_EQ(recovery.observe({std::nullopt, Health::Loading}, support::Clock::Monotonic{530s}), Action::none)
      << "the problem started again after the skip, 30 s ago: bad, but only once";
}

// The wait doubles from 60 s and stays at 480 s from step 4 on. Step 255, the largest a uint8_t
// holds, shows that the cap also applies far beyond the table.
TEST(RecoveryDecision, BackOffTable) {
  const std::pair<std::uint8_t, std::chrono::seconds> cases[] = {
      {1, 60s}, {2, 120s}, {3, 240s}, {4, 480s}, {255, 480s}};
  // Cast because a uint8_t would be streamed as a character, not as a number.
  for (const auto& [step, wait] : cases) EXPECT_EQ(webview_recovery::backoff(step), wait) << int(step);
}

// ---- reading the answer -----------------------------------------------------------

TEST(ProbeAnswer, ReadingAndItsTextForm) {
  struct Case {
    std::string answer;
    Health health;
    // Tells apart two answers that both give Blank: one that was read and one that was rejected as
    // a whole.
    bool has_report;
    std::string text;  // the report's text form
  };
  // Unknown members are ignored and absent ones take defaults, so a missing health reads as Blank
  // with a report. A fraction, a negative number, a wrong type, a repeated member, a null state,
  // trailing text or a value of 2^32 rejects the whole answer, even when it claims to be ready; a
  // null step is accepted.
  const Case cases[] = {
      {R"({"health":"ready","state":"complete","root":true,"children":3,"size":"1280x800","age":5120})", Health::Ready,
       true, "state=complete root=true children=3 size=1280x800 age=5120ms step=none"},
      {R"({"health":"loading","step":"connect","seq":4,"waiting":"a,b","sent":2,"acked":1,"error":"x\"y"})",
       Health::Loading, true,
       "state= root=false children=0 size= age=0ms step=connect seq=4 at=0ms waiting=a,b logs=2 acked=1 "
       "error=\"x\\\"y\""},
      {R"({"health":"blank","extra":[1]})", Health::Blank, true,
       "state= root=false children=0 size= age=0ms step=none"},
      {R"({"state":"interactive","step":null})", Health::Blank, true,
       "state=interactive root=false children=0 size= age=0ms step=none"},
      {R"({"health":"ready","seq":1.5})", Health::Blank, false, ""},
      {R"({"health":"ready","at":-1})", Health::Blank, false, ""},
      {R"({"health":"ready","children":"3"})", Health::Blank, false, ""},
      {R"({"health":"ready","health":"ready"})", Health::Blank, false, ""},
      {R"({"health":"ready","state":null})", Health::Blank, false, ""},
      {R"({"health":"ready","children":4294967296})", Health::Blank, false, ""},
      {R"({"health":"ready"} x)", Health::Blank, false, ""},
      {R"("ready")", Health::Blank, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto [health, report] = webview_recovery::parse(c.answer);
    EXPECT_EQ(health, c.health);
    ASSERT_EQ(report.has_value(), c.has_report);
    if (report) {
      EXPECT_EQ(webview_recovery::text_form(*report), c.text);
    }
  }
}

TEST(ProbeAnswer, ClipCutsWholeCharacters) {
  EXPECT_EQ(webview_recovery::clip("abc", 5), "abc");
  EXPECT_EQ(webview_recovery::clip("abcdef", 3), "abc");
  // The limit counts characters, not bytes: é takes two bytes in UTF-8, so the result is four
  // bytes long.
  EXPECT_EQ(webview_recovery::clip("ééé", 2), "éé");
  webview_recovery::Report long_state;
  long_state.state = std::string(40, 's');
  // The text form clips the state to 16 characters; with the 6 of "state=" that makes the 22
  // compared here.
  EXPECT_EQ(webview_recovery::text_form(long_state).substr(0, 22), "state=" + std::string(16, 's'));
}

// After "main-" come digits alone or a "chat-ses_" name. The part after "ses_" may be empty, but a
// bare "main-" is refused.
TEST(WatchedWebViews, LabelRule) {
  const std::pair<const char*, bool> cases[] = {
      {"main", true},   {"main-1", true},   {"main-123", true}, {"main-chat-ses_", true}, {"main-chat-ses_abc", true},
      {"main-", false}, {"main-1a", false}, {"loading", false}, {"license", false},       {"workflow-00", false},
      {"mainx", false},
  };
  for (const auto& [label, watched] : cases) EXPECT_EQ(webview_recovery::watched_label(label), watched) << label;
}

// ---- the watchdog in an application --------------------------------------------------

class ScriptedScreen : public webview_recovery::Screen {
 public:
  bool on_screen(host::Webview&) override { return visible.load(); }
  bool minimized(host::Window&) override { return false; }
  void evaluate(host::Webview&, const std::string& script,
                std::function<void(webview_recovery::ScriptResult)> done) override {
    EXPECT_EQ(script, webview_recovery::probe_script());
    probes.fetch_add(1);
    // Runs before the lock is taken, so a hook may call answer_with. `done` runs with the lock
    // held and must not, because std::mutex is not recursive.
    if (on_probe) on_probe();
    std::lock_guard lock(mutex);
    done(answer);
  }
  void answer_with(webview_recovery::ScriptResult a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
  }

  std::atomic<bool> visible{true};
  std::atomic<int> probes{0};
  std::function<void()> on_probe;
  std::mutex mutex;
  // A loading page becomes bad only once its problem is 30 s old; the timings of the first
  // Watchdog test rest on this default.
  webview_recovery::ScriptResult answer = std::string(R"({"health":"loading"})");
};

class Watchdog : public ::testing::Test {
 protected:
  // Gives the application the scripted screen and the fixture's clock, which puts both the probe
  // answers and the passing of time in the test's hands.
  void SetUp() override {
    f.app().manage(webview_recovery::Watch{screen, f.clock()});
    f.app().set_command_handler(commands::make_command_builder());
  }
  // One cycle after 5 s of observed time.
  bool cycle(webview_recovery::Watchdog& dog) {
    // Time moves before the cycle runs, so the sample already covers these 5 s. The result is
    // false once the watchdog has ended.
    f.clock()->advance(5s);
    auto task = dog.cycle();
    return runtime::block_on(std::move(task));
  }
  WindowsFixture f;
  std::shared_ptr<ScriptedScreen> screen = std::make_shared<ScriptedScreen>();
};

TEST_F(Watchdog, ReloadsAStuckPageAsksTheUserAndTheReloadedPageTakesItsReportOnce) {
  auto page = FakePage::open(f.app(), "main", "orvella://localhost/");
  webview_recovery::Watchdog dog(f.shared(), "main", page.webview().instance_id());
  EXPECT_FALSE(page.call("take_webview_recovery_report").value.get<bool>()) << "never reloaded";
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(cycle(dog));  // 35 s: the problem is 30 s old
  EXPECT_EQ(page.record().loads, 1u);
  ASSERT_TRUE(cycle(dog));  // 40 s: reloaded
  EXPECT_EQ(page.record().loads, 2u);
  EXPECT_TRUE(page.call("take_webview_recovery_report").value.get<bool>());
  EXPECT_FALSE(page.call("take_webview_recovery_report").value.get<bool>()) << "once per reload";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cycle(dog));
  EXPECT_TRUE(f.dialogs().empty());
  ASSERT_TRUE(cycle(dog));  // 60 s: 20 s after the reload
  ASSERT_TRUE(f.wait_dialogs(1));
  const auto dialog = f.dialogs()[0];
  EXPECT_EQ(dialog.kind, windows::DialogKind::warning);
  EXPECT_EQ(dialog.title, "Orvella needs to reload");
  EXPECT_EQ(dialog.message,
            "The Orvella window stopped rendering. Your chats and running tasks are safe; the assistant service is "
            "still running.");
  EXPECT_EQ(dialog.ok_label, "Reload");
  EXPECT_EQ(dialog.cancel_label, std::optional<std::string>("Quit"));

  // "Reload": the page reloads, gets a report, and the next cycle starts a new episode.
  f.answer(0, true);
  ASSERT_TRUE(waits::until([&] { return page.record().loads == 3u; }));
  EXPECT_TRUE(page.call("take_webview_recovery_report").value.get<bool>());
  ASSERT_TRUE(cycle(dog));
  // The cycle that meets the user's reload restarts the clock instead of adding its own 5 s. The
  // automatic reload took step 1 (60 s), so this one takes step 2 (120 s).
  EXPECT_EQ(dog.recovery().clock(), 0s) << "a new episode";
  EXPECT_EQ(dog.recovery().reload_not_before(), 120s) << "the next back-off step";
}

TEST_F(Watchdog, HiddenOrStalledCyclesCountNothing) {
  auto page = FakePage::open(f.app(), "main-3", "orvella://localhost/#noauto");
  webview_recovery::Watchdog dog(f.shared(), "main-3", page.webview().instance_id());
  screen->visible = false;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(cycle(dog));
  EXPECT_EQ(screen->probes.load(), 0);
  EXPECT_EQ(dog.recovery().clock(), 0s) << "time spent hidden is not observed";
  screen->visible = true;
  // The hook moves the clock while the probe is under way, so this cycle lasts 10 s, past the 9 s
  // limit.
  screen->on_probe = [this] { f.clock()->advance(10s); };  // the computer slept during the probe
  ASSERT_TRUE(cycle(dog));
  EXPECT_EQ(screen->probes.load(), 1);
  EXPECT_EQ(dog.recovery().clock(), 0s) << "a cycle longer than 9 s is discarded";
  screen->on_probe = nullptr;
  screen->answer_with(webview_recovery::ScriptError{"the page threw"});
  // The first cycle after a discarded one adds no time, so these three stand at 0, 5 and 10 s
  // observed; the fourth reaches 15 s and reloads.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cycle(dog));
  EXPECT_EQ(page.record().loads, 1u) << "bad at once, but no reload before 15 s have been observed";
  ASSERT_TRUE(cycle(dog));
  EXPECT_EQ(page.record().loads, 2u);
}

TEST_F(Watchdog, EndsWhenItsInstanceIsGoneAndWithdrawsItsReport) {
  auto page = FakePage::open(f.app(), "main", "orvella://localhost/");
  const auto first = page.webview().instance_id();
  webview_recovery::Watchdog dog(f.shared(), "main", first);
  // Set by hand, as a reload would leave it, so that the ending watchdog has a report to withdraw.
  webview_recovery::mark_report("main", first);
  page.window()->close();
  auto again = FakePage::open(f.app(), "main", "orvella://localhost/");
  ASSERT_NE(again.webview().instance_id(), first);
  EXPECT_FALSE(cycle(dog)) << "a re-created window under the same label is another instance";
  // Asked after the cycle, because it is the watchdog's ending that removes the report.
  EXPECT_FALSE(webview_recovery::take_report("main", first));
  EXPECT_FALSE(again.call("take_webview_recovery_report").value.get<bool>())
      << "the old page's report never reaches the new page";
}

TEST(WatchdogPlugin, ARecreatedWindowNeverHasTwoWatchdogs) {
  WindowsFixture f;
  ASSERT_TRUE(f.app().register_plugin(webview_recovery::RecoveryPlugin::make()));
  // The count covers the whole process, so the test compares with what was already running.
  const auto base = webview_recovery::watchdogs_running();
  auto page = FakePage::open(f.app(), "main", "orvella://localhost/");
  auto other = FakePage::open(f.app(), "loading", "orvella://localhost/loading.html");  // not watched
  ASSERT_TRUE(waits::until([&] { return webview_recovery::watchdogs_running() == base + 1; }));
  // Closing the window while its watchdog sleeps keeps that watchdog counted, since the clock
  // stands still; that is why base + 2 is reached below.
  ASSERT_TRUE(runtime::await_sleepers(*f.clock(), 1));
  page.window()->close();
  auto again = FakePage::open(f.app(), "main", "orvella://localhost/");
  ASSERT_TRUE(waits::until([&] { return webview_recovery::watchdogs_running() == base + 2; }));
  // Moves the clock a cycle on whenever a watchdog sleeps, until `running`
  // watchdogs are left: a watchdog ends at its next cycle, or at once when the
  // closing meets a cycle under way.
  const auto cycles_until = [&](std::size_t running) {
    return waits::until([&] {
      if (webview_recovery::watchdogs_running() == running) return true;
      // A timeout of zero makes this a mere look. The clock moves only when a watchdog is asleep
      // to be woken by it.
      if (runtime::await_sleepers(*f.clock(), 1, std::chrono::milliseconds(0))) f.clock()->advance(5s);
      return false;
    });
  };
  EXPECT_TRUE(cycles_until(base + 1)) << "the closed instance's watchdog ends; the new one goes on";
  f.clock()->advance(5s);
  EXPECT_EQ(webview_recovery::watchdogs_running(), base + 1) << "the new one still goes on";
  again.window()->close();
  EXPECT_TRUE(cycles_until(base));
}

TEST(QuitRequests, TakenInOrderOnlyWithExitCode200) {
  test_support::FakeApp app([](host::App&, host::RunEvent& event) {
    // Refusing the exit keeps the application running, so both requests are still queued when the
    // test takes them.
    if (event.kind() == host::RunEventKind::exit_requested && event.exit_code() == 200) event.prevent_exit();
  });
  webview_recovery::request_quit(app.app(), "main");
  webview_recovery::request_quit(app.app(), "main-2");
  app.sync();
  // Any other exit code, or none, leaves the queue as it was: "main" is still first afterwards.
  EXPECT_EQ(webview_recovery::take_quit_request(0), std::nullopt);
  EXPECT_EQ(webview_recovery::take_quit_request(std::nullopt), std::nullopt);
  EXPECT_EQ(webview_recovery::take_quit_request(200), std::optional<std::string>("main"));
  EXPECT_EQ(webview_recovery::take_quit_request(200), std::optional<std::string>("main-2"));
  EXPECT_EQ(webview_recovery::take_quit_request(200), std::nullopt);
}

TEST(QuitRequests, AQuitChosenInTheDialogEndsTheApplicationWithCodeZero) {
  test_support::FakeApp app([](host::App& self, host::RunEvent& event) {
    // The 200 that marks a quit request is passed on here; `requested` takes the request and the
    // application ends with 0 instead.
    if (event.kind() == host::RunEventKind::exit_requested) task_shutdown::requested(self, event, event.exit_code());
  });
  task_shutdown::manage(app.app(), std::make_shared<task_shutdown::Shutdown>());
  webview_recovery::request_quit(app.app(), "main");
  EXPECT_EQ(app.wait_exit(), std::optional<int>(0)) << "not 200";
  EXPECT_EQ(webview_recovery::take_quit_request(200), std::nullopt) << "the request was taken";
}

TEST(QuitFailed, ReloadAfterTheServiceStoppedShowsTheRecoveryWindow) {
  WindowsFixture f;
  auto shutdown = std::make_shared<task_shutdown::Shutdown>();
  task_shutdown::manage(f.app(), shutdown);
  auto page = FakePage::open(f.app(), "main", "orvella://localhost/");
  webview_recovery::quit_failed(f.app(), "main", "Task shutdown has not been confirmed");
  ASSERT_TRUE(f.wait_dialogs(1));
  EXPECT_EQ(f.dialogs()[0].title, "Orvella could not exit");
  EXPECT_EQ(f.dialogs()[0].message,
            "Orvella could not safely exit.\n\nTask shutdown has not been confirmed\n\nRetry after the running work "
            "finishes, or reload the window to continue.");
  EXPECT_EQ(f.dialogs()[0].ok_label, "Retry Quit");
  // Must be set before the answer, since handling the answer decides between reloading the page
  // and opening the "license" window. The `false` that follows picks the button other than "Retry
  // Quit".
  shutdown->service_stopped.store(true);
  f.answer(0, false);
  EXPECT_TRUE(waits::until([&] { return f.app().window("license") != nullptr; }));
  EXPECT_EQ(page.record().loads, 1u) << "nothing is reloaded";
}

}  // namespace
}  // namespace windows_test
