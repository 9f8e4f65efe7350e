// The window capture over the fake capture facility, on a manual clock and a
// manual main thread: starting and streaming, the frame path into the status
// and the previews window, the lease's watchdog, and every failure turned
// into a stop or a pause.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/sharing/capture.hpp"
#include "helper/capture/capture_fake.hpp"
#include "helper/link/c_entries.hpp"
#include "support/crypto.hpp"
#include "tests/harness/waits.hpp"

namespace {

using namespace std::chrono_literals;
using computer_use_helper::capture::ComputerCapture;
using computer_use_helper::capture_fake::FakeCaptureSource;
using computer_use_helper::capture_preview::CaptureImage;
using computer_use_helper::capture_state::CaptureError;
using Json = nlohmann::json;

// The identity the previews are told is the bundle, a colon and the window number, so kBundle and
// kWindow give "org.example.Editor:42". Change one of the three and the others must follow, or the
// comparisons of the preview calls fail.
constexpr std::uint32_t kWindow = 42;
constexpr std::int32_t kPid = 812;
const std::string kBundle = "org.example.Editor";
const std::string kIdentity = "org.example.Editor:42";
const std::string kOwner = "project-1";

// The core's side: the capture epoch it holds and the user's stops it heard of.
class RecordingReports final : public computer_use_helper::seams::CaptureReports {
 public:
  void stopped() override { ++stops; }
  // Requests carry the epoch they expect, and the capture compares it with this one. The fixture
  // sets it to 5, the number that request() sends.
  std::uint64_t epoch() override { return capture_epoch.load(); }
  void selected(const char*) override {}
  // Atomic, like the count of stops below, so that a read from another thread than the test's is
  // well defined.
  std::atomic<std::uint64_t> capture_epoch{0};
  std::atomic<int> stops{0};
};

// What the previews window was told, in order.
class RecordingPreviews final : public computer_use_helper::capture_preview::CapturePreviewHooks {
 public:
  // A missing owner is written as "-", so a start without an owner still gives a line that differs
  // from one with an owner.
  void capture_started(const std::string& identity, const std::optional<std::string>& owner) override {
    calls.push_back("started " + identity + " " + owner.value_or("-"));
  }
  void capture_frame(const CaptureImage& image, const std::string& identity) override {
    calls.push_back("frame " + identity + " " + std::to_string(image.width) + "x" + std::to_string(image.height));
  }
  void capture_heartbeat() override { calls.push_back("heartbeat"); }
  // One hook carries both outcomes. Recording them as two words lets a test tell a pause, which
  // may resume, from a stop by comparing plain strings.
  void capture_paused(bool stopped) override { calls.push_back(stopped ? "stopped" : "paused"); }
  void capture_resumed() override { calls.push_back("resumed"); }
  void capture_replaced() override { calls.push_back("replaced"); }

  std::vector<std::string> calls;
};

// One switch answers for every kind of permission, so a test withdraws Screen Recording by
// clearing screen without naming the kind.
class SwitchPermissions final : public computer_use_helper::permissions::Permissions {
 public:
  bool granted(computer_use_helper::permissions::PermissionKind) override { return screen; }
  void request(computer_use_helper::permissions::PermissionKind) override {}
  std::atomic<bool> screen{true};
};

// A fresh capture for each test, wired to fakes that the test drives by hand: nothing moves until
// the clock is advanced, a sample is delivered or posted work is run. The order of the fields
// matters. The scheduler is built from the clock, so the clock comes first, and the capture comes
// last, so it is destroyed while the gate, the reports and the encoder it points to are still
// alive.
class WindowCapture : public ::testing::Test {
 public:  // the failure table's steps reach the fakes
  WindowCapture() {
    computer_use_helper::capture_fake::FakeCaptureWorld world;
    world.windows.push_back({kWindow, kPid, kBundle, 2'560, 1'600, 2});
    // A second application with a window of its own. Its bundle is a real one that does not own
    // window 42, and "org.example.Other:7" is a well-formed identity that is not the shared one.
    world.windows.push_back({7, 99, "org.example.Other", 400, 300, 2});
    source_ = std::make_shared<FakeCaptureSource>(world, false);
    // The encoder passed here reads encode_ at each call instead of copying it, so a test can
    // replace the encoder while the capture runs. The count goes up before the call and so
    // includes results that the capture then refuses to show.
    capture_ = std::make_shared<ComputerCapture>(
        computer_use_helper::capture::CaptureContext{clock_, permissions_, source_, scheduler_, previews_, &gate_,
                                                     &reports_, nullptr, nullptr, [this](const CaptureImage& image) {
                                                       ++encodes_;
                                                       return encode_(image);
                                                     }});
    // Puts the gate at owner "project-1", revision 3. A start sends the same pair, and one that
    // sends revision 2 is refused as a changed project.
    gate_.update({kOwner, 3});
    reports_.capture_epoch = 5;
  }

