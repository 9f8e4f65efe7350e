// Opening and activating applications on scripted desktops: the entry points'
// codes (the host's main thread, NULL arguments, an entry with another
// identifier, an application that runs already, failures of the desktop), the
// 3 s wait on a manual clock with the work that lands after it doing nothing,
// and the activation step that waits for the application to be in front.
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/window_system/window_system_fake.hpp"
#include "platform/workspace/workspace_fake.hpp"
#include "src/computer/desktop/computer_activation.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "platform/facilities.hpp"
#include "support/runtime.hpp"
#include "tests/harness/fake_page.hpp"

namespace {

namespace ws = platform::window_system;
namespace activation = computer::activation;
namespace desktop = computer::desktop;
using namespace std::chrono_literals;

// A live process: the foreground rule wants the application alive.
const std::int32_t activation_self = static_cast<std::int32_t>(::getpid());
constexpr std::int32_t kActivationOther = 2;  // runs, with no installed entry
constexpr std::int32_t kActivationGone = 999999;

constexpr const char* kNotesPath = "/usr/share/applications/org.example.Notes.desktop";
constexpr const char* kAtlasPath = "/usr/share/applications/org.example.Atlas.desktop";

// Notes installed and running in front of nothing; Atlas installed, not running;
// a process with a window but no entry.
ws::World activation_world() {
  ws::World world;
  world.entries = {{"org.example.Notes.desktop", "Notes", kNotesPath}, {"org.example.Atlas.desktop", "Atlas", kAtlasPath}};
  world.running = {{activation_self, "org.example.Notes", "org.example.Notes.desktop", std::nullopt},
                   {kActivationOther, "stray", std::nullopt, std::nullopt}};
  return world;
}

// Work posted by a call, run when the test says.
class HeldWork {
 public:
  bool post(std::function<void()> work) {
    std::lock_guard hold(lock_);
    queue_.push_back(std::move(work));
    return true;
  }
  std::size_t size() const {
    std::lock_guard hold(lock_);
    return queue_.size();
  }
  void run_all() {
    std::deque<std::function<void()>> taken;
    {
      std::lock_guard hold(lock_);
      taken.swap(queue_);
    }
    for (auto& work : taken) work();
  }

 private:
  mutable std::mutex lock_;
  std::deque<std::function<void()>> queue_;
};

struct ActivationRig {
  std::shared_ptr<ws::FakeWindowSystem> system = std::make_shared<ws::FakeWindowSystem>(activation_world());
  std::shared_ptr<platform::workspace::FakeWorkspace> workspace = std::make_shared<platform::workspace::FakeWorkspace>();
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  bool main_thread = false;
  int posted = 0;
  HeldWork held;

