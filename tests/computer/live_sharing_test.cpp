// Live window sharing in the application: the command `computer_live` as the
// main window's page calls it, the request engine, the refresh loop on a
// manual clock, the helper's stop reports and the picker's choices. The helper
// is the recording stub, whose capture status follows start and stop.
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/facilities.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "src/app/commands.hpp"
#include "src/computer/capture/computer_capture.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/computer/link/computer_tasks.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/stub_helper.hpp"
#include "tests/harness/waits.hpp"

namespace {

namespace ws = platform::window_system;
namespace capture = computer::capture;
using test_support::Json;
using namespace std::chrono_literals;

const std::int32_t kLivePid = static_cast<std::int32_t>(::getpid());
constexpr std::string_view kLiveBundle = "org.example.Notes.desktop";

Json notes_application() {
  return {{"bundleId", kLiveBundle}, {"name", "Notes"}, {"running", true}, {"foreground", false}, {"icon", nullptr}};
}

// The stopped status S(epoch, reason) as the page reads it.
Json stopped_json(std::uint64_t epoch, Json reason, Json owner = nullptr) {
  // Compared as a whole, so a leftover image, window or application in a stopped answer fails the
  // test too.
  return {{"owner", std::move(owner)},
          {"epoch", epoch},
          {"active", false},
          {"starting", false},
          {"revision", 0},
          {"windowId", nullptr},
          {"image", nullptr},
          {"error", nullptr},
          {"application", nullptr},
          {"phase", "stopped"},
          {"pauseReason", std::move(reason)},
          {"recoverable", false}};
}

template <class T>
std::string read_outcome(const support::Result<T>& result) {
  return result ? "ok" : result.error();
}

// An application with the Notes window 41 on a scripted desktop, the stub
// helper, a manual clock, Appshots allowed for every application, and the
// sharing events recorded.
class LiveSharing : public ::testing::Test {
 protected:
  // Process-wide state of control and capture is cleared before anything uses it. Listeners,
  // preferences and the stub's script are in place before `initialize` starts the refresh loop, so
  // its first pass already finds them.
  void SetUp() override {
    computer::control::testing::reset();
    capture::testing::reset();
    auto facilities = platform::fake_facilities();
    clock_ = std::dynamic_pointer_cast<support::ManualClock>(facilities.clock);
    ASSERT_TRUE(clock_);
    ws::World world;
    world.entries = {{std::string(kLiveBundle), "Notes", "/usr/share/applications/org.example.Notes.desktop"}};
    world.running = {{kLivePid, "org.example.Notes", std::string(kLiveBundle), std::nullopt}};
    world.windows = std::vector<ws::Window>{{41, kLivePid, ws::normal_layer, true, {10, 20, 640, 480}}};
    system_->set_world(world);
    facilities.window_system = system_;
    ASSERT_TRUE(platform::install(app(), std::move(facilities)));
    app().set_command_handler(commands::make_command_builder());
    for (auto name : {capture::kStoppedEvent, capture::kSelectedEvent, capture::kSelectionErrorEvent,
                      computer::control::kStateEvent}) {
      // `name` is captured by value since the listener outlives this loop. Events are put away
      // under the mutex because a listener may run on a thread other than the test's.
      app().listen(std::string(name), [this, name](const host::Event& event) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), event.payload});
      });
    }
    allow();
    stub_.script({{"capture", Json::object()}});
    // The refresh loop's first pass is over before a test begins (the picker
    // is not offered, so it starts no helper).
    capture::initialize(app());
    // Waits until the loop sleeps on the manual clock. Otherwise a test could advance the time
    // before the loop began its wait, and the period would be counted from the wrong moment.
    ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
  }
  // The reset comes before the clock moves: the loop has to find the state cleared when it wakes,
  // or it would make another pass and sleep again. Work is settled before the application stops.
  void TearDown() override {
    capture::testing::reset();
    clock_->advance(capture::kRefreshPeriod);  // a sleeping refresh loop wakes and ends
    EXPECT_TRUE(computer::control::testing::settle());
    fake_app_.stop();
  }

  host::App& app() { return fake_app_.app(); }
  // Replaces the file without going through `update_preferences`, so a change made here has to be
  // noticed by a later poll. `allow(false)` takes away Appshots and leaves control on.
  void allow(bool appshots = true) {
    computer::policy::ComputerPreferences on;
    on.control_enabled = true;
    on.appshots_enabled = appshots;
    on.all_apps = true;
    on.consent_revision = 1;
    ASSERT_TRUE(computer::write(app().dirs().app_data / "computer-access.json", on));
  }
  test_support::CallResult live(const std::string& action, Json owner, Json extra = Json::object()) {
    extra["action"] = action;
    extra["owner"] = std::move(owner);
    return page_.call("computer_live", extra);
  }
  test_support::CallResult start(const std::string& owner, const std::string& action = "start") {
    return live(action, owner, {{"bundleId", kLiveBundle}, {"windowId", 41}});
  }
  // The helper is stopped; the next request starts the stub again with its script.
  void relaunch() {
    // The tests call this after `stub_.script`, so that a new process starts with the new script.
    // The path is set again because one test points it elsewhere.
    computer_helper::testing::reset();
    computer_helper::set_helper_path(stub_.executable());
  }
  static std::string outcome(const test_support::CallResult& answer) { return answer.ok ? "ok" : answer.error_text(); }
  template <class T>
  static std::string outcome(const support::Result<T>& result) {
    return result ? "ok" : result.error();
  }
  // The events of one name recorded so far, once Computer Use's work settled.
  std::vector<Json> taken(std::string_view name) {
    // Settling ends the work that emits, `sync` lets the emitted events arrive, and after that the
    // mutex is taken; holding it earlier would block the listeners that append here. Events found
    // are removed, so a second call returns just the newer ones, and events of other names stay.
    EXPECT_TRUE(computer::control::testing::settle());
    fake_app_.sync();
    std::lock_guard lock(mutex_);
    std::vector<Json> found;
    std::erase_if(events_, [&](const auto& event) {
      if (event.first != name) return false;
      found.push_back(event.second);
      return true;
    });
    return found;
  }
  // The "capture.request" payloads the stub received, in order.
  std::vector<Json> captures() const {
    std::vector<Json> found;
    for (const auto& request : stub_.requests())
      if (request["action"] == "capture.request") found.push_back(request["payload"]);
    return found;
  }
  support::Result<capture::ComputerLiveStatus> request(std::string_view action, std::optional<std::uint64_t> expected,
                                                       std::optional<std::string> owner = std::nullopt,
                                                       std::uint64_t revision = 0) {
    // Goes straight to the engine, past the page and the command's checks of owner and action.
    // Revision 0 fits the state after a reset; a test that sets `SCOPE_VERSION` has to pass its
    // number, as the refresh test does with 1.
    return capture::request_selected(app(), action, std::string(kLiveBundle), 41, expected, std::nullopt, nullptr,
                                     owner, revision);
  }

  test_support::StubHelper stub_;
  std::shared_ptr<ws::FakeWindowSystem> system_ = std::make_shared<ws::FakeWindowSystem>();
  std::shared_ptr<support::ManualClock> clock_;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  // Declared after the mutex and the events, so that it is destroyed before them while its
  // listeners may still refer to them, and before `page_`, which is opened on it.
  test_support::FakeApp fake_app_;

 protected:
  test_support::FakePage page_ = test_support::FakePage::open(fake_app_.app(), "main", "orvella://localhost/");
};

