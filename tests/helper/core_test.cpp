// The helper's request core in this process: requests go in as lines of a
// channel, replies and events come out as the lines it writes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "helper/link/channel_reader.hpp"
#include "helper/link/core.hpp"
#include "helper/previews/preview_window.hpp"
#include "support/fd.hpp"
#include "support/helper_protocol.hpp"
#include "tests/harness/waits.hpp"

namespace {

using computer_use_helper::core::Channel;
using computer_use_helper::core::Core;
using computer_use_helper::preview_scope::ComputerPreviewScopeGate;
using Json = nlohmann::json;

// One upper limit shared by the waits below. A wait that runs out doesn't fail by itself; the
// caller then sees too few lines or calls and its own comparison fails.
const std::chrono::milliseconds kWait = waits::bound();

// Records what the core writes and asks of the process; main-thread steps run
// at once on the calling thread.
class RecordingEnvironment final : public computer_use_helper::core::CoreEnvironment {
 public:
  // A failing write returns before anything is recorded, so lines() shows what got through, not
  // what was tried. The line is kept whole, with its newline, which lines() checks.
  support::Status write(Channel channel, std::string_view line) override {
    std::lock_guard hold(lock_);
    if (fail_writes_) return support::fail("Broken pipe");
    (channel == Channel::control ? control_ : action_).emplace_back(line);
    // Wakes a test waiting in lines(). The notice comes after the line is stored and under the
    // same lock, so the waiter's count includes it.
    written_.notify_all();
    return support::ok();
  }
  // Running the step inline means its effects are in place when the call returns, so tests need no
  // main loop. The step runs on whichever thread posted it, which is why the recorders lock.
  void post_main(std::function<void()> step) override { step(); }
  void call_main(const std::function<void()>& step) override { step(); }
  // Counts the request instead of ending the process, so a test can go on to check the closed core
  // and how often the exit was asked for.
  void schedule_hard_exit() override {
    std::lock_guard hold(lock_);
    ++hard_exits_;
  }
  void schedule_termination() override {
    std::lock_guard hold(lock_);
    ++terminations_;
  }

  // The lines written on a channel once there are at least `count` (bounded wait).
  std::vector<Json> lines(Channel channel, std::size_t count = 0) {
    // A unique_lock, because the wait below must let go of the lock for write() to append from
    // another thread.
    std::unique_lock hold(lock_);
    auto& lines = channel == Channel::control ? control_ : action_;
    // With the default count of 0 the condition holds at once and nothing is waited for, which
    // suits replies written before dispatch returns. After a timeout the lines so far are still
    // returned, and the caller's check of them fails.
    written_.wait_for(hold, kWait, [&] { return lines.size() >= count; });
    std::vector<Json> parsed;
    for (const auto& line : lines) {
      // The newline is part of what the core writes. Parsing accepts it as trailing space, so a
      // missing one would go unnoticed without this check.
      EXPECT_EQ(line.back(), '\n');
      parsed.push_back(Json::parse(line));
    }
    return parsed;
  }
  // Forgets the lines but keeps the exit counts and the failing state, so a test can clear between
  // requests and still count stops over its whole run.
  void clear() {
    std::lock_guard hold(lock_);
    control_.clear();
    action_.clear();
  }
  // There is no way back: later writes on this environment fail too, so a test that needs a
  // working one makes a second environment.
  void fail_writes() {
    std::lock_guard hold(lock_);
    fail_writes_ = true;
  }
  int hard_exits() {
    std::lock_guard hold(lock_);
    return hard_exits_;
  }
  int terminations() {
    std::lock_guard hold(lock_);
    return terminations_;
  }

 private:
  // Guards the members below, which a channel reader's or the capture queue's thread may change
  // while the test's thread reads them.
  std::mutex lock_;
  std::condition_variable written_;
  std::vector<std::string> control_;
  std::vector<std::string> action_;
  bool fail_writes_ = false;
  int hard_exits_ = 0;
  int terminations_ = 0;
};

// Screen Recording is granted and Accessibility is not, whatever has been requested. Having one of
// each lets a status reply show that the two answers aren't swapped.
class FixedPermissions final : public computer_use_helper::permissions::Permissions {
 public:
  bool granted(computer_use_helper::permissions::PermissionKind kind) override {
    return kind == computer_use_helper::permissions::PermissionKind::screen_recording;
  }
  void request(computer_use_helper::permissions::PermissionKind kind) override { requested.push_back(kind); }
  // Has no lock of its own, so tests read it after waiting for the reply to the request that could
  // have filled it.
  std::vector<computer_use_helper::permissions::PermissionKind> requested;
};

// What the core asked of the capture, the marker and the previews window, in
// order; the capture queue calls from its own thread.
class CoreCallLog {
 public:
  void note(std::string call) {
    std::lock_guard hold(lock_);
    calls_.push_back(std::move(call));
    noted_.notify_all();
  }
  // The calls so far once the last one is `last` (bounded wait), then forgets them.
  std::vector<std::string> take(const std::string& last = {}) {
    std::unique_lock hold(lock_);
    // Waits for `last` to be the newest call, not merely present. With "marker hide" logged and
    // "capture invalidate" still to come from the queue, it sleeps until the second arrives. An
    // empty `last` skips the wait, which is right for calls made before the core's method
    // returned.
    if (!last.empty()) noted_.wait_for(hold, kWait, [&] { return !calls_.empty() && calls_.back() == last; });
    // Leaves the log empty, so the next take() compares calls made since this one and earlier
    // steps needn't be repeated in its expected list.
    return std::exchange(calls_, {});
  }

