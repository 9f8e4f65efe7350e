// One take through real sound and speech: a private PulseAudio daemon whose
// pipe source plays pocketsphinx's "go forward ten meters" recording, the
// microphone recorded through libpulse and recognised by pocketsphinx in this
// process, and the saved WAV handed back by "audio".
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "platform/audio_input/audio_input_linux.hpp"
#include "platform/speech/speech_linux.hpp"
#include "support/crypto.hpp"
#include "tests/harness/dictation_engine.hpp"
#include "tests/harness/pulse_daemon.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"

namespace {

using test_support::Json;
using namespace std::chrono_literals;

// Passed to ov_dictation_set_authorize below as the answer to its check. Saying yes
// unconditionally keeps page checks out of a test about sound and speech.
bool real_page_trusted() { return true; }

constexpr const char* kRecordingPath = "/usr/share/pocketsphinx/test/data/goforward.raw";

TEST(DictationRealTake, TheGoForwardRecordingIsHeardRecognisedAndSaved) {
  std::ifstream in(kRecordingPath, std::ios::binary);
  if (!in) GTEST_SKIP() << "no " << kRecordingPath << " (scripts/bootstrap installs pocketsphinx-testdata)";
  const std::string sound((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  test_support::ScratchDir dir;
  // Locals are destroyed in reverse order, so the engine goes first, then the sound server, then
  // the folder whose path the server was given.
  test_support::PulseDaemon pulse(dir.path());
  if (!pulse.ready()) GTEST_SKIP() << "no private sound server: " << pulse.refusal();
  test_support::EngineApp engine([](platform::Facilities& facilities) {
    facilities.speech = platform::speech::linux_speech();
    facilities.audio_input = platform::audio_input::linux_audio_input();
  });
  auto& app = engine.app.app();
  // The model is asked for on the main thread and before any request is sent, so a machine without
  // one skips the test instead of failing halfway through a take.
  if (test_support::on_main(app, [] {
        return dictation_engine::speech_authorization() != platform::speech::Authorization::authorized;
      }))
    GTEST_SKIP() << "no pocketsphinx model loads (scripts/bootstrap installs pocketsphinx-en-us)";

  const auto send = [&](Json request) {
    // Adds the account to a by-value copy of the request. "setup" goes out without one, and
    // "activate" names its own.
    if (request.at("action") != "setup" && request.at("action") != "activate") request["account"] = "student";
    return engine.send(request);
  };
  ASSERT_TRUE(send({{"action", "setup"}, {"path", (dir / "dictation").string()}}).at("ok").get<bool>());
  test_support::on_main(app, [] { ov_dictation_set_authorize(real_page_trusted); });
  auto page = test_support::FakePage::open(app, "main", "orvella://localhost/");
  const auto activated = send({{"action", "activate"}, {"account", "student"}});
  ASSERT_EQ(activated.at("result").at("permissions").at("microphone"), "authorized") << activated.dump();
  const Json preferences = {{"hold", "none"},   {"toggle", "none"},   {"processing", "onDevice"},
                            {"locale", "en-US"}, {"dictionary", Json::array()}, {"saveRecent", true}};
  // The update carries the revision that "activate" just returned. "saveRecent" has to be on here,
  // because the last part of the test asks for the saved recording.
  const auto updated =
      send({{"action", "update"}, {"revision", activated.at("result").at("revision")}, {"preferences", preferences}});
  ASSERT_TRUE(updated.at("result").at("error").is_null()) << updated.dump();

  // Written in upper case on purpose: the finished take's recordID is expected to be the same UUID
  // in lower case, and "audio" is asked for by that form.
  const std::string token = "5D9A3C1E-7B24-4F60-9A8B-2C4E6F801234";
  ASSERT_EQ(send({{"action", "prepare"}, {"token", token}}).at("result"), true);
  const auto started = send({{"action", "start"}, {"token", token}});
  ASSERT_TRUE(started.at("ok").get<bool>()) << started.dump();

  // The recording, then half a second of silence, into the default source.
  ASSERT_TRUE(pulse.play(sound + std::string(16'000, '\0')));
  // Two bytes make one 16-bit frame, so the 16,000 zero bytes above are 8,000 frames. They are
  // left out of the expected count, which covers the recording alone.
  const auto expected = static_cast<std::int64_t>(sound.size() / 2);
  const auto heard = [&] {
    return test_support::on_main(app, [] {
      const auto& m = dictation_engine::manager();
      // Read on the main thread. Until a take and its request exist the count is zero, which keeps
      // the wait below polling instead of following a null pointer.
      return m.take && m.take->request ? m.take->request->frames() : std::int64_t{0};
    });
  };
  (void)waits::until([&] { return !(heard() < expected); });
  ASSERT_GE(heard(), expected) << "the take heard the whole recording";
  ASSERT_TRUE(send({{"action", "stop"}, {"token", token}}).at("ok").get<bool>());
  Json status;
  (void)waits::until([&] {
    // Overwritten at each poll, so after the wait it holds the last answer. If the wait runs out,
    // the phase check below fails on that answer.
    status = send({{"action", "status"}}).at("result");
    return status.at("phase") == "idle";
  });
  ASSERT_EQ(status.at("phase"), "idle") << "recognition finished";
  ASSERT_FALSE(status.at("result").is_null()) << status.dump();
  const auto text = status.at("result").at("text").get<std::string>();
  // Looks for substrings, so extra words or different spacing from the recogniser do not fail the
  // test.
  for (const char* word : {"go", "forward", "ten", "meters"}) EXPECT_NE(text.find(word), std::string::npos) << text;
  EXPECT_EQ(status.at("result").at("recordID"), "5d9a3c1e-7b24-4f60-9a8b-2c4e6f801234");
  EXPECT_TRUE(status.at("error").is_null()) << status.dump();

  const auto audio = send({{"action", "audio"}, {"id", "5d9a3c1e-7b24-4f60-9a8b-2c4e6f801234"}});
  ASSERT_TRUE(audio.at("ok").get<bool>()) << audio.dump();
  EXPECT_EQ(audio.at("result").at("mime"), "audio/wav");
  const auto wav = support::crypto::base64_decode(audio.at("result").at("data").get<std::string>());
  ASSERT_TRUE(wav);
  // 44 bytes of WAV header plus the recording is the least that can be there; silence captured
  // around it makes the file longer. For the same reason the samples are searched for below, not
  // compared at a fixed offset.
  ASSERT_GE(wav->size(), 44 + sound.size());
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(wav->substr(8, 4), "WAVE");
  // The recording's own samples, as the source played them.
  EXPECT_NE(wav->find(sound.substr(2'000, 2'000)), std::string::npos);
}

}  // namespace
