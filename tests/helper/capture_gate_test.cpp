// "capture.request" and "picker.configure" through the request core: the
// capture queue's checks against the control decision, the preview scope,
// Screen Recording and the capture epoch, with a fake capture behind the
// core's capture control.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/sharing/capture.hpp"
#include "helper/capture/capture_fake.hpp"
#include "helper/link/core.hpp"
#include "support/helper_protocol.hpp"

namespace {

using computer_use_helper::core::Channel;
using computer_use_helper::core::Core;
using Json = nlohmann::json;

// Bounds the wait for one reply. When it passes, `reply` returns a null Json and the caller's `at`
// throws, so a lost reply fails the test instead of hanging it.
constexpr auto kGateWait = std::chrono::seconds(10);
// The control epoch the tests sync the core to and put in each request's envelope by default.
// `kControl + 1` stands for a request made under another epoch.
constexpr std::uint64_t kControl = 4;
const char* const kChanged = "Window sharing changed. Choose the window again.";
const char* const kOldStop = "An old sharing stop was cancelled";
const char* const kStateChanged = "Window sharing state changed";
const char* const kInvalid = "Invalid window sharing request";
const char* const kProject = "The active project changed. Inspect its windows before sharing again.";
const char* const kControlGone =
    "Computer Use changed or is unavailable. This action was cancelled; inspect current control status before "
    "continuing.";
const char* const kScreen =
    "Allow Screen Recording for Orvella Computer Use in macOS System Settings, then try sharing again.";

// Writes are kept per channel; main-thread steps run at once.
class GateEnvironment final : public computer_use_helper::core::CoreEnvironment {
 public:
  support::Status write(Channel channel, std::string_view line) override {
    // Replies can be written from the capture queue's thread while the test thread waits in
    // `reply`, so both line lists are touched under this lock alone.
    std::lock_guard hold(lock_);
    (channel == Channel::control ? control_ : action_).push_back(Json::parse(line));
    written_.notify_all();
    return support::ok();
  }
  void post_main(std::function<void()> step) override { step(); }
  void call_main(const std::function<void()>& step) override { step(); }
  void schedule_hard_exit() override {}
  void schedule_termination() override {}

  // The reply with this id on the action channel (bounded wait).
  Json reply(std::uint64_t id) {
    std::unique_lock hold(lock_);
    Json found;
    // Looks through all action lines again on each wake-up, so a reply written before the wait
    // began is found too. `found` stays null until a line carries the id, which is why null serves
    // as "not yet".
    written_.wait_for(hold, kGateWait, [&] {
      for (const auto& line : action_)
        if (line.contains("id") && line.at("id") == id) found = line;
      return !found.is_null();
    });
    return found;
  }

 private:
  std::mutex lock_;
  std::condition_variable written_;
  std::vector<Json> control_;
  std::vector<Json> action_;
};

// Gives the same answer for all permission kinds. `screen` is atomic because a test changes it
// while the core or the capture may ask from another thread.
class GatePermissions final : public computer_use_helper::permissions::Permissions {
 public:
  bool granted(computer_use_helper::permissions::PermissionKind) override { return screen; }
  void request(computer_use_helper::permissions::PermissionKind) override {}
  std::atomic<bool> screen{true};
};

// Main-thread work runs on the calling thread: the capture queue's thread.
class InlineScheduler final : public computer_use_helper::main_scheduler::MainScheduler {
 public:
  void post(std::function<void()> step) override {
    // Steps posted from different threads run one at a time. The mutex is recursive because a step
    // runs inside `post` and may post another one, which would deadlock on a plain mutex.
    std::lock_guard hold(lock_);
    step();
  }
  bool on_main() override { return true; }
  // Hands out a fresh id and drops the step, so no repeating work ever runs here: a capture in
  // these tests changes through requests and control changes, not through timers.
  TimerId repeat(std::chrono::milliseconds, std::chrono::milliseconds, std::function<void()>) override {
    return ++next_;
  }
  void cancel(TimerId) override {}

