// The voice shortcut over scripted hot keys: its saved file, its updates and
// the token a released key hands to the main page.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/facilities.hpp"
#include "src/app/commands.hpp"
#include "platform/hotkeys/hotkeys_fake.hpp"
#include "src/shortcuts/shortcut_files.hpp"
#include "src/shortcuts/voice_shortcut.hpp"
#include "tests/harness/dictation_engine.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/pipe_trap.hpp"

namespace {

using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;
namespace hk = platform::hotkeys;
namespace vs = voice_shortcut;
using namespace std::chrono_literals;

constexpr const char* kOwnPage = "orvella://localhost/";
constexpr hk::HotKeyId kVoice{hk::signature("OVVC"), 1};
constexpr hk::Combination kShiftSpace{hk::kKeySpace, hk::kCommand | hk::kShift};
constexpr hk::Combination kOptionSpace{hk::kKeySpace, hk::kCommand | hk::kOption};

class VoiceShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    vs::STATE.reset_for_tests();
    auto facilities = platform::fake_facilities();
    clock = std::dynamic_pointer_cast<support::ManualClock>(facilities.clock);
    keys = std::dynamic_pointer_cast<hk::FakeHotKeys>(facilities.hotkeys);
    ASSERT_TRUE(platform::install(app.app(), std::move(facilities)));
    app.app().set_command_handler(commands::make_command_builder());
  }
  void TearDown() override {
    test_support::on_main(app.app(), [] { vs::keys::clear(); });
    vs::STATE.reset_for_tests();
  }

  std::filesystem::path file() { return app.app().dirs().app_data / "voice-shortcut.json"; }
  void save(const std::string& bytes) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  std::string saved() {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  Json status() { return page.call("voice_shortcut_status").value; }
  void start() {
    vs::setup(app.app());
    app.sync();
  }
  // The voice key goes down and up on the main thread.
  void press_and_release() {
    test_support::on_main(app.app(), [&] {
      keys->fire_key(kVoice, hk::Kind::pressed);
      keys->fire_key(kVoice, hk::Kind::released);
    });
  }
  std::vector<std::string> scripts_with(std::string_view event) {
    std::vector<std::string> out;
    for (auto& script : page.scripts())
      if (script.find(event) != std::string::npos) out.push_back(script);
    return out;
  }

  FakeApp app;
  FakePage page = FakePage::open(app.app(), "main", kOwnPage);
  std::shared_ptr<support::ManualClock> clock;
  std::shared_ptr<hk::FakeHotKeys> keys;
};

constexpr std::string_view kStartHead =
    R"(window.dispatchEvent(new CustomEvent("orvella:voice-start-requested",{detail:)";

// The detail of a dispatched start event.
Json detail_of(const std::string& script) {
  EXPECT_TRUE(script.starts_with(kStartHead)) << script;
  EXPECT_TRUE(script.ends_with("}));")) << script;
  return Json::parse(script.substr(kStartHead.size(), script.size() - kStartHead.size() - 4));
}

Json status_of(const std::string& choice, bool registered, std::uint32_t generation, Json error = nullptr) {
  return Json{{"choice", choice}, {"registered", registered}, {"generation", generation}, {"error", error}};
}

TEST_F(VoiceShortcut, TheSavedFileAtStart) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    Json status;
  };
  const std::string padded = R"({"choice":"commandShiftSpace"})";
  const Case cases[] = {
      {"no file", std::nullopt, status_of("none", false, 1)},
      {"an empty object", "{}", status_of("none", false, 1)},
      {"a saved key", padded, status_of("commandShiftSpace", true, 1)},
      {"4,096 bytes", padded + std::string(4096 - padded.size(), ' '), status_of("commandShiftSpace", true, 1)},
      {"4,097 bytes", padded + std::string(4097 - padded.size(), ' '), status_of("none", false, 1, std::string(vs::kInvalid))},
      {"an extra key", R"({"choice":"commandShiftSpace","x":1})", status_of("none", false, 1, std::string(vs::kInvalid))},
      {"a second choice", R"({"choice":"none","choice":"none"})", status_of("none", false, 1, std::string(vs::kInvalid))},
      {"another value", R"({"choice":"commandSpace"})", status_of("none", false, 1, std::string(vs::kInvalid))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::on_main(app.app(), [] { vs::keys::clear(); });
    vs::STATE.reset_for_tests();
    std::filesystem::remove_all(file());
    if (c.bytes) save(*c.bytes);
    start();
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(std::filesystem::exists(file()), c.bytes.has_value()) << "the start writes nothing";
  }
}

