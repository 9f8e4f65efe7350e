// The Computer Use control gate: its file, its decisions and epochs, tickets and
// permits, reconnection after a failed mirror and its recovery. The helper is
// the recording stub; no local service is owned unless a test says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <functional>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "platform/facilities.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "src/browser/browser_eval.hpp"
#include "src/computer/capture/computer_capture.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/quit/task_shutdown.hpp"
#include "support/files.hpp"
#include "support/runtime.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/stub_helper.hpp"
#include "tests/harness/waits.hpp"

namespace {

using computer::control::change;
using computer::control::ComputerControlStatus;
using computer::control::status;
using computer::control::Ticket;
using test_support::Json;
using namespace std::chrono_literals;

// An application whose control events are recorded, with the stub helper and
// a scripted desktop on a manual clock.
class ControlGate : public ::testing::Test {
 protected:
  // The control state is global to the process, so it is reset before the new application is set
  // up. The clock is taken out of the facilities before they are moved into install(), and the
  // listeners are in place before a test makes its first decision.
  void SetUp() override {
    computer::control::testing::reset();
    auto facilities = platform::fake_facilities();
    // The desktop is shared with the fixture, so a test can change the session or the
    // Accessibility answer after installation.
    facilities.window_system = desktop_;
    clock_ = std::dynamic_pointer_cast<support::ManualClock>(facilities.clock);
    ASSERT_TRUE(clock_);
    ASSERT_TRUE(platform::install(app(), std::move(facilities)));
    for (auto name : {computer::control::kStateEvent, computer::control::kSyncErrorEvent,
                      computer::control::kSharingStoppedEvent}) {
      // The name is captured by value because the loop variable changes with the next round while
      // the listener stays. Events can arrive on another thread, hence the lock around the list.
      app().listen(std::string(name), [this, name](const host::Event& event) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), event.payload});
      });
    }
  }
  // Synchronization has to settle while the application still runs, as its work sends events
  // through that application. Only then is the application stopped.
  void TearDown() override {
    EXPECT_TRUE(computer::control::testing::settle());
    fake_.stop();
  }

  host::App& app() { return fake_.app(); }
  std::filesystem::path file() { return app().dirs().app_data / "computer-control.json"; }
  // The directory is created first, since an output stream does not create missing parents. The
  // stream is a temporary, so it is flushed and closed at the end of its statement and the gate
  // can read the whole text at once.
  void write(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  // A file that cannot be read gives nullopt, and so does a directory at its path. Tests use that
  // to show that nothing was saved.
  std::optional<std::string> stored() {
    auto text = support::files::read_bounded(file(), 4096);
    return text ? std::optional(*text) : std::nullopt;
  }
  // Switches control on for all applications with consent given. A failed ASSERT in here leaves
  // this helper and not the calling test.
  void allow_control() {
    computer::policy::ComputerPreferences on;
    on.control_enabled = true;
    on.all_apps = true;
    on.consent_revision = 1;
    ASSERT_TRUE(computer::write(app().dirs().app_data / "computer-access.json", on));
  }
  // The events of one name since the last call, once synchronization settled.
  std::vector<Json> taken(std::string_view name) {
    // The order matters: settle() lets the synchronization finish, sync() lets its events reach
    // the listeners, and only then is the lock taken. Holding the lock while waiting would block
    // the listeners, which need it to record.
    EXPECT_TRUE(computer::control::testing::settle());
    fake_.sync();
    std::lock_guard lock(mutex_);
    std::vector<Json> found;
    // Matching events are moved out and the others stay, so a test can ask for the states first
    // and for the errors afterwards without losing either.
    std::erase_if(events_, [&](const auto& event) {
      if (event.first != name) return false;
      found.push_back(event.second);
      return true;
    });
    return found;
  }
  std::vector<Json> states() { return taken(computer::control::kStateEvent); }
  std::vector<Json> sync_errors() { return taken(computer::control::kSyncErrorEvent); }
  static Json decision(bool paused, std::uint64_t epoch, Json error = nullptr) {
    return {{"paused", paused}, {"epoch", epoch}, {"error", std::move(error)}};
  }
  static Json json(const ComputerControlStatus& status) { return Json(status); }
  // Turns a result into "ok" or its error text, so that one comparison covers success and the
  // exact refusal, and a failure prints the text that came instead.
  static std::string outcome(const support::Status& status) { return status ? "ok" : status.error(); }
  template <class T>
  static std::string outcome(const support::Result<T>& result) {
    return result ? "ok" : result.error();
  }

  // Members are destroyed in reverse order, so the stub helper, the desktop and the clock declared
  // here are still there while the application, declared last, is taken down.
  test_support::StubHelper stub_;
  std::shared_ptr<platform::window_system::FakeWindowSystem> desktop_ =
      std::make_shared<platform::window_system::FakeWindowSystem>();
  std::shared_ptr<support::ManualClock> clock_;

 private:
  // The recorded events outlive the application, whose late events may still reach them.
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  test_support::FakeApp fake_;
};

