// `computer_act` called by the main page on a scripted desktop, with the
// recording stub helper: the order of its checks, the "input.act" payload as
// the helper receives it, the window looked up twice, opening with the launch
// wait on the manual clock, one operation at a time, a pause while the helper
// works, the recent applications, and the desktop log that never holds what
// the agent types.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accessibility/accessibility_fake.hpp"
#include "platform/facilities.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "platform/workspace/workspace_fake.hpp"
#include "src/app/commands.hpp"
#include "src/computer/actions/computer_act.hpp"
#include "src/computer/desktop/computer_activation.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/computer/link/computer_tasks.hpp"
#include "src/commands/caller.hpp"
#include "src/log/logging.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/stub_helper.hpp"
#include "tests/harness/waits.hpp"

namespace {

namespace ws = platform::window_system;
namespace desktop = computer::desktop;
using test_support::Json;
using namespace std::chrono_literals;

// Live processes: the foreground rule wants the application alive.
const std::int32_t act_notes_pid = static_cast<std::int32_t>(::getpid());
// The parent process gives a second pid that differs from the test's own, so the two applications
// cannot be mistaken for each other.
const std::int32_t act_atlas_pid = static_cast<std::int32_t>(::getppid());
// Comes back as the text 4194310 after "windowId" in the expected payloads.
constexpr std::uint32_t kNotesWindow = 4194310;
// The milliseconds matter: the helper's payload carries this time in seconds, as 1766000000.123,
// so a launch time cut to whole seconds would fail the comparison.
constexpr std::int64_t kNotesLaunched = 1766000000123;  // ms since 1970
constexpr const char* kNotes = "org.example.Notes.desktop";
constexpr const char* kAtlas = "org.example.Atlas.desktop";
// The refusal for a position outside the window, compared with the reply character for character.
constexpr std::string_view kOutside = "Choose a position inside the selected application's active window";

// The scripted desktop seen through a wrapper that counts the looks at the
// window list, the trust and the running applications, and runs the test's
// step right after each look at the window list or at the trust (so the world
// can change between two). Setting a step counts its looks afresh.
class ObservedDesktop final : public ws::WindowSystem {
 public:
  explicit ObservedDesktop(std::shared_ptr<ws::FakeWindowSystem> inner) : inner_(std::move(inner)) {}

  // The step and the count change under one lock, so the next look is number 1 for the new step.
  // An empty function switches the step off.
  void after_window_look(std::function<void(std::size_t look)> step) {
    std::lock_guard hold(lock_);
    window_looks_ = 0;
    after_look_ = std::move(step);
  }
  // The same right after each look at the accessibility trust.
  void after_trust_look(std::function<void(std::size_t look)> step) {
    std::lock_guard hold(lock_);
    trust_looks_ = 0;
    after_trust_ = std::move(step);
  }
  // The counters are atomic because a test polls them while the command runs on another thread.
  std::size_t window_looks() const { return window_looks_; }
  std::size_t running_looks() const { return running_looks_; }

  ws::Status status() override { return inner_->status(); }
  // The rows are read before the step runs, so a change made by the step is not in this answer but
  // in the next one. A step that moves the window after look 1 thus lets look 1 see the old place
  // and look 2 the new one.
  support::Result<std::vector<ws::Window>> windows() override {
    auto rows = inner_->windows();
    const std::size_t look = ++window_looks_;
    std::function<void(std::size_t)> step;
    {
      // The step is copied under the lock and called without it. A step that called back into this
      // object would otherwise wait for a lock its own thread holds.
      std::lock_guard hold(lock_);
      step = after_look_;
    }
    if (step) step(look);
    return rows;
  }
  ws::Session session() override { return inner_->session(); }
  std::vector<ws::RunningApplication> running() override {
    // Counted before the list is read, so the count alone does not show that a pass is over; the
    // launch helpers below also wait for the sleeper on the clock.
    ++running_looks_;
    return inner_->running();
  }
  std::optional<std::int32_t> foreground() override { return inner_->foreground(); }
  // Works like the window look: the answer is taken first, so a step that withdraws the trust
  // after look 1 leaves that look true and changes the next.
  bool accessibility_answers() override {
    const bool trusted = inner_->accessibility_answers();
    const std::size_t look = ++trust_looks_;
    std::function<void(std::size_t)> step;
    {
      std::lock_guard hold(lock_);
      step = after_trust_;
    }
    if (step) step(look);
    return trusted;
  }
  bool screen_readable() override { return inner_->screen_readable(); }
  std::vector<ws::DesktopEntry> entries() override { return inner_->entries(); }
  std::optional<std::string> icon_png(const ws::DesktopEntry& entry) override { return inner_->icon_png(entry); }
  support::Status activate(std::int32_t pid) override { return inner_->activate(pid); }

