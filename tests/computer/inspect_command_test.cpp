// `computer_inspect` and `computer_observe` as the main window's page calls
// them, on a scripted desktop and accessibility tree with a manual clock and
// the recording stub helper: the order of their admission and the action gate.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/accessibility/accessibility_fake.hpp"
#include "platform/facilities.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "src/app/commands.hpp"
#include "src/computer/actions/computer_accessibility.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/actions/computer_inspect.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/stub_helper.hpp"

namespace {

namespace ax = platform::accessibility;
namespace ws = platform::window_system;
using test_support::Json;

const std::int32_t kCommandPid = static_cast<std::int32_t>(::getpid());
constexpr std::string_view kCommandBundle = "org.example.Notes.desktop";

class InspectCommands : public ::testing::Test {
 protected:
  // The order matters: control state that outlives a fixture is cleared first, then the facilities
  // are filled in before `install` takes them by move. The fake tree, the snapshot store and the
  // application share one manual clock, so time that an observation spends shows up in
  // `clock_->now()`.
  void SetUp() override {
    computer::control::testing::reset();
    auto facilities = platform::fake_facilities();
    clock_ = std::dynamic_pointer_cast<support::ManualClock>(facilities.clock);
    ASSERT_TRUE(clock_);
    fake_ = std::make_shared<ax::FakeAccessibility>(clock_);
    facilities.window_system = system_;
    facilities.accessibility = fake_;
    ASSERT_TRUE(platform::install(app(), std::move(facilities)));
    computer::desktop::accessibility::install_snapshots(app(), fake_, clock_);
    app().set_command_handler(commands::make_command_builder());

    // Desktop and accessibility tree have to tell the same story: window 41 belongs to
    // `kCommandPid`, and the application element of that pid has a focused window titled "Draft".
    // That title is the text which both commands are expected to return.
    ws::World world;
    const ws::RunningApplication notes{kCommandPid, "org.example.Notes", std::string(kCommandBundle), std::nullopt};
    world.entries = {{std::string(kCommandBundle), "Notes", "/usr/share/applications/org.example.Notes.desktop"}};
    world.running = {notes};
    world.windows = std::vector<ws::Window>{{41, kCommandPid, ws::normal_layer, true, {10, 20, 640, 480}}};
    system_->set_world(world);
    const auto application = fake_->app(kCommandPid);
    const auto window = fake_->add(kCommandPid, "AXWindow");
    fake_->adopt(application, window);
    fake_->set(window, ax::kTitle, std::string("Draft"));
    fake_->set(application, ax::kFocusedWindow, window);
  }
  // Background work is waited for before the application stops under it; if it does not settle,
  // the test fails here.
  void TearDown() override {
    EXPECT_TRUE(computer::control::testing::settle());
    fake_app_.stop();
  }

  host::App& app() { return fake_app_.app(); }
  // Writes the preferences file directly. A failed ASSERT in here leaves just this helper: the
  // test body goes on and is reported as failed.
  void allow_control() {
    computer::policy::ComputerPreferences on;
    on.control_enabled = true;
    on.all_apps = true;
    on.consent_revision = 1;
    ASSERT_TRUE(computer::write(app().dirs().app_data / "computer-access.json", on));
  }
  // The answer's value on success, else its error text.
  static std::string outcome(const test_support::CallResult& answer) {
    return answer.ok ? "ok" : answer.error_text();
  }
  // Overwrites any `bundleId` in `extra`, whereas `observe` keeps the caller's and fills in Notes
  // when there is none. A test of another bundle has to call the page itself for
  // `computer_inspect`.
  test_support::CallResult inspect(Json extra = Json::object()) {
    extra["bundleId"] = kCommandBundle;
    return page_.call("computer_inspect", extra);
  }
  test_support::CallResult observe(std::uint32_t timeout_ms, Json extra = Json::object()) {
    extra["bundleId"] = extra.value("bundleId", std::string(kCommandBundle));
    extra["timeoutMs"] = timeout_ms;
    return page_.call("computer_observe", extra);
  }

  test_support::StubHelper stub_;
  std::shared_ptr<ws::FakeWindowSystem> system_ = std::make_shared<ws::FakeWindowSystem>();
  std::shared_ptr<support::ManualClock> clock_;
  std::shared_ptr<ax::FakeAccessibility> fake_;