TEST(LiveStatusRecord, WritesTwelveMembersInOrderAndReadsOnlyWellFormedHelperResults) {
  const support::json::OrderedJson written(capture::stopped(7, capture::ComputerLivePauseReason::user));
  EXPECT_EQ(written.dump(),
            R"({"owner":null,"epoch":7,"active":false,"starting":false,"revision":0,"windowId":null,"image":null,)"
            R"("error":null,"application":null,"phase":"stopped","pauseReason":"user","recoverable":false})");

  // A valid record without the optional members. 4294967295 is the highest revision accepted, one
  // more is among the refusals below, and the unknown `surplus` is ignored. Each refused case
  // spoils one member of this record, so no other member can be the cause.
  const Json minimal{{"active", true},  {"starting", false},    {"revision", 4294967295u},
                     {"phase", "live"}, {"recoverable", false}, {"surplus", 1}};
  const auto read = capture::read_status(minimal);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->revision, 4294967295u);
  EXPECT_EQ(read->epoch, 0u) << "a missing epoch reads as 0";
  EXPECT_FALSE(read->owner || read->window_id || read->image || read->error || read->application || read->pause_reason);

  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  };
  const Case refused[] = {
      {"revision above 32 bits", [](Json& j) { j["revision"] = 4294967296ull; }},
      {"negative revision", [](Json& j) { j["revision"] = -1; }},
      {"unknown phase", [](Json& j) { j["phase"] = "running"; }},
      {"phase in capitals", [](Json& j) { j["phase"] = "Live"; }},
      {"unknown pause reason", [](Json& j) { j["pauseReason"] = "asleep"; }},
      {"missing active", [](Json& j) { j.erase("active"); }},
      {"missing recoverable", [](Json& j) { j.erase("recoverable"); }},
      {"starting not a boolean", [](Json& j) { j["starting"] = 0; }},
      {"window number too large", [](Json& j) { j["windowId"] = 4294967296ull; }},
      {"image not text", [](Json& j) { j["image"] = 5; }},
      {"application not a record", [](Json& j) { j["application"] = "Notes"; }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    Json j = minimal;
    c.change(j);
    EXPECT_EQ(read_outcome(capture::read_status(j)), capture::kInvalidState);
  }
  EXPECT_EQ(read_outcome(capture::read_status(Json::array())), capture::kInvalidState);
}