// Only a regular file is read, and the main thread never waits at its open:
// anything else in its place is unreadable at once, and the shortcut stays off.
TEST_F(VoiceShortcut, ASavedFileThatIsNotARegularFileIsUnreadableAtOnce) {
  for (const auto planted : test_support::kPlanted) {
    SCOPED_TRACE(test_support::planted_name(planted));
    test_support::on_main(app.app(), [] { vs::keys::clear(); });
    vs::STATE.reset_for_tests();
    std::filesystem::remove_all(file());
    std::optional<test_support::PipeTrap> trap;
    test_support::plant(planted, file(), R"({"choice":"commandShiftSpace"})", trap);
    start();
    EXPECT_EQ(status(), status_of("none", false, 1, std::string(vs::kUnreadable)));
    EXPECT_EQ(keys->handlers(), 0u);
  }
}

TEST_F(VoiceShortcut, ASavedKeyThatIsTakenLeavesTheShortcutOffAtGenerationZero) {
  save(R"({"choice":"commandOptionSpace"})");
  keys->take_elsewhere(kOptionSpace);
  start();
  EXPECT_EQ(status(), status_of("none", false, 0, std::string(vs::kTaken)));
  EXPECT_EQ(keys->handlers(), 0u) << "the failed registration left no handler";
}

TEST_F(VoiceShortcut, AnUpdateSavesRegistersAndAnnouncesARepeatDoesNothing) {
  start();
  const auto before = page.scripts().size();
  auto reply = page.call("voice_shortcut_update", {{"choice", "commandOptionSpace"}});
  ASSERT_TRUE(reply.ok) << reply.error_text();
  EXPECT_EQ(reply.value, status_of("commandOptionSpace", true, 2));
  EXPECT_EQ(saved(), R"({"choice":"commandOptionSpace"})");
  EXPECT_EQ(keys->registered(), (std::vector<std::pair<hk::Combination, hk::HotKeyId>>{{kOptionSpace, kVoice}}));
  const auto changed = scripts_with("orvella:voice-shortcut-changed");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back(),
            R"(window.dispatchEvent(new CustomEvent("orvella:voice-shortcut-changed",{detail:{"generation":2}}));)");
  const auto announced = page.scripts().size();
  EXPECT_GT(announced, before);

  std::filesystem::remove(file());
  reply = page.call("voice_shortcut_update", {{"choice", "commandOptionSpace"}});
  EXPECT_EQ(reply.value, status_of("commandOptionSpace", true, 2));
  EXPECT_FALSE(std::filesystem::exists(file())) << "a repeat writes nothing";
  EXPECT_EQ(page.scripts().size(), announced) << "and sends nothing";
}

TEST_F(VoiceShortcut, ATakenCombinationKeepsThePreviousShortcutAndItsFile) {
  start();
  ASSERT_TRUE(page.call("voice_shortcut_update", {{"choice", "commandShiftSpace"}}).ok);
  keys->take_elsewhere(kOptionSpace);
  const auto reply = page.call("voice_shortcut_update", {{"choice", "commandOptionSpace"}});
  EXPECT_EQ(reply.value, status_of("commandShiftSpace", true, 2, std::string(vs::kTaken)));
  EXPECT_EQ(saved(), R"({"choice":"commandShiftSpace"})");
  EXPECT_EQ(keys->registered(), (std::vector<std::pair<hk::Combination, hk::HotKeyId>>{{kShiftSpace, kVoice}}));
  EXPECT_EQ(keys->handlers(), 1u);
}

TEST_F(VoiceShortcut, SwitchingOffWhenTheFileCannotBeWrittenStillTurnsTheKeyOff) {
  start();
  ASSERT_TRUE(page.call("voice_shortcut_update", {{"choice", "commandShiftSpace"}}).ok);
  std::filesystem::remove(file());
  std::filesystem::create_directories(file() / "in-the-way");  // the rename cannot replace a folder
  const auto reply = page.call("voice_shortcut_update", {{"choice", "none"}});
  EXPECT_EQ(reply.value, status_of("none", false, 3, std::string(vs::kOffNotSaved)));
  EXPECT_TRUE(keys->registered().empty());
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("voice-shortcut-")) << "no temporary stays";
  // A key that cannot be saved is not installed, and the previous (none) stays.
  const auto on = page.call("voice_shortcut_update", {{"choice", "commandShiftSpace"}});
  EXPECT_EQ(on.value, status_of("none", false, 3, std::string(vs::kNotSaved)));
  EXPECT_TRUE(keys->registered().empty());
}