 private:
  // The same object as the fixture's `fake_desktop_`, so changes the test makes there show through
  // this wrapper.
  std::shared_ptr<ws::FakeWindowSystem> inner_;
  std::mutex lock_;
  std::function<void(std::size_t)> after_look_;
  std::function<void(std::size_t)> after_trust_;
  std::atomic<std::size_t> window_looks_{0};
  std::atomic<std::size_t> trust_looks_{0};
  std::atomic<std::size_t> running_looks_{0};
};

ws::RunningApplication notes_running() {
  return {act_notes_pid, "org.example.Notes", std::string(kNotes), kNotesLaunched};
}
ws::RunningApplication atlas_running() {
  // Launched five seconds after Notes, so the two differ in launch time as well as in pid.
  return {act_atlas_pid, "org.example.Atlas", std::string(kAtlas), kNotesLaunched + 5000};
}
// The bounds are x 10, y 20, width 640 and height 480, so the window ends at x = 650 and y = 500.
// The points in the tables below are chosen around these edges.
ws::Window notes_window() { return {kNotesWindow, act_notes_pid, 0, true, {10, 20, 640, 480}}; }

// Sets up an application whose page calls `computer_act` against a scripted desktop, with time
// that moves only when a test advances it. Tests change the world through `fake_desktop_` or
// `change`, while the command sees it through the counting wrapper.
class ActCommand : public ::testing::Test {
 public:  // the tables' scripts reach the fixture's world
  void SetUp() override {
    // The control state lives outside the fixture, so what an earlier test left in it has to go
    // before this one begins.
    computer::control::testing::reset();
    // The entries need real files behind them: opening an application whose file is missing is
    // refused, as a case further down shows.
    for (const char* id : {kNotes, kAtlas})
      std::ofstream(entries_.path() / id) << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=true\n";
    fake_desktop_->set_world(world());
    auto facilities = platform::fake_facilities();
    // The wrapper takes the place of the plain fake, so the command's looks at the desktop are
    // counted.
    facilities.window_system = desktop_;
    // The pointers are taken before the facilities are moved into the application, and they share
    // ownership, so the tests steer the same objects that the command uses. A facility of another
    // type gives null, which the assertion below catches.
    clock_ = std::dynamic_pointer_cast<support::ManualClock>(facilities.clock);
    workspace_ = std::dynamic_pointer_cast<platform::workspace::FakeWorkspace>(facilities.workspace);
    accessibility_ = std::dynamic_pointer_cast<platform::accessibility::FakeAccessibility>(facilities.accessibility);
    ASSERT_TRUE(clock_ && workspace_ && accessibility_);
    ASSERT_TRUE(platform::install(app(), std::move(facilities)));
    app().set_command_handler(commands::make_command_builder());
    computer::activation::bind(app());
    // The page is opened with the label "main" because the command refuses other pages, as the
    // first row of the order test checks.
    page_.emplace(test_support::FakePage::open(app(), "main", "orvella://localhost/"));
    allow_control(true);
  }
  // Runs even when SetUp stopped early, hence the check of `clock_` before it is used. The loop
  // advances the clock by 10 s per round for at most 50 rounds and ends as soon as the pool is
  // idle.
  void TearDown() override {
    // A wait a failed test left behind reaches its deadline instead of holding
    // Computer Use's pool.
    for (int i = 0; clock_ && i < 50 && !computer_tasks::wait_idle(20); ++i) clock_->advance(10s);
    // Work still under way is finished before the activation is unbound and the application
    // stopped.
    EXPECT_TRUE(computer::control::testing::settle());
    computer::activation::unbind();
    fake_.stop();
  }

  host::App& app() { return fake_.app(); }
  test_support::FakePage& page() { return *page_; }

  // Notes runs with one window, in front; Atlas is installed and not running.
  ws::World world() const {
    ws::World w;
    w.entries = {{kNotes, "Notes", (entries_.path() / kNotes).string()},
                 {kAtlas, "Atlas", (entries_.path() / kAtlas).string()}};
    w.running = {notes_running()};
    // The window list is optional: an empty list means that there are no windows, while a missing
    // one means that the list could not be had. The refusals for the two differ.
    w.windows = std::vector<ws::Window>{notes_window()};
    w.foreground = act_notes_pid;
    return w;
  }
  template <class F>
  void change(F&& f) {
    fake_desktop_->change(std::forward<F>(f));
  }

  // Rewrites the whole preferences file, so switching control on or off goes through the file that
  // the command's check depends on.
  void allow_control(bool on) {
    computer::policy::ComputerPreferences preferences;
    preferences.control_enabled = on;
    preferences.all_apps = true;
    preferences.consent_revision = 1;
    ASSERT_TRUE(computer::write(app().dirs().app_data / "computer-access.json", preferences));
  }

  // Returns without waiting, for tests that have to act while the command runs: advance the clock,
  // cancel, or let the helper answer.
  test_support::PendingCall start(const Json& action, const char* bundle_id = kNotes) {
    return page().invoke("computer_act", {{"bundleId", bundle_id}, {"action", action}});
  }
  // Waits for the reply, so it does not suit an action that sleeps on the manual clock: nothing
  // would advance it meanwhile.
  test_support::CallResult act(const Json& action, const char* bundle_id = kNotes) {
    return page().call("computer_act", {{"bundleId", bundle_id}, {"action", action}});
  }
  // Folds a reply into one string so that a table can compare success and refusal alike. A status
  // "posted" becomes "ok: posted", and the prefix keeps it apart from an error text.
  static std::string outcome(const test_support::CallResult& reply) {
    return reply.ok ? "ok: " + reply.value.at("status").get<std::string>() : reply.error_text();
  }