 private:
  std::mutex lock_;
  std::condition_variable noted_;
  std::vector<std::string> calls_;
};

// Holds the log by reference and shares it with the marker and the previews, so one list shows the
// order of calls across the three.
class CoreRecordingCapture final : public computer_use_helper::seams::CaptureControl {
 public:
  explicit CoreRecordingCapture(CoreCallLog& log) : log_(log) {}
  Json request(const Json& request) override {
    log_.note("capture " + request.at("action").get<std::string>());
    return Json::object();
  }
  void invalidate() override { log_.note("capture invalidate"); }
  void stop() override { log_.note("capture stop"); }
  void allow_follow() override { log_.note("capture allow follow"); }
  void configure_picker(const Json& configuration) override {
    // The flag goes into the entry as JSON text, giving "picker enabled true" or "picker enabled
    // false".
    log_.note("picker enabled " + configuration.at("enabled").dump());
  }

 private:
  CoreCallLog& log_;
};

class CoreRecordingMarker final : public computer_use_helper::seams::MarkerControl {
 public:
  explicit CoreRecordingMarker(CoreCallLog& log) : log_(log) {}
  // What is to be shown is dropped; the log tells that the marker was asked for, not where.
  void show(const computer_use_helper::seams::MarkerShow&) override { log_.note("marker show"); }
  void hide() override { log_.note("marker hide"); }

 private:
  CoreCallLog& log_;
};

// Records, or hands previews requests to a window a test sets.
class CoreRecordingPreviews final : public computer_use_helper::seams::PreviewControl {
 public:
  explicit CoreRecordingPreviews(CoreCallLog& log) : log_(log) {}
  // Logged even when a window is set and not passed on to it, so a test using a real window has to
  // clear that window itself.
  void clear() override { log_.note("previews clear"); }
  void scope_changed(const computer_use_helper::preview_scope::ComputerPreviewScope& scope) override {
    log_.note("previews scope " + std::to_string(scope.revision));
  }
  support::Result<Json> request(const Json& payload) override {
    // Forwarded requests leave no entry in the log; the test then judges the window's own answer
    // and state.
    if (window != nullptr) return window->request(payload);
    log_.note("previews request");
    return Json::array();
  }
  // Not owned. The test that sets it puts it back to null at its end, while its window still
  // exists.
  computer_use_helper::seams::PreviewControl* window = nullptr;

 private:
  CoreCallLog& log_;
};

// A test starts with a newly made core, which is paused at epoch 0 with a capture epoch of 0. Any
// test that needs current control first has to resume it with a sync.
class HelperCore : public ::testing::Test {
 protected:
  // Sends "control.sync" on the control channel; gives the lines it caused there.
  std::vector<Json> sync(const Json& payload, std::uint64_t epoch) {
    // Clearing first makes the returned lines the ones this request caused, without events from
    // earlier steps. Id 7 is the one reply() expects.
    environment_.clear();
    EXPECT_TRUE(core_.dispatch(line(7, "control.sync", payload, epoch), Channel::control));
    return environment_.lines(Channel::control);
  }
  static std::string line(std::uint64_t id, std::string_view action, const Json& payload, std::uint64_t epoch) {
    // value() throws if the request can't be made into a line, so a bad test payload ends the test
    // instead of sending something else.
    auto text = support::helper_protocol::request_line(id, action, payload, epoch).value();
    // request_line() ends its text with a newline, as a channel needs it, while dispatch takes the
    // line without one. The reader's tests write to a socket and so keep it.
    text.pop_back();
    return text;
  }
  Json status() {
    environment_.clear();
    core_.dispatch(line(3, "permissions.status", Json::object(), 0), Channel::action);
    // Waits for one line, as an action's reply may come after dispatch has returned. If none comes
    // in time, at(0) throws and the test fails there.
    return environment_.lines(Channel::action, 1).at(0).at("result");
  }