TEST_F(ControlGate, StartsRunningAtEpochZeroWithoutWritingAndEachDecisionIsSavedSentAndConfirmed) {
  auto first = status(app());
  ASSERT_TRUE(first);
  EXPECT_EQ(json(*first), decision(false, 0));
  EXPECT_FALSE(stored()) << "reading the decision writes nothing";

  auto paused = change(app(), true, std::nullopt);
  ASSERT_TRUE(paused);
  EXPECT_EQ(json(*paused), decision(true, 1));
  // The text is compared byte for byte, so the key order and the absence of spaces are part of
  // what is checked.
  EXPECT_EQ(stored(), R"({"paused":true,"epoch":1,"error":null})");
  EXPECT_EQ(computer::control::EPOCH.load(), 1u);
  // The values in these tests fit twice the epoch plus one while the gate is blocked. Epoch 1
  // paused gives 3 and epoch 2 running gives 4, so one atomic read tells both the epoch and
  // whether input is blocked.
  EXPECT_EQ(computer::control::AUTHORITY.load(), 3u) << "odd while paused";
  EXPECT_EQ(states(), (std::vector<Json>{decision(true, 1), decision(true, 1)})) << "the decision, then its confirmation";
  // The launches are counted after states() has let the synchronization settle, so a helper
  // started late by the pause would be seen too.
  EXPECT_EQ(stub_.launches(), 0u) << "a pause starts no helper";

  ASSERT_TRUE(change(app(), false, std::nullopt));
  EXPECT_EQ(states(), (std::vector<Json>{decision(false, 2), decision(false, 2)}));
  EXPECT_EQ(computer::control::AUTHORITY.load(), 4u);
  std::vector<Json> syncs;
  // One resume may send more than one request, so the matching ones are collected and the last is
  // compared. The epoch travels beside the payload and not inside it.
  for (const auto& request : stub_.requests())
    if (request["action"] == "control.sync") syncs.push_back(request);
  ASSERT_FALSE(syncs.empty()) << "a resume starts the helper";
  EXPECT_EQ(syncs.back()["payload"], (Json{{"paused", false}}));
  EXPECT_EQ(syncs.back()["epoch"], 2);
  EXPECT_TRUE(sync_errors().empty());
}

