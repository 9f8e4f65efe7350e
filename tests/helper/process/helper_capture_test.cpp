// Window sharing through the helper program: a private copy of the built
// bundle with the fake facilities, whose capture facility streams synthetic
// frames of a scripted window (and may end the stream as the user would).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/harness/fake_helper.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Bounds on every wait; none is a timing goal.
const std::chrono::milliseconds kCaptureWait = waits::bound();
constexpr std::uint64_t kCaptureControl = 7;
constexpr std::uint32_t kSharedWindow = 4194310;

Json capture_world(Json changes = Json::object()) {
  Json world = {{"capture",
                 {{"windows",
                   {{{"id", kSharedWindow},
                     {"pid", 812},
                     {"bundle", "org.example.Notes"},
                     {"width", 320},
                     {"height", 200}}}}}}};
  world.merge_patch(changes);
  return world;
}

Json capture_payload(const std::string& action, std::uint64_t epoch) {
  Json payload = {{"action", action}, {"captureEpoch", epoch}, {"expectedEpoch", epoch}};
  if (action == "start" || action == "follow")
    payload.update({{"windowId", kSharedWindow}, {"bundleId", "org.example.Notes"}, {"owner", "project-1"},
                    {"scopeRevision", 1}});
  return payload;
}

class HelperCapture : public ::testing::Test {
 protected:
  using Helper = test_support::FakeHelper;

  // A helper serving `world`, resumed at kCaptureControl, with the sharing
  // scope {"project-1", 1}.
  Helper start(const Json& world, bool screen_recording = true) {
    auto helper = test_support::start_fake_helper(scratch_.path(), world,
                                                  {.screen_recording = screen_recording, .accessibility = true});
    helper.wait = kCaptureWait;
    helper.epoch = kCaptureControl;
    EXPECT_EQ(helper.control_ask("control.sync", {{"paused", false}}).at("ok"), true);
    EXPECT_EQ(helper.control_ask("preview.scope", {{"owner", "project-1"}, {"revision", 1}}).at("ok"), true);
    return helper;
  }

  // Asks for the status until `done` holds for it (bounded).
  static Json status_until(Helper& helper, std::uint64_t epoch, const std::function<bool(const Json&)>& done) {
    Json last;
    (void)waits::until([&] {
      last = helper.ask("capture.request", capture_payload("status", epoch));
      return last.value("ok", false) && done(last.at("result"));
    });
    return last;
  }

  test_support::ScratchDir scratch_;
};

TEST_F(HelperCapture, SharesAWindowAsAPngDataUrlAndStopsOnRequest) {
  auto helper = start(capture_world());
  const auto started = helper.ask("capture.request", capture_payload("start", 1));
  ASSERT_EQ(started.at("ok"), true) << started.dump();
  EXPECT_EQ(started.at("result").at("phase"), "starting");
  EXPECT_EQ(helper.ask("capture.request", capture_payload("start", 1)).at("error"),
            "Window sharing changed. Choose the window again.");

  const auto live = status_until(helper, 1, [](const Json& result) { return result.at("phase") == "live"; });
  ASSERT_EQ(live.at("result").at("phase"), "live") << live.dump().substr(0, 400);
  EXPECT_GE(live.at("result").at("revision"), 1);
  EXPECT_TRUE(live.at("result").at("image").get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));

  const auto summary = helper.ask("capture.request", capture_payload("summary", 1));
  EXPECT_EQ(summary.at("result").at("image"), nullptr);
  EXPECT_EQ(summary.at("result").at("active"), true);

  const auto inspected = helper.ask("capture.request", capture_payload("inspect", 1));
  EXPECT_EQ(inspected.at("result").at("phase"), "live");

  const auto stopped = helper.ask("capture.request", capture_payload("stop", 2));
  EXPECT_EQ(stopped.at("result").at("phase"), "stopped");
  EXPECT_EQ(stopped.at("result").at("pauseReason"), "user");
  EXPECT_EQ(helper.ask("capture.request", capture_payload("stop", 1)).at("error"),
            "An old sharing stop was cancelled");

  EXPECT_EQ(helper.ask("picker.configure", {{"enabled", true}, {"captureEpoch", 50}}).at("result"), Json::object());
  EXPECT_EQ(helper.ask("capture.request", capture_payload("status", 2)).at("ok"), true)
      << "the epoch existed: the configuration did not move it";
}

TEST_F(HelperCapture, AStreamTheUserEndsStopsSharingAndPausesControl) {
  auto helper = start(capture_world({{"capture", {{"stopAfter", {{"frames", 2}, {"code", -3817}}}}}}));
  ASSERT_EQ(helper.ask("capture.request", capture_payload("start", 3)).at("ok"), true);
  const auto event = helper.control_line();
  EXPECT_EQ(event, (Json{{"event", "sharingStopped"}, {"epoch", 4}, {"controlEpoch", kCaptureControl}}));
  EXPECT_EQ(helper.ask("capture.request", capture_payload("stop", 3)).at("error"),
            "An old sharing stop was cancelled");
  // Control is paused now: a status stops whatever is left, as unavailable.
  const auto now = helper.ask("capture.request", capture_payload("status", 4));
  EXPECT_EQ(now.at("result").at("phase"), "stopped");
  EXPECT_EQ(now.at("result").at("pauseReason"), "unavailable");
  EXPECT_EQ(helper.ask("capture.request", capture_payload("start", 5)).at("error"),
            "Computer Use changed or is unavailable. This action was cancelled; inspect current control status "
            "before continuing.")
      << "control is paused by the user's stop";
}

TEST_F(HelperCapture, RefusesSharingWithoutScreenRecording) {
  auto helper = start(capture_world(), false);
  EXPECT_EQ(helper.ask("capture.request", capture_payload("start", 1)).at("error"),
            "Allow Screen Recording for Orvella Computer Use in macOS System Settings, then try sharing again.");
  EXPECT_EQ(helper.ask("capture.request", capture_payload("inspect", 1)).at("result").at("phase"), "stopped");
}

}  // namespace
