// The collector on the manual clock with a scripted sampler and trust: when
// the first sample comes, a second start, ticks the sampler skips (a locked
// session, an action in progress), the reasons that switch collection off and
// what they save, invalid preferences until a pause, stops during the wait
// and during a sample; then the changes, the status and the lifecycle of the
// managed state (restore with and without trust and while signed out, the
// shut-down, the menu's way in, the storage root of both branches).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/facilities.hpp"
#include "src/guards/profile.hpp"
#include "src/workspace/private_storage.hpp"
#include "src/history/computer_history.hpp"
#include "support/json.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"

namespace {

namespace fs = std::filesystem;
namespace policy = computer_history::policy;
using computer_history::Runtime;
using namespace std::chrono_literals;

constexpr std::string_view kCollectorOwn = "edu.orvella.desk";
const policy::ComputerHistoryPreferences kCollecting{true, {"org.example.Notes"}, 1, 7};

struct CollectorScene {
  test_support::ScratchDir dir;
  fs::path folder = dir / "computer-history";
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::atomic<bool> trusted{true};
  std::atomic<int> samples{0};
  // What the next samples do; the default stores nothing and answers success.
  std::function<support::Status(Runtime&)> on_sample = [](Runtime&) { return support::ok(); };
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(
      folder, std::string(kCollectorOwn), nullptr,
      computer_history::Collector{
          [this](const std::shared_ptr<Runtime>& r, std::uint64_t) {
            auto answer = on_sample(*r);
            ++samples;
            return answer;
          },
          [this] { return trusted.load(); }, clock});

  CollectorScene() { EXPECT_TRUE(runtime->store().save(kCollecting)); }
  ~CollectorScene() { (void)runtime::block_on(runtime->stop()); }