TEST_F(ControlGate, UnusableFilesKeepTheGateClosed) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // The first text is valid JSON followed by 1000 spaces, 1026 bytes in all, so its size alone
  // makes it unusable, and it gets the "cannot be read" text instead of "invalid". The last epoch
  // is 2 to the power of 53, one more than the largest integer that JSON readers using doubles can
  // hold without loss.
  const std::vector<Case> cases = {
      {"too large", R"({"paused":false,"epoch":0})" + std::string(1000, ' '),
       "Computer control settings cannot be read; input remains disabled"},
      {"extra key", R"({"paused":false,"epoch":0,"mode":1})",
       "Computer control settings are invalid; input remains disabled"},
      {"text after", R"({"paused":false,"epoch":0} x)",
       "Computer control settings are invalid; input remains disabled"},
      {"negative epoch", R"({"paused":false,"epoch":-1})",
       "Computer control settings are invalid; input remains disabled"},
      {"epoch beyond the safe range", R"({"paused":false,"epoch":9007199254740992})",
       "Computer control settings contain an invalid generation"},
  };
  for (const auto& c : cases) {
    // The same application meets one bad file after the other. A refusal must therefore come from
    // the file as it is now, as the differing error texts show.
    write(c.text);
    EXPECT_EQ(outcome(status(app())), c.error) << c.name;
    EXPECT_EQ(outcome(change(app(), std::nullopt, std::nullopt)), c.error)
        << c.name << ": a change does not fall back to a default decision";
    EXPECT_EQ(outcome(Ticket::expected(app(), std::nullopt)), c.error) << c.name << ": no action is let through";
    EXPECT_EQ(outcome(computer::control::recent_for_app(app())), c.error) << c.name;
  }
  EXPECT_TRUE(states().empty());

  // This epoch is 2 to the power of 53 minus 1, the highest that is accepted. It can be loaded and
  // shown, but a change needs the next number, which is out of range, so the change is refused
  // instead of wrapping or reusing an epoch.
  write(R"({"paused":true,"epoch":9007199254740991})");
  ASSERT_TRUE(status(app())) << "the file is read again while it was unusable";
  EXPECT_EQ(outcome(change(app(), std::nullopt, std::nullopt)),
            "Computer control generation is exhausted; input remains disabled");
}

TEST_F(ControlGate, ExpectedEpochsDecideWhetherAChangeApplies) {
  // Resume at 1, then cancellations (pause state kept) to 3.
  write(R"({"paused":true,"epoch":0,"error":null})");
  // The resume is decided at epoch 1. The two changes without a pause value keep the gate running
  // and move only the epoch, to 2 and then 3. The cases below depend on this difference between
  // the epoch now and the epoch of the last resume.
  ASSERT_TRUE(change(app(), false, std::nullopt));
  ASSERT_TRUE(change(app(), std::nullopt, 1));
  ASSERT_TRUE(change(app(), std::nullopt, 2));
  ASSERT_EQ(json(*status(app())), decision(false, 3));
  (void)states();

  struct Case {
    std::optional<bool> paused;
    std::uint64_t expected;
  };
  const std::vector<Case> stale = {
      {std::nullopt, 2},  // a cancellation for an epoch that moved on
      {false, 4},         // an epoch from the future
      {true, 0},          // a pause seen before the resume in force
  };
  for (const auto& c : stale) {
    // A change that does not apply is no error: it succeeds and answers with the state in force,
    // so the caller has to look at the returned epoch to learn what happened.
    auto answer = change(app(), c.paused, c.expected);
    ASSERT_TRUE(answer);
    EXPECT_EQ(json(*answer), decision(false, 3)) << c.expected;
  }
  EXPECT_TRUE(states().empty()) << "a change that does not apply sends nothing";

  // A pause whose caller saw the resume still applies after the cancellations.
  auto paused = change(app(), true, 1);
  ASSERT_TRUE(paused);
  // The expected epoch 1 is behind the current 3, yet the pause applies, because the resume was
  // decided at 1 and only cancellations followed. Expecting 0 was refused above, as that caller
  // had not seen the resume. The new decision takes epoch 4.
  EXPECT_EQ(json(*paused), decision(true, 4));
}