TEST_F(LiveSharing, TheCommandChecksOwnerThenActionThenScopeAndSendsNothingOutOfScope) {
  struct Case {
    const char* what;
    std::string action;
    Json owner;
    std::string expected;  // an error text, or "ok"
  };
  // The page has declared no scope yet. "Stop" with a capital is no valid action, so it shows the
  // order: with 16,385 bytes the owner is refused, with 16,384 the action is. The NUL case passes
  // its length, as the literal would otherwise end at the NUL.
  const Case before_scope[] = {
      {"an owner of 16,385 bytes is refused before the action", "Stop", std::string(16385, 'a'),
       std::string(capture::kInvalidOwner)},
      {"an empty owner", "status", "", std::string(capture::kInvalidOwner)},
      {"an owner with a NUL byte", "status", std::string("a\0b", 3), std::string(capture::kInvalidOwner)},
      {"an owner of 16,384 bytes is accepted", "Stop", std::string(16384, 'a'), std::string(capture::kBadAction)},
      {"an action not in the list", "pause", nullptr, std::string(capture::kBadAction)},
      {"start without a project", "start", nullptr, std::string(capture::kNoProject)},
      {"follow without a project", "follow", nullptr, std::string(capture::kNoProject)},
      {"status from a project the page never declared", "status", "p2", capture::kScopeChanged},
  };
  for (const auto& c : before_scope) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(live(c.action, c.owner)), c.expected);
  }
  // A null owner matches a page that has declared no scope, so this status is answered.
  const auto unowned = live("status", nullptr);
  ASSERT_TRUE(unowned.ok) << unowned.error_text();
  EXPECT_EQ(unowned.value, stopped_json(0, nullptr));

  ASSERT_TRUE(live("scope", "p1").ok);
  // Once `p1` is declared, a null owner is out of scope. The same "start" that failed above for
  // want of a project now fails on the scope, so the scope is checked first.
  const Case after_scope[] = {
      {"start without an owner fails the scope check first", "start", nullptr, capture::kScopeChanged},
      {"status without an owner", "status", nullptr, capture::kScopeChanged},
      {"stop from another project", "stop", "p2", capture::kScopeChanged},
  };
  for (const auto& c : after_scope) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(live(c.action, c.owner)), c.expected);
  }
  // With nothing shared even "stop" is answered on the spot: the epoch stays 0 and the helper
  // receives no request.
  for (const std::string action : {"status", "inspect", "stop"}) {
    SCOPED_TRACE(action);
    const auto answer = live(action, "p1");
    ASSERT_TRUE(answer.ok) << answer.error_text();
    EXPECT_EQ(answer.value, stopped_json(0, nullptr, "p1")) << "nothing of p1 is shared";
  }
  EXPECT_TRUE(captures().empty()) << "nothing reached the helper";
  EXPECT_EQ(capture::EPOCH.load(), 0u) << "nothing was stopped";
}

TEST_F(LiveSharing, StartStatusInspectAndStopWithTheirAnswersAndRequests) {
  ASSERT_TRUE(live("scope", "p1").ok);
  const auto started = start("p1");
  ASSERT_TRUE(started.ok) << started.error_text();
  EXPECT_EQ(started.value["phase"], "starting");
  EXPECT_EQ(started.value["epoch"], 1);
  EXPECT_EQ(started.value["owner"], "p1");
  EXPECT_EQ(started.value["windowId"], 41);
  EXPECT_EQ(started.value["application"], notes_application());
  ASSERT_EQ(captures().size(), 1u);
  // The start moves the epoch from 0 to 1 before the helper is asked, so the request already
  // carries 1. `expectedPid` is null because the page names a window and a bundle but no pid; a
  // picker's choice has one.
  EXPECT_EQ(captures()[0], (Json{{"action", "start"},
                                 {"windowId", 41},
                                 {"bundleId", kLiveBundle},
                                 {"expectedEpoch", 1},
                                 {"expectedPid", nullptr},
                                 {"captureEpoch", 1},
                                 {"owner", "p1"},
                                 {"scopeRevision", 1}}));

  const auto polled = live("status", "p1");
  ASSERT_TRUE(polled.ok) << polled.error_text();
  EXPECT_EQ(polled.value["phase"], "live");
  EXPECT_EQ(polled.value["image"], "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(polled.value["revision"], 3);
  EXPECT_EQ(captures().back()["action"], "status");

  const auto looked = live("inspect", "p1");
  ASSERT_TRUE(looked.ok) << looked.error_text();
  EXPECT_EQ(looked.value["phase"], "live");
  EXPECT_EQ(looked.value["application"], notes_application());
  EXPECT_EQ(captures().back(), (Json{{"action", "inspect"}, {"captureEpoch", 1}, {"expectedEpoch", 1}}));

  // Another project now shown sees a stopped capture; the old one is out of scope.
  ASSERT_TRUE(live("scope", "p2").ok);
  // `p2` learns the current epoch 1 and nothing else: no window, image or application of `p1`. The
  // sharing goes on meanwhile, which is why `p1` can stop it after declaring its scope again.
  const auto other = live("status", "p2");
  ASSERT_TRUE(other.ok);
  EXPECT_EQ(other.value, stopped_json(1, nullptr, "p2"));
  EXPECT_EQ(outcome(live("status", "p1")), capture::kScopeChanged);
  ASSERT_TRUE(live("scope", "p1").ok);

  const auto sent = captures().size();
  const auto stop = live("stop", "p1");
  ASSERT_TRUE(stop.ok) << stop.error_text();
  // The stop raises the epoch from 1 to 2, and the helper is told the new number, so whatever
  // still names 1 is out of date.
  EXPECT_EQ(stop.value, stopped_json(2, "user", "p1"));
  EXPECT_EQ(captures().size(), sent + 1);
  EXPECT_EQ(captures().back()["action"], "stop");
  EXPECT_EQ(captures().back()["captureEpoch"], 2);
  const auto announced = taken(capture::kStoppedEvent);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["phase"], "stopped");
  EXPECT_EQ(announced[0]["epoch"], 2);
  EXPECT_EQ(stub_.received("picker.configure") >= 1, true) << "the picker learns of the stop";

  // After the user's stop: "follow" answers stopped by the user without asking,
  // a "start" of the same window clears the stop.
  const auto asked = captures().size();
  const auto followed = start("p1", "follow");
  ASSERT_TRUE(followed.ok);
  EXPECT_EQ(followed.value, stopped_json(2, "user", "p1"));
  EXPECT_EQ(captures().size(), asked);
  const auto again = start("p1");
  ASSERT_TRUE(again.ok) << again.error_text();
  EXPECT_EQ(again.value["phase"], "starting");
  EXPECT_FALSE(capture::USER_STOPPED.load());
}

