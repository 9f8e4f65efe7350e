// Live window sharing with the real helper program: the command `computer_live`
// as the main window's page calls it, answered by a private copy of the built
// helper whose capture facility is the fake one (synthetic frames of one
// scripted window, the user's stop after a few frames where a test asks for
// it). The application's clock is a manual clock; the helper's own clock is
// the fake world's manual clock, which only posted input moves.
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/facilities.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "src/app/commands.hpp"
#include "src/computer/capture/computer_capture.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/computer/link/helper_bundle.hpp"
#include "support/crypto.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/test_paths.hpp"
#include "tests/harness/waits.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = platform::window_system;
namespace capture = computer::capture;
using test_support::Json;
using namespace std::chrono_literals;

const std::int32_t kSharedPid = static_cast<std::int32_t>(::getpid());
constexpr std::string_view kSharedBundle = "org.example.Notes.desktop";
constexpr std::uint32_t kSharedWindowId = 41;
// The scripted window's size in points at scale 1: its frames' pixel size.
constexpr std::uint32_t kSharedWidth = 320;
constexpr std::uint32_t kSharedHeight = 200;

constexpr std::string_view kHelperNoScreenRecording =
    "Allow Screen Recording for Orvella Computer Use in macOS System Settings, then try sharing again.";

// The stopped status S(epoch, reason) as the page reads it.
Json shared_stopped_json(std::uint64_t epoch, Json reason, Json owner = nullptr) {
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

// What a stopped event says: its phase, epoch and reason.
std::string stop_summary(const Json& status) {
  const auto reason = status.value("pauseReason", Json());
  return status.value("phase", "?") + " at " + status.value("epoch", Json()).dump() + " by " +
         (reason.is_string() ? reason.get<std::string>() : "nobody");
}

// The pixel size a PNG data URL's header names, or none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_url_size(const Json& image) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  if (!image.is_string()) return std::nullopt;
  const auto& text = image.get_ref<const std::string&>();
  if (!text.starts_with(prefix)) return std::nullopt;
  const auto bytes = support::crypto::base64_decode(std::string_view(text).substr(prefix.size()));
  if (!bytes || bytes->size() < 24 || !bytes->starts_with("\x89PNG\r\n\x1a\n") || bytes->substr(12, 4) != "IHDR")
    return std::nullopt;
  const auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>((*bytes)[at + i]);
    return value;
  };
  return std::pair{word(16), word(20)};
}

struct SharedWorld {
  bool screen_recording = true;
  Json capture_changes = Json::object();
};

// An application with the Notes window 41 on a scripted desktop, Appshots
// allowed for every application, Computer Use resumed at epoch 0, the real
// helper's fake capture facility showing the same window, and the sharing and
// control events recorded.
class LiveSharingRealHelper : public ::testing::Test {
 protected:
  void TearDown() override {
    capture::testing::reset();
    if (clock_) clock_->advance(capture::kRefreshPeriod);  // a sleeping refresh loop wakes and ends
    EXPECT_TRUE(computer::control::testing::settle());
    computer_helper::testing::reset();
    fake_app_.stop();
    computer::control::testing::reset();
  }