  // Declaration order matters here: members are built from top to bottom and destroyed in reverse.
  // The log comes before the fakes that refer to it, and the core comes last because it refers to
  // everything above it.
  RecordingEnvironment environment_;
  FixedPermissions permissions_;
  ComputerPreviewScopeGate gate_;
  CoreCallLog log_;
  CoreRecordingCapture capture_{log_};
  CoreRecordingMarker marker_{log_};
  CoreRecordingPreviews previews_{log_};
  Core core_{environment_, permissions_, gate_, {.capture = &capture_, .marker = &marker_, .previews = &previews_}};
};

// The values are the helper's own after the request, not an echo of it: a stale request is
// answered with the state that was kept.
Json reply(bool paused, std::uint64_t epoch) {
  return Json{{"id", 7}, {"ok", true}, {"result", {{"paused", paused}, {"epoch", epoch}}}};
}
// This epoch counts the capture's invalidations and moves apart from the control epoch in reply().
Json invalidated(std::uint64_t capture_epoch) {
  return Json{{"event", "sharingInvalidated"}, {"epoch", capture_epoch}};
}

// Steps that bring the core into a state before the request under test.
struct Step {
  // `paused` matters for a sync alone. `value` is the control epoch of a sync or the capture epoch
  // to ensure; a user_stop uses neither.
  enum Kind { sync, user_stop, capture_epoch } kind;
  bool paused = false;
  std::uint64_t value = 0;
};

// The last two members are checked against the core's gates, so a case fails when the reply is
// right but the state behind it isn't.
struct SyncCase {
  const char* name;
  std::vector<Step> before;
  Json payload;
  std::uint64_t epoch;
  std::vector<Json> control_lines;  // in order: events first, then the reply
  bool paused_after;
  std::uint64_t epoch_after;
};

// The highest capture epoch: one more invalidation must wrap it to 0 and still send its event.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST_F(HelperCore, ControlSyncFollowsItsRules) {
  // Capture epochs add up over the steps. In "a new epoch alone is a change", 3 is ensured, the
  // sync to 5 raises it to 4, and the request under 6 raises it to 5, the number in the event.
  // While it is 0 a sync leaves it there and sends no event, but a user's stop takes it to 1, so
  // the resume after that stop reports 2.
  const SyncCase cases[] = {
      {"resume on a fresh helper, no capture epoch: no event",
       {}, {{"paused", false}}, 5, {reply(false, 5)}, false, 5},
      {"the same resume again changes nothing",
       {{Step::sync, false, 5}}, {{"paused", false}}, 5, {reply(false, 5)}, false, 5},
      {"a pause with a capture epoch invalidates sharing before the reply",
       {{Step::sync, false, 5}, {Step::capture_epoch, false, 3}}, {{"paused", true}}, 5,
       {invalidated(4), reply(true, 5)}, true, 5},
      {"a new epoch alone is a change",
       {{Step::capture_epoch, false, 3}, {Step::sync, false, 5}}, {{"paused", false}}, 6,
       {invalidated(5), reply(false, 6)}, false, 6},
      {"an older epoch is stale: the helper's own values",
       {{Step::sync, false, 5}}, {{"paused", true}}, 4, {reply(false, 5)}, false, 5},
      {"a stale request while paused keeps the pause",
       {{Step::sync, true, 5}}, {{"paused", false}}, 3, {reply(true, 5)}, true, 5},
      {"resume under the epoch of the user's stop is stale",
       {{Step::sync, false, 7}, {Step::user_stop}}, {{"paused", false}}, 7, {reply(true, 7)}, true, 7},
      {"resume under an earlier epoch than the user's stop is stale",
       {{Step::sync, false, 7}, {Step::user_stop}}, {{"paused", false}}, 6, {reply(true, 7)}, true, 7},
      {"a pause under the stop's epoch is accepted",
       {{Step::sync, false, 7}, {Step::user_stop}}, {{"paused", true}}, 7, {reply(true, 7)}, true, 7},
      {"resume above the stop's epoch invalidates the next capture epoch",
       {{Step::sync, false, 7}, {Step::user_stop}}, {{"paused", false}, {"resumeSharing", true}}, 8,
       {invalidated(2), reply(false, 8)}, false, 8},
      {"the capture epoch wraps to 0",
       {{Step::capture_epoch, false, kMax}}, {{"paused", false}}, 1, {invalidated(0), reply(false, 1)}, false, 1},
      {"paused missing",
       {}, Json::object(), 1, {{{"id", 7}, {"ok", false}, {"error", "Invalid Computer Use control state"}}}, true, 0},
      {"paused not a boolean",
       {{Step::sync, false, 2}}, {{"paused", "false"}}, 3,
       {{{"id", 7}, {"ok", false}, {"error", "Invalid Computer Use control state"}}}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new core for each case, as epochs carry over: after a case that ends at 8, a request under
    // 5 would be stale. This core gets no capture, marker or previews, so the rules are shown to
    // hold without them.
    RecordingEnvironment environment;
    ComputerPreviewScopeGate gate;
    Core core(environment, permissions_, gate);
    for (const auto& step : c.before) {
      if (step.kind == Step::sync)
        ASSERT_TRUE(core.sync({{"paused", step.paused}}, step.value));
      else if (step.kind == Step::user_stop)
        core.stopped();
      else
        core.ensure_capture_epoch(step.value);
    }
    // The steps write events of their own, such as the one for a user's stop. They must go before
    // the request whose lines are compared.
    environment.clear();
    // True even for the payloads refused below: a bad payload gets an error reply and the channel
    // goes on. False is kept for a request that ends the helper.
    ASSERT_TRUE(core.dispatch(line(7, "control.sync", c.payload, c.epoch), Channel::control));
    // Comparing the whole list checks the order too: the parent must learn that sharing is invalid
    // before it reads the reply.
    EXPECT_EQ(environment.lines(Channel::control), c.control_lines);
    EXPECT_TRUE(environment.lines(Channel::action).empty());
    // The marker and the input check must agree. Under the right epoch both refuse while paused,
    // so a matching epoch is not enough.
    EXPECT_EQ(core.marker(c.epoch_after), !c.paused_after);
    EXPECT_EQ(core.check(c.epoch_after).has_value(), !c.paused_after);
  }
}

TEST_F(HelperCore, UserStopPausesAndReportsBothEpochs) {
  ASSERT_TRUE(core_.sync({{"paused", false}}, 7));
  // Set after the sync on purpose. Set before it, the resume would count as a change and raise 4
  // to 5, and the stop would then report 6.
  core_.ensure_capture_epoch(4);
  environment_.clear();
  core_.stopped();
  EXPECT_EQ(environment_.lines(Channel::control),
            std::vector<Json>{Json({{"event", "sharingStopped"}, {"epoch", 5}, {"controlEpoch", 7}})});
  // The stop moved the capture epoch from 4 to 5 but left the control epoch at 7. That is why the
  // resume below needs an epoch above 7.
  EXPECT_EQ(core_.epoch(), 5u);
  EXPECT_FALSE(core_.marker(7));
  // Resumed above the stop's epoch, control is current again.
  EXPECT_EQ(sync({{"paused", false}}, 8), (std::vector<Json>{invalidated(6), reply(false, 8)}));
  EXPECT_TRUE(core_.marker(8));
}

TEST_F(HelperCore, CheckAndCommitGateInputOnTheCurrentEpoch) {
  // Epoch 0 is the new helper's own, yet it is refused, because a helper starts paused until the
  // parent resumes it.
  EXPECT_EQ(core_.check(0).error(), computer_use_helper::core::kControlUnavailable);
  ASSERT_TRUE(core_.sync({{"paused", false}}, 5));
  EXPECT_TRUE(core_.check(5));
  EXPECT_FALSE(core_.check(4));
  int delivered = 0;
  // The action handed to commit runs before commit returns, so the plain counter needs no lock or
  // wait.
  EXPECT_TRUE(core_.commit(5, [&] { ++delivered; }));
  // Pauses under the same epoch, so the next commit can't be refused for its number; the pause
  // itself has to be noticed.
  ASSERT_TRUE(core_.sync({{"paused", true}}, 5));
  // A refusal at this point has its own error text, different from check's, and must come without
  // running the action. The count staying at 1 shows that.
  EXPECT_EQ(core_.commit(5, [&] { ++delivered; }).error(), computer_use_helper::core::kChangedBeforeDelivery);
  EXPECT_EQ(delivered, 1);
}

TEST_F(HelperCore, StopRunsOnceAndRefusesControlAfterwards) {
  ASSERT_TRUE(core_.sync({{"paused", false}}, 5));
  core_.stop();
  // A second stop can come from another path, such as a channel ending after a shutdown request.
  // It must not schedule the exit or the termination again.
  core_.stop();
  EXPECT_EQ(environment_.hard_exits(), 1);
  EXPECT_EQ(environment_.terminations(), 1);
  EXPECT_TRUE(core_.closed());
  EXPECT_FALSE(core_.marker(5));
  // Epoch 6 is newer than 5 and would otherwise be accepted. A closed core still answers on the
  // channel, so the parent gets an error instead of silence.
  EXPECT_EQ(sync({{"paused", false}}, 6),
            std::vector<Json>{Json({{"id", 7}, {"ok", false}, {"error", "Computer Use is shutting down"}})});
}

TEST_F(HelperCore, ShutdownRepliesThenStops) {
  ASSERT_TRUE(core_.dispatch(line(9, "shutdown", Json::object(), 0), Channel::control));
  // No wait is needed: the reply is written before dispatch returns. It must not be lost to the
  // stop that the same request causes.
  EXPECT_EQ(environment_.lines(Channel::control),
            std::vector<Json>{Json({{"id", 9}, {"ok", true}, {"result", Json::object()}})});
  EXPECT_TRUE(core_.closed());
  EXPECT_EQ(environment_.hard_exits(), 1);
}

// A channel's reader on a socket pair: the far end plays the parent.
class HelperChannelReader : public HelperCore {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // From here the two descriptors belong to the fixture, which closes them even when a test ends
    // early.
    near_.reset(ends[0]);
    far_.reset(ends[1]);
  }
  // The reader is given the bare descriptor and doesn't keep this object. Being a local of the
  // test, it is gone before the fixture closes the end it reads from.
  support::UniqueFd near_;
  support::UniqueFd far_;
};

