// The Appshots shortcut over scripted hot keys and a scripted desktop, with
// Computer Use's access preferences and foreground checks as the application
// wires them: its saved file, when a choice can be installed, its updates, and
// the token a fired key hands to the main page for the application in front.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/accessibility/accessibility_fake.hpp"
#include "platform/facilities.hpp"
#include "platform/hotkeys/hotkeys_fake.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "src/app/commands.hpp"
#include "src/app/lib.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/shortcuts/appshots_shortcut.hpp"
#include "src/shortcuts/shortcut_files.hpp"
#include "tests/harness/dictation_engine.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/pipe_trap.hpp"

namespace {

using test_support::CallResult;
using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;
namespace hk = platform::hotkeys;
namespace ws = platform::window_system;
namespace as = appshots_shortcut;
using as::AppshotsShortcutChoice;
using namespace std::chrono_literals;

// The tests with a foreign main page follow a link away and then return to this address, because
// while the main window shows another origin a choice is refused and a fired key is not handed on.
constexpr const char* kAppshotsPage = "orvella://localhost/";
constexpr const char* kNotes = "org.example.Notes.desktop";
constexpr const char* kAtlas = "org.example.Atlas.desktop";
constexpr hk::Combination kCommandShift2{hk::kKey2, hk::kCommand | hk::kShift};

// Two processes that exist, as the foreground check wants the application alive.
const std::int32_t kNotesPid = static_cast<std::int32_t>(::getpid());
// The parent is a second live process with a number of its own, so putting Atlas in front is a
// real change of application for the foreground check.
const std::int32_t kAtlasPid = static_cast<std::int32_t>(::getppid());

// Notes in front of Atlas on an unlocked desktop that lets the screen be read.
ws::World appshots_world() {
  ws::World world;
  world.entries = {{kNotes, "Notes", std::string("/usr/share/applications/") + kNotes},
                   {kAtlas, "Atlas", std::string("/usr/share/applications/") + kAtlas}};
  // Each process carries the same desktop identifier as its installed entry. That identifier, not
  // the shorter name beside it, is what the allowed list holds and what a token's bundleId is
  // expected to be.
  world.running = {{kNotesPid, "org.example.Notes", kNotes, std::nullopt},
                   {kAtlasPid, "org.example.Atlas", kAtlas, std::nullopt}};
  world.foreground = kNotesPid;
  return world;
}

// Appshots on for the given applications, the access reviewed.
computer::policy::ComputerPreferences appshots_allowed(std::vector<std::string> apps) {
  // Three things have to hold before a key can be installed: Appshots on, at least one application
  // allowed (or all_apps), and a consent revision other than 0. Tests undo one of them at a time
  // to reach a particular refusal.
  computer::policy::ComputerPreferences preferences;
  preferences.appshots_enabled = true;
  preferences.allowed_apps = std::move(apps);
  preferences.consent_revision = 1;
  return preferences;
}

// The whole status object, compared as one value so that a missing or additional key fails too.
// The generation is 1 after setup and goes up by one with each applied change, so the expected
// number also proves that nothing was applied in between.
Json appshots_status(const std::string& choice, bool registered, std::uint32_t generation, Json error = nullptr) {
  return Json{{"choice", choice}, {"registered", registered}, {"generation", generation}, {"error", error}};
}

constexpr std::string_view kRequestedHead =
    R"(window.dispatchEvent(new CustomEvent("orvella:appshot-requested",{detail:)";

// The detail of a dispatched request event.
Json requested_detail(const std::string& script) {
  // The JSON sits between the fixed head and the four closing characters that end the options
  // object, the two calls and the statement. Cutting both off by length leaves text that must
  // parse by itself, so a script of another shape fails here.
  EXPECT_TRUE(script.starts_with(kRequestedHead)) << script;
  EXPECT_TRUE(script.ends_with("}));")) << script;
  return Json::parse(script.substr(kRequestedHead.size(), script.size() - kRequestedHead.size() - 4));
}

// Each test gets a fresh application on fake facilities and talks to it mostly as the main page
// does, through commands. The shortcut's state is a global that outlives the application, so it is
// reset on both sides of every test.
class AppshotsShortcut : public ::testing::Test {
 public:
  void SetUp() override {
    as::STATE.reset_for_tests();
    auto facilities = platform::fake_facilities();
    // The fakes are cast to their concrete types while the facilities are still held here;
    // install() takes them by move, and afterwards these pointers are the tests' way to script
    // them.
    clock = std::dynamic_pointer_cast<support::ManualClock>(facilities.clock);
    keys = std::dynamic_pointer_cast<hk::FakeHotKeys>(facilities.hotkeys);
    desktop = std::dynamic_pointer_cast<ws::FakeWindowSystem>(facilities.window_system);
    accessibility = std::dynamic_pointer_cast<platform::accessibility::FakeAccessibility>(facilities.accessibility);
    desktop->set_world(appshots_world());
    ASSERT_TRUE(platform::install(app.app(), std::move(facilities)));
    ASSERT_TRUE(app.app().manage(lib::appshots_access()));
    // This hook makes a save of the access preferences apply the shortcut choice again. Without
    // it, turning Appshots off through the preferences command would leave the key registered.
    ASSERT_TRUE(app.app().manage(computer::AccessSaved{as::refresh}));
    app.app().set_command_handler(commands::make_command_builder());
    allow(appshots_allowed({kNotes, kAtlas}));
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the application's main thread is still
    // there to remove the key. Handlers go before the state is reset, and the next test starts
    // with neither.
    test_support::on_main(app.app(), [] { as::keys::clear(); });
    as::STATE.reset_for_tests();
  }