TEST_F(ControlGate, APauseHoldsInMemoryWhenItCannotBeSavedAndAResumeDoesNot) {
  // Loads the gate while its path is still free, so that the trouble made below concerns the
  // saving and not the first read.
  ASSERT_TRUE(status(app()));
  // A file cannot replace a directory, least of all one with something in it, so saving fails from
  // here on.
  std::filesystem::create_directories(file() / "in-the-way");
  const auto paused = change(app(), true, std::nullopt);
  // The caller gets the error although the pause took effect. The first event carries the error
  // with epoch 1, and the confirmation that follows has none.
  EXPECT_EQ(outcome(paused), "Could not replace computer control state");
  EXPECT_EQ(states(), (std::vector<Json>{decision(true, 1, "Could not replace computer control state"),
                                         decision(true, 1)}))
      << "the pause is in force, mirrored and confirmed";
  EXPECT_TRUE(status(app())->paused);

  // Failing to save has the opposite effect on a resume: the gate must not open on a decision that
  // would be lost after a restart. It stays paused at epoch 1, so the failed resume uses up no
  // epoch.
  const auto resumed = change(app(), false, std::nullopt);
  EXPECT_EQ(outcome(resumed), "Could not replace computer control state");
  EXPECT_TRUE(status(app())->paused);
  EXPECT_EQ(states(), (std::vector<Json>{decision(true, 1, "Could not replace computer control state"),
                                         decision(true, 1)}))
      << "the pause still in force is mirrored again, the resume that was not saved is not";
  EXPECT_FALSE(stored()) << "no temporary file is left beside it";
  std::size_t beside = 0;
  // The listing is not recursive, so it counts the blocking directory once and not its child. A
  // temporary file left by either failed save would raise the count to 2.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file().parent_path())) ++beside;
  EXPECT_EQ(beside, 1u) << "only the directory in the way";
  EXPECT_EQ(stub_.launches(), 0u);
}

TEST_F(ControlGate, TicketsAdmitOnlyTheCurrentEpochOfARunningGate) {
  // With neither a pause value nor an expected epoch the change applies unconditionally: the gate
  // keeps running and moves from 0 to 1.
  ASSERT_TRUE(change(app(), std::nullopt, std::nullopt));  // epoch 1
  auto current = Ticket::expected(app(), std::nullopt);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->epoch(), 1u);
  EXPECT_EQ(outcome(Ticket::expected(app(), 0)), std::string(computer::control::kChanged));
  // This ticket is good when it is made. It goes stale with the cancellation below, after which
  // both check() and commit() must refuse it.
  auto stale = Ticket::expected(app(), 1);
  ASSERT_TRUE(stale);

  ASSERT_TRUE(change(app(), std::nullopt, 1));  // a cancellation: epoch 2
  EXPECT_EQ(outcome(stale->check()), std::string(computer::control::kChanged));
  EXPECT_EQ(outcome(stale->commit()), std::string(computer::control::kChanged));

  ASSERT_TRUE(change(app(), true, std::nullopt));  // epoch 3, paused
  EXPECT_EQ(outcome(Ticket::expected(app(), 1)), std::string(computer::control::kPaused))
      << "a paused gate refuses with the paused text even for a stale epoch";
  // The gate is now paused and has a failed mirror as well. The paused text comes first, since
  // reconnecting alone would not let input through.
  ASSERT_TRUE(computer::control::unavailable(app(), 3, "gone", false));
  EXPECT_EQ(outcome(Ticket::expected(app(), std::nullopt)), std::string(computer::control::kPaused))
      << "paused and reconnecting: paused";
}

TEST_F(ControlGate, APermitHoldsTheGateUntilItGoes) {
  auto ticket = Ticket::expected(app(), std::nullopt);
  ASSERT_TRUE(ticket);
  auto permit = ticket->commit();
  ASSERT_TRUE(permit);
  // The pause runs on a second thread because it is expected to block while this one holds the
  // permit.
  auto pause = std::async(std::launch::async, [&] { return change(app(), true, std::nullopt); });
  // The timeout is the expected result. A pause that did not wait would normally finish well
  // within 50 ms and make the future ready.
  EXPECT_EQ(pause.wait_for(50ms), std::future_status::timeout) << "the pause waits for the action's last step";
  // The permit has to go before get(), which would otherwise wait for a pause that is itself
  // waiting for the permit.
  permit->release();
  auto paused = pause.get();
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->epoch, 1u);
  // The ticket was committed once before the pause. That earlier success gives it no right to a
  // second commit.
  EXPECT_EQ(outcome(ticket->commit()), std::string(computer::control::kPaused));
}

