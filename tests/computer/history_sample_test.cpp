// History samples on a scripted desktop, accessibility tree and manual clock:
// the record one keeps, and every change before, during or after the
// inspection and inside the store's transaction that must stop it, with what
// is then written, recorded as the collector's error, or read of the other
// application.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/accessibility/accessibility_fake.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "src/computer/actions/computer_history_sample.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "platform/facilities.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

namespace ax = platform::accessibility;
namespace ws = platform::window_system;
namespace desktop = computer::desktop;
namespace store = computer_history::store;
using computer_history::policy::ComputerHistoryRecord;

// Live processes, as the foreground rule wants the application alive.
const std::int32_t kSamplePid = static_cast<std::int32_t>(::getpid());
const std::int32_t kOtherPid = static_cast<std::int32_t>(::getppid());
constexpr std::string_view kSampleOwn = "edu.orvella.desk";
constexpr std::string_view kSampledNotes = "org.example.Notes.desktop";
constexpr std::string_view kNotInFront =
    "The selected application is no longer in the foreground; try again when it is active";
constexpr std::string_view kAllowingNotes =
    R"({"enabled":true,"allowedApps":["org.example.Notes.desktop"],"consentRevision":1,"retentionDays":7})";

// The scripted desktop, with the test's steps run at chosen calls: the first
// look at the window list is the inspection's, just before its walk; the third
// look at the installed entries is the inspection's last description of the
// application, after its last check.
class SteppedDesktop final : public ws::WindowSystem {
 public:
  explicit SteppedDesktop(ws::FakeWindowSystem& world) : world_(world) {}

  std::function<void(int)> on_windows = [](int) {};
  std::function<void(int)> on_entries = [](int) {};

  ws::Status status() override { return world_.status(); }
  support::Result<std::vector<ws::Window>> windows() override {
    on_windows(++windows_calls_);
    return world_.windows();
  }
  ws::Session session() override { return world_.session(); }
  std::vector<ws::RunningApplication> running() override { return world_.running(); }
  std::optional<std::int32_t> foreground() override { return world_.foreground(); }
  bool accessibility_answers() override { return world_.accessibility_answers(); }
  bool screen_readable() override { return world_.screen_readable(); }
  std::vector<ws::DesktopEntry> entries() override {
    on_entries(++entries_calls_);
    return world_.entries();
  }
  std::optional<std::string> icon_png(const ws::DesktopEntry& entry) override { return world_.icon_png(entry); }
  support::Status activate(std::int32_t pid) override { return world_.activate(pid); }

 private:
  ws::FakeWindowSystem& world_;
  int windows_calls_ = 0;
  int entries_calls_ = 0;
};

// The in-memory store with the test's steps run as the transaction begins and
// right after the caller's re-check, and a database failure on request.
class SteppedStore final : public store::Store {
 public:
  using Store::Store;

  std::function<void()> on_begin = [] {};
  std::function<void()> after_recheck = [] {};
  std::optional<std::string> database_failure;
  store::MemoryStore kept{directory()};

  store::Appended append_authorized(ComputerHistoryRecord record, std::int64_t now_ms, std::uint32_t retention_days,
                                    const store::Recheck& recheck, const store::CollectionRun& runtime,
                                    std::uint64_t generation) override {
    on_begin();
    if (database_failure) return std::unexpected(store::Failure{*database_failure});
    const store::Recheck stepped = [&] {
      auto answer = recheck();
      after_recheck();
      return answer;
    };
    return kept.append_authorized(std::move(record), now_ms, retention_days, stepped, runtime, generation);
  }
};

// Notes in front with one window; Atlas running behind it.
ws::World sample_world() {
  ws::World scripted;
  scripted.entries = {{std::string(kSampledNotes), "Notes", "/usr/share/applications/org.example.Notes.desktop"},
                      {"org.example.Atlas.desktop", "Atlas", "/usr/share/applications/org.example.Atlas.desktop"}};
  scripted.running = {{kSamplePid, "org.example.Notes", std::string(kSampledNotes), std::nullopt},
                      {kOtherPid, "org.example.Atlas", "org.example.Atlas.desktop", std::nullopt}};
  scripted.foreground = kSamplePid;
  scripted.windows = std::vector<ws::Window>{{41, kSamplePid, ws::normal_layer, true, {10, 20, 640, 480}}};
  return scripted;
}

