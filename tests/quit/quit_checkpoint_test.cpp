// The quit checkpoint against the stand-in local service, through real HTTP:
// a quit checkpoints the service's tasks, kills its group only under the
// confirmed permit and exits with the requested code; every refusal withdraws
// the checkpoint and leaves the service running.
#include <signal.h>

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>


#include "platform/http/http.hpp"
#include "src/app/commands.hpp"
#include "src/quit/task_shutdown.hpp"
#include "src/quit/task_shutdown_exchange.hpp"
#include "src/windows/webview_recovery.hpp"
#include "src/windows/windows.hpp"
#include "support/crypto.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/harness/waits.hpp"

namespace service_test {
namespace {


using task_shutdown::Shutdown;
using test_support::FakePage;

constexpr std::string_view kNotice = "orvella:task-checkpoint";

// The application's own routing of run events: exit requests to the quit
// checkpoint, the final exit's kill decision remembered.
// Once `routed` is cleared (the test's teardown), exits pass untouched.
struct Routing {
  // Stays -1 until the final exit, then holds 1 if finish() returned true and 0 if it returned
  // false. A test can thus tell "never reached" from "refused".
  std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(-1);
  std::shared_ptr<std::atomic<bool>> routed = std::make_shared<std::atomic<bool>>(true);
  host::App::RunHandler handler() const {
    // The closure copies the two pointers and not the Routing itself, so the handler and the test
    // share the same values whatever the lifetime of either.
    return [finished = finished, routed = routed](host::App& app, host::RunEvent& event) {
      if (!routed->load()) return;
      if (event.kind() == host::RunEventKind::exit_requested) task_shutdown::requested(app, event, event.exit_code());
      if (event.kind() == host::RunEventKind::exit) finished->store(task_shutdown::finish(app) ? 1 : 0);
    };
  }
};

// An application owning a running stand-in service whose ready data has been
// delivered, with the "main" page open.
class QuitApp {
 public:
  // The body starts the service, waits for its port and then delivers the ready data. A failed
  // step is recorded as a test failure and ends the body early; if that happens before the pid is
  // stored, pid_ stays 0 and no signal is sent later.
  explicit QuitApp(cli::Pairs switches = {}, std::shared_ptr<support::Clock> clock = support::Clock::system(),
                   task_shutdown::Hooks hooks = {})
      : shutdown_(std::make_shared<Shutdown>(std::move(clock), std::move(hooks))), s_(options(std::move(switches))) {
    s_.app().set_command_handler(commands::make_command_builder());
    main_.emplace(FakePage::open(s_.app(), "main", "orvella://localhost/"));
    // Port 0 lets the system choose a free one, which the service then reports through the port
    // channel.
    auto started = cli::try_serve(s_.app(), "127.0.0.1", 0, support::Secret("pw"));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    if (!started) return;
    // Three layers are checked before the number is used: the wait ended, a message came, and the
    // message holds a port.
    const auto port = wait_for(started->start.port.recv());
    EXPECT_TRUE(port && *port && **port);
    if (!(port && *port && **port)) return;
    // Without a pid this stays 0, which alive() treats as no service. That matters, because kill()
    // with 0 would address the test's own process group.
    pid_ = started->start.child.pid().value_or(0);
    terminated_.emplace(std::move(started->start.terminated));
    auto ready = s_.take_ready_promise();
    url_ = "http://127.0.0.1:" + std::to_string(***port);
    // The password is the one the service was started with, so requests built from this data are
    // accepted.
    ready.set(server::ServerReadyData{url_, std::nullopt, support::Secret("pw"), true});
  }

  ~QuitApp() {
    // Routing is switched off first; otherwise an exit raised while the application is torn down
    // would go to the checkpoint again. The negative pid then reaches the whole group of a service
    // that still runs.
    routing.routed->store(false);
    if (alive()) ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  }