TEST_F(ControlGate, AFailedMirrorReconnectsAtANewEpochOnceAndReportsOnce) {
  ASSERT_TRUE(status(app()));  // running at 0
  // The failure is reported for epoch 0, the one in force, so the gate moves to 1 and tickets made
  // before the failure no longer fit.
  auto first = computer::control::unavailable(app(), 0, "helper gone", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(json(*first), decision(false, 1, "helper gone"));
  // The file keeps the new epoch but not the error, which shows up in the answer and in the
  // events.
  EXPECT_EQ(stored(), R"({"paused":false,"epoch":1,"error":null})");
  EXPECT_EQ(computer::control::AUTHORITY.load(), 3u) << "blocked while reconnecting";
  EXPECT_EQ(outcome(Ticket::expected(app(), std::nullopt)), std::string(computer::control::kReconnecting));

  auto again = computer::control::unavailable(app(), 1, "helper gone", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(json(*again), decision(false, 1, "helper gone")) << "no second new epoch";
  EXPECT_FALSE(computer::control::unavailable(app(), 0, "helper gone", false)) << "an epoch that moved on";
  // With true as the last argument the call refuses while the gate is reconnecting. With false, as
  // in the calls around it, the call goes through.
  EXPECT_FALSE(computer::control::unavailable(app(), 1, "other", true)) << "already reconnecting";
  EXPECT_EQ(sync_errors(), (std::vector<Json>{"helper gone"})) << "the same failure is reported once";
  // Four calls have been made and three states have come, all with epoch 1 and the first error.
  // The text "other" of the refused call appears in none of them.
  EXPECT_EQ(states(), (std::vector<Json>(3, decision(false, 1, "helper gone"))))
      << "every call past the file check sends the state, the stale one unchanged";

  auto other = computer::control::unavailable(app(), 1, "service gone", false);
  ASSERT_TRUE(other);
  EXPECT_EQ(sync_errors(), (std::vector<Json>{"service gone"})) << "a different failure is reported";
  // The epoch fits and the text is new, but this function acts only on a gate that is not yet
  // reconnecting. The earlier errors have been taken out of the record, so the list would show a
  // new one.
  computer::control::reconnect_if_current(app(), 1, "ignored");
  EXPECT_TRUE(sync_errors().empty()) << "reconnect_if_current while reconnecting does nothing";
}

TEST_F(ControlGate, AnExhaustedGateRecordsTheErrorAndStaysBlocked) {
  write(R"({"paused":false,"epoch":9007199254740991})");
  ASSERT_TRUE(status(app()));
  // Leaving the failed mirror behind needs a new epoch and there is none left. The call fails, and
  // the state shows the exhaustion text in place of "helper gone", with the epoch unchanged.
  EXPECT_FALSE(computer::control::unavailable(app(), 9007199254740991ULL, "helper gone", false));
  EXPECT_EQ(json(*status(app())),
            decision(false, 9007199254740991ULL, "Computer control generation is exhausted; input remains disabled"));
  // Only the parity is checked: an odd value means blocked. The gate is not paused, so tickets are
  // refused with the reconnecting text.
  EXPECT_EQ(computer::control::AUTHORITY.load() % 2, 1u);
  EXPECT_EQ(outcome(Ticket::expected(app(), std::nullopt)), std::string(computer::control::kReconnecting));
}

TEST_F(ControlGate, AResumeChecksThePreferencesTheDesktopAndAccessibility) {
  ASSERT_TRUE(change(app(), true, std::nullopt));
  using Session = platform::window_system::Session;
  struct Case {
    std::string name;
    bool allowed;
    Session session;
    bool accessibility;
    std::string error;
  };
  // The order of the cases matters. The first runs before any preferences are written, and the
  // file that allow_control() writes for the second stays for those after it. The last three share
  // one text, so the caller cannot tell from it which condition failed.
  const std::vector<Case> cases = {
      {"control off", false, Session::active, true, std::string(computer::control::kEnableFirst)},
      {"locked", true, Session::locked, true, std::string(computer::control::kResumeUnlocked)},
      {"no session", true, Session::unavailable, true, std::string(computer::control::kResumeUnlocked)},
      {"no accessibility", true, Session::active, false, std::string(computer::control::kResumeUnlocked)},
  };
  for (const auto& c : cases) {
    if (c.allowed) allow_control();
    desktop_->change([&](auto& world) {
      world.session = c.session;
      world.accessibility = c.accessibility;
    });
    EXPECT_EQ(outcome(computer::control::resume(app())), c.error) << c.name;
    EXPECT_TRUE(status(app())->paused) << c.name;
  }

  // Set as if the user had stopped sharing, to see that a successful resume clears it.
  computer::capture::USER_STOPPED.store(true);
  desktop_->change([](auto& world) {
    world.session = Session::active;
    world.accessibility = true;
  });
  auto resumed = computer::control::resume(app());
  ASSERT_TRUE(resumed);
  // The pause was epoch 1 and the four refused attempts used none, so the resume is epoch 2.
  EXPECT_EQ(json(*resumed), decision(false, 2));
  // The left side of && is evaluated first, so the flag is read after the synchronization has
  // settled.
  EXPECT_FALSE(computer::control::testing::settle() && computer::capture::USER_STOPPED.load())
      << "the user's stop of sharing no longer holds";
  EXPECT_GE(stub_.received("capture.follow") + stub_.received("control.sync"), 1u);
}

TEST_F(ControlGate, RecentApplicationsKeepTheNewestEightOncePerIdentifier) {
  ASSERT_TRUE(status(app()));  // loading the gate starts an empty list
  // Nine identifiers go into a list of eight, so app1, the oldest, drops out and app9 to app2
  // remain.
  for (int i = 1; i <= 9; ++i) computer::control::record({"org.example.app" + std::to_string(i), "App", true, false});
  // Recording app5 again moves it to the front with its new name. The other seven keep their order
  // and nothing more drops out, since the list does not grow.
  computer::control::record({"org.example.app5", "Again", true, true});
  auto recent = computer::control::recent_for_app(app());
  ASSERT_TRUE(recent);
  std::vector<std::string> order;
  for (const auto& a : *recent) order.push_back(a.bundle_id);
  EXPECT_EQ(order, (std::vector<std::string>{"org.example.app5", "org.example.app9", "org.example.app8",
                                             "org.example.app7", "org.example.app6", "org.example.app4",
                                             "org.example.app3", "org.example.app2"}));
  EXPECT_EQ(recent->front().name, "Again");
}

TEST_F(ControlGate, AStopOfSharingPausesOnlyForAReportOfTheDecisionInForce) {
  // The gate was already running, but the resume still counts as a decision and takes epoch 1. The
  // cancellation after it moves the epoch to 2 without being a new decision, so reports for 1 and
  // for 2 both belong to the decision in force.
  ASSERT_TRUE(change(app(), false, std::nullopt));  // decided at 1
  ASSERT_TRUE(change(app(), std::nullopt, 1));      // cancelled to 2
  (void)states();
  const Json live = {{"owner", nullptr}, {"active", false}};
  bool stale = false;
  // Plays the capture's part: nullopt says that the report belongs to an older capture, otherwise
  // the sharing status to send is returned. The flag is captured by reference, so the test can
  // switch between the two.
  auto step = [&]() -> std::optional<support::json::OrderedJson> {
    if (stale) return std::nullopt;
    return support::json::OrderedJson(live);
  };

  EXPECT_EQ(computer::control::sharing_stopped(app(), 0, step), false) << "before the decision in force";
  EXPECT_EQ(computer::control::sharing_stopped(app(), 3, step), false) << "from the future";
  stale = true;
  // Epoch 2 is acceptable, so here the refusal comes from the step alone.
  EXPECT_EQ(computer::control::sharing_stopped(app(), 2, step), false) << "an older capture";
  EXPECT_TRUE(states().empty());
  EXPECT_TRUE(taken(computer::control::kSharingStoppedEvent).empty());

  stale = false;
  // Without an epoch the stop did not come from the user. The pages still get the status, but the
  // gate keeps running.
  EXPECT_EQ(computer::control::sharing_stopped(app(), std::nullopt, step), true);
  EXPECT_TRUE(states().empty()) << "a stop by the system does not pause";
  EXPECT_EQ(taken(computer::control::kSharingStoppedEvent), (std::vector<Json>{live}));

  // Epoch 1 is older than the current 2 but not older than the resume, so the report counts and
  // the gate pauses at epoch 3.
  EXPECT_EQ(computer::control::sharing_stopped(app(), 1, step), true);
  EXPECT_EQ(json(*status(app())), decision(true, 3));
  EXPECT_EQ(states().front(), decision(true, 3));
  // The report's status, then the pause's own stop of sharing as the helper answers it.
  const auto stops = taken(computer::control::kSharingStoppedEvent);
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0], live);
  EXPECT_EQ(stops[1]["phase"], "stopped");
  EXPECT_EQ(stops[1]["pauseReason"], "user");
}