 private:
  test_support::FakeApp fake_app_;

 protected:
  test_support::FakePage page_ = test_support::FakePage::open(fake_app_.app(), "main", "orvella://localhost/");
};

TEST_F(InspectCommands, InspectAndObserveAnswerTheirRecords) {
  allow_control();
  const auto inspected = inspect();
  ASSERT_TRUE(inspected.ok) << inspected.error_text();
  EXPECT_EQ(inspected.value["application"]["bundleId"], kCommandBundle);
  EXPECT_EQ(inspected.value["text"], "Draft");
  EXPECT_EQ(inspected.value["snapshotId"].get<std::string>().size(), 36u);

  // With no notification scripted the observation runs its whole length on the manual clock:
  // exactly 100 ms pass there. The store then holds two snapshots, one from the inspection above
  // and one from the inspection carried by the observation's answer.
  const auto started = clock_->now();
  const auto observed = observe(100);
  ASSERT_TRUE(observed.ok) << observed.error_text();
  EXPECT_EQ(observed.value["changed"], false);
  EXPECT_EQ(observed.value["notifications"], Json::array());
  EXPECT_EQ(observed.value["inspection"]["text"], "Draft");
  EXPECT_EQ(clock_->now() - started, std::chrono::milliseconds(100));
  EXPECT_EQ(computer::desktop::accessibility::snapshots(app())->size(), 2u);
}

// The range is checked right after the caller, before the ticket: a paused
// Computer Use refuses only a time-out in range.
TEST_F(InspectCommands, AnObservationsLengthIsCheckedBeforeTheTicket) {
  allow_control();
  ASSERT_TRUE(computer::control::change(app(), true, std::nullopt));
  const std::string range(computer::kObservationRange);
  const std::string paused(computer::control::kPaused);
  // Both bounds belong to the range: 99 and 10001 get the range error, 100 and 10000 get as far as
  // the pause. 4294967295 is the largest value the type holds. Were the pause looked at first, 0
  // would answer `paused`.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, range}, {99, range}, {100, paused}, {10000, paused}, {10001, range}, {4294967295u, range}};
  for (const auto& [timeout, error] : cases) {
    SCOPED_TRACE(timeout);
    EXPECT_EQ(outcome(observe(timeout)), error);
  }
  EXPECT_EQ(outcome(inspect()), paused);
}

TEST_F(InspectCommands, RefusalsBeforeAndInTheBlockingStep) {
  struct Case {
    std::string name;
    Json extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not running", {{"bundleId", "org.example.Missing.desktop"}}, std::string(computer::desktop::kNotRunning)},
      {"an epoch that is not current", {{"expectedEpoch", 7}},
       "Computer Use changed while this action was waiting. The old action was cancelled."},
  };
  allow_control();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto for_inspect = c.extra;
    // `inspect()` would replace the missing application's bundle with Notes, so the default is
    // filled in here and the page called directly; `observe` takes the case as it is.
    if (!for_inspect.contains("bundleId")) for_inspect["bundleId"] = kCommandBundle;
    EXPECT_EQ(outcome(page_.call("computer_inspect", for_inspect)), c.error);
    EXPECT_EQ(outcome(observe(100, c.extra)), c.error);
  }
  // Four refused calls, none of which may leave a snapshot behind.
  EXPECT_EQ(computer::desktop::accessibility::snapshots(app())->size(), 0u);
}

TEST_F(InspectCommands, AnotherComputerActionInProgressRefusesAtOnce) {
  allow_control();
  {
    // Held on the test's own thread until the block ends, so a command that waited for the gate
    // instead of refusing would never return. The 5000 ms are within the allowed range, which
    // leaves the gate as the reason for the refusal; leaving the block frees it for the last call.
    auto held = computer::ACTION.try_lock();
    ASSERT_TRUE(held);
    const auto started = clock_->now();
    EXPECT_EQ(outcome(inspect()), computer::kActionBusy);
    EXPECT_EQ(outcome(observe(5000)), computer::kActionBusy);
    EXPECT_EQ(clock_->now(), started) << "the observation never started listening";
  }
  EXPECT_EQ(computer::desktop::accessibility::snapshots(app())->size(), 0u);
  EXPECT_EQ(outcome(inspect()), "ok") << "the gate is free again";
}

}  // namespace