  // Starts `action` for Atlas, which is not running, and returns once the
  // launch wait's first pass has looked for it (the looks at the running
  // applications so far: the target's, the open's own, the pass's) and the
  // wait sleeps on the clock.
  test_support::PendingCall start_launch(const Json& action) {
    // Taken before the call starts, so that looks made by earlier steps of the test do not count
    // towards the three.
    const auto looks = desktop_->running_looks();
    auto pending = start(action, kAtlas);
    EXPECT_TRUE(waits::until([&] { return desktop_->running_looks() >= looks + 3; })) << "no first pass";
    // The test may advance the clock only once the wait sleeps on it; an advance made earlier
    // would not count for a sleep that begins afterwards.
    EXPECT_TRUE(runtime::await_sleepers(*clock_, 1));
    return pending;
  }
  // One poll later: returns once the next pass has looked and the wait sleeps again.
  void next_pass() {
    // Only for a wait that goes on: after a pass that finds the application or gives up there is
    // no new sleeper, and the last line would fail.
    const auto looks = desktop_->running_looks();
    clock_->advance(100ms);
    EXPECT_TRUE(waits::until([&] { return desktop_->running_looks() > looks; })) << "no next pass";
    EXPECT_TRUE(runtime::await_sleepers(*clock_, 1));
  }

  // The payloads of the "input.act" requests the helper received, as written.
  std::vector<std::string> input_payloads() const {
    // Cuts the payload out of the raw line instead of parsing it, so the tests can check the order
    // of the members and the spelling of numbers such as 480.0, which parsing could hide.
    std::vector<std::string> found;
    for (const auto& line : stub_.records("line")) {
      auto text = line.value("text", std::string());
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      // Requests for other actions are passed over, so the counts taken by the tests are counts of
      // inputs alone.
      if (text.find(R"("action":"input.act")") == std::string::npos) continue;
      const auto at = text.find(R"("payload":)");
      if (at == std::string::npos || text.back() != '}') continue;
      // The payload runs from here to just before the closing brace of the request. In
      // {"action":"input.act","payload":{}} the member name starts at 22 and is 10 characters
      // long, so `from` is 32; the line has 35 characters, and 35 - 1 - 32 = 2 gives "{}".
      const auto from = at + std::string_view(R"("payload":)").size();
      found.push_back(text.substr(from, text.size() - 1 - from));
    }
    return found;
  }
  // The ids come in the order of the list, latest first: after Notes and then Atlas were opened it
  // is Atlas, Notes. A list that cannot be read is reported and gives no ids.
  std::vector<std::string> recent() {
    auto list = computer::control::recent_for_app(app());
    EXPECT_TRUE(list);
    std::vector<std::string> ids;
    if (list)
      for (const auto& application : *list) ids.push_back(application.bundle_id);
    return ids;
  }

  test_support::StubHelper stub_;
  test_support::ScratchDir entries_;
  // Has to stand before `desktop_`, whose initializer uses it: members are initialized in the
  // order of their declaration.
  std::shared_ptr<ws::FakeWindowSystem> fake_desktop_ = std::make_shared<ws::FakeWindowSystem>();
  std::shared_ptr<platform::accessibility::FakeAccessibility> accessibility_;
  std::shared_ptr<ObservedDesktop> desktop_ = std::make_shared<ObservedDesktop>(fake_desktop_);
  std::shared_ptr<support::ManualClock> clock_;
  std::shared_ptr<platform::workspace::FakeWorkspace> workspace_;