TEST_F(ControlGate, SharingStartsUnderAPermitOnlyFromTheExpectedCaptureEpoch) {
  auto ticket = Ticket::expected(app(), std::nullopt);
  ASSERT_TRUE(ticket);
  // This is the epoch of the capture, which is counted apart from the epoch of the control gate.
  computer::capture::EPOCH.store(7);
  EXPECT_EQ(outcome(computer::capture::accept_start(6, *ticket)),
            "Window sharing was stopped while this request was waiting");
  auto started = computer::capture::accept_start(7, *ticket);
  ASSERT_TRUE(started);
  // The caller gets generation 7, the one it expected, while the stored number has already moved
  // to 8. A second start that still expects 7 therefore no longer fits.
  EXPECT_EQ(started->second, 7u);
  EXPECT_EQ(computer::capture::EPOCH.load(), 8u);
  // The permit is given back at once, because a held permit keeps a change of the gate waiting.
  started->first.release();
  // The largest 64-bit number has no successor and would wrap to 0. The exhaustion is reported
  // although the stored epoch is 8 and would not match either.
  EXPECT_EQ(outcome(computer::capture::accept_start(UINT64_MAX, *ticket)), "Window sharing generation is exhausted");
}

}  // namespace

namespace {

TEST_F(ControlGate, AFailedSynchronisationRetriesAfterGrowingPausesUntilTheHelperConfirms) {
  ASSERT_TRUE(status(app()));
  stub_.script({{"actions", {{"control.sync", {{"do", "error"}, {"error", "helper refused"}}}}}});
  ASSERT_TRUE(change(app(), std::nullopt, std::nullopt));  // running at 1
  const auto first = states();
  // There may be further states between the decision and the failure, so only the first and the
  // last are examined.
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first.front(), decision(false, 1));
  const auto failed = first.back();
  EXPECT_EQ(failed["epoch"], 2) << "the failure moves the epoch on once";
  EXPECT_EQ(failed["paused"], false);
  ASSERT_TRUE(failed["error"].is_string());
  EXPECT_EQ(sync_errors(), (std::vector<Json>{failed["error"]}));
  EXPECT_EQ(outcome(Ticket::expected(app(), std::nullopt)), std::string(computer::control::kReconnecting));