  // Lets the waiting task's 15 s pass and waits for the sample it takes.
  void tick() {
    ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
    const int before = samples.load();
    clock->advance(computer_history::kSamplingInterval);
    ASSERT_TRUE(waits::until([&] { return samples.load() > before || !runtime->collecting(); }));
  }
  policy::ComputerHistoryPreferences stored() {
    return runtime->preferences().value_or(policy::ComputerHistoryPreferences{false, {"unreadable"}, 0, 0});
  }
};

TEST(HistoryCollector, TheFirstSampleComesFifteenSecondsAfterTheStart) {
  CollectorScene scene;
  ASSERT_TRUE(scene.runtime->start());
  EXPECT_TRUE(scene.runtime->collecting());
  EXPECT_EQ(scene.runtime->start().error(), computer_history::kAlreadyRunning);
  ASSERT_TRUE(runtime::await_sleepers(*scene.clock, 1));
  scene.clock->advance(14s);
  ASSERT_TRUE(runtime::await_sleepers_past(*scene.clock, 1, scene.clock->now(), waits::bound()))
      << "the wait saw 14 s pass and slept on";
  EXPECT_EQ(scene.samples.load(), 0);
  scene.clock->advance(1s);
  ASSERT_TRUE(waits::until([&] { return scene.samples.load() == 1; }));
  scene.tick();
  EXPECT_EQ(scene.samples.load(), 2);
  EXPECT_TRUE(scene.runtime->collecting());

  // A stop during the wait ends the task at once; a start after it succeeds.
  ASSERT_TRUE(runtime::await_sleepers(*scene.clock, 1));
  ASSERT_TRUE(runtime::block_on(scene.runtime->stop()));
  EXPECT_FALSE(scene.runtime->collecting());
  EXPECT_TRUE(scene.runtime->start());
}

TEST(HistoryCollector, TicksTheSamplerSkipsLeaveCollectionOnWithoutAnError) {
  for (const std::string skipped : {"Computer access requires your unlocked, active desktop session",
                                    "Another computer action is still in progress"}) {
    SCOPED_TRACE(skipped);
    CollectorScene scene;
    scene.on_sample = [skipped](Runtime&) { return support::fail(skipped); };
    ASSERT_TRUE(scene.runtime->start());
    scene.tick();
    scene.tick();
    EXPECT_EQ(scene.samples.load(), 2);
    EXPECT_TRUE(scene.runtime->collecting());
    EXPECT_EQ(scene.runtime->last_error(), std::nullopt);
    EXPECT_TRUE(scene.stored().enabled);
  }
}

TEST(HistoryCollector, ReasonsThatSwitchCollectionOffAreRecordedAndSaved) {
  struct Case {
    std::string name;
    std::function<void(CollectorScene&)> arrange;
    std::string reason;
    int samples;
  };
  const std::vector<Case> cases = {
      {"trust withdrawn before the tick", [](CollectorScene& s) { s.trusted = false; },
       std::string(computer_history::kConsentWithdrawn), 0},
      {"trust withdrawn during the sample",
       [](CollectorScene& s) {
         s.on_sample = [&s](Runtime&) {
           s.trusted = false;
           return support::ok();
         };
       },
       std::string(computer_history::kTrustWithdrawn), 1},
      {"the record step failed",
       [](CollectorScene& s) {
         s.on_sample = [](Runtime& r) {
           r.error(std::string("The local history database operation failed"));
           return support::fail(std::string("The local history database operation failed"));
         };
       },
       "The local history database operation failed", 1},
      {"the sample ended abnormally",
       [](CollectorScene& s) {
         s.on_sample = [](Runtime&) -> support::Status { throw std::runtime_error("lost"); };
       },
       std::string(computer_history::kCollectorStopped), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectorScene scene;
    c.arrange(scene);
    ASSERT_TRUE(scene.runtime->start());
    ASSERT_TRUE(runtime::await_sleepers(*scene.clock, 1));
    scene.clock->advance(computer_history::kSamplingInterval);
    ASSERT_TRUE(waits::until([&] { return !scene.runtime->collecting(); }));
    EXPECT_EQ(scene.samples.load(), c.samples);
    EXPECT_EQ(scene.runtime->last_error(), c.reason);
    auto after = kCollecting;
    after.enabled = false;
    EXPECT_EQ(scene.stored(), after);
  }
}

TEST(HistoryCollector, PreferencesThatAreGoneOrInvalidEndTheTask) {
  {
    SCOPED_TRACE("removed: the defaults, no error");
    CollectorScene scene;
    ASSERT_TRUE(scene.runtime->start());
    fs::remove(scene.folder / "preferences.json");
    scene.tick();
    ASSERT_TRUE(waits::until([&] { return !scene.runtime->collecting(); }));
    EXPECT_EQ(scene.samples.load(), 0);
    EXPECT_EQ(scene.runtime->last_error(), std::nullopt);
  }
  CollectorScene scene;
  ASSERT_TRUE(scene.runtime->start());
  std::ofstream(scene.folder / "preferences.json") << "{";
  scene.tick();
  ASSERT_TRUE(waits::until([&] { return !scene.runtime->collecting(); }));
  EXPECT_EQ(scene.runtime->last_error(), std::string(computer_history::kPreferencesInvalid));
  // The status answers the message until a pause replaces the file.
  auto status = runtime::block_on(scene.runtime->status());
  EXPECT_EQ(status ? std::string("a status") : status.error(), computer_history::kPreferencesInvalid);
  auto paused = runtime::block_on(scene.runtime->change(std::nullopt, false));
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->preferences, policy::ComputerHistoryPreferences{});
  EXPECT_EQ(paused->error, std::nullopt);
}

TEST(HistoryCollector, AStopDuringASampleEndsTheTaskWhenTheSampleReturns) {
  CollectorScene scene;
  std::promise<void> sampling;
  std::promise<void> release;
  auto released = release.get_future().share();
  scene.on_sample = [&](Runtime&) {
    sampling.set_value();
    released.wait();
    return support::ok();
  };
  ASSERT_TRUE(scene.runtime->start());
  ASSERT_TRUE(runtime::await_sleepers(*scene.clock, 1));
  scene.clock->advance(computer_history::kSamplingInterval);
  sampling.get_future().wait();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_TRUE(runtime::block_on(scene.runtime->stop()));
    stopped = true;
  });
  ASSERT_TRUE(waits::until([&] { return scene.runtime->stops_waiting() == 1 || stopped.load(); }));
  EXPECT_FALSE(stopped.load()) << "the stop waits for the sample";
  release.set_value();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(scene.runtime->collecting());
  EXPECT_EQ(scene.runtime->last_error(), std::nullopt);
  EXPECT_TRUE(scene.stored().enabled) << "a stop saves nothing";
}