TEST_F(LiveSharing, OfTwoStartsForOneEpochOnlyTheFirstIsAcceptedAndTheEpochNeverWraps) {
  std::optional<std::uint64_t> accepted;
  // Expected epoch 0 matches, the start is accepted and the epoch becomes 1. The second start
  // still expects 0 and is refused as stale; a "follow" without an expected epoch is refused too.
  // One request reaches the helper.
  auto first = capture::request_selected(app(), "start", std::string(kLiveBundle), 41, 0, std::nullopt, &accepted,
                                         std::nullopt, 0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(accepted, 1u);
  EXPECT_EQ(outcome(request("start", 0)), capture::kWaitedStopped);
  EXPECT_EQ(outcome(request("follow", std::nullopt)), capture::kWaitedStopped);
  EXPECT_EQ(captures().size(), 1u);

  capture::USER_STOPPED.store(true);
  // Epoch 1 is current here, so the user's stop is what refuses this one.
  EXPECT_EQ(outcome(request("follow", 1)), capture::kUserStopped);

  // A start the helper refuses fails with its text, keeps the target and leaves the epoch advanced.
  stub_.script({{"capture",
                 {{"start",
                   {{"active", false},
                    {"starting", false},
                    {"revision", 0},
                    {"phase", "stopped"},
                    {"recoverable", false},
                    {"error", "The selected window is no longer available. Choose the window again."}}}}}});
  relaunch();
  // The epoch goes from 1 to 2 before the helper answers and is not taken back when it refuses.
  // The user's stop set above does not hold back an explicit "start".
  EXPECT_EQ(outcome(request("start", 1)), "The selected window is no longer available. Choose the window again.");
  EXPECT_EQ(capture::EPOCH.load(), 2u);
  // The guard from `lock()` is a temporary that lives to the end of the whole expression, so
  // `TARGET` is read while the lock is held.
  ASSERT_TRUE(capture::TARGET_LOCK.lock() && capture::TARGET) << "the target is unchanged";

  // The expected epoch equals the current one, so the staleness check passes and the refusal comes
  // from the limit: one more would wrap to 0 and make old numbers valid again.
  capture::EPOCH.store(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(outcome(request("start", std::numeric_limits<std::uint64_t>::max())),
            "Window sharing generation is exhausted");
}

TEST_F(LiveSharing, AStaleStopOnlyPollsAndACurrentStopClearsTheTargetFirst) {
  ASSERT_TRUE(request("start", 0));
  // The current epoch is 1, so a stop for 0 is stale. It asks for a "summary" and returns the live
  // status it finds, leaving the sharing alone.
  auto stale = capture::stop_if_current(app(), 0);
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(stale->phase, capture::ComputerLivePhase::live);
  EXPECT_EQ(captures().back()["action"], "summary");
  EXPECT_TRUE(taken(capture::kStoppedEvent).empty()) << "nothing stopped, nothing announced";

  auto current = capture::stop_if_current(app(), 1);
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(current->phase, capture::ComputerLivePhase::stopped);
  EXPECT_EQ(captures().back()["action"], "stop");
  EXPECT_EQ(taken(capture::kStoppedEvent).size(), 1u);
  auto after = request("status", std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_EQ(captures().back()["action"], "summary") << "without a target every poll is a summary";
}

TEST_F(LiveSharing, AStopWithoutAHelperStartsNoneAndAnswersAStopByTheUser) {
  ASSERT_TRUE(request("start", 0));
  relaunch();  // the helper is gone
  const auto launches = stub_.launches();
  capture::EPOCH.store(2);
  // `stop_if_current` answers with the epoch it was given: 2 goes in and 2 comes back. With no
  // helper the answer is put together locally, and the target is cleared and the stop announced
  // all the same.
  auto stop = capture::stop_if_current(app(), 2);
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_EQ(Json(*stop), stopped_json(2, "user"));
  EXPECT_EQ(stub_.launches(), launches);
  EXPECT_EQ(taken(capture::kStoppedEvent).size(), 1u);
  EXPECT_TRUE(capture::TARGET_LOCK.lock() && !capture::TARGET);
}

TEST_F(LiveSharing, StatusPollsFollowTheDesktopAndTheAccessSettings) {
  ASSERT_TRUE(request("start", 0));
  // A locked desktop turns a poll into a pause request, "pause" for a status and "summary-pause"
  // for a summary. The target survives it, since the later poll still has sharing to withdraw.
  system_->change([](ws::World& w) { w.session = ws::Session::locked; });
  auto locked = request("status", std::nullopt);
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_EQ(captures().back()["action"], "pause");
  EXPECT_EQ(locked->phase, capture::ComputerLivePhase::paused);
  EXPECT_EQ(locked->pause_reason, capture::ComputerLivePauseReason::locked);
  ASSERT_TRUE(request("summary", std::nullopt));
  EXPECT_EQ(captures().back()["action"], "summary-pause");

  system_->change([](ws::World& w) { w.session = ws::Session::active; });
  // The desktop is active again, so the missing Appshots permission is the sole reason left. The
  // poll reads the preferences itself and sends "permission", which ends the sharing: the
  // following status has no target and becomes a "summary".
  allow(false);
  auto withdrawn = request("status", std::nullopt);
  ASSERT_TRUE(withdrawn) << withdrawn.error();
  EXPECT_EQ(captures().back()["action"], "permission");
  EXPECT_EQ(withdrawn->pause_reason, capture::ComputerLivePauseReason::permission);
  ASSERT_TRUE(request("status", std::nullopt));
  EXPECT_EQ(captures().back()["action"], "summary") << "the target was cleared";
}

TEST_F(LiveSharing, TheRefreshLoopConfiguresThePickerAndRenewsTheLeaseEveryTwoSeconds) {
  {
    // The scope is set under its own lock, not through the page, and the block releases the lock
    // before anything else asks for it. `SCOPE_VERSION` has to agree with the revision 1 passed to
    // `request` below.
    auto held = capture::SCOPE_LOCK.lock();
    capture::SCOPE.owner = "p1";
  }
  capture::SCOPE_VERSION.store(1);
  EXPECT_EQ(stub_.launches(), 0u) << "the first pass, without a scope, started no helper only to disable its picker";
  EXPECT_TRUE(captures().empty()) << "nothing is shared, nothing is renewed";

  ASSERT_TRUE(request("start", 0, "p1", 1));
  // 1900 ms leave the loop 100 ms short of its period; the 50 ms are real time spent watching that
  // it does not wake. The next 100 ms complete the two seconds, and one pass sends a picker
  // configuration and a "summary", the second capture request after the start.
  clock_->advance(1900ms);
  EXPECT_FALSE(runtime::await_sleepers_below(*clock_, 1, 50ms)) << "not yet";
  clock_->advance(100ms);
  EXPECT_TRUE(waits::until([&] { return stub_.received("picker.configure") == 1; }));
  EXPECT_TRUE(waits::until([&] { return captures().size() == 2; }));
  EXPECT_EQ(captures().back()["action"], "summary");
  ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
  clock_->advance(2s);
  EXPECT_TRUE(waits::until([&] { return captures().size() == 3; })) << "renewed again";

  std::vector<Json> pickers;
  for (const auto& r : stub_.requests())
    if (r["action"] == "picker.configure") pickers.push_back(r["payload"]);
  EXPECT_EQ(pickers.back(), (Json{{"enabled", true},
                                  {"allApps", true},
                                  {"allowedApps", Json::array()},
                                  {"ownBundle", "edu.orvella.desk"},
                                  {"captureEpoch", 1},
                                  {"owner", "p1"},
                                  {"scopeRevision", 1}}));
}

TEST_F(LiveSharing, APickerNotOfferedStartsNoHelperAndAnOfferedOneStartsOne) {
  capture::sync_picker(app());
  EXPECT_EQ(stub_.launches(), 0u) << "without a scope the picker is not offered";
  {
    auto held = capture::SCOPE_LOCK.lock();
    capture::SCOPE.owner = "p1";
  }
  // `false` limits the call to a helper that already runs. Without the argument the offered picker
  // is reason enough to launch one.
  capture::sync_picker(app(), false);
  EXPECT_EQ(stub_.launches(), 0u) << "a configuration only for a running helper";
  capture::sync_picker(app());
  ASSERT_EQ(stub_.launches(), 1u);
  ASSERT_EQ(stub_.received("picker.configure"), 1u);
  {
    auto held = capture::SCOPE_LOCK.lock();
    capture::SCOPE.owner.reset();
  }
  capture::sync_picker(app());
  EXPECT_EQ(stub_.received("picker.configure"), 2u) << "a running helper still learns that its picker is off";
  EXPECT_EQ(stub_.launches(), 1u);
}

TEST_F(LiveSharing, APollWithNothingSharedStartsNoHelperAndFailsAsARequestWouldWhileTheLinkCannotServe) {
  // No target and no helper: the engine answers by itself with epoch 0 and launches nothing.
  auto idle = request("summary", std::nullopt);
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(Json(*idle), stopped_json(0, "unavailable")) << "the link's decision is paused, as at the start";
  EXPECT_EQ(stub_.launches(), 0u);

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string expected;
  };
  const Case cases[] = {
      {"a launch failed",
       [] {
         // A path where no executable exists makes the launch fail. The result is dropped because
         // only the failure it leaves behind matters: the polls afterwards answer with it.
         computer_helper::set_helper_path("/nonexistent/Orvella Edu Computer Use");
         (void)runtime::block_on(computer_helper::request("permissions.status", Json::object(), 0));
       },
       std::string(computer_helper::kMissing)},
      {"the application quits", [] { computer_helper::SHUTTING_DOWN.store(true); },
       std::string(computer_helper::kShuttingDown)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left behind; otherwise the failed launch would still answer in
    // the shutdown case. The call after the loop does the same for the shutdown flag before
    // TearDown.
    relaunch();
    c.arrange();
    for (const char* action : {"summary", "status"}) EXPECT_EQ(outcome(request(action, std::nullopt)), c.expected);
    EXPECT_EQ(stub_.launches(), 0u);
    ASSERT_TRUE(computer::control::testing::settle());
  }
  relaunch();
}

TEST_F(LiveSharing, ThePickerIsOfferedOnlyWhenEverythingAllowsIt) {
  struct Case {
    const char* what;
    std::function<void()> change;
    bool enabled;
  };
  // The first case has to be the one that allows everything: it launches the helper. With none
  // running, a picker that is not offered sends no configuration, and the cases after it would
  // have nothing to compare.
  const Case cases[] = {
      {"everything allows it", [] {}, true},
      {"Appshots off", [this] { allow(false); }, false},
      {"no scope owner",
       [] {
         auto held = capture::SCOPE_LOCK.lock();
         capture::SCOPE.owner.reset();
       },
       false},
      {"a locked desktop", [this] { system_->change([](ws::World& w) { w.session = ws::Session::locked; }); }, false},
      {"no Screen Recording", [this] { system_->change([](ws::World& w) { w.screen_readable = false; }); }, false},
      {"no allowed application",
       [this] {
         computer::policy::ComputerPreferences some;
         some.appshots_enabled = true;
         some.consent_revision = 1;
         ASSERT_TRUE(computer::write(app().dirs().app_data / "computer-access.json", some));
       },
       false},
      {"Computer Use paused", [this] { ASSERT_TRUE(computer::control::change(app(), true, std::nullopt)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Back to a state where everything is allowed, so the one change of the case decides the
    // result.
    allow();
    system_->change([](ws::World& w) {
      w.session = ws::Session::active;
      w.screen_readable = true;
    });
    {
      auto held = capture::SCOPE_LOCK.lock();
      capture::SCOPE.owner = "p1";
    }
    c.change();
    capture::sync_picker(app());
    // The stub keeps the requests of earlier cases too; the loop runs to the end so that the
    // newest configuration is the one compared.
    Json last;
    for (const auto& r : stub_.requests())
      if (r["action"] == "picker.configure") last = r["payload"];
    EXPECT_EQ(last["enabled"], c.enabled);
    ASSERT_TRUE(computer::control::testing::settle());
    // Undoes a pause, which writing the preferences and the desktop anew does not lift.
    if (computer::control::status(app())->paused) {
      ASSERT_TRUE(computer::control::change(app(), false, std::nullopt));
    }
  }
}

TEST_F(LiveSharing, TheHelpersStopReportsPauseOrOnlyStopAndStaleOnesChangeNothing) {
  capture::testing::reset();
  computer_helper::event(Json{{"event", "sharingStopped"}, {"epoch", 4}, {"controlEpoch", 0}});
  EXPECT_TRUE(taken(capture::kStoppedEvent).empty()) << "ignored before initialize";
  EXPECT_EQ(capture::EPOCH.load(), 0u);

  capture::initialize(app());
  ASSERT_TRUE(runtime::await_sleepers(*clock_, 2)) << "the new loop's first pass is over (the old loop sleeps on)";
  (void)taken(computer::control::kStateEvent);
  // Generation 3 is newer than 0 and is adopted. This report ends the sharing as "unavailable"
  // without pausing Computer Use or marking a stop by the user.
  computer_helper::event(Json{{"event", "sharingInvalidated"}, {"epoch", 3}});
  EXPECT_EQ(taken(capture::kStoppedEvent), (std::vector<Json>{stopped_json(3, "unavailable")}));
  EXPECT_TRUE(taken(computer::control::kStateEvent).empty()) << "Computer Use keeps running";
  EXPECT_FALSE(capture::USER_STOPPED.load());
  EXPECT_EQ(capture::EPOCH.load(), 3u);

  computer_helper::event(Json{{"event", "sharingStopped"}, {"epoch", 2}, {"controlEpoch", 0}});
  EXPECT_TRUE(taken(capture::kStoppedEvent).empty()) << "an older generation's report";
  EXPECT_TRUE(taken(computer::control::kStateEvent).empty());
  EXPECT_EQ(capture::EPOCH.load(), 3u);

  // 5 is newer than 3. This kind of report also pauses Computer Use, and a pause stops sharing in
  // turn, so more than one stop may be announced and the epoch may go past 5: hence `front()` and
  // the lower bound.
  computer_helper::event(Json{{"event", "sharingStopped"}, {"epoch", 5}, {"controlEpoch", 0}});
  const auto stops = taken(capture::kStoppedEvent);
  ASSERT_FALSE(stops.empty());
  EXPECT_EQ(stops.front(), stopped_json(5, "user")) << "the user's own stop";
  const auto states = taken(computer::control::kStateEvent);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front()["paused"], true) << "Computer Use paused";
  EXPECT_TRUE(capture::USER_STOPPED.load());
  EXPECT_GE(capture::EPOCH.load(), 5u);
}

TEST_F(LiveSharing, APauseOfComputerUseStopsSharing) {
  ASSERT_TRUE(request("start", 0));
  ASSERT_TRUE(computer::control::change(app(), true, std::nullopt));
  const auto stops = taken(capture::kStoppedEvent);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["epoch"], 2);
  EXPECT_EQ(captures().back()["action"], "stop");
  EXPECT_TRUE(capture::TARGET_LOCK.lock() && !capture::TARGET);
}

// A save of the preferences that lands while the helper starts the capture:
// a narrowing withdraws that start ("permission") and refuses it, a save that
// keeps the access lets it stand. The helper holds every capture request
// until it is told to answer.
TEST_F(LiveSharing, ANarrowingOfAccessSavedWhileTheHelperStartsNeverLosesToThatStart) {
  stub_.script({{"actions", {{"capture.request", {{"do", "hold"}}}}}});
  relaunch();
  struct Case {
    const char* what;
    bool appshots;
    std::string answer;
    std::vector<std::string> sent;
    bool shared;
  };
  const Case cases[] = {
      {"sharing switched off", false, std::string(computer::kFeatureOff), {"start", "permission"}, false},
      {"the same access saved", true, "ok", {"start"}, true},
  };
  // Waits for the given number of held requests, then sends SIGUSR1 to the process of the newest
  // one, which is the stub's signal to answer. If the number is not reached no signal is sent.
  const auto answer_held = [&](std::size_t count) {
    EXPECT_TRUE(waits::until([&] { return stub_.records("held").size() >= count; })) << "held request " << count;
    const auto held = stub_.records("held");
    if (held.size() >= count) ::kill(held.back()["pid"].get<int>(), SIGUSR1);
  };
  // Runs on across the cases, as the stub's records do: the first case takes it from 0 to 2, the
  // second to 3.
  std::size_t held = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    allow();
    const auto before = captures().size();
    std::optional<support::Result<capture::ComputerLiveStatus>> started;
    // The request returns after the helper has answered, and the answer is released further down
    // on this thread, so it needs a thread of its own. Up to `join` failures are EXPECTs: an
    // ASSERT would return and destroy a thread that can still be joined, which ends the process.
    std::thread starting([&] { started = request("start", capture::EPOCH.load()); });
    // The helper holds the start; the preferences are saved meanwhile.
    EXPECT_TRUE(waits::until([&] { return stub_.records("held").size() == held + 1; }));
    computer::policy::ComputerPreferences saved;
    saved.control_enabled = true;
    saved.appshots_enabled = c.appshots;
    saved.all_apps = true;
    saved.consent_revision = 1;
    // Has to return while the start is still held, since the helper is released afterwards. Unlike
    // `allow`, it goes through the update that withdraws sharing.
    const auto updated = computer::update_preferences(app(), saved);
    EXPECT_TRUE(updated) << read_outcome(updated);
    answer_held(++held);
    if (c.sent.size() > 1) answer_held(++held);
    starting.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(outcome(*started), c.answer);
    std::vector<std::string> sent;
    const auto all = captures();
    for (auto i = before; i < all.size(); ++i) sent.push_back(all[i]["action"].get<std::string>());
    EXPECT_EQ(sent, c.sent);
    auto target = capture::TARGET_LOCK.lock();
    ASSERT_TRUE(target);
    EXPECT_EQ(capture::TARGET.has_value(), c.shared);
  }
}

// Every thread of the blocking pool asks for sharing's status at once while no
// helper runs, as the menu bar, the close and the preferences' save may: the
// helper's launch and the requests' blocking steps run on the waiting threads
// themselves, so none of them needs a free thread of the pool.
TEST_F(LiveSharing, EveryBlockingPoolThreadMayAskForSharingAtOnceWhileTheHelperStarts) {
  // A target makes the polls need a helper; without one they would be answered locally and launch
  // nothing.
  ASSERT_TRUE(request("start", 0));
  relaunch();
  const auto launched = stub_.launches();
  std::mutex mutex;
  std::condition_variable all_in;
  unsigned waiting = 0;
  std::vector<std::string> answers;
  for (unsigned i = 0; i < runtime::kBlockingThreads; ++i) {
    runtime::spawn(
        [&]() -> runtime::Task<void> {
          auto asking = runtime::blocking([&] {
            {
              // Hold this thread until every thread of the pool is taken.
              std::unique_lock lock(mutex);
              // The last thread to arrive raises the count to `kBlockingThreads` and wakes the
              // others. The inner block then frees the mutex before the request, so that the
              // requests overlap instead of running one after another.
              ++waiting;
              all_in.notify_all();
              all_in.wait(lock, [&] { return waiting == runtime::kBlockingThreads; });
            }
            auto answer = outcome(request("status", std::nullopt));
            std::lock_guard lock(mutex);
            answers.push_back(std::move(answer));
          });
          co_await std::move(asking);
        },
        "sharing status from the blocking pool");
  }
  // Read under the mutex as the answers are appended on the pool's threads. A request that needed
  // a free pool thread would wait for good, and this wait would run out.
  ASSERT_TRUE(waits::until([&] {
    std::lock_guard lock(mutex);
    return answers.size() == runtime::kBlockingThreads;
  })) << "a caller never got its answer";
  EXPECT_EQ(answers, std::vector<std::string>(runtime::kBlockingThreads, "ok"));
  EXPECT_EQ(stub_.launches(), launched + 1) << "one helper started for all of them";
}

// The exit's stop of Computer Use's tasks: a helper report that comes after it
// starts no work and changes nothing.
TEST_F(LiveSharing, AfterTheStopOfComputerUsesTasksAHelperReportChangesNothing) {
  ASSERT_TRUE(request("start", 0));
  const auto epoch = capture::EPOCH.load();
  computer_tasks::stop();
  // `epoch + 3` is newer than the current one, so the report would count if tasks still ran. That
  // leaves the stop as the reason it changes nothing.
  computer_helper::event(Json{{"event", "sharingStopped"}, {"epoch", epoch + 3}, {"controlEpoch", 0}});
  EXPECT_EQ(capture::EPOCH.load(), epoch) << "no task took the report";
  EXPECT_FALSE(capture::USER_STOPPED.load());
  EXPECT_EQ(outcome(request("status", std::nullopt)), std::string(capture::kIncomplete))
      << "a request after the stop is refused";
  // Computer Use's tasks are started again before `taken` and TearDown settle them, and so that
  // later tests find them running.
  computer_tasks::testing::restart();
  EXPECT_TRUE(taken(capture::kStoppedEvent).empty());
}

TEST_F(LiveSharing, ThePickersChoicesAndRefusalsAsWindowSelectionTakesThem) {
  {
    auto held = capture::SCOPE_LOCK.lock();
    capture::SCOPE.owner = "p1";
  }
  capture::SCOPE_VERSION.store(2);
  const auto choice = [](std::uint64_t epoch, std::uint64_t revision) {
    return Json{{"epoch", epoch}, {"owner", "p1"},   {"scopeRevision", revision},
                {"windowId", 41}, {"pid", kLivePid}, {"bundleId", kLiveBundle}};
  };
  const Json refusal{{"epoch", 0}, {"owner", "p1"}, {"scopeRevision", 2}, {"message", "Choose a window"}};

  struct Ignored {
    const char* what;
    Json payload;
  };
  // These depart in one way from a record that would be taken: a choice with a message added, a
  // null owner, an old revision. The oversized message alone has `kSelectionLimit` bytes, so the
  // JSON around it puts the payload over the limit.
  Json mixed = choice(0, 2);
  mixed["message"] = "both";
  Json null_owner = choice(0, 2);
  null_owner["owner"] = nullptr;
  Json oversized = refusal;
  oversized["message"] = std::string(capture::kSelectionLimit, 'm');
  Json old_refusal = refusal;
  old_refusal["scopeRevision"] = 1;
  const Ignored ignored[] = {
      {"a payload of both records", mixed},
      {"a null owner", null_owner},
      {"more than 131,072 bytes", oversized},
      {"a refusal of an older scope", old_refusal},
      {"a choice under an older scope", choice(0, 1)},
      {"no payload", nullptr},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.what);
    capture::helper_selected(c.payload);
    EXPECT_TRUE(taken(capture::kSelectionErrorEvent).empty());
    EXPECT_TRUE(taken(capture::kSelectedEvent).empty());
  }
  EXPECT_TRUE(captures().empty());

  capture::helper_selected(refusal);
  EXPECT_EQ(taken(capture::kSelectionErrorEvent), (std::vector<Json>{refusal})) << "emitted unchanged";

  capture::EPOCH.store(6);
  // Epoch 5 is behind the current 6, so the choice is refused without a request to the helper. The
  // error carries the choice's own epoch, 5.
  capture::helper_selected(choice(5, 2));
  EXPECT_EQ(taken(capture::kSelectionErrorEvent),
            (std::vector<Json>{
                {{"epoch", 5}, {"owner", "p1"}, {"scopeRevision", 2}, {"message", capture::kSelectionStale}}}));
  Json no_window = choice(6, 2);
  no_window["windowId"] = 0;
  capture::helper_selected(no_window);
  EXPECT_EQ(taken(capture::kSelectionErrorEvent).at(0)["message"], capture::kChooseOneWindow);
  EXPECT_TRUE(captures().empty());

  // The same choice with window 41 is started: the epoch goes from 6 to 7, and the pid the picker
  // gave is passed on as `expectedPid`.
  capture::helper_selected(choice(6, 2));
  const auto selected = taken(capture::kSelectedEvent);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0]["phase"], "starting");
  EXPECT_EQ(selected[0]["epoch"], 7);
  EXPECT_EQ(selected[0]["owner"], "p1");
  EXPECT_EQ(captures().back()["action"], "start");
  EXPECT_EQ(captures().back()["expectedPid"], kLivePid);
  EXPECT_TRUE(taken(capture::kSelectionErrorEvent).empty());

  // A choice whose start the helper answers "stopped" names the accepted epoch.
  stub_.script(
      {{"capture",
        {{"start",
          {{"active", false}, {"starting", false}, {"revision", 0}, {"phase", "stopped"}, {"recoverable", false}}}}}});
  relaunch();
  // The choice for 7 is accepted, which raises the epoch to 8, and then the helper reports a
  // stopped capture. The error carries 8, where the stale choice above got its own number back.
  capture::helper_selected(choice(7, 2));
  EXPECT_EQ(taken(capture::kSelectionErrorEvent),
            (std::vector<Json>{
                {{"epoch", 8}, {"owner", "p1"}, {"scopeRevision", 2}, {"message", capture::kSelectionStopped}}}));
}

}  // namespace
