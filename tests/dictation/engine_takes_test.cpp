// Takes with the scripted microphone and recogniser on the manual clock: the
// preparation's permission walk and the permission request of the dictation
// keys, the refusals of a start, partial transcripts, the finish deadline, an
// empty transcript, the watchdog, and the recording a finished take saves.
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "src/dictation/dictation_target.hpp"
#include "support/crypto.hpp"
#include "support/runtime.hpp"
#include "tests/harness/dictation_engine.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"

namespace {

using test_support::Json;
using platform::speech::Authorization;
using platform::speech::Transcript;
using namespace std::chrono_literals;

// Guards take_notices, which the engine's callback fills while the test's own thread reads the
// count.
std::mutex take_notices_mutex;
std::vector<Json> take_notices;
// Handed to the engine as a plain function pointer, which cannot carry captured state; this is why
// the notices live at file scope and SetUp has to empty them.
void record_take_notice(const char* text) {
  std::lock_guard lock(take_notices_mutex);
  take_notices.push_back(Json::parse(text));
}
std::size_t take_notice_count() {
  std::lock_guard lock(take_notices_mutex);
  return take_notices.size();
}

// A test turns this off to make the engine's authorize callback refuse the page. It is atomic
// because the test thread writes it directly, without going through the main thread.
std::atomic<bool> page_trusted{true};
bool trusted_page() { return page_trusted.load(); }

// The same UUID in two spellings. Results repeat the token as the caller wrote it, while a saved
// recording is identified by the lower-case form, so the tests need both.
constexpr const char* kToken = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427";
constexpr const char* kLowerToken = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// Gives each test a fresh engine with account "a" active and one page open. Requests go through
// reply(), direct access to the manager through main(), and time passes through the manual clock.
// Work that finishes on another thread is awaited as a state, not by sleeping.
class DictationTakes : public ::testing::Test {
 protected:
  // The page flag and the notices outlive a test, so they are reset before the engine can call
  // back. The set-up request names the scratch folder, and activation comes last because its
  // answer carries the first preferences revision.
  void SetUp() override {
    page_trusted = true;
    {
      std::lock_guard lock(take_notices_mutex);
      take_notices.clear();
    }
    ASSERT_TRUE(engine.send({{"action", "setup"}, {"path", (dir / "dictation").string()}}).at("ok").get<bool>());
    main([] {
      ov_dictation_set_callback(record_take_notice);
      ov_dictation_set_authorize(trusted_page);
    });
    page.emplace(test_support::FakePage::open(engine.app.app(), "main", "orvella://localhost/"));
    revision = reply({{"action", "activate"}, {"account", "a"}}).at("result").at("revision");
    // No application of this desktop is in front: a hot-key take finds no field.
    main([] { dictation_engine::manager().capture = no_field; });
  }
  static support::Result<std::shared_ptr<dictation_engine::DictationTarget>> no_field() { return nullptr; }

