// Speech authorisation on the installed pocketsphinx models, asked again on
// every call: a models folder of the test's own, whose model is installed,
// broken, mended and removed between the questions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/speech/speech_linux.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"

namespace {

namespace fs = std::filesystem;
using platform::speech::Authorization;

const fs::path kInstalled = "/usr/share/pocketsphinx/model/en-us";

// The installed model's three pieces under `folder`/en-us, as links.
void install(const fs::path& folder) {
  const auto into = folder / "en-us";
  fs::remove_all(into);
  fs::create_directories(into);
  for (const char* piece : {"en-us", "en-us.lm.bin", "cmudict-en-us.dict"})
    fs::create_symlink(kInstalled / piece, into / piece);
}

// A model folder whose pieces are all there but do not load.
void install_broken(const fs::path& folder) {
  const auto into = folder / "en-us";
  fs::remove_all(into);
  fs::create_directories(into / "en-us");
  std::ofstream(into / "en-us.lm.bin") << "not a language model";
  std::ofstream(into / "cmudict-en-us.dict") << "not a dictionary";
}

TEST(LinuxSpeech, AuthorisationFollowsTheModelsAsTheyAreAtEachCall) {
  if (!fs::is_directory(kInstalled / "en-us"))
    GTEST_SKIP() << "no pocketsphinx model installed (scripts/bootstrap installs pocketsphinx-en-us)";
  test_support::ScratchDir models;
  const auto speech = platform::speech::linux_speech(models.path());

  struct Step {
    const char* what;
    void (*change)(const fs::path&);
    Authorization expected;
  } const steps[] = {
      {"no model yet", [](const fs::path&) {}, Authorization::restricted},
      {"a model that does not load", install_broken, Authorization::restricted},
      {"the model mended", install, Authorization::authorized},
      {"asked again", [](const fs::path&) {}, Authorization::authorized},
      {"the model removed", [](const fs::path& folder) { fs::remove_all(folder / "en-us"); }, Authorization::restricted},
      {"installed again", install, Authorization::authorized},
  };
  for (const auto& step : steps) {
    step.change(models.path());
    EXPECT_EQ(speech->authorization(), step.expected) << step.what;
  }
}

// The answers come from the facility's one thread, in the order asked, also
// when the caller has dropped the facility before they come.
TEST(LinuxSpeech, AnswersComeInTheOrderAskedAfterTheFacilityIsDropped) {
  test_support::ScratchDir models;  // no model: the recognition is told so
  auto speech = platform::speech::linux_speech(models.path());
  std::mutex mutex;
  std::vector<std::string> heard;
  const auto note = [&](std::string what) {
    std::lock_guard hold(mutex);
    heard.push_back(std::move(what));
  };
  speech->request_authorization([&] { note("authorization answered"); });
  auto recognition =
      speech->recognize("en-US", std::make_shared<platform::speech::Request>(),
                        [&](std::optional<platform::speech::Transcript> result, std::optional<std::string> error) {
                          note(error ? *error : result ? result->text : "nothing");
                        });
  speech->request_authorization([&] { note("asked again"); });
  speech.reset();
  ASSERT_TRUE(waits::until([&] {
    std::lock_guard hold(mutex);
    return heard.size() == 3;
  }));
  std::lock_guard hold(mutex);
  EXPECT_EQ(heard, (std::vector<std::string>{"authorization answered",
                                             "Speech recognition could not load its language model.", "asked again"}));
}

}  // namespace