  host::App& app() { return s_.app(); }
  ServiceApp& service() { return s_; }
  Shutdown& shutdown() { return *shutdown_; }
  FakePage& main() { return *main_; }
  pid_t pid() const { return static_cast<pid_t>(pid_); }
  const std::string& url() const { return url_; }
  // Signal 0 only asks whether the process exists, and a process that ended but was not reaped
  // still does. The look at its state sorts that case out.
  bool alive() const { return pid_ != 0 && ::kill(static_cast<pid_t>(pid_), 0) == 0 && !wait_gone_now(); }
  // The signal that ended the service, once it ended.
  std::optional<int> ended_by() {
    // Blocks until the service ends. The result is empty if no service started, the wait gave up,
    // no message came, or the service ended without a signal.
    if (!terminated_) return std::nullopt;
    auto ended = wait_for(terminated_->recv());
    if (!ended || !*ended) return std::nullopt;
    return (*ended)->signal;
  }
  // The phases the "main" page was told, in order.
  std::vector<std::string> phases() const { return phases_of(*main_); }
  // The bodies posted to the checkpoint endpoint, in order.
  std::vector<Json> checkpoint_requests() const {
    std::vector<Json> out;
    const auto record = test_support::read_stand_in_record(s_.record_file());
    if (!record) return out;
    for (const auto& r : record->requests)
      if (r.at("path").get<std::string>().starts_with("/global/shutdown")) out.push_back(r);
    return out;
  }
  support::Status prepare_kill() {
    auto step = task_shutdown::prepare_kill(s_.fake().shared());
    auto done = wait_for(std::move(step));
    // An outer empty value means that the wait ended first; it becomes a failure with its own
    // text, so it cannot pass for a refusal by the checkpoint.
    return done ? *done : support::fail("the checkpoint step did not end");
  }
  // Declared before the service application because options() takes the handler from it while that
  // member is being initialised.
  Routing routing;

  static std::vector<std::string> phases_of(const FakePage& page) {
    std::vector<std::string> out;
    for (const auto& e : page.events(kNotice)) out.push_back(e.payload.at("phase").get<std::string>());
    return out;
  }

 private:
  Options options(cli::Pairs switches) {
    // Runs inside the constructor's initialiser list, so it may use only members declared before
    // s_: routing and shutdown_.
    Options o = with_switches(std::move(switches));
    o.shutdown = shutdown_;
    o.run_handler = routing.handler();
    return o;
  }
  bool wait_gone_now() const {
    // The process name stands in parentheses and may itself hold spaces or a closing one, so the
    // last ')' is searched for. In "42 (a) b) Z 1" the state letter follows two places after it:
    // Z, ended but not reaped, counts as gone, and so does a missing file.
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  }