TEST(HistoryChanges, UpdatePauseAndClearAsTheStatusShowsThem) {
  CollectorScene scene;
  ASSERT_TRUE(runtime::block_on(scene.runtime->change(std::nullopt, false)));
  auto updated = runtime::block_on(scene.runtime->change(kCollecting, false));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_TRUE(updated->collecting);
  EXPECT_EQ(updated->preferences, kCollecting);

  // A record lands; the status counts it and shows its time.
  scene.on_sample = [](Runtime& r) {
    const policy::ComputerHistoryRecord record{"00000000-0000-4000-8000-000000000001", r.now_ms(),
                                               "org.example.Notes", "Notes", "Dear reader", false};
    auto appended = r.store().append_authorized(record, r.now_ms(), 7, [] { return support::ok(); }, r,
                                                r.generation());
    if (appended && *appended) r.recorded(r.now_ms());
    return support::ok();
  };
  scene.tick();
  auto status = runtime::block_on(scene.runtime->status());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->record_count, 1u);
  EXPECT_EQ(status->last_recorded_at, scene.runtime->now_ms());
  EXPECT_EQ(support::json::OrderedJson(*status).dump(),
            R"({"supported":true,"accessibility":true,"collecting":true,"preferences":{"enabled":true,)"
            R"("allowedApps":["org.example.Notes"],"consentRevision":1,"retentionDays":7},"consentRevision":1,)"
            R"("recordCount":1,"lastRecordedAt":)" +
                std::to_string(scene.runtime->now_ms()) + R"(,"error":null})");

  // Two pauses in a row save the same preferences.
  auto paused = runtime::block_on(scene.runtime->change(std::nullopt, false));
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_FALSE(paused->collecting);
  EXPECT_EQ(paused->record_count, 1u);
  std::ifstream first(scene.folder / "preferences.json");
  const std::string once(std::istreambuf_iterator<char>(first), {});
  ASSERT_TRUE(runtime::block_on(scene.runtime->change(std::nullopt, false)));
  std::ifstream second(scene.folder / "preferences.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), once);
  EXPECT_NE(once.find(R"("enabled":false)"), std::string::npos);

  auto cleared = runtime::block_on(scene.runtime->change(std::nullopt, true));
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(cleared->collecting);
  EXPECT_EQ(cleared->record_count, 0u);
  EXPECT_EQ(cleared->last_recorded_at, std::nullopt);
  EXPECT_EQ(cleared->error, std::nullopt);
  EXPECT_EQ(cleared->preferences.allowed_apps, kCollecting.allowed_apps);
}

TEST(HistoryChanges, TurningCollectionOnWithoutTrustKeepsItPaused) {
  CollectorScene scene;
  auto earlier = kCollecting;
  earlier.retention_days = 30;
  earlier.enabled = false;
  ASSERT_TRUE(scene.runtime->store().save(earlier));
  scene.trusted = false;
  auto refused = runtime::block_on(scene.runtime->change(kCollecting, false));
  EXPECT_EQ(refused ? std::string("changed") : refused.error(), computer_history::kTextAccessUnavailable);
  EXPECT_EQ(scene.stored(), earlier) << "the earlier preferences saved again, with enabled false";
  auto status = runtime::block_on(scene.runtime->status());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->error, std::string(computer_history::kTrustRequired));
  EXPECT_FALSE(status->accessibility);
}

TEST(HistoryChanges, AFailedStoreStepSwitchesCollectionOffWithItsMessage) {
  CollectorScene scene;
  ASSERT_TRUE(scene.runtime->start());
  fs::create_directories(scene.folder / "history.sqlite3-wal");
  auto paused = runtime::block_on(scene.runtime->change(std::nullopt, false));
  EXPECT_EQ(paused ? std::string("paused") : paused.error(), computer_history::store::kIrregularDatabase);
  EXPECT_FALSE(scene.runtime->collecting());
  EXPECT_EQ(scene.runtime->last_error(), std::string(computer_history::store::kIrregularDatabase));
  EXPECT_FALSE(scene.stored().enabled);
  EXPECT_EQ(scene.stored().allowed_apps, kCollecting.allowed_apps);
}

TEST(HistoryChanges, TheMenusPauseAndResumeGoThroughTheSameChange) {
  CollectorScene scene;
  ASSERT_TRUE(runtime::block_on(scene.runtime->change(kCollecting, false)));
  auto paused = runtime::block_on(scene.runtime->change(std::nullopt, false));
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_FALSE(paused->collecting);
  // Resume: the stored preferences with "enabled" on, normalized.
  auto stored = scene.runtime->preferences();
  ASSERT_TRUE(stored);
  stored->enabled = true;
  auto resumed_with = policy::normalize(*stored, scene.runtime->own());
  ASSERT_TRUE(resumed_with);
  auto resumed = runtime::block_on(scene.runtime->change(*resumed_with, false));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(resumed->collecting);
  EXPECT_EQ(resumed->preferences, kCollecting);
}