 private:
  std::recursive_mutex lock_;
  TimerId next_ = 0;
};

// A core with a capture behind it; one per case.
struct GateRig {
  // Builds the capture in the body because it needs `&core_`, while `core_` already points at
  // `control_`; `attach` then closes the circle. The window 42 of "org.example.Editor" and the
  // scope "project-1" at revision 3 are what `capture` sends by default, so an unchanged start
  // passes the scope check.
  GateRig() {
    computer_use_helper::capture_fake::FakeCaptureWorld world;
    world.windows.push_back({42, 812, "org.example.Editor", 800, 600, 1});
    source_ = std::make_shared<computer_use_helper::capture_fake::FakeCaptureSource>(world, false);
    capture_ = std::make_shared<computer_use_helper::capture::ComputerCapture>(
        computer_use_helper::capture::CaptureContext{clock_, permissions_, source_, std::make_shared<InlineScheduler>(),
                                                     nullptr, &gate_, &core_, nullptr, nullptr});
    control_.attach(capture_);
    gate_.update({"project-1", 3});
  }

  // Sends one request on the action channel and waits for its reply. Each call takes a new id, so
  // replies to earlier requests, which stay in the environment's list, are not mistaken for this
  // one.
  Json ask(std::string_view action, const Json& payload, std::uint64_t epoch = kControl) {
    const auto id = next_id_++;
    auto text = support::helper_protocol::request_line(id, action, payload, epoch).value();
    text.pop_back();
    EXPECT_TRUE(core_.dispatch(text, Channel::action));
    return environment_.reply(id);
  }
  // Builds a request that would be accepted at epoch `n`, then lets `extra` spoil or change it.
  // Only start and follow name a window and a scope, and inspect shares their `expectedEpoch`.
  Json capture(const std::string& action, std::uint64_t n, Json extra = Json::object(),
               std::uint64_t epoch = kControl) {
    Json payload = {{"action", action}, {"captureEpoch", n}};
    if (action == "start" || action == "follow" || action == "inspect") payload["expectedEpoch"] = n;
    if (action == "start" || action == "follow")
      payload.update({{"windowId", 42}, {"bundleId", "org.example.Editor"}, {"owner", "project-1"},
                      {"scopeRevision", 3}});
    // Merged last, so it replaces the defaults: with n = 7 and an extra captureEpoch of -1, the
    // request carries -1. The `{}` of the case table is a null Json, not an empty object, and is
    // skipped here.
    if (extra.is_object()) payload.update(extra);
    return ask("capture.request", payload, epoch);
  }
  // The capture epoch, or nothing when the core has none yet (a picker
  // configuration creates it only then).
  std::optional<std::uint64_t> capture_epoch() {
    // An epoch of 0 can mean "created at 0" or "none yet". The request below tells them apart: if
    // 999 is taken there was none, otherwise the epoch was really 0. The probe may leave the rig
    // at 999, so ask for this after everything else.
    const auto before = core_.epoch();
    if (before != 0) return before;
    ask("picker.configure", {{"captureEpoch", 999}});
    if (core_.epoch() == 999) return std::nullopt;
    return 0;
  }