TEST_F(VoiceShortcut, AFolderThatCannotBeMadeHasItsOwnText) {
  start();
  const auto folder = file().parent_path();
  std::filesystem::remove_all(folder);
  std::ofstream(folder, std::ios::binary) << "a file where the folder belongs";
  const auto reply = page.call("voice_shortcut_update", {{"choice", "commandShiftSpace"}});
  EXPECT_EQ(reply.value, status_of("none", false, 1, std::string(vs::kFolderNotSaved)));
  EXPECT_TRUE(keys->registered().empty());
}

TEST_F(VoiceShortcut, AReleasedKeyHandsTheMainPageOneTokenTakenOnce) {
  start();
  ASSERT_TRUE(page.call("voice_shortcut_update", {{"choice", "commandShiftSpace"}}).ok);
  test_support::on_main(app.app(), [&] { keys->fire_key(kVoice, hk::Kind::pressed); });
  EXPECT_TRUE(scripts_with("orvella:voice-start-requested").empty()) << "a press alone dispatches nothing";
  test_support::on_main(app.app(), [&] { keys->fire_key(kVoice, hk::Kind::released); });
  clock->advance(500ms);
  press_and_release();
  const auto started = scripts_with("orvella:voice-start-requested");
  ASSERT_EQ(started.size(), 1u) << "two releases within 750 ms give one event";
  const auto detail = detail_of(started[0]);
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail["generation"], 2);
  EXPECT_EQ(detail["token"].get<std::string>().size(), 36u);

  EXPECT_EQ(page.call("voice_shortcut_take", {{"request", detail}}).value, true);
  EXPECT_EQ(page.call("voice_shortcut_take", {{"request", detail}}).value, false) << "taken once";
  auto extra = detail;
  extra["x"] = 1;
  EXPECT_FALSE(page.call("voice_shortcut_take", {{"request", extra}}).ok) << "another key is refused";

  clock->advance(1s);
  press_and_release();
  const auto late = detail_of(scripts_with("orvella:voice-start-requested").back());
  clock->advance(10s);
  EXPECT_EQ(page.call("voice_shortcut_take", {{"request", late}}).value, false) << "10 s old";
}

TEST_F(VoiceShortcut, AnEventOfAnotherOwnerPassesAndAForeignMainPageIsTheError) {
  start();
  ASSERT_TRUE(page.call("voice_shortcut_update", {{"choice", "commandShiftSpace"}}).ok);
  const int passed =
      test_support::on_main(app.app(), [&] { return keys->fire({{hk::signature("OVAS"), 1}, hk::Kind::released}); });
  EXPECT_EQ(passed, hk::kNotHandled);
  page.follow_link("https://evil.example/");
  press_and_release();
  EXPECT_EQ(test_support::on_main(app.app(), [] { return vs::status()->error; }), std::string(shortcuts::kMainAppOnly));
  EXPECT_TRUE(scripts_with("orvella:voice-start-requested").empty());
}

// A change that the main thread cannot answer says why: a job it drops
// unanswered is the closed service, a loop that has ended the unavailable one.
TEST(VoiceShortcutService, AChangeTheMainThreadCannotAnswerSaysWhy) {
  vs::STATE.reset_for_tests();
  FakeApp app;
  ASSERT_TRUE(platform::install(app.app(), platform::fake_facilities()));
  auto page = FakePage::open(app.app(), "main", kOwnPage);
  const auto dropped = runtime::block_on(
      vs::on_main(app.app(), []() -> support::Result<vs::VoiceShortcutStatus> { throw std::runtime_error("lost"); }));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), std::string(vs::kServiceClosed));

  const auto webview = page.shared_webview();
  app.stop();
  const auto late = runtime::block_on(
      vs::voice_shortcut_update(app.app(), webview, vs::VoiceShortcutChoice::commandShiftSpace));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), std::string(vs::kServiceUnavailable));
  EXPECT_EQ(vs::status()->generation, 0u) << "nothing was applied";
  vs::STATE.reset_for_tests();
}

TEST_F(VoiceShortcut, ShutdownForgetsTheRegistration) {
  start();
  ASSERT_TRUE(page.call("voice_shortcut_update", {{"choice", "commandShiftSpace"}}).ok);
  test_support::on_main(app.app(), [&] { vs::shutdown(app.app()); });
  EXPECT_EQ(status(), status_of("none", false, 3));
  EXPECT_TRUE(keys->registered().empty());
  EXPECT_EQ(saved(), R"({"choice":"commandShiftSpace"})") << "the file is kept";
}

}  // namespace