// Notes' focused window "Draft" holding a field "Dear reader".
void script_notes(ax::FakeAccessibility& fake, ax::Element app, ax::Element window, ax::Element field) {
  fake.adopt(app, window);
  fake.adopt(window, field);
  fake.set(window, ax::kTitle, std::string("Draft"));
  fake.set(field, ax::kValue, std::string("Dear reader"));
  fake.set(app, ax::kFocusedWindow, window);
}

struct SampleScene {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<ax::FakeAccessibility> fake = std::make_shared<ax::FakeAccessibility>(clock);
  ws::FakeWindowSystem world;
  SteppedDesktop system{world};
  desktop::accessibility::Snapshots snapshots{fake, clock};
  test_support::ScratchDir dir;
  std::shared_ptr<SteppedStore> store = std::make_shared<SteppedStore>(dir.path());
  computer_history::Runtime history{dir.path(), std::string(kSampleOwn), store};
  std::uint64_t generation = history.generation();
  ax::Element app = fake->app(kSamplePid);
  ax::Element window = fake->add(kSamplePid, "AXWindow");
  ax::Element field = fake->add(kSamplePid, "AXTextField");

  SampleScene() {
    world.set_world(sample_world());
    script_notes(*fake, app, window, field);
    // Reading takes time, so a capture taken after the walk is later than one
    // taken before it.
    fake->set_read_cost(std::chrono::milliseconds(3));
    write_preferences(kAllowingNotes);
  }

  void write_preferences(std::string_view json) const {
    std::ofstream(dir / "preferences.json", std::ios::trunc) << json;
  }

  std::int64_t wall_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall_now().time_since_epoch()).count();
  }

  support::Status sample() { return computer::history_sample(system, snapshots, *clock, history, generation); }
};

TEST(HistorySample, KeepsOneRecordOfTheWindowTextCapturedAfterTheInspection) {
  SampleScene scene;
  const auto before = scene.wall_ms();
  auto sampled = scene.sample();
  ASSERT_TRUE(sampled) << sampled.error();
  const auto after = scene.wall_ms();

  const auto rows = scene.store->kept.rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.bundle_id, kSampledNotes);
  EXPECT_EQ(row.application, "Notes");
  EXPECT_EQ(row.text, "Draft\nDear reader");
  EXPECT_FALSE(row.truncated);
  EXPECT_TRUE(store::uuid_text(row.id) && row.id.size() == 36 && row.id[14] == '4') << row.id;
  EXPECT_EQ(row.id.find_first_of("ABCDEF"), std::string::npos) << "lower-case text";
  EXPECT_GT(row.captured_at, before) << "the clock is read after the walk";
  EXPECT_LE(row.captured_at, after);
  EXPECT_EQ(scene.history.last_recorded(), row.captured_at);
  EXPECT_EQ(scene.history.last_error(), std::nullopt);
  EXPECT_EQ(scene.snapshots.size(), 1u) << "the inspection is saved for later actions";
}

TEST(HistorySample, TheSameTextTwentySecondsLaterIsNoNewRecord) {
  SampleScene scene;
  ASSERT_TRUE(scene.sample());
  const auto first = scene.history.last_recorded();
  scene.clock->advance(std::chrono::seconds(20));
  auto again = scene.sample();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(scene.store->kept.rows().size(), 1u);
  EXPECT_EQ(scene.history.last_recorded(), first);

  // A changed text is a new record.
  scene.fake->set(scene.field, ax::kValue, std::string("Dear editor"));
  scene.clock->advance(std::chrono::seconds(20));
  ASSERT_TRUE(scene.sample());
  EXPECT_EQ(scene.store->kept.rows().size(), 2u);
  EXPECT_GT(scene.history.last_recorded(), first);
}