 private:
  test_support::FakeApp fake_;
  // Optional because the page can be opened only in SetUp, after the application has its
  // facilities and command handler. Declared after `fake_`, it is destroyed before the application
  // it belongs to.
  std::optional<test_support::FakePage> page_;
};

// Taking doubles makes whole numbers floating-point in the JSON too, as the expected payload's
// 200.0 shows.
Json notes_click(double x, double y) { return {{"type", "click"}, {"x", x}, {"y", y}, {"right", false}}; }

// Each row sets its own fault and every later one; the reply is the first
// fault's refusal. Nothing reaches the helper, nothing is recorded, and the
// window list is not looked at before the window's own checks.
TEST_F(ActCommand, TheChecksRunInTheirOrderAndTheFirstRefusalIsTheReply) {
  // `set` brings the fault about just before the call, and `message` is the refusal expected when
  // this is the first fault present.
  struct Fault {
    const char* name;
    std::function<void(ActCommand&)> set;
    std::string message;
  };
  // The page, the two flags and the gate concern the call and not the scripted desktop, so the
  // rows reach them by reference and they have to outlive the table.
  std::optional<test_support::FakePage> foreign;
  bool foreign_caller = false;
  bool invalid_action = false;
  bool point_outside = false;
  std::optional<computer::ActionGate::Guard> gate_held;
  // The order of the rows is the claim under test. A row shows that its check comes before those
  // of all rows below it, so a new check belongs at the place where the command makes it.
  const std::vector<Fault> faults = {
      {"a page other than the main one", [&](ActCommand&) { foreign_caller = true; },
       std::string(commands::kComputerAccessOnly)},
      {"an action beyond its limits", [&](ActCommand&) { invalid_action = true; },
       "Pointer motion must last between 100 and 2000 milliseconds"},
      {"Computer Use paused",
       [](ActCommand& t) {
         // The directory may not exist yet, and a stream does not create it; without it the pause
         // would silently not be written.
         std::filesystem::create_directories(t.app().dirs().app_data);
         std::ofstream(t.app().dirs().app_data / "computer-control.json") << R"({"paused":true,"epoch":0})";
       },
       std::string(computer::control::kPaused)},
      {"control switched off", [](ActCommand& t) { t.allow_control(false); }, std::string(computer::kFeatureOff)},
      {"another operation under way",
       [&](ActCommand&) {
         // The guard is moved out of the lambda into `gate_held`, since the gate has to stay taken
         // during the call that follows.
         auto held = computer::ACTION.try_lock();
         ASSERT_TRUE(held);
         gate_held.emplace(std::move(*held));
       },
       std::string(computer::kActionBusy)},
      {"no accessibility trust", [](ActCommand& t) { t.change([](ws::World& w) { w.accessibility = false; }); },
       std::string(desktop::kNotTrusted)},
      {"the accessibility facility cannot read trees", [](ActCommand& t) { t.accessibility_->set_trusted(false); },
       std::string(desktop::kNotTrusted)},
      {"the application not running", [](ActCommand& t) { t.change([](ws::World& w) { w.running.clear(); }); },
       std::string(desktop::kNotRunning)},
      {"a locked screen", [](ActCommand& t) { t.change([](ws::World& w) { w.session = ws::Session::locked; }); },
       std::string(desktop::kDesktopRefusal)},
      {"no window", [](ActCommand& t) { t.change([](ws::World& w) { w.windows->clear(); }); },
       std::string(desktop::kNoAvailableWindow)},
      {"a point outside the window", [&](ActCommand&) { point_outside = true; }, std::string(kOutside)},
      {"no launch time",
       [](ActCommand& t) {
         // Works on whatever applications are left. In rows up to "the application not running"
         // the list is already empty here and the loop does nothing.
         t.change([](ws::World& w) {
           for (auto& running : w.running) running.launched.reset();
         });
       },
       std::string(desktop::kNoLaunchIdentity)},
  };
  // A second page of the same application that differs in its label, which is what the first check
  // turns on.
  foreign.emplace(test_support::FakePage::open(app(), "notes", "orvella://localhost/"));
  // The first fault that needs the window list.
  constexpr std::size_t kFirstWindowFault = 9;
  // Row `first` sets faults `first` to the last. For "control switched off", index 3, the faults 3
  // to 11 are present and 0 to 2 are not, so the reply has to be that of index 3.
  for (std::size_t first = 0; first < faults.size(); ++first) {
    SCOPED_TRACE(faults[first].name);
    // Work of the previous row is finished before the state is reset, so that it cannot change the
    // fresh state afterwards.
    ASSERT_TRUE(computer::control::testing::settle());
    computer::control::testing::reset();
    // A pause is also kept in this file, so it has to go along with the state in memory; else the
    // rows after "Computer Use paused" would still be refused as paused.
    std::filesystem::remove(app().dirs().app_data / "computer-control.json");
    fake_desktop_->set_world(world());
    accessibility_->set_trusted(true);
    allow_control(true);
    foreign_caller = invalid_action = point_outside = false;
    // The faults are set on a restored world and in the order of the table, so each finds the
    // state that it expects to change.
    for (std::size_t i = first; i < faults.size(); ++i) faults[i].set(*this);
    const auto looks = desktop_->window_looks();

    // Each fault just misses its limit: x = 5 lies left of the window's edge at 10, and 99 ms is
    // one below the shortest motion allowed. The other values, 100 and 300, pass.
    Json action = {{"type", "move"}, {"x", point_outside ? 5.0 : 100.0}, {"y", 200.0},
                   {"durationMs", invalid_action ? 99 : 300}};
    auto& caller = foreign_caller ? *foreign : page();
    const auto reply = caller.call("computer_act", {{"bundleId", kNotes}, {"action", action}});
    // Frees the gate, since the rows after "another operation under way" do not set that fault and
    // expect the gate to be open.
    gate_held.reset();

    EXPECT_EQ(outcome(reply), faults[first].message);
    EXPECT_TRUE(input_payloads().empty()) << "input was sent";
    // The stub counts over the whole test, so zero here also covers the rows before.
    EXPECT_EQ(stub_.launches(), 0u) << "the helper was started";
    EXPECT_TRUE(recent().empty()) << "a refused action was recorded";
    // Indexes 0 to 8 are refused without a look at the window list; from "no window" on, the check
    // itself needs it.
    if (first < kFirstWindowFault) {
      EXPECT_EQ(desktop_->window_looks(), looks) << "the window list was read";
    }
  }

  // With every fault gone the same action is posted.
  ASSERT_TRUE(computer::control::testing::settle());
  computer::control::testing::reset();
  std::filesystem::remove(app().dirs().app_data / "computer-control.json");
  fake_desktop_->set_world(world());
  accessibility_->set_trusted(true);
  allow_control(true);
  // The counterpart of the refusals: it shows that the rows were stopped by their faults and not
  // by something else in the setup.
  const auto posted = act({{"type", "move"}, {"x", 100.0}, {"y", 200.0}, {"durationMs", 300}});
  EXPECT_EQ(outcome(posted), "ok: posted");
  EXPECT_EQ(input_payloads().size(), 1u);
}

// The ticket is the page's expected epoch when it gives one: an epoch a cancel
// has left behind is refused at admission, the current one is acted under.
TEST_F(ActCommand, AnExpectedEpochACancelLeftBehindIsRefusedBeforeAnyWork) {
  // Read before the cancel, which moves the epoch on by one; the last call of this test therefore
  // names `old_epoch + 1`.
  const auto old_epoch = computer::control::EPOCH.load();
  ASSERT_TRUE(page().call("computer_cancel", {{"expectedEpoch", old_epoch}}).ok);
  ASSERT_TRUE(computer::control::testing::settle());
  const auto looks = desktop_->window_looks();
  const auto stale = page().call("computer_act",
                                 {{"bundleId", kNotes}, {"action", notes_click(100, 200)}, {"expectedEpoch", old_epoch}});
  EXPECT_EQ(outcome(stale), computer::control::kChanged);
  // An unchanged count shows that the refusal came before the desktop's windows were looked at.
  EXPECT_EQ(desktop_->window_looks(), looks);
  EXPECT_TRUE(input_payloads().empty());
  const auto current = page().call(
      "computer_act", {{"bundleId", kNotes}, {"action", notes_click(100, 200)}, {"expectedEpoch", old_epoch + 1}});
  EXPECT_EQ(outcome(current), "ok: posted");
  EXPECT_EQ(input_payloads().size(), 1u);
}

TEST_F(ActCommand, InputIsSentAsThePayloadTheHelperExpectsOrRefusedBeforeAnythingIsSent) {
  const std::string pid = std::to_string(act_notes_pid);
  // The payload is compared as text, so the members stand in alphabetical order and the bounds are
  // written as floating-point numbers.
  const std::string window = R"("bounds":{"height":480.0,"width":640.0,"x":10.0,"y":20.0})";
  // Ends right after "windowId": so that each row can append the number of the window or null.
  const std::string tail = R"(,"bundleId":"org.example.Notes.desktop","launch":1766000000.123,"pid":)" + pid +
                           R"(,"strictFocus":false,"windowId":)";
  // `window` tells whether Notes has a window in this row, and `sent` decides whether `expected`
  // is read as a payload or as a refusal.
  struct Case {
    const char* name;
    bool window;
    Json action;
    std::string expected;  // the payload, or the refusal
    bool sent;
  };
  // The left and top edges belong to the window, the right and bottom ones do not. The drag from
  // (10, 20) to (649.5, 499.5) is sent, while x = 650 and y = 500 are refused. A key may go to an
  // application without a window, with null bounds and window number; typed text may not.
  const std::vector<Case> cases = {
      {"click", true, notes_click(100.5, 200),
       R"({"action":{"right":false,"type":"click","x":100.5,"y":200.0},)" + window + tail + "4194310}", true},
      {"drag", true,
       {{"type", "drag"}, {"fromX", 10}, {"fromY", 20}, {"toX", 649.5}, {"toY", 499.5}, {"durationMs", 400}},
       R"({"action":{"durationMs":400,"fromX":10.0,"fromY":20.0,"toX":649.5,"toY":499.5,"type":"drag"},)" + window +
           tail + "4194310}",
       true},
      {"key with a window", true, {{"type", "key"}, {"key", "Enter"}, {"modifiers", {"Shift"}}},
       R"({"action":{"key":"Enter","modifiers":["Shift"],"type":"key"},)" + window + tail + "4194310}", true},
      {"key without a window", false, {{"type", "key"}, {"key", "a"}, {"modifiers", Json::array()}},
       R"({"action":{"key":"a","modifiers":[],"type":"key"},"bounds":null)" + tail + "null}", true},
      {"type without a window", false, {{"type", "type"}, {"text", "hello"}}, std::string(desktop::kNoAvailableWindow),
       false},
      {"click on the right edge", true, notes_click(650, 200), std::string(kOutside), false},
      {"click on the bottom edge", true, notes_click(100, 500), std::string(kOutside), false},
      {"drag ending outside", true,
       {{"type", "drag"}, {"fromX", 100}, {"fromY", 200}, {"toX", 700}, {"toY", 200}, {"durationMs", 400}},
       std::string(kOutside), false},
      {"scroll outside", true, {{"type", "scroll"}, {"x", 9.5}, {"y", 200}, {"dx", 0}, {"dy", -40}},
       std::string(kOutside), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_desktop_->set_world(world());
    if (!c.window) change([](ws::World& w) { w.windows->clear(); });
    // The stub keeps the requests of the earlier rows, so each row compares with the count from
    // before its own call.
    const auto before = input_payloads().size();
    const auto reply = act(c.action);
    const auto payloads = input_payloads();
    if (c.sent) {
      ASSERT_TRUE(reply.ok) << reply.error_text();
      EXPECT_EQ(reply.value.at("status"), "posted");
      EXPECT_EQ(reply.value.at("application").at("bundleId"), kNotes);
      EXPECT_TRUE(reply.value.at("inspection").is_null());
      EXPECT_TRUE(reply.value.at("inspectionError").is_null());
      ASSERT_EQ(payloads.size(), before + 1);
      EXPECT_EQ(payloads.back(), c.expected);
    } else {
      EXPECT_EQ(outcome(reply), c.expected);
      EXPECT_EQ(payloads.size(), before) << "input was sent";
    }
  }
  // Several inputs went to Notes and it is listed once: a repeated use does not add a second
  // entry.
  EXPECT_EQ(recent(), std::vector<std::string>{kNotes});
}

// What changes between the two looks at the window list (or right after the
// first) stops the input before it is sent.
TEST_F(ActCommand, AWindowOrApplicationThatChangesBetweenTheTwoLooksStopsTheInput) {
  // `after_look` is the look after which the change is made. With the default 1 the second look
  // sees it; with 2 both looks have already passed.
  struct Case {
    const char* name;
    bool window_at_first;
    Json action;
    std::function<void(ws::World&)> between;  // none: Computer Use is paused
    std::string message;
    std::size_t after_look = 1;
  };
  // A key is accepted without a window, so it can test that one which appears or goes away between
  // the looks still counts as a change.
  const Json key = {{"type", "key"}, {"key", "Tab"}, {"modifiers", Json::array()}};
  // Even half a point of growth is refused, so the bounds have to match exactly. A new window
  // number is refused too although the bounds stay the same.
  const std::vector<Case> cases = {
      {"moved by one point", true, notes_click(100, 200), [](ws::World& w) { w.windows->front().bounds.x += 1; },
       std::string(desktop::kInputWindowChanged)},
      {"grown by half a point", true, notes_click(100, 200),
       [](ws::World& w) { w.windows->front().bounds.height += 0.5; }, std::string(desktop::kInputWindowChanged)},
      {"another window number", true, notes_click(100, 200), [](ws::World& w) { w.windows->front().number += 1; },
       std::string(desktop::kInputWindowChanged)},
      {"the window closed", true, key, [](ws::World& w) { w.windows->clear(); },
       std::string(desktop::kInputWindowChanged)},
      {"a window appeared", false, key, [](ws::World& w) { w.windows = std::vector<ws::Window>{notes_window()}; },
       std::string(desktop::kInputWindowChanged)},
      {"the application quit", true, notes_click(100, 200), [](ws::World& w) { w.running.clear(); },
       std::string(desktop::kClosed)},
      {"the screen locked", true, notes_click(100, 200), [](ws::World& w) { w.session = ws::Session::locked; },
       std::string(desktop::kDesktopRefusal)},
      {"the window list gone", true, notes_click(100, 200), [](ws::World& w) { w.windows.reset(); },
       std::string(desktop::kNoWindowList)},
      // After both looks only the commit right before the request can see it.
      {"paused after the second look", true, notes_click(100, 200), nullptr, std::string(computer::control::kPaused),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_desktop_->set_world(world());
    if (!c.window_at_first) change([](ws::World& w) { w.windows->clear(); });
    // The step acts at one look only; at any other it returns, so a change such as moving the
    // window by one is not applied twice.
    desktop_->after_window_look([&](std::size_t look) {
      if (look != c.after_look) return;
      if (c.between)
        change(c.between);
      else
        ASSERT_TRUE(computer::control::change(app(), true, std::nullopt));  // a pause
    });
    EXPECT_EQ(outcome(act(c.action)), c.message);
    // The step refers to this row's case, so it is taken out before the row ends.
    desktop_->after_window_look({});
    // No count from before is needed here, since no row of this table may send anything.
    EXPECT_TRUE(input_payloads().empty()) << "input was sent";
  }
  EXPECT_TRUE(recent().empty());
}

TEST_F(ActCommand, OpeningARunningApplicationChangesNothingAndOpeningAnotherWaitsForItOnTheClock) {
  // Notes runs: opened at once, neither launched nor brought forward.
  change([](ws::World& w) { w.foreground.reset(); });
  // With nothing in front beforehand, "foreground" false in the reply shows that opening did not
  // bring Notes forward.
  const auto opened = act({{"type", "open"}});
  ASSERT_TRUE(opened.ok) << opened.error_text();
  EXPECT_EQ(opened.value.at("status"), "opened");
  EXPECT_EQ(opened.value.at("application").at("foreground"), false);
  EXPECT_TRUE(workspace_->launched().empty());
  EXPECT_TRUE(fake_desktop_->activated().empty());

  // Atlas is launched, looked for on each pass and found on the third.
  auto pending = start_launch({{"type", "open"}});
  // The workspace is given the path of the entry file, not the application's id.
  EXPECT_EQ(workspace_->launched(), std::vector<std::string>{(entries_.path() / kAtlas).string()});
  next_pass();
  next_pass();
  change([](ws::World& w) { w.running.push_back(atlas_running()); });
  // A plain advance and not `next_pass`: this pass finds Atlas and ends the wait, so no new
  // sleeper would appear.
  clock_->advance(100ms);
  const auto launched = pending.wait();
  ASSERT_TRUE(launched);
  ASSERT_TRUE(launched->ok) << launched->error_text();
  EXPECT_EQ(launched->value.at("status"), "opened");
  EXPECT_EQ(launched->value.at("application").at("bundleId"), kAtlas);
  EXPECT_TRUE(fake_desktop_->activated().empty()) << "opening brought it forward";
  // Opening counts as use even though no input was sent, and the later of the two stands first.
  EXPECT_EQ(recent(), (std::vector<std::string>{kAtlas, kNotes}));
  EXPECT_TRUE(input_payloads().empty());
}

TEST_F(ActCommand, ALaunchWaitEndsAtItsDeadlineWithoutALastLookOrAtTheNextPassAfterACancel) {
  // `during` runs while the wait sleeps, and `advance` then wakes it. `looks_again` tells whether
  // the running applications may be read once more before the refusal.
  struct Case {
    const char* name;
    std::function<void(ActCommand&)> during;
    std::chrono::milliseconds advance;
    std::string message;
    bool looks_again;
  };
  const std::vector<Case> cases = {
      {"the deadline", [](ActCommand&) {}, 10s, std::string(desktop::kLaunchNotReady), false},
      {"a cancel",
       [](ActCommand& t) {
         // The epoch is read just before the cancel so that the cancel itself is not refused as
         // outdated. It is the waiting launch whose ticket is then left behind.
         const auto epoch = computer::control::EPOCH.load();
         const auto cancelled = t.page().call("computer_cancel", {{"expectedEpoch", epoch}});
         ASSERT_TRUE(cancelled.ok) << cancelled.error_text();
       },
       100ms, std::string(computer::control::kChanged), false},
      {"a locked screen",
       [](ActCommand& t) { t.change([](ws::World& w) { w.session = ws::Session::locked; }); }, 100ms,
       std::string(desktop::kDesktopRefusal), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_desktop_->set_world(world());
    // The workspace keeps the launches of the earlier rows, so the row checks for one more and not
    // for a total.
    const auto launches = workspace_->launched().size();
    auto pending = start_launch({{"type", "activate"}});
    EXPECT_EQ(workspace_->launched().size(), launches + 1);
    next_pass();
    c.during(*this);
    // Taken while the wait sleeps, so any further look counted below was made after the clock
    // moved.
    const auto looks = desktop_->running_looks();
    clock_->advance(c.advance);
    const auto reply = pending.wait();
    ASSERT_TRUE(reply);
    EXPECT_EQ(outcome(*reply), c.message);
    EXPECT_EQ(desktop_->running_looks() > looks, c.looks_again);
    EXPECT_TRUE(fake_desktop_->activated().empty());
    // The finished row leaves nothing running that could sleep on the clock or look at the desktop
    // during the next one.
    ASSERT_TRUE(computer::control::testing::settle());
  }
  EXPECT_TRUE(recent().empty());
}

TEST_F(ActCommand, ActivatingAnApplicationThatIsNotRunningLaunchesItWaitsAndBringsItForward) {
  // Nothing is in front at the start, so "foreground" true in the reply comes from the activation
  // and not from the scripted world.
  change([](ws::World& w) { w.foreground.reset(); });
  auto pending = start_launch({{"type", "activate"}});
  EXPECT_EQ(workspace_->launched().size(), 1u);
  change([](ws::World& w) { w.running.push_back(atlas_running()); });
  clock_->advance(100ms);
  const auto reply = pending.wait();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->ok) << reply->error_text();
  EXPECT_EQ(reply->value.at("status"), "activated");
  EXPECT_EQ(reply->value.at("application").at("foreground"), true);
  // One entry with the pid of Atlas: it was brought forward once, after the wait had found it
  // running.
  EXPECT_EQ(fake_desktop_->activated(), std::vector<std::int32_t>{act_atlas_pid});
  EXPECT_EQ(recent(), std::vector<std::string>{kAtlas});
}

TEST_F(ActCommand, OpeningRefusesWhatIsNotInstalledOrCannotBeStarted) {
  struct Case {
    const char* name;
    std::function<void(ActCommand&)> script;
    std::string message;
    bool launches;
  };
  // Changes of the desktop after the action's first look at the trust, before
  // the launch's own checks.
  const auto then = [](std::function<void(ws::World&)> step) {
    // The outer lambda is the row's script and has returned by the time the step runs, so the step
    // holds its own copy of the change. Only the fixture is held by reference, as it outlives
    // both.
    return [step](ActCommand& t) {
      t.desktop_->after_trust_look([&t, step](std::size_t look) {
        // Look 1 still answers yes and lets the action begin; the launch's own look then finds the
        // change. This is why withdrawn trust gives `kLaunchTrustRevoked` here but `kNotTrusted`
        // in the last row, where it is gone before the first look.
        if (look == 1) t.change(step);
      });
    };
  };
  // Atlas is the second of the two entries, so `pop_back` and `back` touch it and leave Notes
  // alone. A launcher that fails still counts as a launch, because it was called.
  const std::vector<Case> cases = {
      {"trust revoked before the launch", then([](ws::World& w) { w.accessibility = false; }),
       std::string(desktop::kLaunchTrustRevoked), false},
      {"the screen locked before the launch", then([](ws::World& w) { w.session = ws::Session::locked; }),
       std::string(desktop::kDesktopRefusal), false},
      {"no entry", [](ActCommand& t) { t.change([](ws::World& w) { w.entries.pop_back(); }); },
       std::string(desktop::kNotInstalled), false},
      {"the entry file is gone", [](ActCommand& t) { std::filesystem::remove(t.entries_.path() / kAtlas); },
       std::string(desktop::kInstalledMismatch), false},
      {"an entry without a file", [](ActCommand& t) { t.change([](ws::World& w) { w.entries.back().path.clear(); }); },
       std::string(desktop::kNoInstalledPath), false},
      {"the launcher fails", [](ActCommand& t) { t.workspace_->fail_launch("gio: not found"); },
       std::string(desktop::kNotOpened), true},
      {"trust withdrawn", [](ActCommand& t) { t.change([](ws::World& w) { w.accessibility = false; }); },
       std::string(desktop::kNotTrusted), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_desktop_->set_world(world());
    // Written again for each row because one of the rows deletes it.
    std::ofstream(entries_.path() / kAtlas) << "[Desktop Entry]\nType=Application\nName=Atlas\nExec=true\n";
    // Clears the failure that an earlier row may have set, so launches succeed unless the row says
    // otherwise.
    workspace_->fail_launch(std::nullopt);
    const auto launched = workspace_->launched().size();
    c.script(*this);
    EXPECT_EQ(outcome(act({{"type", "open"}}, kAtlas)), c.message);
    desktop_->after_trust_look({});
    EXPECT_EQ(workspace_->launched().size() > launched, c.launches);
  }
  EXPECT_TRUE(recent().empty());
}

// The helper holds the input while a second action is refused at once and
// Computer Use is paused; the posted input then fails with the pause.
TEST_F(ActCommand, OneOperationAtATimeAndAPauseWhileTheHelperWorksFailsThePostedInput) {
  // The stub keeps the request without answering, which holds the first action open for as long as
  // the test needs.
  stub_.script({{"actions", {{"input.act", {{"do", "hold"}}}}}});
  auto first = start(notes_click(100, 200));
  // The helper has the input by now, so the gate is taken and the pause below comes after the
  // input was sent.
  ASSERT_TRUE(waits::until([&] { return stub_.records("held").size() == 1; }));

  EXPECT_EQ(outcome(act(notes_click(120, 220))), computer::kActionBusy);
  // The gate is shared by all applications and kinds of action: opening Atlas is refused while a
  // click on Notes is under way.
  EXPECT_EQ(outcome(act({{"type", "open"}}, kAtlas)), computer::kActionBusy);
  EXPECT_TRUE(workspace_->launched().empty());

  ASSERT_TRUE(computer::control::change(app(), true, std::nullopt));
  // Gives the running link to the helper, from which the pid for the signal is taken.
  auto client = computer_helper::testing::current();
  ASSERT_TRUE(client);
  ::kill(client->pid(), SIGUSR1);  // the stub answers what it holds
  const auto reply = first.wait();
  ASSERT_TRUE(reply);
  // The helper does answer, yet the reply is the pause: the control state is checked again after
  // the input was posted.
  EXPECT_EQ(outcome(*reply), computer::control::kPaused);
  EXPECT_EQ(input_payloads().size(), 1u) << "the input was sent once";
  EXPECT_TRUE(recent().empty()) << "a failed action was recorded";
}

// The helper never answers: the action fails at the action channel's 45 s
// (on the link's clock) with the link's own text, and the gate is free again.
TEST_F(ActCommand, AHelperThatNeverAnswersFailsTheActionAtItsDeadlineAndFreesTheGate) {
  auto link_clock = std::make_shared<support::ManualClock>();
  // Set before the first action starts the helper, so the link measures its deadline on this
  // clock. It is separate from `clock_`, and advancing one leaves the other alone.
  computer_helper::testing::set_clock(link_clock);
  stub_.script({{"actions", {{"input.act", {{"do", "hang"}}}}}});
  auto pending = start(notes_click(100, 200));
  ASSERT_TRUE(waits::until([&] { return stub_.received("input.act") == 1; }));
  // The deadline has to be asleep on the clock before the clock moves, or the steps below would
  // not count towards it.
  ASSERT_TRUE(runtime::await_sleepers(*link_clock, 1));
  link_clock->advance(44999ms);
  // A short wait in real time, enough to notice a reply that came too early. The two advances,
  // 44999 ms and 1 ms, then add up to the 45 s exactly.
  EXPECT_FALSE(pending.wait(50ms)) << "gave up before 45 s";
  link_clock->advance(1ms);
  const auto reply = pending.wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(outcome(*reply), computer_helper::kCancelled);
  // The guard is a temporary that ends with the statement, so the check itself does not keep the
  // gate.
  EXPECT_TRUE(computer::ACTION.try_lock().has_value()) << "the action gate is still held";
  EXPECT_TRUE(recent().empty());
  // The stopped helper's grace before it is killed, should it linger.
  (void)runtime::await_sleepers(*link_clock, 1, 200ms);
  // Lets the grace run out on the link's clock. The wait before it may find no sleeper when the
  // helper has already gone, so its result is not used.
  link_clock->advance(500ms);
}

// What the agent types stays out of the desktop log, every level of every
// target written, whether the input is posted or refused.
TEST_F(ActCommand, TypedTextNeverReachesTheDesktopLog) {
  // Stands in all three typed texts below, so one search of the log covers the posted input and
  // both refusals.
  const std::string marker = "zq-typed-marker-5521";
  test_support::ScratchDir logs;
  // The filter is in place before logging starts, and "trace" lets the most detailed messages
  // through.
  test_support::ScopedEnv everything(logging::FILTER_VARIABLE, "trace");
  logging::reset_for_tests();
  {
    // The guard's scope closes before the files are read, so logging has ended by the time they
    // are searched.
    auto guard = logging::init(logs.path(), logging::InitOptions{.console_fd = -1, .panic_hook = false});
    ASSERT_TRUE(guard);
    // A line known to be logged. Without it an empty log would pass the search for the marker.
    support::log::debug("orvella::act_test", "the log is live");
    EXPECT_EQ(outcome(act({{"type", "type"}, {"text", marker}})), "ok: posted");
    change([](ws::World& w) { w.windows->clear(); });
    EXPECT_EQ(outcome(act({{"type", "type"}, {"text", marker + " again"}})), desktop::kNoAvailableWindow);
    fake_desktop_->set_world(world());
    // Moves the window between the two looks, so this text is refused late, after the command has
    // already worked with it.
    desktop_->after_window_look([this](std::size_t look) {
      if (look == 1) change([](ws::World& w) { w.windows->front().bounds.y += 1; });
    });
    EXPECT_EQ(outcome(act({{"type", "type"}, {"text", marker + " once more"}})), desktop::kInputWindowChanged);
    desktop_->after_window_look({});
  }
  logging::reset_for_tests();
  std::string text;
  // Reads every file in the directory, so the check does not depend on how the log files are named
  // or split.
  for (const auto& file : std::filesystem::directory_iterator(logs.path())) {
    std::ifstream in(file.path());
    text += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(text.find("the log is live"), std::string::npos) << "the log was not written";
  EXPECT_EQ(text.find(marker), std::string::npos) << text;
  // Of the three actions only the first reached the helper. That its payload holds the marker
  // shows that the text did pass through the command, so its absence from the log means something.
  ASSERT_EQ(input_payloads().size(), 1u);
  EXPECT_NE(input_payloads().front().find(marker), std::string::npos) << "the helper did not get the text";
}

}  // namespace