  template <class F>
  auto main(F f) -> std::invoke_result_t<F&> {
    // Returns what f returned on the application's main thread, so a test can read the manager's
    // state there and compare the value on its own thread.
    return test_support::on_main(engine.app.app(), std::move(f));
  }
  Json reply(Json request) {
    // Requests act for account "a" unless they name another. An activation is left as written,
    // since the account is its subject.
    if (!request.contains("account") && request.at("action") != "activate") request["account"] = "a";
    return engine.send(request);
  }
  // Returns the error text of a request that must fail. If it succeeds, the expectation records
  // the whole answer and the result is an empty string, so the caller's comparison fails too.
  std::string refusal(Json request) {
    const auto answer = reply(std::move(request));
    EXPECT_FALSE(answer.at("ok").get<bool>()) << answer.dump();
    return answer.value("error", "");
  }
  Json status() { return reply({{"action", "status"}}).at("result"); }
  // Keeps recent recordings (or not) from now on.
  void keep_recordings(bool on) {
    const Json preferences = {{"hold", "none"},   {"toggle", "none"},        {"processing", "onDevice"},
                              {"locale", "en-US"}, {"dictionary", {"Orvella"}}, {"saveRecent", on}};
    // The update must quote the current revision, and its answer brings the next one. Storing that
    // below lets a test call this more than once.
    const auto answer = reply({{"action", "update"}, {"revision", revision}, {"preferences", preferences}});
    ASSERT_TRUE(answer.at("result").at("error").is_null()) << answer.dump();
    revision = answer.at("result").at("revision");
  }
  // `done`, asked on the main thread, as a state to wait for.
  std::function<bool()> on_main_thread(std::function<bool()> done) {
    // The returned function owns `done` but refers to the fixture, so it must not outlive the
    // test. Each poll makes one trip to the main thread.
    return [this, done = std::move(done)] { return main([&] { return done(); }); };
  }
  // Moves the clock once `sleepers` tasks sleep on it.
  void advance(std::chrono::milliseconds by, std::size_t sleepers = 1) {
    // Waiting for the sleepers first matters: a task that began its sleep after the clock had
    // moved could count from the new time and stay asleep, as nothing else moves the clock.
    ASSERT_TRUE(runtime::await_sleepers(*engine.clock, sleepers));
    engine.clock->advance(by);
  }
  // A composer take under `token`, prepared and listening.
  void start_composer(const std::string& token = kToken) {
    const auto prepared = reply({{"action", "prepare"}, {"token", token}});
    // A true result in the same call needs both rights to be decided already. With an undetermined
    // right, prepare answers false and this stops the test.
    ASSERT_EQ(prepared.at("result"), true) << prepared.dump();
    const auto started = reply({{"action", "start"}, {"token", token}});
    ASSERT_TRUE(started.at("ok").get<bool>()) << started.dump();
    ASSERT_EQ(started.at("result").at("phase"), "listening");
  }
  // Hands the recogniser `text` and waits for the engine to take it.
  void hear(const std::string& text, bool final) {
    engine.speech->deliver(Transcript{text, final});
    // A final transcript ends the take, so its disappearance is the sign to wait for; a partial
    // leaves the take in place with the new text. Partials are compared exactly, so the text
    // passed in must be what the take stores.
    ASSERT_TRUE(waits::until(on_main_thread([&] {
      const auto& m = dictation_engine::manager();
      return final ? !m.take : (m.take && m.take->text == text);
    })));
  }
  std::vector<std::string> pending_files() {
    std::vector<std::string> out;
    // With an error code the walk does not throw: a folder that does not exist yet gives an empty
    // list, and an entry that fails midway ends the loop.
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir / "dictation", ec), end; !ec && it != end;
         it.increment(ec))
      if (it->path().filename().string().starts_with(".pending-")) out.push_back(it->path().filename());
    return out;
  }

  // Members are destroyed in reverse order: the page goes before the engine that hosts it, and the
  // scratch folder goes last, after the engine that writes into it.
  test_support::ScratchDir dir;
  test_support::EngineApp engine;
  std::optional<test_support::FakePage> page;
  std::string revision;
};