  // Every test starts with this (the helper's bundle is written for its world).
  void launch(const SharedWorld& shared = {}, bool resume = true) {
    computer::control::testing::reset();
    capture::testing::reset();
    computer_helper::testing::reset();
    Json world = {{"capture",
                   {{"windows",
                     {{{"id", kSharedWindowId},
                       {"pid", kSharedPid},
                       {"bundle", kSharedBundle},
                       {"width", kSharedWidth},
                       {"height", kSharedHeight}}}}}}};
    world["capture"].merge_patch(shared.capture_changes);
    auto copy = helper_bundle::make_private_copy(
        scratch_.path(), helper_bundle::built_helper_next_to(test_support::bin_dir() / "OrvellaEdu"),
        {fs::read_symlink("/proc/self/exe")}, support::helper_info::Facilities::fake,
        {.screen_recording = shared.screen_recording, .accessibility = false}, {.fake_world = world.dump()});
    ASSERT_TRUE(copy) << copy.error();
    helper_path_ = *copy;
    computer_helper::set_helper_path(*copy);

    auto facilities = platform::fake_facilities();
    clock_ = std::dynamic_pointer_cast<support::ManualClock>(facilities.clock);
    ASSERT_TRUE(clock_);
    ws::World desktop;
    desktop.entries = {
        {std::string(kSharedBundle), "Notes", "/usr/share/applications/org.example.Notes.desktop"}};
    desktop.running = {{kSharedPid, "org.example.Notes", std::string(kSharedBundle), std::nullopt}};
    desktop.windows = std::vector<ws::Window>{{kSharedWindowId, kSharedPid, ws::normal_layer, true, {10, 20, 640, 480}}};
    system_->set_world(desktop);
    facilities.window_system = system_;
    ASSERT_TRUE(platform::install(app(), std::move(facilities)));
    app().set_command_handler(commands::make_command_builder());
    for (auto name : {capture::kStoppedEvent, computer::control::kStateEvent}) {
      app().listen(std::string(name), [this, name](const host::Event& event) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), event.payload});
      });
    }
    computer::policy::ComputerPreferences on;
    on.control_enabled = true;
    on.appshots_enabled = true;
    on.all_apps = true;
    on.consent_revision = 1;
    ASSERT_TRUE(computer::write(app().dirs().app_data / "computer-access.json", on));
    // The link's decision starts paused; the application's is resumed at 0.
    if (resume) {
      ASSERT_TRUE(runtime::block_on(computer_helper::synchronize(false, 0)));
    }
    capture::initialize(app());
    ASSERT_TRUE(runtime::await_sleepers(*clock_, 1)) << "the refresh loop's first pass is over";
  }

  host::App& app() { return fake_app_.app(); }
  test_support::CallResult live(const std::string& action, Json owner, Json extra = Json::object()) {
    extra["action"] = action;
    extra["owner"] = std::move(owner);
    return page_.call("computer_live", extra);
  }
  test_support::CallResult start(const std::string& owner) {
    return live("start", owner, {{"bundleId", kSharedBundle}, {"windowId", kSharedWindowId}});
  }
  static std::string outcome(const test_support::CallResult& answer) {
    return answer.ok ? "ok" : answer.error_text();
  }
  // Polls the status of `owner` until `done` holds (bounded); the last answer.
  test_support::CallResult status_until(const std::string& owner, const std::function<bool(const Json&)>& done) {
    test_support::CallResult last;
    waits::until([&] {
      last = live("status", owner);
      return last.ok && done(last.value);
    });
    return last;
  }
  // The events of one name recorded so far, once Computer Use's work settled.
  std::vector<Json> taken(std::string_view name) {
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
  std::size_t recorded(std::string_view name) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const auto& event) { return event.first == name; }));
  }
  static Json notes_application() {
    return {{"bundleId", kSharedBundle}, {"name", "Notes"}, {"running", true}, {"foreground", false}, {"icon", nullptr}};
  }

  test_support::ScratchDir scratch_;
  fs::path helper_path_;
  std::shared_ptr<ws::FakeWindowSystem> system_ = std::make_shared<ws::FakeWindowSystem>();
  std::shared_ptr<support::ManualClock> clock_;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  test_support::FakeApp fake_app_;

 protected:
  test_support::FakePage page_ = test_support::FakePage::open(fake_app_.app(), "main", "orvella://localhost/");
};