  // Work runs at once where it is posted.
  activation::World at_once() {
    return {[this] { return main_thread; }, system, workspace, clock, [this](std::function<void()> work) {
              ++posted;
              work();
              return true;
            }};
  }
  // Work waits in `held`.
  activation::World holding() {
    return {[this] { return main_thread; }, system, workspace, clock,
            [this](std::function<void()> work) { return held.post(std::move(work)); }};
  }
};

TEST(ApplicationEntryPoints, CodesForEachSituation) {
  struct Case {
    const char* name;
    bool main_thread;
    std::function<void(ActivationRig&)> script;
    std::function<std::int32_t(const activation::World&)> call;
    std::int32_t code;
    bool posts;
    std::vector<std::string> launched;
    std::vector<std::int32_t> activated;
  };
  const auto open = [](const char* path, const char* id) {
    return [=](const activation::World& world) { return activation::open(world, path, id); };
  };
  const auto activate = [](std::int32_t pid) {
    return [=](const activation::World& world) { return activation::activate(world, pid); };
  };
  const auto nothing = [](ActivationRig&) {};
  const std::vector<Case> cases = {
      {"open on the main thread", true, nothing, open(kAtlasPath, "org.example.Atlas.desktop"), 2, false, {}, {}},
      {"activate on the main thread", true, nothing, activate(activation_self), 2, false, {}, {}},
      {"open without a path", false, nothing, open(nullptr, "org.example.Atlas.desktop"), 2, false, {}, {}},
      {"open without an identifier", false, nothing, open(kAtlasPath, nullptr), 2, false, {}, {}},
      {"open an entry that has another identifier", false, nothing, open(kAtlasPath, "org.example.Notes.desktop"), 1,
       false, {}, {}},
      {"open a path that is no installed entry", false, nothing,
       open("/tmp/org.example.Atlas.desktop", "org.example.Atlas.desktop"), 1, false, {}, {}},
      {"open an installed application", false, nothing, open(kAtlasPath, "org.example.Atlas.desktop"), 0, true,
       {kAtlasPath}, {}},
      {"open by a path spelled another way", false, nothing,
       open("/usr/share/applications/../applications/org.example.Atlas.desktop", "org.example.Atlas.desktop"), 0, true,
       {kAtlasPath}, {}},
      {"open an application that runs already", false, nothing, open(kNotesPath, "org.example.Notes.desktop"), 0, true,
       {}, {}},
      {"open when the launcher cannot start", false,
       [](ActivationRig& rig) { rig.workspace->fail_launch("gio: not found"); },
       open(kAtlasPath, "org.example.Atlas.desktop"), 1, true, {kAtlasPath}, {}},
      {"activate a running application", false, nothing, activate(activation_self), 0, true, {}, {activation_self}},
      {"activate a process that has quit", false, nothing, activate(kActivationGone), 1, true, {}, {}},
      {"activate a process without an entry", false, nothing, activate(kActivationOther), 1, true, {}, {}},
      {"activate when the window system refuses", false,
       [](ActivationRig& rig) { rig.system->change([](ws::World& w) { w.activation_failure = "no window"; }); },
       activate(activation_self), 1, true, {}, {activation_self}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActivationRig rig;
    rig.main_thread = c.main_thread;
    c.script(rig);
    EXPECT_EQ(c.call(rig.at_once()), c.code);
    EXPECT_EQ(rig.posted, c.posts ? 1 : 0);
    EXPECT_EQ(rig.workspace->launched(), c.launched);
    EXPECT_EQ(rig.system->activated(), c.activated);
  }
}

TEST(ApplicationEntryPoints, WorkThatCannotBeQueuedIsAFailureAtOnce) {
  ActivationRig rig;
  auto world = rig.at_once();
  world.post = [](std::function<void()>) { return false; };
  EXPECT_EQ(activation::activate(world, activation_self), 1);
  EXPECT_EQ(activation::open(world, kAtlasPath, "org.example.Atlas.desktop"), 1);
  EXPECT_TRUE(rig.system->activated().empty());
  EXPECT_TRUE(rig.workspace->launched().empty());
}

// Both entry points, each with what its work would have done.
struct SlowCase {
  const char* name;
  std::function<std::int32_t(const activation::World&)> call;
};

std::vector<SlowCase> slow_cases() {
  return {{"open", [](const activation::World& w) { return activation::open(w, kAtlasPath, "org.example.Atlas.desktop"); }},
          {"activate", [](const activation::World& w) { return activation::activate(w, activation_self); }}};
}

TEST(ApplicationEntryPoints, NoAnswerWithinThreeSecondsIsCodeThreeAndTheLateWorkDoesNothing) {
  for (const auto& c : slow_cases()) {
    SCOPED_TRACE(c.name);
    ActivationRig rig;
    const auto world = rig.holding();
    auto answer = std::async(std::launch::async, [&] { return c.call(world); });
    ASSERT_TRUE(runtime::await_sleepers(*rig.clock, 1));
    rig.clock->advance(2999ms);
    EXPECT_EQ(answer.wait_for(30ms), std::future_status::timeout) << "answered before the 3 s were up";
    rig.clock->advance(1ms);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 3);

    // The work runs after the caller gave up: nothing is launched or activated.
    ASSERT_EQ(rig.held.size(), 1u);
    rig.held.run_all();
    EXPECT_TRUE(rig.workspace->launched().empty());
    EXPECT_TRUE(rig.system->activated().empty());
  }
}

TEST(ApplicationEntryPoints, WorkThatEndsBeforeTheDeadlineGivesItsCode) {
  for (const auto& c : slow_cases()) {
    SCOPED_TRACE(c.name);
    ActivationRig rig;
    const auto world = rig.holding();
    auto answer = std::async(std::launch::async, [&] { return c.call(world); });
    ASSERT_TRUE(runtime::await_sleepers(*rig.clock, 1));
    rig.clock->advance(2900ms);
    rig.held.run_all();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 0);
    EXPECT_EQ(rig.workspace->launched().size() + rig.system->activated().size(), 1u);
  }
}