TEST(HistoryChanges, AShutDownDuringAChangeWaitsAndStopsWhatItStarted) {
  test_support::FakeApp app;
  computer_history::ComputerHistoryState state;
  // No runtime yet: nothing to stop.
  EXPECT_TRUE(runtime::block_on(state.shutdown()));
  ASSERT_TRUE(state.runtime(app.app()));
  auto history = state.existing();
  ASSERT_TRUE(history);
  auto held = runtime::block_on(history->change_lock().lock());
  std::atomic<bool> done{false};
  std::thread down([&] {
    EXPECT_TRUE(runtime::block_on(state.shutdown()));
    done = true;
  });
  ASSERT_TRUE(waits::until([&] { return history->change_lock().waiting() == 1 || done.load(); }));
  EXPECT_FALSE(done.load());
  held = runtime::Mutex::Guard();
  down.join();
  EXPECT_FALSE(history->collecting());
  app.stop();
}

// A state whose neighbours the test scripts.
struct LifecycleScene {
  test_support::FakeApp app;
  std::atomic<bool> trusted{true};
  std::atomic<bool> signed_in{true};
  std::shared_ptr<computer_history::ComputerHistoryState> state =
      std::make_shared<computer_history::ComputerHistoryState>(computer_history::Neighbours{
          [](host::App&, const std::shared_ptr<Runtime>&, std::uint64_t) { return support::ok(); },
          [this](host::App&) { return trusted.load(); }, [this](host::App&) { return signed_in.load(); }});
  fs::path folder() { return app.app().dirs().app_data / "computer-history"; }
  ~LifecycleScene() {
    (void)runtime::block_on(state->shutdown());
    app.stop();
  }
};

TEST(HistoryLifecycle, TheRestoreStartsCollectionOnlyForASignedInStudentWithTrust) {
  {
    SCOPED_TRACE("signed out: nothing, not even the runtime");
    LifecycleScene scene;
    scene.signed_in = false;
    ASSERT_TRUE(computer_history::store::Store(scene.folder()).save(kCollecting));
    EXPECT_TRUE(runtime::block_on(scene.state->restore(scene.app.app())));
    EXPECT_EQ(scene.state->existing(), nullptr);
  }
  {
    SCOPED_TRACE("enabled and trusted: collecting");
    LifecycleScene scene;
    ASSERT_TRUE(computer_history::store::Store(scene.folder()).save(kCollecting));
    EXPECT_TRUE(runtime::block_on(scene.state->restore(scene.app.app())));
    ASSERT_TRUE(scene.state->existing());
    EXPECT_TRUE(scene.state->existing()->collecting());
    EXPECT_TRUE(runtime::block_on(scene.state->restore(scene.app.app()))) << "already collecting: nothing more";
  }
  {
    SCOPED_TRACE("enabled without trust: switched off with its reason");
    LifecycleScene scene;
    scene.trusted = false;
    ASSERT_TRUE(computer_history::store::Store(scene.folder()).save(kCollecting));
    EXPECT_TRUE(runtime::block_on(scene.state->restore(scene.app.app())));
    auto history = scene.state->existing();
    ASSERT_TRUE(history);
    EXPECT_FALSE(history->collecting());
    EXPECT_EQ(history->last_error(), std::string(computer_history::kRestoreWithoutTrust));
    EXPECT_FALSE(history->preferences()->enabled);
  }
}

TEST(HistoryLifecycle, WithoutAProfileTheHistoryLivesInTheApplicationDataFolder) {
  LifecycleScene scene;
  ASSERT_FALSE(private_storage::PROFILE.is_set());
  auto history = scene.state->runtime(scene.app.app());
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ((*history)->directory(), scene.folder());
  EXPECT_FALSE(fs::exists(scene.folder())) << "nothing is created by the lookup";
  // The menu offers no history while no private storage is open.
  EXPECT_EQ(computer_history::menu_runtime(scene.app.app()).error(), private_storage::kLocked);
  EXPECT_EQ(runtime::block_on(computer_history::recents_for_app(scene.app.app())).error(), private_storage::kLocked);
}

TEST(HistoryLifecycle, OnceAProfileWasOpenedThePrivateRootDecides) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a process of its own: the profile cell is written once per process.
  EXPECT_EXIT(
      {
        test_support::FakeApp app;
        computer_history::ComputerHistoryState state;
        private_storage::Profile profile;
        profile.storage_root = "/nonexistent/volume";
        private_storage::PROFILE.set(profile);
        private_storage::register_root(&private_storage::mounted_root);
        private_storage::LOCKED = true;
        const auto history = state.runtime(app.app());
        const bool locked = !history && history.error() == private_storage::kLocked;
        app.stop();
        std::exit(locked ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