TEST_F(LiveSharingRealHelper, StartsStreamsInspectsAndStopsWithTheHelpersAnswers) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(live("scope", "p1").ok);
  const auto started = start("p1");
  ASSERT_TRUE(started.ok) << started.error_text();
  EXPECT_EQ(started.value["phase"], "starting");
  EXPECT_EQ(started.value["epoch"], 1);
  EXPECT_EQ(started.value["owner"], "p1");
  EXPECT_EQ(started.value["windowId"], kSharedWindowId);
  EXPECT_EQ(started.value["application"], notes_application());

  // The fake stream's frames reach the status as a PNG of the window's size.
  const auto polled = status_until("p1", [](const Json& s) { return s["phase"] == "live" && s["image"].is_string(); });
  ASSERT_TRUE(polled.ok) << polled.error_text();
  ASSERT_EQ(polled.value["phase"], "live") << polled.text.substr(0, 300);
  EXPECT_EQ(polled.value["active"], true);
  EXPECT_GE(polled.value["revision"], 1);
  EXPECT_EQ(polled.value["epoch"], 1);
  EXPECT_EQ(png_url_size(polled.value["image"]), (std::pair{kSharedWidth, kSharedHeight}));

  const auto looked = live("inspect", "p1");
  ASSERT_TRUE(looked.ok) << looked.error_text();
  EXPECT_EQ(looked.value["phase"], "live");
  EXPECT_EQ(looked.value["application"], notes_application());

  const auto stop = live("stop", "p1");
  ASSERT_TRUE(stop.ok) << stop.error_text();
  EXPECT_EQ(stop.value, shared_stopped_json(2, "user", "p1"));
  const auto announced = taken(capture::kStoppedEvent);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(stop_summary(announced[0]), "stopped at 2 by user");
  EXPECT_EQ(live("status", "p1").value, shared_stopped_json(2, "user", "p1"));
  EXPECT_EQ(live("inspect", "p1").value, shared_stopped_json(2, "user", "p1"));

  // A start after the user's stop is taken by the helper at the next epoch.
  const auto again = start("p1");
  ASSERT_TRUE(again.ok) << again.error_text();
  EXPECT_EQ(again.value["phase"], "starting");
  EXPECT_EQ(again.value["epoch"], 3);
  EXPECT_EQ(status_until("p1", [](const Json& s) { return s["phase"] == "live"; }).value["phase"], "live");
}

TEST_F(LiveSharingRealHelper, APollWithNothingSharedStartsNoHelperAndAnswersAsAHelperStartedForItWould) {
  // A helper's capture is invalidated by the decision it is given first,
  // whichever it is: its first answer is a stop for want of Computer Use.
  struct Case {
    const char* what;
    std::optional<std::uint64_t> resumed_at;  // the link's decision; none: paused, as at the start
  };
  const Case cases[] = {
      {"paused, as at the start", std::nullopt},
      {"resumed at the epoch the application acts under", 0},
      {"resumed at an epoch the application does not act under", 5},
  };
  const auto poll = [&] {
    return capture::request_selected(app(), "summary", std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr,
                                     std::nullopt, 0);
  };
  launch({}, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A link as at the start: no helper, the decision paused at 0.
    computer_helper::testing::reset();
    computer_helper::set_helper_path(helper_path_);
    if (c.resumed_at) {
      // Resuming starts a helper; it goes away without a failure.
      ASSERT_TRUE(runtime::block_on(computer_helper::synchronize(false, *c.resumed_at)));
      runtime::block_on(computer_helper::testing::current()->close("gone", false));
    }
    const auto before = computer_helper::testing::current();
    const auto idle = poll();
    ASSERT_TRUE(idle) << idle.error();
    EXPECT_EQ(computer_helper::testing::current(), before) << "no helper was started";
    EXPECT_EQ(Json(*idle), shared_stopped_json(0, "unavailable"));

    const auto status = runtime::block_on(computer_helper::request("permissions.status", Json::object(), 0));
    ASSERT_TRUE(status) << status.error();
    const auto answered = poll();
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(Json(*answered), Json(*idle)) << "the answer of a helper that runs";
    EXPECT_NE(computer_helper::testing::current(), before);
  }
}