TEST_F(HelperChannelReader, HandsLinesOnAndStopsTheCoreAtTheChannelsEnd) {
  computer_use_helper::channel_reader::ChannelReader reader(near_.get(), Channel::action, core_);
  // Keeps its newline, unlike the lines from line(): on a byte stream the newline is what tells
  // the reader that the request is complete.
  const auto request = support::helper_protocol::request_line(3, "permissions.status", Json::object(), 0).value();
  ASSERT_TRUE(support::write_all(far_.get(), request));
  // The reply shows up in the recording environment and not on the socket, since the reader
  // handles input alone and the core writes through its environment.
  ASSERT_EQ(environment_.lines(Channel::action, 1).size(), 1u);
  // Closing the far end gives the reader an end of file, as when the parent exits. The core has to
  // stop, or the helper would outlive its parent.
  far_.reset();
  // The reader's own thread sees the end, so the exit count is polled within a bound instead of
  // being read once.
  ASSERT_TRUE(waits::until([&] { return environment_.hard_exits() == 1; })) << "the parent's end stops the helper";
  reader.stop();
  EXPECT_TRUE(core_.closed());
}

TEST_F(HelperChannelReader, StopJoinsAReaderWaitingOnASilentChannel) {
  computer_use_helper::channel_reader::ChannelReader reader(near_.get(), Channel::control, core_);
  reader.stop();  // returns: the waiting reader was woken and joined
  // Stopping again must be harmless, as a reader may be stopped by hand and once more when it is
  // destroyed.
  reader.stop();
  EXPECT_FALSE(core_.closed()) << "a stopped reader does not stop the core";
  EXPECT_EQ(environment_.hard_exits(), 0);
}