  // The same failure again after 1 s: no new epoch, no second report.
  const auto asked = stub_.received("control.sync");
  // The retry task must already be asleep on the manual clock before the clock moves. If it began
  // its pause later, the pause would count from the later time and the two advances below would
  // not add up to it.
  ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
  clock_->advance(999ms);
  EXPECT_TRUE(computer::control::testing::settle());
  EXPECT_EQ(stub_.received("control.sync"), asked) << "nothing before the second has passed";
  clock_->advance(1ms);
  // The attempt runs on another thread once the clock has woken it, so the test polls in real
  // time.
  EXPECT_TRUE(waits::until([&] { return stub_.received("control.sync") > asked; }))
      << "the second attempt asks the helper again";
  // A sleeper on the clock again means that the second attempt is over and the longer pause has
  // begun. Only now can the absence of a new error and the unchanged epoch be judged.
  ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
  EXPECT_TRUE(sync_errors().empty());
  EXPECT_EQ(status(app())->epoch, 2u);

  // Then 2 s; once the helper accepts, the gate leaves reconnecting at the same epoch.
  stub_.script(Json::object());
  const auto launches = stub_.records("launch");
  // There has been one launch although the helper refused twice: a refusal does not make the gate
  // start another process.
  ASSERT_EQ(launches.size(), 1u);
  ASSERT_EQ(::kill(launches[0]["pid"].get<pid_t>(), SIGKILL), 0) << "the next helper reads the new script";
  // The loss of the helper has to be noticed before the clock moves, so that the next attempt
  // starts a new process instead of writing to the dead one.
  ASSERT_TRUE(waits::until([] { return computer_helper::testing::recorded_failure().has_value(); }));
  clock_->advance(2s);
  // A ticket is granted only when the gate is neither paused nor reconnecting, so this waits for
  // the recovery itself and not just for another request.
  EXPECT_TRUE(waits::until([&] { return Ticket::expected(app(), std::nullopt).has_value(); }));
  EXPECT_EQ(states().back(), decision(false, 2));
  EXPECT_TRUE(Ticket::expected(app(), std::nullopt));
  EXPECT_FALSE(runtime::await_sleepers(*clock_, 1, 50ms)) << "the task has ended";
}

}  // namespace