TEST_F(LiveSharingRealHelper, TheCommandsChecksLeaveTheHelpersCaptureAlone) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(live("scope", "p1").ok);
  ASSERT_TRUE(start("p1").ok);
  ASSERT_EQ(status_until("p1", [](const Json& s) { return s["phase"] == "live"; }).value["phase"], "live");

  struct Case {
    const char* what;
    std::string action;
    Json owner;
    std::string expected;
  };
  const Case refused[] = {
      {"an invalid owner is refused before an unknown action", "pause", "", std::string(capture::kInvalidOwner)},
      {"an owner of 16,385 bytes before a stop", "stop", std::string(16385, 'a'),
       std::string(capture::kInvalidOwner)},
      {"a stop from a project the page never declared", "stop", "p2", capture::kScopeChanged},
      {"a start from such a project", "start", "p2", capture::kScopeChanged},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(live(c.action, c.owner)), c.expected);
  }
  EXPECT_EQ(capture::EPOCH.load(), 1u) << "no refused request moved the capture epoch";

  // Another project shown: it sees sharing stopped with no reason, the old one
  // is out of scope, and the helper's capture of p1 runs on.
  ASSERT_TRUE(live("scope", "p2").ok);
  const auto other = live("status", "p2");
  ASSERT_TRUE(other.ok) << other.error_text();
  EXPECT_EQ(other.value, shared_stopped_json(1, nullptr, "p2"));
  EXPECT_EQ(outcome(live("status", "p1")), capture::kScopeChanged);
  EXPECT_EQ(outcome(live("stop", "p1")), capture::kScopeChanged);
  ASSERT_TRUE(live("scope", "p1").ok);
  const auto back = live("status", "p1");
  ASSERT_TRUE(back.ok) << back.error_text();
  EXPECT_EQ(back.value["phase"], "live") << "nothing stopped the capture";
  EXPECT_EQ(back.value["epoch"], 1);
  EXPECT_TRUE(taken(capture::kStoppedEvent).empty());
}

TEST_F(LiveSharingRealHelper, OfTwoStartsPreparedForOneEpochTheHelperTakesOne) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(live("scope", "p1").ok);
  // The page's start is taken at epoch 1; a second start (or follow) prepared
  // for epoch 0, as a command still waiting for the request engine was, is
  // refused before it reaches the helper, whose capture runs on.
  const auto first = start("p1");
  ASSERT_TRUE(first.ok) << first.error_text();
  EXPECT_EQ(first.value["epoch"], 1);
  const auto revision = capture::SCOPE_VERSION.load();
  for (const std::string action : {"start", "follow"}) {
    SCOPED_TRACE(action);
    std::optional<std::uint64_t> accepted;
    const auto second = capture::request_selected(app(), action, std::string(kSharedBundle), kSharedWindowId, 0,
                                                  std::nullopt, &accepted, "p1", revision);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), capture::kWaitedStopped);
    EXPECT_EQ(accepted, std::nullopt);
  }
  EXPECT_EQ(capture::EPOCH.load(), 1u);
  const auto live_now = status_until("p1", [](const Json& s) { return s["phase"] == "live"; });
  EXPECT_EQ(live_now.value["phase"], "live");
  EXPECT_EQ(live_now.value["epoch"], 1) << "the helper kept the first start's capture";

  // A stop prepared for the epoch before the start only polls the helper.
  const auto stale = capture::stop_if_current(app(), 0);
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(stale->phase, capture::ComputerLivePhase::live);
  EXPECT_EQ(stale->image, std::nullopt) << "answered by a summary";
  EXPECT_EQ(capture::EPOCH.load(), 1u);
  EXPECT_TRUE(taken(capture::kStoppedEvent).empty());
  const auto current = capture::stop_if_current(app(), 1);
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(current->phase, capture::ComputerLivePhase::stopped);
  EXPECT_EQ(taken(capture::kStoppedEvent).size(), 1u);
}