  // Performs one action as the application would and then runs the work it posted to the main
  // thread. Fields in `extra` replace the defaults of the same name.
  Json request(const std::string& action, Json extra = Json::object()) {
    Json payload = {{"action", action}, {"expectedEpoch", 5}};
    // Just these two actions name a window and a scope. The others act on the target the capture
    // already holds.
    if (action == "start" || action == "follow")
      payload.update({{"windowId", kWindow}, {"bundleId", kBundle}, {"owner", kOwner}, {"scopeRevision", 3}});
    // Merged last, so that {"expectedEpoch", 4} replaces the 5 above and does not sit beside it.
    payload.update(extra);
    // The answer is taken before the posted work runs, so it shows the state at the moment of the
    // request. What the posted work changes is seen through a later request or through state().
    auto result = capture_->perform(payload);
    scheduler_->run_posted();
    return result;
  }
  // One complete sample from the running stream, `after` past the last one.
  bool sample(std::chrono::milliseconds after = 100ms, std::uint8_t shade = 0x40) {
    // The time moves before the delivery, because the capture decides by the time since earlier
    // frames whether to convert and publish this one.
    clock_->advance(after);
    // False when no stream is running to take the sample, which is how a test sees that a stop
    // really ended the stream. Equal shades give equal pixels, and that decides whether the status
    // image is made again.
    const auto delivered =
        source_->deliver({computer_use_helper::capture_fake::fake_capture_image(64, 40, shade), true});
    scheduler_->run_posted();
    return delivered;
  }
  // Takes the recorded calls and leaves the list empty, so each expectation covers just what was
  // told since the last one. A bare told() throws away the calls of the setup steps.
  std::vector<std::string> told() { return std::exchange(previews_->calls, {}); }
  // A null image becomes the text "null", which no data URL equals, so both cases can be compared
  // as strings.
  std::string image(const Json& status) const {
    return status.at("image").is_string() ? status.at("image").get<std::string>() : "null";
  }

  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::shared_ptr<computer_use_helper::main_scheduler::ManualScheduler> scheduler_ =
      std::make_shared<computer_use_helper::main_scheduler::ManualScheduler>(clock_);
  std::shared_ptr<SwitchPermissions> permissions_ = std::make_shared<SwitchPermissions>();
  std::shared_ptr<RecordingPreviews> previews_ = std::make_shared<RecordingPreviews>();
  // The capture holds the gate and the reports by plain pointer, so both must outlive it.
  computer_use_helper::preview_scope::ComputerPreviewScopeGate gate_;
  RecordingReports reports_;
  std::shared_ptr<FakeCaptureSource> source_;
  // The status image's encoder, and how often the capture asked it.
  std::function<std::optional<std::string>(const CaptureImage&)> encode_ = computer_use_helper::capture::capture_png;
  int encodes_ = 0;
  std::shared_ptr<ComputerCapture> capture_;
};

TEST_F(WindowCapture, StreamsAWindowIntoTheStatusAndThePreviews) {
  const auto started = request("start");
  // A started stream is not yet live: the phase stays "starting" until the first complete sample
  // arrives.
  EXPECT_EQ(started.at("phase"), "starting");
  EXPECT_EQ(started.at("error"), nullptr);
  EXPECT_EQ(source_->streams_started(), 1);
  // Half of the window's 2,560 by 1,600 each way, so the proportions are kept.
  EXPECT_EQ(source_->last_size(), (computer_use_helper::capture_state::CapturePixelSize{1'280, 800}));
  // The order is part of the check: the old capture is replaced before the new one is announced,
  // and the first heartbeat comes last.
  EXPECT_EQ(told(), (std::vector<std::string>{"replaced", "started " + kIdentity + " " + kOwner, "resumed",
                                               "heartbeat"}));

  ASSERT_TRUE(sample());
  EXPECT_EQ(told(), (std::vector<std::string>{"frame " + kIdentity + " 64x40"}));
  const auto live = request("status");
  EXPECT_EQ(live.at("phase"), "live");
  EXPECT_EQ(live.at("revision"), 1);
  const auto url = live.at("image").get<std::string>();
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  // The prefix "data:image/png;base64," is 22 characters long (5 + 9 + 8), so the base64 text
  // starts at index 22.
  const auto png = support::crypto::base64_decode(url.substr(22));
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with(std::string("\x89PNG\r\n\x1a\n", 8)));

  EXPECT_EQ(request("summary").at("image"), nullptr);
  EXPECT_EQ(request("summary").at("revision"), 1);

  // Too soon for a conversion; then converted but too soon for a PNG.
  ASSERT_TRUE(sample(50ms));
  // Counted from the first sample, the three that follow come at 50, 150 and 550 ms. The one at 50
  // goes nowhere, the one at 150 reaches the previews but leaves the revision at 1, and the one at
  // 550 reaches the previews and makes revision 2.
  ASSERT_TRUE(sample(100ms));
  // Read through state() and not through a request, because a status request would add a heartbeat
  // to the calls compared below.
  EXPECT_EQ(capture_->state().revision, 1);
  ASSERT_TRUE(sample(400ms));
  EXPECT_EQ(capture_->state().revision, 2);
  // The three heartbeats come from the status and the two summaries above, and the two frames from
  // the samples at 150 and 550 ms.
  EXPECT_EQ(told(), (std::vector<std::string>{"heartbeat", "heartbeat", "heartbeat", "frame " + kIdentity + " 64x40",
                                               "frame " + kIdentity + " 64x40"}));

  const auto stopped = request("stop");
  EXPECT_EQ(stopped.at("phase"), "stopped");
  EXPECT_EQ(stopped.at("pauseReason"), "user");
  EXPECT_EQ(stopped.at("image"), nullptr);
  EXPECT_EQ(source_->streams_running(), 0);
  EXPECT_FALSE(sample()) << "no stream after a stop";
  EXPECT_EQ(reports_.stops, 0) << "the action \"stop\" does not call the stop handler";
}

// The PNG of the status image is made only when a status or an inspection
// shows the image and the published frame is new: never for a summary (the
// refresh loop's), once per frame, not again for a frame of the same pixels;
// one over 4,000,000 bytes is never shown and leaves the last image.
TEST_F(WindowCapture, MakesTheStatusImageOnlyWhenShownAndTheFrameIsNew) {
  request("start");
  ASSERT_TRUE(sample(100ms, 0x40));
  request("summary");
  request("summary");
  EXPECT_EQ(encodes_, 0) << "a summary shows no image";
  EXPECT_EQ(capture_->state().phase, "live") << "the frame is published all the same";
  const auto first = image(request("status"));
  EXPECT_TRUE(first.starts_with("data:image/png;base64,")) << first;
  EXPECT_EQ(image(request("status")), first);
  EXPECT_EQ(encodes_, 1) << "the same frame is encoded once";

  // Half a second is enough for the frame to be published, so the revision goes to 2 even though
  // the pixels, and so the image, are the same.
  ASSERT_TRUE(sample(500ms, 0x40));
  const auto same = request("status");
  EXPECT_EQ(same.at("revision"), 2);
  EXPECT_EQ(image(same), first);
  EXPECT_EQ(encodes_, 1) << "a frame of the same pixels keeps the image made of the last";

  ASSERT_TRUE(sample(500ms, 0x80));
  const auto second = image(request("inspect"));
  EXPECT_EQ(encodes_, 2) << "an inspection shows the image too";
  EXPECT_NE(second, first);
  EXPECT_EQ(image(request("status")), second);

  // One byte over the limit. The frame itself is still published, so the revision moves on to 4
  // while the image stays that of the frame before.
  encode_ = [](const CaptureImage&) { return std::optional<std::string>(std::string(4'000'001, 'x')); };
  ASSERT_TRUE(sample(500ms, 0xa0));
  const auto oversized = request("status");
  EXPECT_EQ(image(oversized), second) << "an oversized PNG is not shown";
  EXPECT_EQ(oversized.at("revision"), 4);
  request("status");
  EXPECT_EQ(encodes_, 3) << "and is not tried again for the same frame";
  encode_ = [](const CaptureImage&) { return std::optional<std::string>(std::string(4'000'000, 'x')); };
  ASSERT_TRUE(sample(500ms, 0xb0));
  // 4,000,000 bytes are 1,333,333 groups of three and one byte over. The groups take 5,333,332
  // characters, the last byte is padded to 4 more, and the prefix adds 22. The integer division
  // must come before the multiplication for this to hold.
  EXPECT_EQ(image(request("status")).size(), 22 + 4'000'000 / 3 * 4 + 4) << "exactly the limit is shown";

  // A pause clears the image with its frame: nothing to encode until a new one.
  request("pause");
  EXPECT_EQ(image(request("status")), "null");
  EXPECT_EQ(encodes_, 4);
}

// The application stops sharing on a resume or a new scope whether or not a
// window is shared: with none shared, the previews are not told that a capture
// stopped (which would keep their cards hidden until the next start); with
// one shared, they are.
TEST_F(WindowCapture, OnlyAStopOfASharedWindowStopsThePreviews) {
  // Runs on the fresh fixture, before any start, so there is no target for these actions to stop.
  for (const char* action : {"invalidate", "stop", "permission"}) {
    EXPECT_EQ(request(action).at("phase"), "stopped") << action;
    EXPECT_EQ(told(), std::vector<std::string>{}) << action << " with nothing shared";
  }
  for (const char* action : {"invalidate", "stop", "permission"}) {
    request("start");
    ASSERT_TRUE(sample());
    // Drops the calls of the start and the frame, so that the comparison below sees the action
    // alone.
    told();
    EXPECT_EQ(request(action).at("phase"), "stopped") << action;
    EXPECT_EQ(told(), std::vector<std::string>{"stopped"}) << action << " of the shared window";
    EXPECT_EQ(told(), std::vector<std::string>{}) << action;
  }
}

TEST_F(WindowCapture, ALapsedLeasePausesAndARenewalResumes) {
  request("start");
  ASSERT_TRUE(sample());
  told();
  // Advancing the scheduler, not just the clock, lets the watchdog's timer fire. No request came
  // in these eight seconds to renew the lease.
  scheduler_->advance(8s);
  const auto state = capture_->state();
  EXPECT_EQ(state.phase, "paused");
  EXPECT_EQ(state.reason, "unavailable");
  EXPECT_FALSE(state.image);
  EXPECT_EQ(told(), (std::vector<std::string>{"paused"}));
  EXPECT_EQ(source_->streams_running(), 0);

  const auto inspected = request("inspect");
  EXPECT_EQ(inspected.at("phase"), "paused");
  EXPECT_EQ(inspected.at("image"), nullptr);

  // The renewal begins a new stream, yet the answer is still "paused": the phase turns live with
  // the next complete sample, not with the stream.
  EXPECT_EQ(request("status").at("phase"), "paused");
  EXPECT_EQ(source_->streams_started(), 2) << "the renewal checked the window again and began a new stream";
  ASSERT_TRUE(sample());
  EXPECT_EQ(request("status").at("phase"), "live");
}

// A short lapse, like the eight seconds above, pauses and keeps the target. After an hour the
// target is dropped, so a later status cannot bring the capture back.
TEST_F(WindowCapture, ALeaseThatOutlivesAnHourOfSleepStopsTheCapture) {
  request("start");
  ASSERT_TRUE(sample());
  clock_->sleep(3'600s);  // the uptime stands still, the capture clock does not
  // The sleep alone runs no timer. This step gives the watchdog its turn, and it then finds on the
  // capture clock that the hour has passed.
  scheduler_->advance(1s);
  const auto state = capture_->state();
  EXPECT_EQ(state.phase, "stopped");
  EXPECT_FALSE(state.reason);
  EXPECT_FALSE(capture_->watching());
  EXPECT_EQ(request("status").at("phase"), "stopped") << "the target is gone: nothing to renew";
}

TEST_F(WindowCapture, APauseClearsTheFrameAndKeepsTheTargetForARenewal) {
  request("start");
  ASSERT_TRUE(sample());
  // The second action meets a capture that is already paused and must give the same answer, so
  // pausing twice is harmless to the state.
  for (const char* action : {"pause", "summary-pause"}) {
    SCOPED_TRACE(action);
    const auto paused = request(action);
    EXPECT_EQ(paused.at("phase"), "paused");
    EXPECT_EQ(paused.at("pauseReason"), "unavailable");
    EXPECT_EQ(paused.at("recoverable"), true);
    EXPECT_EQ(paused.at("image"), nullptr);
    EXPECT_EQ(source_->streams_running(), 0);
  }
  clock_->advance(2s);
  EXPECT_EQ(request("status").at("phase"), "paused");
  EXPECT_EQ(source_->streams_running(), 1) << "the renewal checked the window and began a new stream";
  ASSERT_TRUE(sample());
  EXPECT_EQ(request("status").at("phase"), "live");
}

// Each case shares the window, pauses, brings about one fault and then renews with a status
// request. A fault that may pass gives a pause, which keeps the target. A closed window, an
// application that quit or a withdrawn permission gives a stop. Error text appears just for the
// two ScreenCaptureKit errors that pause; a declined capture is told by its reason alone.
TEST_F(WindowCapture, TurnsEachFailureIntoAStopOrAPause) {
  struct Case {
    const char* name;
    std::function<void(WindowCapture&)> cause;
    const char* phase;
    std::optional<std::string> reason;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"Screen Recording withdrawn", [](WindowCapture& t) { t.permissions_->screen = false; }, "stopped",
       "permission", std::nullopt},
      {"the application quit",
       [](WindowCapture& t) { t.source_->change(kWindow, [](auto& w) { w.terminated = true; }); }, "stopped",
       "closed", std::nullopt},
      {"the window closed", [](WindowCapture& t) { t.source_->change(kWindow, [](auto& w) { w.listed = false; }); },
       "stopped", "closed", std::nullopt},
      {"the application hidden",
       [](WindowCapture& t) { t.source_->change(kWindow, [](auto& w) { w.hidden = true; }); }, "paused",
       "unavailable", std::nullopt},
      {"the window off screen",
       [](WindowCapture& t) { t.source_->change(kWindow, [](auto& w) { w.on_screen = false; }); }, "paused",
       "unavailable", std::nullopt},
      {"the stream cannot start", [](WindowCapture& t) { t.source_->set_start_error(-3802); }, "paused",
       "unavailable", "macOS could not start window capture (ScreenCaptureKit -3802). Try sharing the window again."},
      {"the content cannot be read", [](WindowCapture& t) { t.source_->set_content_error(-3815); }, "paused",
       "unavailable",
       "macOS could not find an available window to capture (ScreenCaptureKit -3815). Try sharing the window "
       "again."},
      {"capture declined", [](WindowCapture& t) { t.source_->set_start_error(-3801); }, "stopped", "permission",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the stop, reason or error of the last case cannot leak
    // into this one. The source, clock and permissions are shared, and so the lines below reset
    // them.
    capture_ = std::make_shared<ComputerCapture>(computer_use_helper::capture::CaptureContext{
        clock_, permissions_, source_, scheduler_, previews_, &gate_, &reports_, nullptr, nullptr});
    permissions_->screen = true;
    source_->set_start_error(std::nullopt);
    source_->set_content_error(std::nullopt);
    // Assigns the whole window anew, which also puts back the flags a case has changed: quit,
    // closed, hidden or off screen. It must come before the start, or the start would meet the
    // last case's fault.
    source_->change(kWindow, [](auto& w) { w = {kWindow, kPid, kBundle, 2'560, 1'600, 2}; });
    request("start");
    ASSERT_TRUE(sample());
    // Paused first, so that the renewal below meets the cause in a new attempt
    // as well as in the window check.
    capture_->pause();
    c.cause(*this);
    clock_->advance(2s);
    // The fault already shows in the answer to this request, although the answer is taken before
    // the posted work runs.
    const auto status = request("status");
    EXPECT_EQ(status.at("phase"), c.phase);
    EXPECT_EQ(status.at("pauseReason"), c.reason ? Json(*c.reason) : Json(nullptr));
    EXPECT_EQ(status.at("error"), c.error ? Json(*c.error) : Json(nullptr));
    EXPECT_EQ(source_->streams_running(), 0);
  }
}

// A stop by the user blocks "follow", the automatic way back, but not "start". The block is lifted
// by allow_follow() or by a start, and it holds alike for a stop made through the system and for
// the action "stop".
TEST_F(WindowCapture, AStopByTheUserHoldsUntilTheUserChoosesAgain) {
  request("start");
  ASSERT_TRUE(sample());
  // The stream ends from outside with the code that the capture takes as the user's own stop.
  // Unlike the action "stop", this end is reported to the stop handler.
  ASSERT_TRUE(source_->end({CaptureError::Domain::stream, -3817}));
  scheduler_->run_posted();
  EXPECT_EQ(capture_->state().phase, "stopped");
  EXPECT_EQ(capture_->state().reason, "user");
  EXPECT_EQ(reports_.stops, 1);

  const auto followed = request("follow");
  EXPECT_EQ(followed.at("phase"), "stopped");
  EXPECT_EQ(followed.at("pauseReason"), "user");
  // The refusal is no error: the answer just repeats the stop and its reason, and no second stream
  // begins.
  EXPECT_EQ(followed.at("error"), nullptr);
  EXPECT_EQ(source_->streams_started(), 1);

  capture_->allow_follow();
  EXPECT_EQ(request("follow").at("phase"), "starting");
  EXPECT_EQ(source_->streams_started(), 2);

  request("stop");
  EXPECT_EQ(request("follow").at("pauseReason"), "user");
  EXPECT_EQ(request("start").at("phase"), "starting") << "a choice by the user clears the stop";
}

TEST_F(WindowCapture, AStreamThatEndsByItselfStopsOrPauses) {
  struct Case {
    const char* name;
    CaptureError error;
    // Whether the window is still listed when the stream ends. The first two cases have the same
    // code, -3815, and differ in this alone: unlisted gives a stop as "closed", listed gives a
    // pause with an error text.
    bool window_listed;
    const char* phase;
    std::optional<std::string> reason;
    std::optional<std::string> error_text;
  };
  const Case cases[] = {
      {"its window closed", {CaptureError::Domain::stream, -3815}, false, "stopped", "closed", std::nullopt},
      {"the window is still there", {CaptureError::Domain::stream, -3815}, true, "paused", "unavailable",
       "macOS could not find an available window to capture (ScreenCaptureKit -3815). Try sharing the window "
       "again."},
      {"capture declined", {CaptureError::Domain::stream, -3801}, true, "stopped", "permission", std::nullopt},
      {"the system stopped it", {CaptureError::Domain::stream, -3821}, true, "stopped", "user", std::nullopt},
  };
  // One capture serves all the cases, unlike in the table of failures above, so the count of stops
  // after the loop covers the four together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves the window unlisted, and the next start needs it back.
    source_->change(kWindow, [](auto& w) { w.listed = true; });
    capture_->allow_follow();
    request("start");
    ASSERT_TRUE(sample());
    // Changed before the stream ends, because the capture looks at the window when it handles the
    // end.
    source_->change(kWindow, [&](auto& w) { w.listed = c.window_listed; });
    ASSERT_TRUE(source_->end(c.error));
    // The end is handled on the main thread, so the state is read after the posted work has run.
    scheduler_->run_posted();
    const auto state = capture_->state();
    EXPECT_EQ(state.phase, c.phase);
    EXPECT_EQ(state.reason, c.reason);
    EXPECT_EQ(state.error, c.error_text);
  }
  EXPECT_EQ(reports_.stops, 1) << "only the system's stop calls the stop handler";
}

TEST_F(WindowCapture, AClosedPreviewCardStopsOnlyItsOwnCapture) {
  request("start");
  // A card of another window, perhaps one left from an earlier share, must not end the present
  // capture.
  capture_->stop_from_preview("org.example.Other:7");
  EXPECT_EQ(capture_->state().phase, "starting");
  EXPECT_EQ(reports_.stops, 0);
  // With its own identity the stop works even before the first frame, and it counts as the user's:
  // the reason is "user" and the stop handler is called.
  capture_->stop_from_preview(kIdentity);
  EXPECT_EQ(capture_->state().reason, "user");
  EXPECT_EQ(reports_.stops, 1);
}

TEST_F(WindowCapture, RefusesAStartItCannotMakeAndKeepsTheCaptureItHas) {
  request("start");
  ASSERT_TRUE(sample());
  struct Case {
    const char* name;
    Json changes;
    std::optional<std::string> error;
    // The phase in the answer to the refused request, which may differ from that of the running
    // capture: for the changed scope the answer says "stopped" while the state stays live.
    const char* phase;
  };
  const Case cases[] = {
      {"another process", {{"expectedPid", 813}},
       "The selected window is no longer available. Choose the window again.", "live"},
      {"another application", {{"bundleId", "org.example.Other"}},
       "The selected window is no longer available. Choose the window again.", "live"},
      {"no such window", {{"windowId", 9}}, "The selected window is no longer available. Choose the window again.",
       "live"},
      {"a window number that is a text", {{"windowId", "42"}}, std::nullopt, "live"},
      {"another expected epoch", {{"expectedEpoch", 4}}, std::nullopt, "live"},
      {"a scope that changed", {{"scopeRevision", 2}},
       "The active project changed. Inspect its windows before sharing again.", "stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes one field of an otherwise valid start, so a refusal can have no other
    // cause. The first adds an expectedPid of 813 where the window belongs to 812. A wrongly typed
    // number and a stale epoch are refused without an error text.
    const auto result = request("start", c.changes);
    EXPECT_EQ(result.at("error"), c.error ? Json(*c.error) : Json(nullptr));
    EXPECT_EQ(result.at("phase"), c.phase);
    EXPECT_EQ(capture_->state().phase, "live") << "the running capture is kept";
    EXPECT_EQ(source_->streams_started(), 1);
  }
}

TEST_F(WindowCapture, TheCEntryAnswersWithMallocedJson) {
  // A null pointer, text that does not parse and JSON that is not an object all give null and not
  // a JSON answer, so a caller must check before it parses or frees.
  EXPECT_EQ(ov_computer_capture(nullptr), nullptr);
  EXPECT_EQ(ov_computer_capture("not json"), nullptr);
  EXPECT_EQ(ov_computer_capture("[1]"), nullptr);
  char* none = ov_computer_capture(R"({"action":"status"})");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(Json::parse(none).at("phase"), "stopped") << "no capture installed";
  ov_computer_capture_free(none);

  computer_use_helper::capture::CaptureOnMain control;
  // The entries now point at a local object, so the binding is cleared at the end of the test
  // before that object goes away.
  computer_use_helper::c_entries::bind({.capture = &control});
  char* unattached = ov_computer_capture(R"({"action":"status"})");
  EXPECT_EQ(Json::parse(unattached).at("phase"), "stopped") << "no capture attached";
  ov_computer_capture_free(unattached);
  control.attach(capture_);
  request("start");
  // The preview entry needs no action: an empty object is answered with the present state.
  char* text = ov_computer_preview_capture("{}");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(Json::parse(text).at("phase"), "starting");
  ov_computer_capture_free(text);
  char* invalidated = ov_computer_capture(R"({"action":"invalidate"})");
  EXPECT_EQ(Json::parse(invalidated).at("pauseReason"), "unavailable");
  ov_computer_capture_free(invalidated);

  // From another thread the request waits for the main thread to run it.
  std::atomic<char*> answer{nullptr};
  std::atomic<bool> done{false};
  // The call blocks in its own thread until the main thread has run the request, so the loop below
  // must keep running posted work. Joining first would wait forever.
  std::thread caller([&] {
    answer = ov_computer_capture(R"({"action":"status"})");
    // Set after the answer is stored, so whoever sees it true can also read the answer.
    done = true;
  });
  (void)waits::until([&] {
    scheduler_->run_posted();
    return done.load();
  });
  caller.join();
  ASSERT_NE(answer.load(), nullptr);
  // The reason is still the one left by the invalidation, which shows that the other thread
  // reached the same capture.
  EXPECT_EQ(Json::parse(answer.load()).at("pauseReason"), "unavailable");
  ov_computer_capture_free(answer.load());
  computer_use_helper::c_entries::bind({});
}

}  // namespace