// The C entry points act through the bound application's facilities, refuse
// its main thread, and fail when nothing (or an application gone) is bound.
TEST(ApplicationEntryPoints, TheCEntryPointsActForTheBoundApplication) {
  activation::unbind();
  EXPECT_EQ(ov_computer_activate(activation_self), 1);
  EXPECT_EQ(ov_computer_open(kAtlasPath, "org.example.Atlas.desktop"), 1);

  auto system = std::make_shared<ws::FakeWindowSystem>(activation_world());
  auto workspace = std::make_shared<platform::workspace::FakeWorkspace>();
  {
    test_support::FakeApp app;
    auto facilities = platform::fake_facilities();
    facilities.window_system = system;
    facilities.workspace = workspace;
    ASSERT_TRUE(platform::install(app.app(), std::move(facilities)));
    activation::bind(app.app());

    EXPECT_EQ(ov_computer_activate(activation_self), 0);
    EXPECT_EQ(ov_computer_open(kAtlasPath, "org.example.Atlas.desktop"), 0);
    EXPECT_EQ(system->activated(), std::vector<std::int32_t>{activation_self});
    EXPECT_EQ(workspace->launched(), std::vector<std::string>{kAtlasPath});

    std::promise<std::pair<std::int32_t, std::int32_t>> on_main;
    app.app().post_to_main([&] {
      on_main.set_value({ov_computer_activate(activation_self), ov_computer_open(kAtlasPath, "org.example.Atlas.desktop")});
    });
    auto codes = on_main.get_future();
    ASSERT_EQ(codes.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(codes.get(), std::make_pair(2, 2));
    EXPECT_EQ(system->activated().size(), 1u) << "work was posted from the main thread";
    app.stop();
  }
  EXPECT_EQ(ov_computer_activate(activation_self), 1) << "the application is gone";
  activation::unbind();
}

// ---- the activation step ------------------------------------------------------

constexpr std::string_view kActivationPaused = "Computer Use is paused";

class ActivationStep : public ::testing::Test {
 public:  // the table's scripts reach the fixture's world
  ActivationStep() {
    system->change([](ws::World& w) {
      w.activation_moves_foreground = false;
      w.foreground = kActivationOther;
    });
  }

  // The step on its own thread, with the test's check, commit and entry point.
  std::future<support::Status> start() {
    return std::async(std::launch::async, [this] {
      return desktop::activate(
          *system, *clock, target,
          [this]() -> support::Status {
            ++checks;
            if (paused) return support::fail(std::string(kActivationPaused));
            return support::ok();
          },
          [this]() -> support::Result<computer::control::Permit> {
            auto permit = gate.lock();
            if (!permit) return support::fail("poisoned");
            return std::move(*permit);
          },
          [this](std::int32_t pid) {
            // The permit is held around the call: another thread cannot take it.
            held_during_call = !gate.try_lock().has_value();
            called.push_back(pid);
            return code;
          });
    });
  }
  // Moves the clock by `step` once the step sleeps.
  void advance(std::chrono::milliseconds step) {
    ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
    clock->advance(step);
  }

  std::shared_ptr<ws::FakeWindowSystem> system = std::make_shared<ws::FakeWindowSystem>(activation_world());
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  ws::RunningApplication target{activation_self, "org.example.Notes", "org.example.Notes.desktop", std::nullopt};
  license::PoisonMutex gate;
  std::atomic<bool> paused = false;
  std::atomic<int> checks = 0;
  std::int32_t code = 0;
  std::vector<std::int32_t> called;
  bool held_during_call = false;
};

TEST_F(ActivationStep, AnApplicationInFrontAfterOnePointNineSecondsSucceeds) {
  auto step = start();
  advance(1900ms);
  system->change([](ws::World& w) { w.foreground = activation_self; });
  clock->advance(25ms);  // its next look, at the latest, sees it in front
  ASSERT_EQ(step.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(step.get());
  EXPECT_EQ(called, std::vector<std::int32_t>{activation_self});
  EXPECT_TRUE(held_during_call);
  // Released once the call returned: the wait ran without the gate.
  EXPECT_TRUE(gate.try_lock().has_value());
}

TEST_F(ActivationStep, AnApplicationThatStaysBehindFailsAfterTwoSeconds) {
  auto step = start();
  advance(1975ms);
  EXPECT_EQ(step.wait_for(30ms), std::future_status::timeout) << "gave up before 2 s";
  clock->advance(25ms);
  ASSERT_EQ(step.wait_for(10s), std::future_status::ready);
  const auto result = step.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), desktop::kNotActive);
}

TEST_F(ActivationStep, APauseDuringTheWaitEndsItWithThePauseMessage) {
  auto step = start();
  advance(500ms);
  paused = true;
  clock->advance(25ms);
  ASSERT_EQ(step.wait_for(10s), std::future_status::ready);
  const auto result = step.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kActivationPaused);
}

TEST_F(ActivationStep, RefusalsBeforeTheCallAndAFailedCall) {
  struct Case {
    const char* name;
    std::function<void(ActivationStep&)> script;
    std::string_view message;
    bool calls;
  };
  const std::vector<Case> cases = {
      {"paused", [](ActivationStep& t) { t.paused = true; }, kActivationPaused, false},
      {"locked screen", [](ActivationStep& t) { t.system->change([](ws::World& w) { w.session = ws::Session::locked; }); },
       desktop::kDesktopRefusal, false},
      {"the entry point fails", [](ActivationStep& t) { t.code = 3; }, desktop::kNotActivated, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    paused = false;
    code = 0;
    called.clear();
    system->change([](ws::World& w) { w.session = ws::Session::active; });
    c.script(*this);
    const auto result = start().get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(called.empty(), !c.calls);
  }
}

}  // namespace