TEST_F(LiveSharingRealHelper, TheRefreshLoopRenewsTheLeaseEveryTwoSecondsOfTheApplicationsClock) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(live("scope", "p1").ok);
  ASSERT_TRUE(start("p1").ok);
  ASSERT_EQ(status_until("p1", [](const Json& s) { return s["phase"] == "live"; }).value["phase"], "live");
  const auto helper = computer_helper::testing::current();
  ASSERT_TRUE(helper);
  // Each pass sends the picker's configuration, then renews the lease with a
  // "summary" under the request engine's lock: held here, a pass that began
  // stays in sight until it is let go.
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    auto held = capture::TARGET_LOCK.lock();
    ASSERT_TRUE(held);
    clock_->advance(1900ms);
    EXPECT_FALSE(runtime::await_sleepers_below(*clock_, 1, 50ms)) << "no pass before two seconds";
    clock_->advance(100ms);
    EXPECT_TRUE(runtime::await_sleepers_below(*clock_, 1, 10'000ms)) << "a pass at two seconds";
    held.reset();
    ASSERT_TRUE(runtime::await_sleepers(*clock_, 1)) << "the pass is over";
  }
  // The helper's lease reads the fake world's manual clock, which stands
  // still here: it cannot expire, and every renewal the helper answered kept
  // the capture live and the link healthy.
  const auto after = live("status", "p1");
  ASSERT_TRUE(after.ok) << after.error_text();
  EXPECT_EQ(after.value["phase"], "live");
  EXPECT_EQ(after.value["epoch"], 1);
  EXPECT_TRUE(taken(capture::kStoppedEvent).empty());
  EXPECT_EQ(computer_helper::testing::recorded_failure(), std::nullopt);
  EXPECT_EQ(computer_helper::testing::current(), helper) << "one helper answered every pass";
}

TEST_F(LiveSharingRealHelper, TheUsersStopInTheHelperPausesComputerUseWithBothEvents) {
  ASSERT_NO_FATAL_FAILURE(launch({.capture_changes = {{"stopAfter", {{"frames", 2}, {"code", -3817}}}}}));
  ASSERT_TRUE(live("scope", "p1").ok);
  (void)taken(computer::control::kStateEvent);
  ASSERT_TRUE(start("p1").ok);
  ASSERT_TRUE(waits::until([&] { return recorded(capture::kStoppedEvent) > 0; }))
      << "the stream ended by the user was reported";
  // The report first; the pause that follows stops what is left, still as the user's stop.
  const auto stops = taken(capture::kStoppedEvent);
  ASSERT_FALSE(stops.empty());
  EXPECT_EQ(stops[0], shared_stopped_json(2, "user"));
  for (const auto& stop : stops) EXPECT_EQ(stop["pauseReason"], "user") << stop_summary(stop);
  const auto states = taken(computer::control::kStateEvent);
  ASSERT_FALSE(states.empty());
  for (const auto& state : states) EXPECT_EQ(state["paused"], true);
  EXPECT_TRUE(capture::USER_STOPPED.load());
  EXPECT_GE(capture::EPOCH.load(), 2u);
  const auto control = computer::control::status(app());
  ASSERT_TRUE(control) << control.error();
  EXPECT_TRUE(control->paused);
  EXPECT_EQ(live("status", "p1").value, shared_stopped_json(capture::EPOCH.load(), "user", "p1"));
}