TEST_F(DictationTakes, ThePreparationAsksSpeechFirstThenTheMicrophoneAndReportsTheFirstRefusal) {
  // One row is one walk through the two questions. A refused speech answer ends the walk before
  // the microphone is asked, so that row's microphone value is unused.
  struct Case {
    const char* name;
    Authorization speech, microphone;  // the user's answers
    std::string_view refusal;          // empty: ready
  };
  const Case cases[] = {
      {"both granted", Authorization::authorized, Authorization::authorized, ""},
      {"speech denied", Authorization::denied, Authorization::authorized, dictation_engine::kSpeechRefused},
      {"microphone restricted", Authorization::authorized, Authorization::restricted,
       dictation_engine::kMicrophoneRefused},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case its own token, the third ending in 000000000003. One digit completes the
    // last group of twelve, so the pattern holds for up to nine cases.
    const auto token = "00000000-0000-4000-8000-00000000000" + std::to_string(++n);
    engine.speech->set_authorization(Authorization::not_determined);
    engine.audio->set_authorization(Authorization::not_determined);
    // The request counters run on through the loop, so each case compares against its own starting
    // values.
    const int speech_asked = engine.speech->requests(), microphone_asked = engine.audio->requests();
    EXPECT_EQ(reply({{"action", "prepare"}, {"token", token}}).at("result"), false);
    EXPECT_EQ(reply({{"action", "prepare"}, {"token", token}}).at("result"), false) << "no second walk";
    EXPECT_EQ(engine.speech->requests(), speech_asked + 1);
    EXPECT_EQ(engine.audio->requests(), microphone_asked) << "the microphone waits for the speech answer";
    // A different token is turned away while a walk is open, whereas the same token above merely
    // gets "not yet" again.
    EXPECT_EQ(refusal({{"action", "prepare"}, {"token", "00000000-0000-4000-8000-0000000000ff"}}),
              dictation_engine::kAnotherPreparation);

    auto notices = take_notice_count();
    engine.speech->answer(c.speech);
    if (c.speech == Authorization::authorized) {
      ASSERT_TRUE(waits::until(on_main_thread([&] { return engine.audio->requests() == microphone_asked + 1; })));
      // The speech answer alone does not finish the preparation: asking with its token still gives
      // false until the microphone is answered.
      EXPECT_EQ(reply({{"action", "prepared"}, {"token", token}}).at("result"), false);
      EXPECT_EQ(take_notice_count(), notices) << "nothing is announced before the walk ends";
      engine.audio->answer(c.microphone);
    }
    // Here `ready` means that the walk has ended, not that the rights were granted; the refused
    // cases reach it as well and carry their refusal until it is asked for.
    ASSERT_TRUE(waits::until(on_main_thread([] {
      const auto& m = dictation_engine::manager();
      return m.preparation && m.preparation->ready;
    })));
    EXPECT_TRUE(waits::until(on_main_thread([&] { return take_notice_count() == notices + 1; }))) << "the walk's end is announced";
    EXPECT_EQ(engine.audio->requests(), microphone_asked + (c.speech == Authorization::authorized ? 1 : 0));
    const auto answer = reply({{"action", "prepared"}, {"token", token}});
    if (c.refusal.empty()) {
      EXPECT_EQ(answer.at("result"), true);
      // A granted preparation stays until it is used or cancelled, and left in place it would
      // block the next case's token. A refused one is gone once its refusal has been reported.
      reply({{"action", "cancel"}, {"token", token}});
    } else {
      EXPECT_EQ(answer.at("error"), c.refusal);
      EXPECT_EQ(refusal({{"action", "prepared"}, {"token", token}}), dictation_engine::kPreparationGone)
          << "a refusal is reported once";
    }
  }
  // Decided rights: no question, the answer within the call, one notice.
  engine.speech->set_authorization(Authorization::authorized);
  engine.audio->set_authorization(Authorization::authorized);
  const auto notices = take_notice_count();
  const int asked = engine.speech->requests();
  EXPECT_EQ(reply({{"action", "prepare"}, {"token", kToken}}).at("result"), true);
  EXPECT_EQ(take_notice_count(), notices + 1);
  EXPECT_EQ(engine.speech->requests(), asked);
  // Speech already denied: refused at once, nothing kept, the microphone never asked.
  engine.speech->set_authorization(Authorization::denied);
  // Drops the ready preparation of the previous step, so that the next prepare looks at the denied
  // right afresh.
  reply({{"action", "cancel"}, {"token", kToken}});
  EXPECT_EQ(refusal({{"action", "prepare"}, {"token", kToken}}), dictation_engine::kSpeechRefused);
  EXPECT_FALSE(main([] { return static_cast<bool>(dictation_engine::manager().preparation); }));
}