TEST_F(HelperCore, PermissionsStatusAndRequest) {
  const Json expected = {{"screenRecording", true}, {"accessibility", false}, {"paused", true}, {"epoch", 0},
                         {"processId", ::getpid()},  {"name", "Orvella Computer Use"}, {"protocol", 1}};
  // Compares the whole object, so an added or missing member fails as well as a wrong value. The
  // state is the new helper's: paused at epoch 0.
  EXPECT_EQ(status(), expected);
  ASSERT_TRUE(core_.sync({{"paused", false}}, 3));
  EXPECT_EQ(status().at("paused"), false);
  EXPECT_EQ(status().at("epoch"), 3);

  // No kind, a number, the wrong case and an unknown name. The match is exact: "Accessibility" is
  // refused although the error text spells it with a capital.
  const Json kinds[] = {Json::object(), {{"kind", 1}}, {{"kind", "Accessibility"}}, {{"kind", "microphone"}}};
  for (const auto& payload : kinds) {
    environment_.clear();
    core_.dispatch(line(4, "permissions.request", payload, 0), Channel::action);
    EXPECT_EQ(environment_.lines(Channel::action, 1).at(0),
              Json({{"id", 4}, {"ok", false}, {"error", "Choose Screen Recording or Accessibility permission"}}))
        << payload;
  }
  // A refused kind must stop in the core. Had one been passed on, the user could have been asked
  // for a permission nobody chose.
  EXPECT_TRUE(permissions_.requested.empty());
  environment_.clear();
  core_.dispatch(line(4, "permissions.request", {{"kind", "accessibility"}}, 0), Channel::action);
  EXPECT_EQ(environment_.lines(Channel::action, 1).at(0).at("result").at("name"), "Orvella Computer Use");
  EXPECT_EQ(permissions_.requested, std::vector{computer_use_helper::permissions::PermissionKind::accessibility});
}