TEST_F(LiveSharingRealHelper, AControlChangeInvalidatesSharingOnlyAndAStaleReportIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(live("scope", "p1").ok);
  ASSERT_TRUE(start("p1").ok);
  ASSERT_EQ(status_until("p1", [](const Json& s) { return s["phase"] == "live"; }).value["phase"], "live");
  (void)taken(computer::control::kStateEvent);

  // A new control epoch, still resumed: the helper drops the capture and says so.
  const auto changed = computer::control::change(app(), std::nullopt, std::nullopt);
  ASSERT_TRUE(changed) << changed.error();
  ASSERT_FALSE(changed->paused);
  ASSERT_TRUE(waits::until([&] { return recorded(capture::kStoppedEvent) > 0; }));
  EXPECT_EQ(taken(capture::kStoppedEvent), (std::vector<Json>{shared_stopped_json(2, "unavailable")}));
  for (const auto& state : taken(computer::control::kStateEvent)) EXPECT_EQ(state["paused"], false);
  EXPECT_FALSE(capture::USER_STOPPED.load());
  EXPECT_EQ(capture::EPOCH.load(), 2u);
  const auto control = computer::control::status(app());
  ASSERT_TRUE(control) << control.error();
  EXPECT_FALSE(control->paused) << "Computer Use keeps running";

  // A report of the generation before changes nothing.
  computer_helper::event(Json{{"event", "sharingStopped"}, {"epoch", 1}, {"controlEpoch", changed->epoch}});
  EXPECT_TRUE(taken(capture::kStoppedEvent).empty());
  EXPECT_TRUE(taken(computer::control::kStateEvent).empty());
  EXPECT_FALSE(capture::USER_STOPPED.load());

  // The helper's capture ended; the next start (epoch 3) is taken by it.
  const auto again = start("p1");
  ASSERT_TRUE(again.ok) << again.error_text();
  EXPECT_EQ(again.value["epoch"], 3);
  EXPECT_EQ(status_until("p1", [](const Json& s) { return s["phase"] == "live"; }).value["phase"], "live");
}

TEST_F(LiveSharingRealHelper, AStartRefusedForScreenRecordingKeepsBothEpochsInStep) {
  // The fake permissions are fixed when the helper starts, so the helper
  // refuses every start here with its own text, and the application's epoch
  // stays advanced after each. (That the helper's epoch follows is shown with
  // a refusal that can be lifted: the project scope, below.)
  ASSERT_NO_FATAL_FAILURE(launch({.screen_recording = false}));
  ASSERT_TRUE(live("scope", "p1").ok);
  for (std::uint64_t epoch : {1u, 2u}) {
    SCOPED_TRACE(epoch);
    EXPECT_EQ(outcome(start("p1")), kHelperNoScreenRecording);
    EXPECT_EQ(capture::EPOCH.load(), epoch) << "the capture epoch stays advanced";
  }
  const auto status = live("status", "p1");
  ASSERT_TRUE(status.ok) << status.error_text();
  EXPECT_EQ(status.value["phase"], "stopped");
  EXPECT_TRUE(taken(capture::kStoppedEvent).empty());
}

TEST_F(LiveSharingRealHelper, AStartTheHelperRefusesBeforeItsEpochStepLeavesTheNextStartFree) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(live("scope", "p1").ok);
  // The helper's project scope has moved on without the page (revision 2 of
  // another project): it refuses the start at its scope step, which comes
  // before its epoch step, while the application has already moved to epoch 1.
  ASSERT_TRUE(runtime::block_on(computer_helper::set_preview_scope("p9", 2)));
  EXPECT_EQ(outcome(start("p1")), "The active project changed. Inspect its windows before sharing again.");
  EXPECT_EQ(capture::EPOCH.load(), 1u);

  // The page declares its project again: revision 2 is the helper's already,
  // revision 3 is newer; then the next start, at epoch 2, is taken and streams.
  const auto same = live("scope", "p1");
  EXPECT_FALSE(same.ok) << same.text;
  const auto newer = live("scope", "p1");
  ASSERT_TRUE(newer.ok) << newer.error_text();
  const auto started = start("p1");
  ASSERT_TRUE(started.ok) << started.error_text() << " (the helper's epoch fell behind the application's)";
  EXPECT_EQ(started.value["epoch"], 2);
  const auto polled = status_until("p1", [](const Json& s) { return s["phase"] == "live"; });
  EXPECT_EQ(polled.value["phase"], "live");
  EXPECT_EQ(polled.value["epoch"], 2);
}

}  // namespace