  std::shared_ptr<Shutdown> shutdown_;
  ServiceApp s_;
  std::optional<FakePage> main_;
  std::uint32_t pid_ = 0;
  std::string url_;
  std::optional<runtime::OneshotReceiver<cli::TerminatedPayload>> terminated_;
};

// The stand-in answers "prepare" this way.
cli::Pairs answering(std::string mode) { return {{test_support::kStandInCheckpoint, std::move(mode)}}; }

// The record keeps the body as a string inside JSON, hence the second parse.
Json body_of(const Json& request) { return Json::parse(request.at("body").get<std::string>()); }

TEST(QuitCheckpoint, AQuitCheckpointsKillsTheGroupAndKeepsTheExitCode) {
  QuitApp q;
  auto further = FakePage::open(q.app(), "main-2", "orvella://localhost/");
  q.app().request_exit(3);
  // The exit comes last, so once it has arrived the requests, notices and signals checked below
  // are complete.
  EXPECT_EQ(q.service().fake().wait_exit(), std::optional<int>(3));

  const auto requests = q.checkpoint_requests();
  ASSERT_EQ(requests.size(), 1u) << "one prepare, nothing else";
  const auto body = body_of(requests[0]);
  EXPECT_EQ(body.at("action"), "prepare");
  // A version-4 UUID in lower case: the third group begins with 4, the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(body.at("id").get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << body.at("id");
  EXPECT_EQ(requests[0].at("authorization"), "Basic " + support::crypto::base64_encode("ridavavoviz:pw"));
  EXPECT_EQ(q.phases(), (std::vector<std::string>{"preparing", "ready"}));
  EXPECT_TRUE(QuitApp::phases_of(further).empty()) << "notices go to \"main\" only";
  EXPECT_EQ(q.ended_by(), std::optional<int>(SIGKILL));
  EXPECT_TRUE(q.shutdown().service_stopped.load());
  // The value 1 also shows that the exit event came through the handler; it would still be -1
  // otherwise.
  EXPECT_EQ(q.routing.finished->load(), 1) << "the final exit found nothing left to kill";
}

TEST(QuitCheckpoint, NotReadyAnswersAreAskedAgainWithTheSameId) {
  QuitApp q(answering("not-ready:2"));
  ASSERT_TRUE(q.prepare_kill());
  const auto requests = q.checkpoint_requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(body_of(r), body_of(requests[0]));
  EXPECT_EQ(q.phases(), (std::vector<std::string>{"preparing", "waiting", "waiting", "ready"}));
  EXPECT_TRUE(q.alive()) << "the checkpoint alone kills nothing";
}

TEST(QuitCheckpoint, ARefusedAcknowledgementWithdrawsTheCheckpointAndBlocks) {
  struct Case {
    const char* mode;
    const char* reason;
  };
  const Case cases[] = {
      {"expired", "Task checkpoint acknowledgement has expired"},
      {"redirect", "Task checkpoint returned HTTP 302"},
      {"empty", "Task checkpoint acknowledgement was invalid"},
      {"large", "Task checkpoint reply was too large"},
      {"case", "Task checkpoint acknowledgement did not match this request"},
      {"duplicate", "Task checkpoint acknowledgement was invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    QuitApp q(answering(c.mode));
    ScopedLog log(q.service().scratch() / "logs");
    const auto step = q.prepare_kill();
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error(), c.reason);
    const auto requests = q.checkpoint_requests();
    ASSERT_EQ(requests.size(), 2u) << "one prepare (a redirect is not followed), then the cancel";
    EXPECT_EQ(requests[1].at("path"), "/global/shutdown");
    EXPECT_EQ(body_of(requests[1]).at("action"), "cancel");
    // The cancel carries the id of the prepare it withdraws.
    EXPECT_EQ(body_of(requests[1]).at("id"), body_of(requests[0]).at("id"));
    // It ends in "blocked", not "cancelled": the latter is for a quit that the page called off.
    EXPECT_EQ(q.phases(), (std::vector<std::string>{"preparing", "blocked"}));
    EXPECT_TRUE(log.wait_for("quit aborted: active work was not confirmed safe"));
    EXPECT_TRUE(log.wait_for(c.reason)) << "the reason is logged, not shown";
    // The failed attempt leaves no id and an idle phase, so another quit can start, but its
    // generation number stays counted.
    EXPECT_EQ(q.main().call("task_shutdown_status").value,
              Json({{"id", nullptr}, {"generation", 1}, {"phase", "idle"}}));
    EXPECT_TRUE(q.alive());
    EXPECT_FALSE(task_shutdown::kill_ready(q.app())) << "no permit, no kill";
    EXPECT_TRUE(q.alive());
  }
}

TEST(QuitCheckpoint, ThePageCancelsAPendingQuit) {
  QuitApp q(answering("never"));
  EXPECT_EQ(q.main().call("task_shutdown_status").value, Json({{"id", nullptr}, {"generation", 0}, {"phase", "idle"}}));
  // The step is waited for on a second thread so that this one can act as the page meanwhile. The
  // result is read only after the join, so it needs no lock.
  auto step = task_shutdown::prepare_kill(q.service().fake().shared());
  std::optional<support::Status> result;
  std::thread running([&] { result = wait_for(std::move(step)); });
  ASSERT_TRUE(q.main().wait_event(kNotice, 2)) << "preparing, then waiting";
  const auto status = q.main().call("task_shutdown_status").value;
  EXPECT_EQ(status.at("phase"), "preparing");
  EXPECT_EQ(status.at("generation"), 1);
  const auto id = status.at("id").get<std::string>();

  // A foreign id is turned down and changes nothing: the attempt is still there for the right id
  // on the next line.
  EXPECT_EQ(q.main().call("task_shutdown_cancel", {{"id", "another-attempt"}}).value, false);
  EXPECT_EQ(q.main().call("task_shutdown_cancel", {{"id", id}}).value, true);
  running.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "Quit was cancelled");
  // Polled, because the last notice may reach the page after the step's result has come back.
  ASSERT_TRUE(waits::until([&] { return q.phases().back() == "cancelled"; }));
  auto phases = q.phases();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "blocked"), 0);
  // How many "waiting" notices come before depends on timing, so the position is counted from the
  // end.
  EXPECT_EQ(phases[phases.size() - 2], "cancelling");
  EXPECT_EQ(q.main().call("task_shutdown_cancel", {{"id", id}}).value, false) << "nothing left to cancel";
  const auto requests = q.checkpoint_requests();
  ASSERT_FALSE(requests.empty());
  // Only the last request is compared, since the number of prepares before the cancel varies.
  EXPECT_EQ(body_of(requests.back()), Json({{"action", "cancel"}, {"id", id}}));
  EXPECT_TRUE(q.alive());
}