// A pending preparation is watched on the clock. Each case breaks one condition, lets the watch
// run, restores the condition and then shows that the preparation does not come back.
TEST_F(DictationTakes, APreparationGoesWithItsWindowItsDesktopOrItsAccount) {
  engine.speech->set_authorization(Authorization::not_determined);
  struct Case {
    const char* name;
    std::function<void()> change, undo;
  };
  const Case cases[] = {
      {"window hidden", [&] { main([&] { page->window()->hide(); }); },
       [&] { main([&] { page->window()->show(); }); }},
      {"screen locked",
       [&] { engine.windows->change([](auto& w) { w.session = platform::window_system::Session::inactive; }); },
       [&] { engine.windows->change([](auto& w) { w.session = platform::window_system::Session::active; }); }},
      {"page no longer trusted", [] { page_trusted = false; }, [] { page_trusted = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply({{"action", "prepare"}, {"token", kToken}}).at("result"), false);
    c.change();
    // The one sleeper awaited is the preparation's watch; 250 ms is enough for it to wake and look
    // again.
    advance(250ms);
    EXPECT_TRUE(waits::until(on_main_thread([] { return !dictation_engine::manager().preparation; }))) << "the watch drops it";
    // The condition is restored before the token is asked about, so the refusal below comes from
    // the lost preparation and not from a window, session or page that is still wrong.
    c.undo();
    engine.speech->answer();  // a late answer changes nothing
    EXPECT_EQ(refusal({{"action", "prepared"}, {"token", kToken}}), dictation_engine::kPreparationGone);
  }
  // Before any window or while locked nothing is prepared.
  engine.windows->change([](auto& w) { w.session = platform::window_system::Session::unavailable; });
  // The window is visible again and the page trusted, so the unavailable session is what causes
  // this refusal, given at once instead of by the watch.
  EXPECT_EQ(refusal({{"action", "prepare"}, {"token", kToken}}), dictation_engine::kReturnToWindow);
}

// A preparation listens for the destruction of its window. Every way of ending one must take that
// listener off, or listeners would pile up on a window that stays open.
TEST_F(DictationTakes, AnEndedPreparationLeavesNoListenerOnItsWindow) {
  const auto listeners = [&] { return main([&] { return page->window()->destroyed_listeners(); }); };
  const auto before = listeners();
  struct End {
    const char* name;
    Authorization speech;  // decided before the preparation: it is ready at once
    std::function<void()> end;
  };
  const End ends[] = {
      {"cancelled", Authorization::not_determined, [&] { reply({{"action", "cancel"}, {"token", kToken}}); }},
      {"stopped", Authorization::not_determined, [&] { reply({{"action", "stop"}, {"token", kToken}}); }},
      {"refused", Authorization::denied, [] {}},
      {"consumed by its take", Authorization::authorized,
       [&] {
         ASSERT_TRUE(reply({{"action", "start"}, {"token", kToken}}).at("ok").get<bool>());
         reply({{"action", "cancel"}, {"token", kToken}});
       }},
  };
  // With the microphone granted in advance, the speech right alone decides whether a case stays
  // pending, is refused or is ready at once.
  engine.audio->set_authorization(Authorization::authorized);
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    engine.speech->set_authorization(e.speech);
    const auto prepared = reply({{"action", "prepare"}, {"token", kToken}});
    // Only an undetermined right leaves the preparation pending, with its listener countable. The
    // denied case is over within the call, and the authorized one is consumed by the start in its
    // end step.
    if (e.speech == Authorization::not_determined) {
      ASSERT_EQ(prepared.at("result"), false);
      EXPECT_EQ(listeners(), before + 1);
    }
    e.end();
    ASSERT_TRUE(waits::until([] { return !dictation_engine::manager().preparation; }));
    EXPECT_EQ(listeners(), before);
  }
}

TEST_F(DictationTakes, ThePermissionRequestAsksSpeechThenTheMicrophoneAndClearsItsMarkAtTheEnd) {
  const auto pending = [&] { return main([] { return dictation_engine::manager().permissionsPending; }); };
  ASSERT_TRUE(reply({{"action", "permissions"}}).at("ok").get<bool>());
  EXPECT_TRUE(pending());
  // The counts are absolute here because the engine is new and nothing has asked before.
  EXPECT_EQ(engine.speech->requests(), 1) << "asked whatever its status";
  EXPECT_EQ(engine.audio->requests(), 0);
  // The permission request and a preparation exclude each other, as both would put the same
  // questions to the user.
  EXPECT_EQ(refusal({{"action", "prepare"}, {"token", kToken}}), dictation_engine::kAnotherRequestActive);
  reply({{"action", "permissions"}});
  EXPECT_EQ(engine.speech->requests(), 1) << "a second request while one runs does nothing";
  engine.speech->answer();
  ASSERT_TRUE(waits::until(on_main_thread([&] { return engine.audio->requests() == 1; })));
  EXPECT_TRUE(pending());
  const auto notices = take_notice_count();
  engine.audio->answer();
  ASSERT_TRUE(waits::until(on_main_thread([&] { return !dictation_engine::manager().permissionsPending; })));
  EXPECT_EQ(take_notice_count(), notices + 1);

  // The account changes between the speech answer and the microphone question.
  reply({{"action", "permissions"}});
  EXPECT_EQ(engine.speech->requests(), 2);
  ASSERT_TRUE(reply({{"action", "activate"}, {"account", "b"}}).at("ok").get<bool>());
  // Taken after the activation, so a notice sent by the account switch itself is not mistaken for
  // one from the old request.
  const auto after_switch = take_notice_count();
  engine.speech->answer();
  // Nothing is expected to change, so there is no state to wait for; the syncs let the late answer
  // be handled before the counts are read.
  engine.app.sync();
  engine.app.sync();
  EXPECT_EQ(engine.audio->requests(), 1) << "the microphone is not asked for another account";
  EXPECT_EQ(take_notice_count(), after_switch);
}