namespace {

TEST_F(ControlGate, BrowserPanelPagesLearnEveryDecisionAndOtherPagesNothing) {
  // Decisions reach the panels through this function. It is set after SetUp(), whose reset comes
  // first.
  computer::control::set_panel_synchronizer(&browser_panel::synchronize_control);
  // Both pages show the same address, so the label alone decides which of them is told.
  auto panel = test_support::FakePage::open(app(), "ov-browser-panel-1", "https://example.org/");
  auto other = test_support::FakePage::open(app(), "notes", "https://example.org/");
  ASSERT_TRUE(change(app(), true, std::nullopt));
  (void)states();
  // The states taken in between let the pause be confirmed before the resume is made, which fixes
  // the order of the four scripts below.
  ASSERT_TRUE(change(app(), false, std::nullopt));
  (void)states();
  const auto scripts = panel.scripts();
  // Each decision is told when it is made and again once it is confirmed.
  EXPECT_EQ(scripts, (std::vector<std::string>{"window.__OV_AGENT__?.controlState(1, true)",
                                               "window.__OV_AGENT__?.controlState(1, true)",
                                               "window.__OV_AGENT__?.controlState(2, false)",
                                               "window.__OV_AGENT__?.controlState(2, false)"}));
  EXPECT_TRUE(other.scripts().empty());

  // The gate is not paused, but the script's second argument says whether input is blocked, so it
  // is true while reconnecting. The epoch goes from 2 to 3.
  ASSERT_TRUE(computer::control::unavailable(app(), 2, "gone", false));
  EXPECT_EQ(panel.scripts().back(), "window.__OV_AGENT__?.controlState(3, true)") << "blocked while reconnecting";
}

}  // namespace

namespace {

TEST_F(ControlGate, AfterTheQuitStoppedTheLocalServiceAWaitingTaskEnds) {
  // The shutdown runs on the same manual clock as the gate, so no real time passes in it either.
  auto quit = std::make_shared<task_shutdown::Shutdown>(clock_);
  task_shutdown::manage(app(), quit);
  ASSERT_TRUE(status(app()));
  stub_.script({{"actions", {{"control.sync", {{"do", "error"}, {"error", "helper refused"}}}}}});
  ASSERT_TRUE(change(app(), std::nullopt, std::nullopt));
  ASSERT_EQ(sync_errors().size(), 1u);
  // The task has failed once and now sleeps for its first second, which is the moment at which the
  // quit has to find it.
  ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
  const auto asked = stub_.received("control.sync");

  // The flag is set before the clock moves, so that the task finds it on waking and ends instead
  // of trying again.
  quit->service_stopped.store(true);
  clock_->advance(1s);
  // The condition is turned round: it holds once no sleeper is found on the clock. The 1 ms limit
  // keeps a single look short while until() repeats it.
  EXPECT_TRUE(waits::until([&] { return !runtime::await_sleepers(*clock_, 1, 1ms); })) << "the task ends";
  EXPECT_TRUE(computer::control::testing::settle());
  EXPECT_EQ(stub_.received("control.sync"), asked) << "without a further attempt";
}

}  // namespace