  // Writes the preferences straight to their store, without the AccessSaved hook. The registration
  // and its generation stay as they were until something else looks at the access again, which
  // lets a test change access under an installed key.
  void allow(const computer::policy::ComputerPreferences& preferences) {
    ASSERT_TRUE(computer::write(computer::store(app.app()).value(), preferences));
  }
  std::filesystem::path file() { return app.app().dirs().app_data / "appshots-shortcut.json"; }
  void save(const std::string& bytes) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  // A file that is missing or cannot be opened reads as an empty string, which differs from every
  // saved choice.
  std::string saved() {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Asking is not a pure read: the command checks a registered choice again and removes its key
  // when it is no longer available, which raises the generation.
  Json status() {
    const auto reply = page.call("appshots_shortcut_status");
    EXPECT_TRUE(reply.ok) << reply.error_text();
    return reply.value;
  }
  // The reply is expected to succeed even when the key could not be installed; the reason is then
  // in the status's error. Tests that expect the command itself to be refused call the page
  // directly.
  Json update(const std::string& choice) {
    const auto reply = page.call("appshots_shortcut_update", {{"choice", choice}});
    EXPECT_TRUE(reply.ok) << reply.error_text();
    return reply.value;
  }
  // Returns the raw reply, because a take has three outcomes to tell apart: true, false for a
  // token that does not count, and a refusal with a text.
  CallResult take(const Json& request) { return page.call("appshots_shortcut_take", {{"request", request}}); }
  void start() {
    as::setup(app.app());
    app.sync();
  }
  // Command-Shift-2 goes down and up on the main thread.
  void press_and_release() {
    // Both events are sent in one visit to the main thread. The release is the one that
    // dispatches, so one call gives at most one request.
    test_support::on_main(app.app(), [&] {
      keys->fire_key(as::keys::kAppshotsKey, hk::Kind::pressed);
      keys->fire_key(as::keys::kAppshotsKey, hk::Kind::released);
    });
  }
  // The page also receives the shortcut-changed events, so the scripts are filtered by event name.
  // They add up over the whole test; a test with several fires compares counts or takes the last
  // one.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (auto& script : page.scripts())
      if (script.find("orvella:appshot-requested") != std::string::npos) out.push_back(script);
    return out;
  }
  // Null when nothing was dispatched yet. A fire that was refused leaves the previous request as
  // the last one, so the caller has to know that a new one came.
  Json last_request() {
    const auto all = requests();
    if (all.empty()) return nullptr;
    return requested_detail(all.back());
  }
  // Reads the state on the main thread instead of asking through the page. It works while the main
  // page is foreign or its window is gone, and it does not run the availability check that the
  // status command makes.
  std::optional<std::string> error_now() {
    return test_support::on_main(app.app(), [] { return as::status()->error; });
  }