TEST_F(DictationTakes, AStartIsRefusedWithTheReasonOfTheFirstFailedCheck) {
  namespace de = dictation_engine;
  // An empty token asks for a hot-key take. Success is reported as an empty string, so one
  // comparison covers both outcomes.
  const auto hot_key_start = [&] {
    return main([] {
      const auto started = de::manager().start(std::string());
      return started ? std::string() : started.error();
    });
  };
  EXPECT_EQ(refusal({{"action", "start"}, {"token", kToken}}), de::kPreparationGone);
  engine.speech->set_authorization(Authorization::not_determined);
  // The same unfinished preparation gives two reasons: its own token is told to wait for the
  // permissions, a hot-key take to finish the preparation first.
  EXPECT_EQ(reply({{"action", "prepare"}, {"token", kToken}}).at("result"), false);
  EXPECT_EQ(refusal({{"action", "start"}, {"token", kToken}}), de::kWaitForPermissions);
  EXPECT_EQ(hot_key_start(), de::kFinishPreparation);
  // Clears the preparation and grants speech, so that each case below fails for its own change
  // alone.
  reply({{"action", "cancel"}, {"token", kToken}});
  engine.speech->set_authorization(Authorization::authorized);

  struct Case {
    // `change` breaks one condition of a start and `undo` restores it. A row that left something
    // broken would make later rows fail with its reason instead of their own.
    const char* name;
    std::function<void()> change, undo;
    std::string_view refusal;
  };
  using platform::window_system::Session;
  const Case cases[] = {
      {"untrusted page", [] { page_trusted = false; }, [] { page_trusted = true; }, de::kTrustedWindow},
      {"no accessibility",
       [&] { main([] { std::dynamic_pointer_cast<platform::accessibility::FakeAccessibility>(de::engine_facilities()->accessibility)->set_trusted(false); }); },
       [&] { main([] { std::dynamic_pointer_cast<platform::accessibility::FakeAccessibility>(de::engine_facilities()->accessibility)->set_trusted(true); }); },
       de::kHotKeyPermissions},
      {"locked", [&] { engine.windows->change([](auto& w) { w.session = Session::inactive; }); },
       [&] { engine.windows->change([](auto& w) { w.session = Session::active; }); }, de::kHotKeyPermissions},
      {"language gone", [&] { engine.speech->set_locales({"fr-FR"}); }, [&] { engine.speech->set_locales({"en-US"}); },
       de::kSpeechUnavailable},
      {"recogniser off", [&] { engine.speech->set_recognizer({false, true}); },
       [&] { engine.speech->set_recognizer({true, true}); }, de::kSpeechUnavailable},
      {"not on this machine", [&] { engine.speech->set_recognizer({true, false}); },
       [&] { engine.speech->set_recognizer({true, true}); }, de::kOnDeviceUnavailable},
      {"hold key up", [&] { main([] { de::manager().press.mode = 1; }); }, [&] { main([] { de::manager().press.reset(); }); },
       de::kReleasedEarly},
      {"three channels", [&] { engine.audio->set_format({48'000, 3}); }, [&] { engine.audio->set_format({16'000, 1}); },
       "The default microphone format is unsupported. Choose a mono or stereo system input."},
      {"192,001 Hz", [&] { engine.audio->set_format({192'001, 1}); }, [&] { engine.audio->set_format({16'000, 1}); },
       "The default microphone format is unsupported. Choose a mono or stereo system input."},
      {"engine fails", [&] { engine.audio->set_start_failure("The microphone could not be started: busy."); },
       [&] { engine.audio->set_start_failure(std::nullopt); }, "The microphone could not be started: busy."},
  };
  // Recordings are switched on so that the check for pending files means something: with them off
  // there would be no file for a failed start to leave behind.
  keep_recordings(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(hot_key_start(), c.refusal);
    c.undo();
    EXPECT_EQ(status().at("phase"), "idle");
    EXPECT_FALSE(engine.audio->recording());
    EXPECT_TRUE(pending_files().empty()) << "an unwound take leaves no pending recording";
  }
  // A take at 192,000 Hz stereo records; a second start leaves it alone.
  engine.audio->set_format({192'000, 2});
  // Both values sit on the limit: 192,000 Hz and two channels are accepted, while 192,001 Hz and
  // three channels were refused above.
  EXPECT_EQ(hot_key_start(), "");
  EXPECT_TRUE(engine.audio->recording());
  const auto token = status().at("token").get<std::string>();
  EXPECT_TRUE(de::is_uuid(token)) << token;
  EXPECT_EQ(token.find_first_of("ABCDEF"), std::string::npos) << "a hot-key take's token is lower case";
  EXPECT_EQ(hot_key_start(), de::kAnotherTake);
  EXPECT_EQ(status().at("token"), token);
  // Still one pending file, so the refused second start opened no recording of its own.
  EXPECT_EQ(pending_files().size(), 1u);
}

TEST_F(DictationTakes, PartialTranscriptsAreShownAndAnnouncedAtMostEveryInterval) {
  // Besides turning recordings off, this stores the dictionary entry that the phrase check at the
  // end expects in the recogniser's request.
  keep_recordings(false);
  start_composer();
  // Counted after the start, so the notices of the start itself are left out.
  const auto started = take_notice_count();
  engine.clock->advance(200ms);
  hear("go", false);
  EXPECT_EQ(take_notice_count(), started + 1) << "the first partial after the interval goes out at once";
  hear("go forward", false);
  // Both partials fall in the interval opened by "go". They share one delayed notice, while the
  // status shows the newest text at once.
  hear("go forward ten", false);
  EXPECT_EQ(take_notice_count(), started + 1) << "the next ones wait";
  EXPECT_EQ(status().at("text"), "go forward ten");
  advance(150ms, 2);  // the watchdog and the delayed notice
  EXPECT_TRUE(waits::until(on_main_thread([&] { return take_notice_count() == started + 2; }))) << "one delayed notice for both";
  EXPECT_EQ(engine.speech->request()->options().phrases, std::vector<std::string>{"Orvella"})
      << "the dictionary goes with the request";
}

// The delayed notice's time counts from the partial that asked for it, even
// when the clock moves before the runtime gets to start its sleep.
TEST_F(DictationTakes, ADelayedNoticeGoesOutOnTimeWhenTheClockMovesBeforeItsSleepStarts) {
  keep_recordings(false);
  start_composer();
  const auto started = take_notice_count();
  engine.clock->advance(200ms);
  hear("go", false);
  ASSERT_EQ(take_notice_count(), started + 1);

  // Every runtime thread is held, so the delayed notice's task waits to start.
  std::atomic<unsigned> held{0};
  std::promise<void> release;
  const auto released = release.get_future().share();
  // One blocking task per runtime thread leaves none free. The wait on `held` proves that all of
  // them are occupied before the partial arrives.
  for (unsigned i = 0; i < runtime::kThreads; ++i)
    boost::asio::post(runtime::executor(), [&held, released] {
      ++held;
      released.wait();
    });
  ASSERT_TRUE(waits::until([&] { return held.load() == runtime::kThreads; }));
  hear("go forward", false);
  // The clock goes from 200 to 350 ms after the start while the notice's task is still queued. A
  // delay counted from the task's own start would end after 350 ms, and as the clock does not move
  // again the notice would not come.
  engine.clock->advance(150ms);
  release.set_value();
  EXPECT_TRUE(waits::until(on_main_thread([&] { return take_notice_count() == started + 2; })))
      << "the delayed notice waits for a time the clock has passed";
}

// A stop asks the recogniser to finish and sets a deadline of five seconds on the clock. When no
// final transcript arrives, the last partial becomes the result.
TEST_F(DictationTakes, TheFinishDeadlineKeepsTheTextRecognizedSoFar) {
  keep_recordings(true);
  start_composer();
  ASSERT_TRUE(engine.audio->feed(16'000));
  hear("go forward", false);
  ASSERT_TRUE(reply({{"action", "stop"}, {"token", kToken}}).at("ok").get<bool>());
  EXPECT_EQ(status().at("phase"), "finishing");
  EXPECT_FALSE(engine.audio->recording());
  EXPECT_TRUE(engine.speech->request()->ended()) << "the recogniser is told the audio ended";
  main([] { dictation_engine::manager().stop(); });  // a second stop starts no second deadline
  // 4,900 ms leave the take finishing, and the 100 ms further on complete the 5,000 ms, so the two
  // steps pin the deadline between them.
  engine.clock->advance(4'900ms);
  engine.app.sync();
  EXPECT_EQ(status().at("phase"), "finishing");
  engine.clock->advance(100ms);
  ASSERT_TRUE(waits::until(on_main_thread([] { return !dictation_engine::manager().take; })));
  const auto done = status();
  // Running out of time is given as the `reason` inside a result, not as an error: the text stays
  // available, and the recording is saved under the lower-case token.
  EXPECT_EQ(done.at("result"), Json({{"token", kToken}, {"text", "go forward"}, {"inserted", false},
                                     {"reason", dictation_engine::kDidNotFinish}, {"recordID", kLowerToken}}));
  EXPECT_TRUE(done.at("error").is_null());
  // A late final result changes nothing.
  engine.speech->deliver(Transcript{"go forward ten meters", true});
  engine.app.sync();
  EXPECT_EQ(status().at("result").at("text"), "go forward");
}

TEST_F(DictationTakes, AnEmptyTranscriptGivesNoResultAndDiscardsTheRecording) {
  keep_recordings(true);
  start_composer();
  EXPECT_EQ(pending_files().size(), 1u);
  ASSERT_TRUE(engine.audio->feed(4'096));
  reply({{"action", "stop"}, {"token", kToken}});
  // U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks for this
  // transcript to count as empty.
  hear(" \n\u3000 ", true);
  const auto done = status();
  EXPECT_TRUE(done.at("result").is_null());
  EXPECT_EQ(done.at("error"), dictation_engine::kNoSpeech);
  EXPECT_TRUE(pending_files().empty());
  EXPECT_EQ(reply({{"action", "records"}}).at("result"), Json::array());
  // A recogniser error with no text becomes the error.
  start_composer("00000000-0000-4000-8000-000000000002");
  // No transcript, just a message: the take ends without a stop request, and since no text was
  // heard the message becomes the status error.
  engine.speech->deliver(std::nullopt, "The recogniser failed.");
  ASSERT_TRUE(waits::until(on_main_thread([] { return !dictation_engine::manager().take; })));
  EXPECT_EQ(status().at("error"), "The recogniser failed.");
}

TEST_F(DictationTakes, TheWatchdogCancelsATakeOnceTheDesktopLocks) {
  keep_recordings(true);
  start_composer();
  // The take already holds text, yet the cancel below gives no result and keeps no recording. This
  // differs from the finish deadline, which keeps the partial.
  hear("go", false);
  engine.windows->change([](auto& w) { w.session = platform::window_system::Session::inactive; });
  advance(250ms);
  ASSERT_TRUE(waits::until(on_main_thread([] { return !dictation_engine::manager().take; })));
  const auto done = status();
  EXPECT_EQ(done.at("phase"), "idle");
  EXPECT_EQ(done.at("error"), dictation_engine::kStoppedWhileListening);
  EXPECT_TRUE(done.at("result").is_null());
  EXPECT_TRUE(pending_files().empty());
  EXPECT_FALSE(engine.audio->recording());
  EXPECT_TRUE(engine.speech->cancelled());
}

TEST_F(DictationTakes, TheRecordingLimitStopsTheTakeWithoutAnError) {
  keep_recordings(true);
  start_composer();
  // 60 s at 16 kHz, in buffers of 1,024 frames: the one that would pass is refused.
  const std::size_t limit = 16'000 * 60;
  // 960,000 frames make 937 whole buffers with 512 frames over, so this feeds 959,488 frames, or
  // 59.968 s, and the take is still listening.
  ASSERT_TRUE(engine.audio->feed(limit - limit % 1024));
  EXPECT_EQ(status().at("phase"), "listening");
  // One more buffer would bring the total to 960,512 frames, past the limit. It is refused whole,
  // not cut, and the take moves on to finishing.
  ASSERT_TRUE(engine.audio->feed(1024));
  ASSERT_TRUE(waits::until(on_main_thread([] {
    const auto& m = dictation_engine::manager();
    return m.take && m.take->finishing;
  })));
  EXPECT_TRUE(status().at("error").is_null());
  // The recogniser and the saved recording must agree on the length: neither contains the refused
  // buffer.
  EXPECT_EQ(engine.speech->request()->frames(), static_cast<std::int64_t>(limit - limit % 1024));
  hear("a long take", true);
  const auto records = reply({{"action", "records"}}).at("result");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NEAR(records[0].at("duration").get<double>(), (limit - limit % 1024) / 16'000.0, 1e-9);
}

TEST_F(DictationTakes, AnUpperCaseTokenIsSavedAndReplayedUnderItsLowerCaseId) {
  keep_recordings(true);
  // An account's recordings lie in a folder named by the SHA-256 of the account, so the test can
  // plant files there directly.
  const auto root = dir / "dictation" / support::crypto::sha256_hex("a");
  struct Case {
    const char* name;
    bool older_stuck;  // the oldest of 20 saved recordings cannot be removed: the append fails after saving
    Json error;
  };
  const Case cases[] = {
      {"saved", false, nullptr},
      {"saved, older audio kept", true, dictation_engine::kSavedOlderKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the account's recordings, so that the second case can save under the same token
    // again.
    reply({{"action", "remove"}});
    if (c.older_stuck) {
      // Twenty saved recordings, the oldest of them a folder that cannot be unlinked.
      Json index = Json::array();
      for (int i = 0; i < 20; ++i) {
        // A UUID has 36 characters, 24 in the fixed part and 12 digits from the counter, plus the
        // terminating zero.
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        dictation_engine::DictationRecord record;
        record.id = id;
        // A higher i means an earlier time, so record 19 is the oldest, 19 ms before record 0, and
        // the one to be removed when a twenty-first arrives.
        record.created = 1'700'000'000'000.0 - i;
        record.text = "old";
        record.duration = 1;
        // 46 bytes are a 44-byte WAV header and one 16-bit sample; the files written below have
        // the same size as their index entries state.
        record.bytes = 46;
        record.locale = "en-US";
        index.push_back(dictation_engine::encode(record));
        if (i == 19) {
          // A folder with something in it stands where the audio file should be, so a plain file
          // removal fails on it.
          std::filesystem::create_directories(root / (std::string(id) + ".wav") / "stuck");
        } else {
          std::ofstream(root / (std::string(id) + ".wav"), std::ios::binary) << std::string(46, 'x');
        }
      }
      std::ofstream(root / "recordings.json") << dictation_engine::store_json(index);
    }
    start_composer();
    ASSERT_TRUE(engine.audio->feed(8'000, 1234));
    reply({{"action", "stop"}, {"token", kToken}});
    hear("  go forward ten meters \n", true);
    const auto done = status();
    // Both cases expect the same result, with the text trimmed: failing to clear old audio is
    // reported in `error` beside it and does not cost the user the new recording.
    EXPECT_EQ(done.at("result"), Json({{"token", kToken}, {"text", "go forward ten meters"}, {"inserted", false},
                                       {"recordID", kLowerToken}}));
    EXPECT_EQ(done.at("error"), c.error);
    const auto audio = reply({{"action", "audio"}, {"id", kLowerToken}});
    ASSERT_TRUE(audio.at("ok").get<bool>()) << audio.dump();
    const auto wav = support::crypto::base64_decode(audio.at("result").at("data").get<std::string>());
    ASSERT_TRUE(wav);
    // 8,000 mono frames of two bytes each are 16,000 bytes of samples after the 44-byte header.
    ASSERT_EQ(wav->size(), 44u + 16'000u);
    EXPECT_EQ(wav->substr(0, 4), "RIFF");
    EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav->substr(36, 4), "data");
    // Reads the first sample as little-endian: 1234 is 0x04D2, stored as D2 then 04.
    EXPECT_EQ(static_cast<unsigned char>((*wav)[44]) | (static_cast<unsigned char>((*wav)[45]) << 8), 1234);
    EXPECT_TRUE(pending_files().empty());
    // Takes the folder away with its content, which the engine's own removal could not do.
    if (c.older_stuck) std::filesystem::remove_all(root / "00000000-0000-4000-8000-000000000019.wav");
  }
}

TEST_F(DictationTakes, AHotKeyTakeWithoutAFieldKeepsItsTranscriptForCopying) {
  // SetUp's capture gives no target, yet the start succeeds: a missing field does not refuse a
  // hot-key take, it just leaves the text without a place to be inserted.
  ASSERT_TRUE(main([] { return static_cast<bool>(dictation_engine::manager().start(std::string())); }));
  main([] { dictation_engine::manager().stop(); });
  hear("hello", true);
  const auto done = status().at("result");
  EXPECT_EQ(done.at("inserted"), false);
  EXPECT_EQ(done.at("reason"), dictation_engine::kNotInserted);
  EXPECT_FALSE(done.contains("recordID")) << "recent recordings are off";
}

}  // namespace