// Which windows may use the controls: tests/transcripts/desktop/checkpoint_controls.txt.

TEST(QuitCheckpoint, AServiceThatNeverGetsReadyMeetsTheQuietDeadline) {
  auto clock = std::make_shared<support::ManualClock>(std::chrono::system_clock::now());
  QuitApp q(answering("never"), clock);
  auto step = task_shutdown::prepare_kill(q.service().fake().shared());
  std::optional<support::Status> result;
  std::thread running([&] { result = wait_for(std::move(step)); });
  ASSERT_TRUE(q.main().wait_event(kNotice, 2));
  // Both waits must be registered before the clock moves, or the advance could miss the deadline's
  // timer.
  ASSERT_TRUE(runtime::await_sleepers(*clock, 2)) << "the quiet deadline and the pause after \"not ready\"";
  clock->advance(task_shutdown::kQuietQuitDeadline);
  running.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "Task checkpoint exceeded the quiet quit deadline");
  // The clock jumps past the pause after "not ready" too, so one more "not
  // ready" may arrive before the deadline's cancellation does.
  const auto phases = q.phases();
  // The least possible is "preparing", one "waiting" and "blocked". This also makes the range from
  // the second to the last but one valid below.
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), "preparing");
  EXPECT_EQ(phases.back(), "blocked");
  EXPECT_TRUE(std::all_of(phases.begin() + 1, phases.end() - 1, [](const auto& p) { return p == "waiting"; }))
      << testing::PrintToString(phases);
  EXPECT_EQ(body_of(q.checkpoint_requests().back()).at("action"), "cancel");
  EXPECT_TRUE(q.alive());
}

TEST(QuitCheckpoint, TheFinalExitKillsOnlyUnderAConfirmedPermit) {
  QuitApp q;
  // Called without any exit request. It neither kills nor starts a checkpoint of its own: the
  // request list stays empty.
  EXPECT_FALSE(task_shutdown::finish(q.app())) << "no checkpoint was confirmed";
  EXPECT_TRUE(q.alive());
  EXPECT_TRUE(q.checkpoint_requests().empty());

  ASSERT_TRUE(q.prepare_kill());
  EXPECT_TRUE(task_shutdown::finish(q.app()));
  EXPECT_EQ(q.ended_by(), std::optional<int>(SIGKILL));
}