TEST_F(HelperCore, EveryInputNamePassesTheInputGateOnlyWhileControlIsCurrent) {
  std::vector<std::string> reached;
  // Records what gets past the gate together with its epoch. The name isn't judged by the core, so
  // "input.teleport" arrives here too, and refusing it is left to the input code.
  core_.set_input([&](std::string_view action, const Json&, std::uint64_t epoch) -> support::Result<Json> {
    reached.push_back(std::string(action) + " " + std::to_string(epoch));
    return Json::object();
  });
  const auto unavailable =
      Json({{"id", 11}, {"ok", false}, {"error", std::string(computer_use_helper::core::kControlUnavailable)}});
  // The last name is made up and must get the same refusal as the real ones: while paused, the
  // answer says nothing about which input names exist.
  for (const auto* action : {"input.act", "input.marker", "input.teleport"}) {
    environment_.clear();
    ASSERT_TRUE(core_.dispatch(line(11, action, Json::object(), 0), Channel::action));
    EXPECT_EQ(environment_.lines(Channel::action, 1), std::vector<Json>{unavailable}) << action << " while paused";
  }
  ASSERT_TRUE(core_.sync({{"paused", false}}, 4));
  // 3 is stale and 4 is current, so the same request is refused once and handed on once.
  for (const std::uint64_t epoch : {3, 4}) {
    environment_.clear();
    ASSERT_TRUE(core_.dispatch(line(12, "input.teleport", Json::object(), epoch), Channel::action));
    // Waits for the reply before going on, so the handler is done with `reached` before the test
    // reads it.
    environment_.lines(Channel::action, 1);
  }
  EXPECT_EQ(reached, std::vector<std::string>{"input.teleport 4"});
}

TEST_F(HelperCore, UnknownActionsFailOnTheirChannelWhateverTheControlState) {
  // The first has the prefix of a known group and the last merely resembles "input.". The helper
  // is still paused here, so "Unknown" in place of the unavailable error shows that these names
  // don't go through the input gate.
  for (const auto* action : {"capture.teleport", "teleport", "inputs.act"}) {
    environment_.clear();
    ASSERT_TRUE(core_.dispatch(line(11, action, Json::object(), 0), Channel::action));
    EXPECT_EQ(environment_.lines(Channel::action, 1),
              std::vector<Json>{Json({{"id", 11}, {"ok", false}, {"error", "Unknown Computer Use operation"}})})
        << action;
  }
  // The capture's own actions are known: an empty request is refused as
  // invalid, and a picker configuration is always answered {}.
  const std::pair<const char*, Json> known[] = {
      {"capture.request", Json({{"id", 11}, {"ok", false}, {"error", "Invalid window sharing request"}})},
      {"picker.configure", Json({{"id", 11}, {"ok", true}, {"result", Json::object()}})},
  };
  // These run on the paused helper as well, so neither answer depends on control being current.
  for (const auto& [action, answer] : known) {
    environment_.clear();
    ASSERT_TRUE(core_.dispatch(line(11, action, Json::object(), 0), Channel::action));
    EXPECT_EQ(environment_.lines(Channel::action, 1), std::vector<Json>{answer}) << action;
  }
}