  GateEnvironment environment_;
  std::shared_ptr<GatePermissions> permissions_ = std::make_shared<GatePermissions>();
  computer_use_helper::preview_scope::ComputerPreviewScopeGate gate_;
  computer_use_helper::capture::CaptureOnMain control_;
  // Must stay below `environment_`, `permissions_`, `gate_` and `control_`. Members are built in
  // the order of declaration, and this initializer dereferences `permissions_` and hands the
  // others to the core.
  Core core_{environment_, *permissions_, gate_, {.capture = &control_}};
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::shared_ptr<computer_use_helper::capture_fake::FakeCaptureSource> source_;
  std::shared_ptr<computer_use_helper::capture::ComputerCapture> capture_;
  std::uint64_t next_id_ = 1;
};

class CaptureGate : public ::testing::Test, public GateRig {};

// What a rig is brought to before the request. The defaults are no epoch yet, control resumed and
// Screen Recording granted, so {5, true, false} means epoch 5 with Screen Recording refused.
struct Before {
  std::optional<std::uint64_t> capture_epoch;
  bool resumed = true;
  bool screen = true;
};

// One request and its outcome. `n` is sent as the capture epoch, `envelope` as the control epoch,
// and an empty `epoch_after` means that the core must still have no capture epoch.
struct GateCase {
  const char* name;
  Before before;
  std::string action;
  std::uint64_t n;
  Json extra;
  std::uint64_t envelope;
  const char* error;  // null: accepted
  std::optional<std::uint64_t> epoch_after;
};

// Start and follow must name the epoch one above the current one: from 5, 6 is accepted while 5
// and 7 are refused. A stop may name the current epoch or a later one and moves the core there,
// from 7 to 9; status and pause must match exactly. A first start at 5 creates 4 and moves to 5,
// and a start at 0 has no epoch below it to create.
TEST_F(CaptureGate, ChecksEachRequestAgainstControlScopeAndEpoch) {
  const Json text_window = {{"windowId", "42"}};
  const GateCase cases[] = {
      {"the first start creates the epoch one below", {}, "start", 5, {}, kControl, nullptr, 5},
      {"a second start at the same epoch", {5}, "start", 5, {}, kControl, kChanged, 5},
      {"the next start", {5}, "start", 6, {}, kControl, nullptr, 6},
      {"a start two ahead", {5}, "start", 7, {}, kControl, kChanged, 5},
      {"a start at 0 creates nothing", {}, "start", 0, {}, kControl, kChanged, std::nullopt},
      {"follow moves it by one too", {5}, "follow", 6, {}, kControl, nullptr, 6},
      {"a later stop", {7}, "stop", 9, {}, kControl, nullptr, 9},
      {"a stop at the epoch", {7}, "stop", 7, {}, kControl, nullptr, 7},
      {"an older stop", {7}, "stop", 6, {}, kControl, kOldStop, 7},
      {"an older permission stop", {7}, "permission", 6, {}, kControl, kOldStop, 7},
      {"a status for another epoch", {7}, "status", 8, {}, kControl, kStateChanged, 7},
      {"a status at the epoch", {7}, "status", 7, {}, kControl, nullptr, 7},
      {"a pause for another epoch", {7}, "pause", 6, {}, kControl, kStateChanged, 7},
      {"the first status creates the epoch", {}, "status", 3, {}, kControl, nullptr, 3},
      {"invalidate is not taken from the wire", {7}, "invalidate", 7, {}, kControl, kInvalid, 7},
      {"an unknown action", {7}, "restart", 7, {}, kControl, kInvalid, 7},
      {"a negative epoch", {7}, "status", 7, {{"captureEpoch", -1}}, kControl, kInvalid, 7},
      {"a fractional epoch", {7}, "status", 7, {{"captureEpoch", 7.5}}, kControl, kInvalid, 7},
      {"no action", {7}, "status", 7, {{"action", nullptr}}, kControl, kInvalid, 7},
      {"a window number that is a text is accepted", {5}, "start", 6, text_window, kControl, nullptr, 6},
      // A refusal at the scope, control or Screen Recording step still takes
      // the next epoch, which the application has already moved to.
      {"a changed scope", {5}, "start", 6, {{"scopeRevision", 2}}, kControl, kProject, 6},
      {"no owner", {5}, "start", 6, {{"owner", nullptr}}, kControl, kProject, 6},
      {"paused control", {5, false}, "start", 6, {}, kControl, kControlGone, 6},
      {"another control epoch", {5}, "follow", 6, {}, kControl + 1, kControlGone, 6},
      {"no Screen Recording", {5, true, false}, "start", 6, {}, kControl, kScreen, 6},
      {"a refusal two ahead takes nothing", {5, true, false}, "start", 7, {}, kControl, kScreen, 5},
      {"a refusal at the epoch takes nothing", {5, true, false}, "start", 5, {}, kControl, kScreen, 5},
      {"a refusal without an epoch creates none", {std::nullopt, true, false}, "start", 6, {}, kControl, kScreen,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new core per row, so that no epoch, pause or refusal carries over from the row before.
    GateRig fresh;
    // A rig that is never synced stands for paused control: the core has no control state to allow
    // the start, and the reply is the same refusal.
    if (c.before.resumed) {
      ASSERT_TRUE(fresh.core_.sync({{"paused", false}}, kControl));
    }
    // Sets the epoch directly, without a request, so that a row depends on the one request it
    // checks.
    if (c.before.capture_epoch) fresh.core_.ensure_capture_epoch(*c.before.capture_epoch);
    fresh.permissions_->screen = c.before.screen;
    const auto reply = fresh.capture(c.action, c.n, c.extra, c.envelope);
    if (c.error != nullptr) {
      EXPECT_EQ(reply.at("ok"), false);
      // Falls back to null when the reply has no error, so the row fails on the comparison and
      // does not end the test with an exception.
      EXPECT_EQ(reply.value("error", Json()), c.error);
    } else {
      EXPECT_EQ(reply.at("ok"), true) << reply.dump();
      EXPECT_TRUE(reply.at("result").contains("phase"));
    }
    // Checked for refusals too, since some of them take the epoch and others must leave it alone.
    EXPECT_EQ(fresh.capture_epoch(), c.epoch_after);
  }
}

// The refused start at 7 still moves the core from 6 to 7, so 8 is the next one. Had the refusal
// left it at 6, the start at 8 would be two ahead and fail with `kChanged`.
TEST_F(CaptureGate, AStartRefusedForScreenRecordingDoesNotBlockTheNextOne) {
  ASSERT_TRUE(core_.sync({{"paused", false}}, kControl));
  EXPECT_EQ(capture("start", 5).at("ok"), true);
  EXPECT_EQ(capture("stop", 6).at("ok"), true);
  permissions_->screen = false;
  EXPECT_EQ(capture("start", 7).at("error"), kScreen);
  permissions_->screen = true;
  const auto started = capture("start", 8);
  EXPECT_EQ(started.at("ok"), true);
  EXPECT_EQ(started.at("result").at("phase"), "starting");
  EXPECT_EQ(core_.epoch(), 8u);
}

// An inspect that is out of date or lacks Screen Recording gets an ok reply with a stopped phase,
// not an error. A summary under another control epoch goes further and stops the capture itself.
TEST_F(CaptureGate, SummaryOutOfControlStopsTheCaptureAndInspectNeverFails) {
  ASSERT_TRUE(core_.sync({{"paused", false}}, kControl));
  ASSERT_EQ(capture("start", 1).at("result").at("phase"), "starting");
  const auto inspected = capture("inspect", 1);
  EXPECT_EQ(inspected.at("result").at("phase"), "starting");

  const auto stale = capture("inspect", 2);
  EXPECT_EQ(stale.at("ok"), true);
  EXPECT_EQ(stale.at("result").at("phase"), "stopped") << "a stale inspection sees the stopped payload";
  permissions_->screen = false;
  EXPECT_EQ(capture("inspect", 1).at("result").at("phase"), "stopped");
  permissions_->screen = true;

  // Epoch 99 is far from the core's 1 and is still answered; the control epoch is what makes this
  // summary stop the capture.
  const auto summary = capture("summary", 99, {}, kControl + 1);
  EXPECT_EQ(summary.at("ok"), true);
  EXPECT_EQ(summary.at("result").at("phase"), "stopped");
  EXPECT_EQ(summary.at("result").at("pauseReason"), "unavailable");
  EXPECT_EQ(core_.epoch(), 1u) << "no epoch check follows";
  // Reads the capture itself: the reply alone could show a stopped phase made up for the caller,
  // as a stale inspection's does.
  EXPECT_EQ(capture_->state().phase, "stopped");
}

TEST_F(CaptureGate, PickerConfigureCreatesTheEpochOnceAndAlwaysRepliesEmpty) {
  struct Case {
    Json payload;
    std::uint64_t epoch_after;
  };
  // A number of 0 or more is taken as it is. A text, a negative number or a missing one creates
  // the epoch at 0, and the reply is the same empty object.
  const Case cases[] = {
      {{{"captureEpoch", 12}, {"enabled", true}}, 12},
      {{{"captureEpoch", "12"}}, 0},
      {{{"captureEpoch", -4}}, 0},
      {Json::object(), 0},
  };
  for (const auto& c : cases) {
    GateRig fresh;
    const auto reply = fresh.ask("picker.configure", c.payload);
    EXPECT_EQ(reply.at("result"), Json::object());
    EXPECT_EQ(fresh.core_.epoch(), c.epoch_after);
    // For the rows at 0 this is the real proof: if the bad payload had created nothing, the core
    // would take 40 now.
    EXPECT_EQ(fresh.ask("picker.configure", {{"captureEpoch", 40}}).at("ok"), true);
    EXPECT_EQ(fresh.core_.epoch(), c.epoch_after) << "only the first one creates it";
  }
}

// Pausing control must end a capture that is already running, with no request from the
// application.
TEST_F(CaptureGate, AControlChangeInvalidatesARunningCapture) {
  ASSERT_TRUE(core_.sync({{"paused", false}}, kControl));
  ASSERT_EQ(capture("start", 1).at("ok"), true);
  ASSERT_TRUE(core_.sync({{"paused", true}}, kControl));
  // The invalidation runs on the capture queue: a request behind it sees it.
  const auto after = capture("stop", 2);
  // A stop is accepted though control is paused, where a start would be refused with
  // `kControlGone`.
  EXPECT_EQ(after.at("ok"), true);
  EXPECT_EQ(capture_->state().phase, "stopped");
  EXPECT_EQ(core_.epoch(), 2u);
}

}  // namespace