TEST(QuitCheckpoint, APermitCloseToItsEndNoLongerKills) {
  auto clock = std::make_shared<support::ManualClock>(std::chrono::system_clock::now());
  QuitApp q({}, clock);
  ASSERT_TRUE(q.prepare_kill());
  // With exactly 2 s left the permit is spent.
  support::Clock::Monotonic deadline;
  {
    auto lock = q.shutdown().state_lock();
    // The lock is held only while the deadline is copied; the closing brace releases it before the
    // clock moves and the kill step runs.
    const auto* ready = std::get_if<task_shutdown::Ready>(&q.shutdown().state(lock).phase);
    ASSERT_TRUE(ready && ready->permit.deadline);
    deadline = *ready->permit.deadline;
  }
  // If the permit had 10 s left, the clock would move 8 s and leave exactly the 2 s margin. The
  // refusal there shows that the limit itself already counts as too late.
  clock->advance(deadline - clock->now() - task_shutdown::kPermitMargin);
  const auto killed = task_shutdown::kill_ready(q.app());
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "Task shutdown permission expired or its process changed. Retry quitting.");
  // The page had been told "ready", so the late refusal has to reach it as a further notice.
  EXPECT_EQ(q.phases(), (std::vector<std::string>{"preparing", "ready", "blocked"}));
  EXPECT_TRUE(q.alive());
  EXPECT_FALSE(q.shutdown().service_stopped.load());
}

TEST(QuitCheckpoint, OnlyAFailedQuitOfTheReloadDialogIsReportedInADialog) {
  QuitApp q(answering("expired"));
  // Shared with the dialog callback, which the application keeps and may call from another thread;
  // hence the shared pointer and the mutex.
  struct Shown {
    std::mutex mutex;
    std::vector<windows::MessageDialog> dialogs;
  };
  auto shown = std::make_shared<Shown>();
  q.app().manage(windows::Dialogs{[shown](const windows::MessageDialog& dialog, windows::DialogAnswer) {
    std::lock_guard lock(shown->mutex);
    shown->dialogs.push_back(dialog);
  }});
  const auto dialogs = [&] {
    std::lock_guard lock(shown->mutex);
    return shown->dialogs;
  };
  const auto blocked = [&](std::size_t times) {
    const auto phases = q.phases();
    return static_cast<std::size_t>(std::count(phases.begin(), phases.end(), "blocked")) == times;
  };

  q.app().request_exit(0);
  // The first attempt has to fail before the second quit is asked for, so that the two are
  // separate attempts with one "blocked" each.
  ASSERT_TRUE(waits::until([&] { return blocked(1); }));
  webview_recovery::request_quit(q.app(), "main");
  ASSERT_TRUE(waits::until([&] { return blocked(2) && !dialogs().empty(); }));
  // Lets the loop finish what is queued, so a dialog from the first quit that came late would
  // still be counted.
  q.service().fake().sync();
  ASSERT_EQ(dialogs().size(), 1u) << "the plain quit failed without a dialog";
  EXPECT_EQ(dialogs()[0].title, "Orvella could not exit");
  EXPECT_NE(dialogs()[0].message.find("Task checkpoint acknowledgement has expired"), std::string::npos);
  EXPECT_TRUE(q.alive()) << "the application stays open with its service";
}

TEST(QuitCheckpoint, InspectNamesTheServiceTerminalsAndAGoneServiceIsAConnectFailure) {
  QuitApp q(cli::Pairs{{test_support::kStandInTerminals, "4242,4343"}});
  // Built by hand, so that requests can be sent without the application's quit sequence; address
  // and password must match the running service.
  const auto connection = std::make_shared<const task_shutdown::Connection>(
      task_shutdown::Connection{q.url(), "ridavavoviz", support::Secret("pw"), platform::http::client(q.app())});
  // The outer value tells whether the wait ended, the inner one holds the reply or the error.
  const auto ask = [&](task_shutdown::Action action) {
    return wait_for(
        task_shutdown::request(connection, action, "an-id", task_shutdown::kShortLimit, support::Clock::system()));
  };
  const auto inspected = ask(task_shutdown::Action::inspect);
  ASSERT_TRUE(inspected && *inspected) << (inspected && !*inspected ? inspected->error() : "");
  EXPECT_EQ(std::get<task_shutdown::Inspected>(**inspected).terminals, (std::vector<std::uint32_t>{4242, 4343}));

  ::kill(-q.pid(), SIGKILL);
  // The end of the process is awaited before asking again; until then its port could still accept
  // a connection.
  ASSERT_TRUE(q.ended_by());
  const auto refused = ask(task_shutdown::Action::cancel);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), "Task checkpoint could not connect to the local service (tcp connect error)");
}

}  // namespace
}  // namespace service_test