TEST(HistorySample, EveryChangeThatStopsASampleAndWhatItLeaves) {
  struct Case {
    std::string name;
    std::function<void(SampleScene&)> before;
    std::string error;
    bool recorded = false;     // the message becomes the collector's last error
    bool reads_window = true;  // the other application's tree was read
    std::size_t rows = 0;
  };
  // Each step below lands at one point of the sample.
  const auto during_inspection = [](std::function<void(SampleScene&)> step) {
    return [step](SampleScene& s) {
      s.system.on_windows = [&s, step](int call) {
        if (call == 1) step(s);
      };
    };
  };
  const auto after_inspection = [](std::function<void(SampleScene&)> step) {
    return [step](SampleScene& s) {
      s.system.on_entries = [&s, step](int call) {
        if (call == 3) step(s);
      };
    };
  };
  const auto in_transaction = [](std::function<void(SampleScene&)> step) {
    return [step](SampleScene& s) { s.store->on_begin = [&s, step] { step(s); }; };
  };
  const auto after_recheck = [](std::function<void(SampleScene&)> step) {
    return [step](SampleScene& s) { s.store->after_recheck = [&s, step] { step(s); }; };
  };
  const auto pause = [](SampleScene& s) { s.history.advance_generation(); };
  const auto switch_away = [](SampleScene& s) { s.world.change([](ws::World& w) { w.foreground = kOtherPid; }); };
  const auto withdraw_trust = [](SampleScene& s) { s.world.change([](ws::World& w) { w.accessibility = false; }); };
  const auto disallow = [](SampleScene& s) {
    s.write_preferences(R"({"enabled":true,"allowedApps":["org.example.Atlas.desktop"],"consentRevision":1,)"
                        R"("retentionDays":7})");
  };
  const std::string not_allowed(computer_history::policy::kNotAllowed);
  const std::string changed(computer_history::kCollectionChanged);
  const std::string trust(desktop::kTrustWithdrawn);

  const std::vector<Case> cases = {
      {"no application in front",
       [](SampleScene& s) { s.world.change([](ws::World& w) { w.foreground = std::nullopt; }); },
       std::string(desktop::kNoForeground), false, false},
      {"the application in front has no desktop entry",
       [](SampleScene& s) { s.world.change([](ws::World& w) { w.running[0].entry = std::nullopt; }); },
       std::string(desktop::kNoIdentity), false, false},
      {"history paused",
       [](SampleScene& s) {
         s.write_preferences(R"({"enabled":false,"allowedApps":[],"consentRevision":1,"retentionDays":7})");
       },
       std::string(computer_history::policy::kPaused), false, false},
      {"the application in front is not allowed", disallow, not_allowed, false, false},
      {"the application in front is Orvella itself",
       [](SampleScene& s) { s.world.change([](ws::World& w) { w.running[0].entry = "edu.orvella.desk.desktop"; }); },
       not_allowed, false, false},
      {"unreadable preferences", [](SampleScene& s) { s.write_preferences("{"); },
       std::string(computer_history::kPreferencesInvalid), false, false},
      {"the desktop no longer trusts us", withdraw_trust, trust, false, false},
      {"the accessibility facility no longer trusts us", [](SampleScene& s) { s.fake->set_trusted(false); }, trust,
       false, false},
      {"a locked desktop",
       [](SampleScene& s) { s.world.change([](ws::World& w) { w.session = ws::Session::locked; }); },
       std::string(desktop::kDesktopRefusal), false, false},
      {"collection stopped during the inspection", during_inspection(pause), changed},
      {"another application came in front during the inspection", during_inspection(switch_away),
       std::string(kNotInFront)},
      {"trust withdrawn during the inspection", during_inspection(withdraw_trust), trust},
      {"the application disallowed during the inspection", during_inspection(disallow), not_allowed},
      {"the application disallowed after the inspection", after_inspection(disallow), not_allowed, true},
      {"collection stopped after the inspection", after_inspection(pause), changed},
      {"a broken write lock",
       [](SampleScene& s) {
         try {
           auto held = s.history.write_lock().lock();
           throw std::runtime_error("a writer ended abnormally");
         } catch (const std::runtime_error&) {
         }
       },
       std::string(desktop::kHistoryStorageUnavailable), true},
      {"the store's re-check finds another application in front", in_transaction(switch_away),
       std::string(kNotInFront)},
      {"the store's re-check finds collection stopped", in_transaction(pause), changed},
      {"collection stopped after the re-check, before the commit", after_recheck(pause),
       std::string(store::kChangedBeforeCommit)},
      {"the database fails", [](SampleScene& s) { s.store->database_failure = std::string(store::kDatabaseFailed); },
       std::string(store::kDatabaseFailed), true},
      {"a window without readable text",
       [](SampleScene& s) {
         s.fake->set(s.window, ax::kTitle, std::string(" \t"));
         s.fake->set(s.field, ax::kValue, std::string("\n\u00a0"));
       },
       "", false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleScene scene;
    c.before(scene);
    const auto earlier_error = scene.history.last_error();
    auto sampled = scene.sample();
    if (c.error.empty()) {
      ASSERT_TRUE(sampled) << sampled.error();
    } else {
      ASSERT_FALSE(sampled);
      EXPECT_EQ(sampled.error(), c.error);
    }
    EXPECT_EQ(scene.store->kept.rows().size(), c.rows);
    EXPECT_EQ(scene.history.last_error(), c.recorded ? std::optional(c.error) : earlier_error);
    if (c.rows == 0) {
      EXPECT_EQ(scene.history.last_recorded(), std::nullopt);
    }
    EXPECT_EQ(!scene.fake->reads().empty(), c.reads_window) << "what was read of the other application";
    if (!c.reads_window) {
      EXPECT_EQ(scene.snapshots.size(), 0u);
    }
    // Only a saved inspection keeps references.
    if (scene.snapshots.size() == 0) {
      EXPECT_EQ(scene.fake->outstanding(), 0) << "a reference was kept";
    }
  }
}

TEST(HistorySample, TheApplicationsSampleUsesItsFacilitiesAndItsSavedInspections) {
  // A wall clock far from the system's, so that a capture time shows which clock gave it.
  const support::Clock::Wall start{std::chrono::seconds(1'600'000'000)};
  auto clock = std::make_shared<support::ManualClock>(start);
  auto fake = std::make_shared<ax::FakeAccessibility>(clock);
  script_notes(*fake, fake->app(kSamplePid), fake->add(kSamplePid, "AXWindow"), fake->add(kSamplePid, "AXTextField"));
  test_support::ScratchDir dir;
  std::ofstream(dir / "preferences.json") << kAllowingNotes;
  auto kept = std::make_shared<store::MemoryStore>(dir.path());
  auto history = std::make_shared<computer_history::Runtime>(dir.path(), std::string(kSampleOwn), kept);

  test_support::FakeApp app;
  auto facilities = platform::fake_facilities();
  facilities.clock = clock;
  facilities.window_system = std::make_shared<ws::FakeWindowSystem>(sample_world());
  facilities.accessibility = fake;
  ASSERT_TRUE(platform::install(app.app(), std::move(facilities)));
  desktop::accessibility::install_snapshots(app.app(), fake, clock);

  clock->advance(std::chrono::seconds(5));
  auto sampled = computer::history_sample(app.app(), history, history->generation());
  ASSERT_TRUE(sampled) << sampled.error();
  const auto rows = kept->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].captured_at, 1'600'000'005'000);
  EXPECT_EQ(desktop::accessibility::snapshots(app.app())->size(), 1u);
  app.stop();
}

TEST(HistorySample, AnActionInProgressRefusesTheSampleBeforeAnythingIsRead) {
  SampleScene scene;
  std::promise<void> taken;
  std::promise<void> done;
  // Another operation holds the gate on a thread of its own.
  std::thread operation([&] {
    auto held = computer::ACTION.try_lock();
    taken.set_value();
    done.get_future().wait();
  });
  taken.get_future().wait();
  auto sampled = scene.sample();
  done.set_value();
  operation.join();

  ASSERT_FALSE(sampled);
  EXPECT_EQ(sampled.error(), computer::kActionBusy);
  EXPECT_TRUE(scene.fake->reads().empty());
  EXPECT_TRUE(scene.store->kept.rows().empty());
  EXPECT_EQ(scene.history.last_error(), std::nullopt);
  // Once it is let go, the next sample runs.
  auto next = scene.sample();
  EXPECT_TRUE(next) << next.error();
  EXPECT_EQ(scene.store->kept.rows().size(), 1u);
}

}  // namespace