  FakeApp app;
  // The page opens in the application's main window, so it is declared after the application:
  // members are built in this order and destroyed in reverse.
  FakePage page = FakePage::open(app.app(), "main", kAppshotsPage);
  std::shared_ptr<support::ManualClock> clock;
  std::shared_ptr<hk::FakeHotKeys> keys;
  std::shared_ptr<ws::FakeWindowSystem> desktop;
  std::shared_ptr<platform::accessibility::FakeAccessibility> accessibility;
};

TEST_F(AppshotsShortcut, TheSavedFileAtStart) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    Json status;
  };
  // The text is 26 bytes, and spaces after a JSON object are allowed. Padded to 4,096 or 4,097
  // bytes it stays valid JSON, so the size alone decides between the two cases.
  const std::string padded = R"({"choice":"commandShift2"})";
  const std::string invalid(as::kInvalid);
  // An object without a choice counts as none and is no error, while anything beyond one known
  // choice is invalid as a whole: the "bothCommand" next to an extra key is not used. An invalid
  // file still gives generation 1, with no key installed.
  const Case cases[] = {
      {"no file", std::nullopt, appshots_status("none", false, 1)},
      {"an empty object", "{}", appshots_status("none", false, 1)},
      {"a saved key", padded, appshots_status("commandShift2", true, 1)},
      {"both Command keys", R"({"choice":"bothCommand"})", appshots_status("bothCommand", true, 1)},
      {"4,096 bytes", padded + std::string(4096 - padded.size(), ' '), appshots_status("commandShift2", true, 1)},
      {"4,097 bytes", padded + std::string(4097 - padded.size(), ' '), appshots_status("none", false, 1, invalid)},
      {"an extra key", R"({"choice":"bothCommand","extra":1})", appshots_status("none", false, 1, invalid)},
      {"a second choice", R"({"choice":"none","choice":"none"})", appshots_status("none", false, 1, invalid)},
      {"another value", R"({"choice":"commandShift3"})", appshots_status("none", false, 1, invalid)},
      {"content after the object", R"({"choice":"none"} {})", appshots_status("none", false, 1, invalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has to look like a first start. The last case's key is removed, then the state is
    // reset so that the generation is 1 again and not 2, and then the file goes.
    test_support::on_main(app.app(), [] { as::keys::clear(); });
    as::STATE.reset_for_tests();
    std::filesystem::remove_all(file());
    if (c.bytes) save(*c.bytes);
    start();
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(std::filesystem::exists(file()), c.bytes.has_value()) << "the start writes nothing";
  }
}

// Only a regular file is read, and the main thread never waits at its open:
// anything else in its place is unreadable at once, and no key is installed.
TEST_F(AppshotsShortcut, ASavedFileThatIsNotARegularFileIsUnreadableAtOnce) {
  for (const auto planted : test_support::kPlanted) {
    SCOPED_TRACE(test_support::planted_name(planted));
    test_support::on_main(app.app(), [] { as::keys::clear(); });
    as::STATE.reset_for_tests();
    std::filesystem::remove_all(file());
    // The trap is declared out here and filled by plant(), so that whatever it holds lasts through
    // the start and the checks of this round.
    std::optional<test_support::PipeTrap> trap;
    test_support::plant(planted, file(), R"({"choice":"commandShift2"})", trap);
    start();
    // The planted text is a valid choice, so reading it would show as a registered key. The error
    // is the one for a file that cannot be read, distinct from the one for bad contents.
    EXPECT_EQ(status(), appshots_status("none", false, 1, std::string(as::kUnreadable)));
    EXPECT_EQ(keys->handlers(), 0u);
  }
}

// Asks available() directly, so no file is written and no key is installed; the answer depends on
// the choice, the preferences, the main page and the desktop alone.
TEST_F(AppshotsShortcut, WhenAChoiceCanBeInstalled) {
  using Preferences = computer::policy::ComputerPreferences;
  struct Case {
    const char* name;
    AppshotsShortcutChoice choice;
    // Edits the preferences before they are saved; the desktop change below runs after the saved
    // preferences and the fakes are back in place.
    std::function<void(Preferences&)> preferences;
    std::function<void(AppshotsShortcut&)> desktop;
    std::optional<std::string> refusal;
  };
  const auto same = [](Preferences&) {};
  const auto as_is = [](AppshotsShortcut&) {};
  const auto no_screen = [](AppshotsShortcut& t) { t.desktop->change([](ws::World& w) { w.screen_readable = false; }); };
  const auto untrusted = [](AppshotsShortcut& t) { t.accessibility->set_trusted(false); };
  // Some cases break two conditions to fix the order of the checks. None passes with Appshots off
  // and the screen unreadable; Appshots off is reported before a missing review, and a missing
  // review before the unreadable screen. Accessibility matters to the both-Command choice and not
  // to the hot key.
  const Case cases[] = {
      {"Command-Shift-2, all allowed", AppshotsShortcutChoice::commandShift2, same, as_is, std::nullopt},
      {"both Command keys, all allowed", AppshotsShortcutChoice::bothCommand, same, as_is, std::nullopt},
      {"none with Appshots off", AppshotsShortcutChoice::none, [](Preferences& p) { p.appshots_enabled = false; },
       no_screen, std::nullopt},
      {"Appshots off", AppshotsShortcutChoice::commandShift2, [](Preferences& p) { p.appshots_enabled = false; }, as_is,
       std::string(as::kEnableFirst)},
      {"no application allowed", AppshotsShortcutChoice::commandShift2, [](Preferences& p) { p.allowed_apps.clear(); },
       as_is, std::string(as::kEnableFirst)},
      {"every application allowed, none listed", AppshotsShortcutChoice::commandShift2,
       [](Preferences& p) {
         // An empty list refuses by itself, as in the case before; all_apps makes up for it.
         p.allowed_apps.clear();
         p.all_apps = true;
       },
       as_is, std::nullopt},
      {"Appshots off comes before the review", AppshotsShortcutChoice::commandShift2,
       [](Preferences& p) {
         p.appshots_enabled = false;
         p.consent_revision = 0;
       },
       as_is, std::string(as::kEnableFirst)},
      {"a foreign main page", AppshotsShortcutChoice::commandShift2, same,
       [](AppshotsShortcut& t) { t.page.follow_link("https://elsewhere.example/"); }, std::string(shortcuts::kMainAppOnly)},
      {"access not reviewed", AppshotsShortcutChoice::commandShift2, [](Preferences& p) { p.consent_revision = 0; },
       no_screen, std::string(as::kReviewAccess)},
      {"the screen cannot be read", AppshotsShortcutChoice::commandShift2, same, no_screen,
       std::string(as::kNoScreenRecording)},
      {"both Command keys without accessibility", AppshotsShortcutChoice::bothCommand, same, untrusted,
       std::string(as::kNeedsAccessibility)},
      {"Command-Shift-2 without accessibility", AppshotsShortcutChoice::commandShift2, same, untrusted, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto preferences = appshots_allowed({kNotes});
    c.preferences(preferences);
    allow(preferences);
    // The world and the trust flag are put back before the case's own change, since the fakes keep
    // what the last case did to them.
    desktop->set_world(appshots_world());
    accessibility->set_trusted(true);
    c.desktop(*this);
    const auto answer =
        test_support::on_main(app.app(), [&] { return as::available(app.app(), c.choice); });
    // Success becomes an empty optional, so that one comparison covers both the cases that pass
    // and the text of a refusal.
    EXPECT_EQ(answer ? std::nullopt : std::optional<std::string>(answer.error()), c.refusal);
    // The foreign-page case leaves the main window elsewhere; without the way back every later
    // case would be refused for its page.
    page.follow_link(kAppshotsPage);
  }
  // Preferences that cannot be read refuse with Computer Use's own text.
  std::ofstream(computer::store(app.app()).value(), std::ios::trunc) << "{not json";
  // Broken preferences do not fall back to defaults: the answer is a refusal, so a damaged file
  // cannot lead to an installed key.
  const auto unreadable = test_support::on_main(
      app.app(), [&] { return as::available(app.app(), AppshotsShortcutChoice::commandShift2); });
  EXPECT_EQ(unreadable.error(), "Application access settings could not be read; access is disabled");
}

// The generation goes up by one with every update here, from 2 to 7, whether or not a key could be
// registered. That is what makes tokens from before an update worthless.
TEST_F(AppshotsShortcut, AnUpdateSavesFirstAndInstallsTheKey) {
  start();
  EXPECT_EQ(update("commandShift2"), appshots_status("commandShift2", true, 2));
  EXPECT_EQ(saved(), R"({"choice":"commandShift2"})");
  EXPECT_EQ(keys->registered(),
            (std::vector<std::pair<hk::Combination, hk::HotKeyId>>{{kCommandShift2, as::keys::kAppshotsKey}}));
  // The page is told of the change by its generation alone; the choice and the error are left for
  // it to fetch with the status command.
  EXPECT_EQ(page.scripts().back(),
            R"(window.dispatchEvent(new CustomEvent("orvella:appshots-shortcut-changed",{detail:{"generation":2}}));)");

  EXPECT_EQ(update("bothCommand"), appshots_status("bothCommand", true, 3));
  EXPECT_TRUE(keys->registered().empty()) << "the hot key went with the change";
  // The both-Command choice uses a watcher on modifier keys, where the hot key uses a handler and
  // a registration. Changing from one to the other has to leave nothing of the first.
  EXPECT_EQ(keys->watchers(), 1u);
  EXPECT_EQ(keys->handlers(), 0u);

  // A combination another application holds: saved, not registered, nothing left behind.
  keys->take_elsewhere(kCommandShift2);
  // The handler is installed before the combination is asked for, so this failure has to take it
  // away again; the counts below check that.
  EXPECT_EQ(update("commandShift2"), appshots_status("commandShift2", false, 4, std::string(as::kTaken)));
  EXPECT_EQ(saved(), R"({"choice":"commandShift2"})");
  EXPECT_EQ(keys->watchers(), 0u);
  EXPECT_EQ(keys->handlers(), 0u);

  // A choice that is not available is saved with the reason.
  allow(appshots_allowed({}));
  EXPECT_EQ(update("bothCommand"), appshots_status("bothCommand", false, 5, std::string(as::kEnableFirst)));
  EXPECT_EQ(saved(), R"({"choice":"bothCommand"})");

  // No keyboard to listen to.
  allow(appshots_allowed({kNotes}));
  // Stays in force for both updates. The combination is also still held elsewhere from above, yet
  // the second update reports the handler's failure, as the handler comes before the registration.
  keys->set_no_display(true);
  EXPECT_EQ(update("bothCommand"), appshots_status("bothCommand", false, 6, std::string(as::kNoModifiers)));
  EXPECT_EQ(update("commandShift2"), appshots_status("commandShift2", false, 7, std::string(as::kHandlerFailed)));
}

TEST_F(AppshotsShortcut, SwitchingOffWhenTheFileCannotBeSavedStillRemovesTheKey) {
  start();
  ASSERT_EQ(update("commandShift2"), appshots_status("commandShift2", true, 2));
  // The file has to go first, because a folder cannot be created over it. The folder is then given
  // contents, so a rename onto it fails.
  std::filesystem::remove(file());
  std::filesystem::create_directories(file() / "in-the-way");  // the rename cannot replace a folder
  // Switching off is honoured even without a save: the command succeeds, the choice is none under
  // a new generation, and the error says that the file was not written. Switching on is stricter,
  // as the end of this test shows.
  EXPECT_EQ(update("none"), appshots_status("none", false, 3, std::string(as::kOffNotSaved)));
  EXPECT_TRUE(keys->registered().empty());
  EXPECT_EQ(keys->handlers(), 0u);
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("appshots-shortcut-")) << "no temporary stays";
  // A key that cannot be saved is not installed.
  const auto on = page.call("appshots_shortcut_update", {{"choice", "commandShift2"}});
  EXPECT_FALSE(on.ok);
  EXPECT_EQ(on.error_text(), as::kNotSaved);
  // The refused update left the state alone: the generation is still 3 and the error still the one
  // from switching off.
  EXPECT_EQ(status(), appshots_status("none", false, 3, std::string(as::kOffNotSaved)));
}

TEST_F(AppshotsShortcut, AFolderThatCannotBeMadeIsTheSameSaveFailure) {
  start();
  const auto folder = file().parent_path();
  std::filesystem::remove_all(folder);
  // With a plain file at the folder's path, the folder can be neither used nor created, so the
  // save fails before there is any temporary file to rename.
  std::ofstream(folder, std::ios::binary) << "a file where the folder belongs";
  const auto on = page.call("appshots_shortcut_update", {{"choice", "commandShift2"}});
  EXPECT_FALSE(on.ok);
  EXPECT_EQ(on.error_text(), as::kNotSaved);
  EXPECT_TRUE(keys->registered().empty());
}

TEST_F(AppshotsShortcut, AFiredKeyHandsTheMainPageOneTokenForTheApplicationInFront) {
  start();
  ASSERT_EQ(update("commandShift2"), appshots_status("commandShift2", true, 2));
  test_support::on_main(app.app(), [&] { keys->fire_key(as::keys::kAppshotsKey, hk::Kind::pressed); });
  EXPECT_TRUE(requests().empty()) << "a press alone dispatches nothing";
  test_support::on_main(app.app(), [&] { keys->fire_key(as::keys::kAppshotsKey, hk::Kind::released); });
  // The second release comes 500 ms after the first issued token, inside the wait of 750 ms, and
  // is dropped without a request.
  clock->advance(500ms);
  press_and_release();
  ASSERT_EQ(requests().size(), 1u) << "two releases within 750 ms give one event";
  const auto detail = last_request();
  ASSERT_EQ(detail.size(), 3u);
  EXPECT_EQ(detail["bundleId"], kNotes);
  EXPECT_EQ(detail["generation"], 2);
  EXPECT_EQ(detail["token"].get<std::string>().size(), 36u);

  // A take that names another application answers false and leaves the entry, unlike a take with
  // the right name, which uses it up. The order of these three calls shows both.
  auto elsewhere = detail;
  elsewhere["bundleId"] = kAtlas;
  EXPECT_EQ(take(elsewhere).value, false) << "another application's token";
  EXPECT_EQ(take(detail).value, true) << "the entry stayed for its own application";
  EXPECT_EQ(take(detail).value, false) << "taken once";
  auto extra = detail;
  extra["x"] = 1;
  // A request of the wrong shape is an error, not a false: the fields have to be exactly bundleId,
  // generation and token.
  EXPECT_FALSE(take(extra).ok) << "another key is refused";
  EXPECT_FALSE(take(Json{{"generation", 2}, {"token", detail["token"]}}).ok) << "the bundle identifier is required";

  // An older registration's token.
  clock->advance(1s);
  // The clock moved a full second first, since a fire inside the wait would give no new token to
  // test.
  press_and_release();
  const auto before = last_request();
  // Updating to the choice already in place registers it anew under generation 3. The token just
  // issued carries 2, so it no longer counts although it is fresh and its application is still in
  // front.
  ASSERT_EQ(update("commandShift2"), appshots_status("commandShift2", true, 3));
  EXPECT_EQ(take(before).value, false);
}

TEST_F(AppshotsShortcut, TheForegroundAtTakeDecides) {
  struct Case {
    const char* name;
    std::function<void(ws::World&)> change;
    std::chrono::milliseconds later;
    // An expired token is a plain false, while a foreground that changed or cannot be read is a
    // failure with its own text for the page.
    support::Result<bool> answer;
  };
  // The lifetime ends at exactly 10 s: 9,999 ms is still accepted. The changes are made after the
  // token was issued, so each tests the second look at the foreground and not the one made when
  // the key fired.
  const Case cases[] = {
      {"unchanged", [](ws::World&) {}, 0ms, true},
      {"unchanged, 9.999 s later", [](ws::World&) {}, 9999ms, true},
      {"10 s later", [](ws::World&) {}, 10s, false},
      {"switched to another allowed application", [](ws::World& w) { w.foreground = kAtlasPid; }, 0ms,
       support::fail(std::string(as::kAppChanged))},
      {"a locked session", [](ws::World& w) { w.session = ws::Session::locked; }, 0ms,
       support::fail(std::string(computer::desktop::kDesktopRefusal))},
      {"nothing in front", [](ws::World& w) { w.foreground.reset(); }, 0ms,
       support::fail(std::string(computer::desktop::kNoForeground))},
  };
  start();
  ASSERT_EQ(update("commandShift2"), appshots_status("commandShift2", true, 2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->set_world(appshots_world());
    // Clears the 750 ms wait left by the previous case's token; otherwise this press would give
    // none and last_request() would return the old one.
    clock->advance(1s);
    press_and_release();
    const auto request = last_request();
    ASSERT_TRUE(request.is_object());
    desktop->change(c.change);
    clock->advance(c.later);
    const auto reply = take(request);
    // Folds the reply into the form the table uses: a boolean is an answer, and anything else
    // becomes a failure with the reply's text.
    const support::Result<bool> answer = reply.ok && reply.value.is_boolean()
                                             ? support::Result<bool>(reply.value.get<bool>())
                                             : support::Result<bool>(support::fail(reply.error_text()));
    EXPECT_EQ(answer, c.answer);
    // The entry is used up even when the foreground check refuses. That this second take answers
    // false, with the session still locked for instance, shows that the token is looked up before
    // the desktop is.
    EXPECT_EQ(take(request).value, false) << "the token went with the first take";
  }
}

// A fired key has no caller to answer, so the reason is kept as the status error. Each case must
// dispatch nothing and still leave the key registered for the next press.
TEST_F(AppshotsShortcut, AFireThatCannotBeHandedOnIsTheStatusError) {
  struct Case {
    const char* name;
    std::function<void(AppshotsShortcut&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"a locked session",
       [](AppshotsShortcut& t) { t.desktop->change([](ws::World& w) { w.session = ws::Session::locked; }); },
       std::string(computer::desktop::kDesktopRefusal)},
      {"an application that is not allowed",
       [](AppshotsShortcut& t) { t.allow(appshots_allowed({kAtlas})); },
       std::string(computer::kNotAllowed)},
      {"a foreign main page", [](AppshotsShortcut& t) { t.page.follow_link("https://elsewhere.example/"); },
       std::string(shortcuts::kMainAppOnly)},
  };
  start();
  ASSERT_EQ(update("commandShift2"), appshots_status("commandShift2", true, 2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->set_world(appshots_world());
    allow(appshots_allowed({kNotes}));
    c.change(*this);
    // Requests from earlier fires are still in the page's scripts, so the count before the press
    // is what shows that none was added.
    const auto before = requests().size();
    clock->advance(1s);
    press_and_release();
    EXPECT_EQ(requests().size(), before);
    // Read directly, since in the last case the main page is foreign at this moment.
    EXPECT_EQ(error_now(), c.error);
    page.follow_link(kAppshotsPage);
  }
  // The next token handed on clears the error.
  desktop->set_world(appshots_world());
  allow(appshots_allowed({kNotes}));
  clock->advance(1s);
  press_and_release();
  EXPECT_EQ(last_request()["bundleId"], kNotes);
  // Issuing a token successfully resets the error here, so an old reason does not stay beside a
  // working key.
  EXPECT_EQ(error_now(), std::nullopt);
  EXPECT_EQ(status(), appshots_status("commandShift2", true, 2)) << "the registration stayed";

  // Without a main window nothing is dispatched (another window keeps the application running).
  const auto other = FakePage::open(app.app(), "loading", kAppshotsPage);
  page.window()->destroy();
  app.sync();
  clock->advance(1s);
  press_and_release();
  EXPECT_EQ(error_now(), std::string(shortcuts::kNoMainWindow));
}

TEST_F(AppshotsShortcut, BothCommandKeysFireOnceOutsideTheApplicationsOwnWindows) {
  start();
  ASSERT_EQ(update("bothCommand"), appshots_status("bothCommand", true, 2));
  // Sends one change of the two keys. The Command flag is set while either is down, as it is the
  // one modifier the latch accepts; local marks a change seen in one of the application's own
  // windows.
  const auto change = [&](bool left, bool right, bool local = false) {
    test_support::on_main(app.app(), [&] {
      keys->command_keys({left, right, (left || right) ? hk::kCommandFlag : 0, local});
    });
  };
  // Both keys go down and up again locally, which ends with the latch cleared. The next four
  // changes come from outside: the second completes the pair and fires, and the fourth does not,
  // since the left key was held throughout.
  change(true, false, true);
  change(true, true, true);
  change(false, false, true);
  EXPECT_TRUE(requests().empty()) << "pressed in one of the application's own windows";
  change(false, true);
  change(true, true);
  change(true, false);
  change(true, true);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(last_request()["bundleId"], kNotes);
  // A Command-Shift-2 event reaches no Appshots handler now, and another owner's passes.
  EXPECT_EQ(test_support::on_main(app.app(), [&] { return keys->fire({as::keys::kAppshotsKey, hk::Kind::released}); }),
            hk::kNotHandled);
}

TEST_F(AppshotsShortcut, AnotherOwnersKeyPassesThroughTheHandler) {
  start();
  ASSERT_EQ(update("commandShift2"), appshots_status("commandShift2", true, 2));
  // This is a release, the kind that dispatches for the Appshots key, and only the identifier
  // differs. The answer has to be kNotHandled so that the event goes on to its owner.
  const int passed = test_support::on_main(
      app.app(), [&] { return keys->fire({{hk::signature("OVVC"), 1}, hk::Kind::released}); });
  EXPECT_EQ(passed, hk::kNotHandled);
  EXPECT_TRUE(requests().empty());
}

TEST_F(AppshotsShortcut, SavedAccessPreferencesApplyTheChoiceAgain) {
  start();
  ASSERT_EQ(update("commandShift2"), appshots_status("commandShift2", true, 2));
  auto off = appshots_allowed({kNotes});
  off.appshots_enabled = false;
  // Saved through the command rather than allow(), because the command runs the hook that applies
  // the choice again. The sync lets that finish before the status is read.
  const auto saved_access = page.call("computer_update_preferences", {{"input", Json(off)}});
  ASSERT_TRUE(saved_access.ok) << saved_access.error_text();
  app.sync();
  // The refresh took the key away under a new generation but kept the choice and its file, which
  // is what lets the next save bring it back without another update.
  EXPECT_EQ(status(), appshots_status("commandShift2", false, 3, std::string(as::kEnableFirst)));
  EXPECT_TRUE(keys->registered().empty());
  EXPECT_EQ(saved(), R"({"choice":"commandShift2"})");
  // Turned on again, the saved choice comes back.
  ASSERT_TRUE(page.call("computer_update_preferences", {{"input", Json(appshots_allowed({kNotes}))}}).ok);
  app.sync();
  EXPECT_EQ(status(), appshots_status("commandShift2", true, 4));
}

TEST_F(AppshotsShortcut, TheStatusRemovesAKeyThatIsNoLongerAvailable) {
  start();
  ASSERT_EQ(update("bothCommand"), appshots_status("bothCommand", true, 2));
  // While the key is still available the check changes nothing, so asking again keeps generation 2
  // and the tokens issued under it.
  EXPECT_EQ(status(), appshots_status("bothCommand", true, 2));
  accessibility->set_trusted(false);
  // Taking the key away raises the generation, so tokens issued while it was registered stop
  // counting as well.
  EXPECT_EQ(status(), appshots_status("bothCommand", false, 3, std::string(as::kNeedsAccessibility)));
  EXPECT_EQ(keys->watchers(), 0u);
  accessibility->set_trusted(true);
  EXPECT_EQ(status(), appshots_status("bothCommand", false, 3, std::string(as::kNeedsAccessibility)))
      << "an unregistered choice is not retried here";
}

TEST_F(AppshotsShortcut, ShutdownKeepsTheChoiceAndRemovesTheKey) {
  start();
  ASSERT_EQ(update("commandShift2"), appshots_status("commandShift2", true, 2));
  test_support::on_main(app.app(), [&] { as::shutdown(app.app()); });
  // Shutdown raises the generation but sets no error, unlike a key removed because it became
  // unavailable.
  EXPECT_EQ(status(), appshots_status("commandShift2", false, 3));
  EXPECT_TRUE(keys->registered().empty());
  EXPECT_EQ(keys->handlers(), 0u);
  EXPECT_EQ(saved(), R"({"choice":"commandShift2"})") << "the file is kept";
}

TEST_F(AppshotsShortcut, ABrokenStateAnswersItsText) {
  start();
  as::STATE.break_for_tests();
  const auto reply = page.call("appshots_shortcut_status");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error_text(), as::kStateUnavailable);
  // Even switching off is refused here, though it goes through when merely the file cannot be
  // saved: without a usable state there is no registration to work on.
  const auto updated = page.call("appshots_shortcut_update", {{"choice", "none"}});
  EXPECT_EQ(updated.error_text(), as::kStateUnavailable);
}

}  // namespace