TEST_F(HelperCore, PreviewRequestsPassThePreviewsGate) {
  // A previews window without a main thread of its own: the entry runs it on
  // the capture queue's thread.
  auto panel = std::make_shared<computer_use_helper::panels::HeadlessPreviewsPanel>();
  auto window = std::make_shared<computer_use_helper::preview_window::ComputerPreviewWindow>(
      computer_use_helper::preview_window::PreviewWindowContext{.clock = std::make_shared<support::ManualClock>(),
                                                                .scheduler = nullptr,
                                                                .panel = panel,
                                                                .gate = &gate_,
                                                                .owner = {},
                                                                .capture_stop_from_preview = {},
                                                                .reduce_motion = {}});
  // From now on the core's preview requests reach a real window, so its answers and its panel can
  // be checked.
  previews_.window = window.get();
  // Sets the scope on the gate directly. The core and the window share this gate, so revision 3 in
  // the first case is out of date for both.
  gate_.update({"project", 4});
  const Json image = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const Json windows = Json::array({{{"id", "a"}, {"title", "A"}, {"image", image}}});
  struct Case {
    const char* name;
    bool paused;
    Json payload;
    Json answer;  // the result, or the error text as a string
    bool panel_made;
  };
  // The scope is looked at before the pause: the second case is paused but gets [] because it
  // names no scope. Inside the scope, the pause refuses showing and lets hiding pass, so previews
  // can still be taken down after a stop.
  const Case cases[] = {
      {"out of scope: [] and nothing shown, whatever visible says", false,
       {{"owner", "project"}, {"revision", 3}, {"visible", true}, {"windows", windows}}, Json::array(), false},
      {"no scope: []", true, {{"visible", false}, {"windows", windows}}, Json::array(), false},
      {"showing while paused", true, {{"owner", "project"}, {"revision", 4}, {"visible", true}, {"windows", windows}},
       "Computer Use changed or is unavailable. This action was cancelled; inspect current control status before "
       "continuing.", false},
      {"hiding passes while paused", true,
       {{"owner", "project"}, {"revision", 4}, {"visible", false}, {"windows", windows}}, Json::array(), true},
      {"showing while current", false,
       {{"owner", "project"}, {"revision", 4}, {"visible", true}, {"windows", windows}}, Json::array(), true},
  };
  for (const auto& c : cases) {
    // Done on the window itself, because the recording previews don't forward clear().
    window->clear();
    // Epoch 9 serves for the whole table. Without a user's stop in between, the same epoch may
    // pause and later resume, as the last case needs.
    sync({{"paused", c.paused}}, 9);
    environment_.clear();
    ASSERT_TRUE(core_.dispatch(line(12, "preview.request", c.payload, 9), Channel::action));
    const auto written = environment_.lines(Channel::action, 1);
    ASSERT_EQ(written.size(), 1u) << c.name;
    if (c.answer.is_string())
      EXPECT_EQ(written[0], Json({{"id", 12}, {"ok", false}, {"error", c.answer}})) << c.name;
    else
      EXPECT_EQ(written[0], Json({{"id", 12}, {"ok", true}, {"result", c.answer}})) << c.name;
    // A request that passes makes the panel even when it hides, while one that is refused or out
    // of scope leaves none behind.
    EXPECT_EQ(window->has_panel(), c.panel_made) << c.name;
  }
  previews_.window = nullptr;
}

TEST_F(HelperCore, PreviewScopeKeepsTheNewestRevision) {
  struct Case {
    Json payload;
    Json answer;  // the result, or the error text as a string
  };
  // The cases build on one another. After revision 6 is taken, 5 and another 6 are answered with
  // the scope that was kept, so a newer one must be strictly higher. 7.0 counts as the whole
  // number 7, and a null owner is valid where an empty or missing one isn't.
  const Case cases[] = {
      {{{"owner", "project-a"}, {"revision", 6}}, {{"owner", "project-a"}, {"revision", 6}}},
      {{{"owner", "project-b"}, {"revision", 5}}, {{"owner", "project-a"}, {"revision", 6}}},
      {{{"owner", "project-b"}, {"revision", 6}}, {{"owner", "project-a"}, {"revision", 6}}},
      {{{"owner", nullptr}, {"revision", 7.0}}, {{"owner", nullptr}, {"revision", 7}}},
      {{{"owner", ""}, {"revision", 8}}, "Invalid Computer Use preview scope"},
      {{{"revision", 8}}, "Invalid Computer Use preview scope"},
  };
  for (const auto& c : cases) {
    environment_.clear();
    ASSERT_TRUE(core_.dispatch(line(2, "preview.scope", c.payload, 0), Channel::control));
    const auto written = environment_.lines(Channel::control);
    ASSERT_EQ(written.size(), 1u);
    if (c.answer.is_string())
      EXPECT_EQ(written[0], Json({{"id", 2}, {"ok", false}, {"error", c.answer}})) << c.payload;
    else
      EXPECT_EQ(written[0], Json({{"id", 2}, {"ok", true}, {"result", c.answer}})) << c.payload;
  }
  // Still 7: the two refused payloads carried 8, and a bad owner must not move the revision
  // forward.
  EXPECT_EQ(gate_.snapshot().revision, 7u);
}

TEST_F(HelperCore, SelectionBecomesAnEventOnTheActionChannel) {
  // Neither a null text nor one that isn't JSON may cause an event or stop the helper; the one
  // line found below belongs to the third call.
  core_.selected(nullptr);
  core_.selected("{not json");
  core_.selected(R"({"epoch":2,"windowId":41,"pid":300,"bundleId":"org.example","owner":null,"scopeRevision":1})");
  const auto lines = environment_.lines(Channel::action, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("event"), "sharingSelected");
  EXPECT_EQ(lines[0].at("payload").at("windowId"), 41);
  EXPECT_TRUE(environment_.lines(Channel::control).empty());
}

TEST_F(HelperCore, AFailedWriteStopsTheHelperAndABadEnvelopeStopsWithoutReply) {
  environment_.fail_writes();
  // With no working channel the parent can't be told anything, so a failed write closes the core.
  core_.emit(Json{{"event", "sharingInvalidated"}, {"epoch", 1}}, Channel::control);
  EXPECT_TRUE(core_.closed());

  // The first core is closed and its environment keeps failing, so the second half needs a new
  // pair.
  RecordingEnvironment environment;
  ComputerPreviewScopeGate gate;
  Core core(environment, permissions_, gate);
  // A status request belongs on the action channel. Sent on control it counts as a broken
  // envelope, not a bad payload: dispatch gives false, the core closes and no error reply is
  // written.
  EXPECT_FALSE(core.dispatch(line(1, "permissions.status", Json::object(), 0), Channel::control));
  EXPECT_TRUE(core.closed());
  EXPECT_TRUE(environment.lines(Channel::control).empty());
  EXPECT_TRUE(environment.lines(Channel::action).empty());
}

TEST_F(HelperCore, AMessageOverTheLimitIsDropped) {
  // The text alone fills the limit, and the braces, the member name and the quotes around it add
  // 12 more characters, so the message is sure to be over.
  const std::string big(support::helper_protocol::kHelperMessageLimit, 'x');
  core_.emit(Json{{"event", big}}, Channel::action);
  EXPECT_TRUE(environment_.lines(Channel::action).empty());
  // Unlike a failed write, a message that is too long costs that message alone; the helper keeps
  // running.
  EXPECT_FALSE(core_.closed());
}

TEST_F(HelperCore, TheCaptureAndTheMarkerAskTheCoreThroughItsInterfaces) {
  // Calls through the base references, as the capture and the marker would, to show that both
  // interfaces lead to the one core's state.
  computer_use_helper::seams::CaptureReports& reports = core_;
  computer_use_helper::seams::MarkerGate& gate = core_;
  EXPECT_EQ(reports.epoch(), 0u);
  EXPECT_FALSE(gate.marker(0));
  ASSERT_TRUE(core_.sync({{"paused", false}}, 2));
  EXPECT_TRUE(gate.marker(2));
  reports.stopped();
  // A stop counts the capture epoch up even from 0, where a sync leaves it alone.
  EXPECT_EQ(reports.epoch(), 1u);
  EXPECT_FALSE(gate.marker(2));
}

TEST_F(HelperCore, TheCoreDrivesTheCaptureTheMarkerAndThePreviews) {
  // A change of control hides the marker at once and invalidates the
  // capture on the capture queue.
  ASSERT_TRUE(core_.sync({{"paused", false}}, 2));
  // The hide comes first because it is done within the sync. The invalidation is made on another
  // thread, so the test waits for it by name.
  EXPECT_EQ(log_.take("capture invalidate"), (std::vector<std::string>{"marker hide", "capture invalidate"}));
  // A resume that asks for it clears the user's stop on the main thread.
  ASSERT_TRUE(core_.sync({{"paused", false}, {"resumeSharing", true}}, 3));
  // Waiting for the last of the three is enough: permission to follow comes after the
  // invalidation, so that the old sharing is gone first.
  EXPECT_EQ(log_.take("capture allow follow"),
            (std::vector<std::string>{"marker hide", "capture invalidate", "capture allow follow"}));
  // An accepted scope reaches the previews window.
  environment_.clear();
  ASSERT_TRUE(core_.dispatch(line(4, "preview.scope", {{"owner", "project"}, {"revision", 6}}, 3), Channel::control));
  environment_.lines(Channel::control, 1);
  // Taken without a wait, as the previews are told before dispatch returns. Earlier entries were
  // removed by the takes above.
  EXPECT_EQ(log_.take(), std::vector<std::string>{"previews scope 6"});
  // The picker's configuration is decided here; Screen Recording is granted.
  ASSERT_TRUE(
      core_.dispatch(line(5, "picker.configure", {{"captureEpoch", 1}, {"enabled", true}}, 3), Channel::action));
  EXPECT_EQ(log_.take(), std::vector<std::string>{"picker enabled true"});
  // The helper's stop ends the capture as the user's stop, empties the
  // previews and takes the marker down.
  core_.stop();
  // The three calls are made inside stop() itself, so the list is complete without waiting.
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"capture stop", "previews clear", "marker hide"}));
}

}  // namespace
