// The Appshots shortcut's keys as the application installs them, on the X11 hot
// keys of an Xvfb display of this process's own, driven by XTest.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "platform/facilities.hpp"
#include "platform/hotkeys/hotkeys_linux.hpp"
#include "src/app/commands.hpp"
#include "src/shortcuts/appshots_shortcut.hpp"
#include "tests/harness/dictation_engine.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace hk = platform::hotkeys;
namespace as = appshots_shortcut;
using test_support::Json;

constexpr const char* kKeysPage = "orvella://localhost/";
constexpr const char* kInFront = "org.example.Notes.desktop";

class AppshotsKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto xvfb = test_support::find_xvfb();
    if (!xvfb) return;
    if (auto display = test_support::shared_display(*xvfb)) {
      ::setenv("DISPLAY", display->c_str(), 1);
      display_name = *display;
    }
  }

  void SetUp() override {
    if (display_name.empty()) GTEST_SKIP() << "no Xvfb on PATH: the X11 hot keys need a display";
    as::STATE.reset_for_tests();
    auto facilities = platform::fake_facilities();
    facilities.hotkeys = hk::linux_hotkeys([weak = app.app().weak_from_this()](std::function<void()> job) {
      if (const auto app = weak.lock()) app->post_to_main(std::move(job));
    });
    hotkeys = facilities.hotkeys;
    ASSERT_TRUE(platform::install(app.app(), std::move(facilities)));
    // The marks: each press and release of the right Super key, as the main thread sees it.
    auto watched = hotkeys->watch_command_keys(
        [marks = marks, down = std::make_shared<bool>(false)](const hk::CommandKeys& change) {
          if (change.right) {
            *down = true;
          } else if (*down) {
            *down = false;
            ++*marks;
          }
        });
    ASSERT_TRUE(watched) << watched.error();
    marker = *watched;
    // Appshots allowed for every application, Notes in front.
    as::ComputerAccess access;
    access.preferences = [](host::App&) -> support::Result<as::AccessPreferences> {
      return as::AccessPreferences{true, true, {}, 1};
    };
    access.target = [](host::App&) -> support::Result<std::string> { return std::string(kInFront); };
    ASSERT_TRUE(app.app().manage(std::move(access)));
    app.app().set_command_handler(commands::make_command_builder());
    tester = XOpenDisplay(display_name.c_str());
    ASSERT_NE(tester, nullptr);
  }
  void TearDown() override {
    if (hotkeys && marker) hotkeys->unwatch(*marker);
    if (tester) XCloseDisplay(tester);
    if (display_name.empty()) return;
    test_support::on_main(app.app(), [] { as::keys::clear(); });
    as::STATE.reset_for_tests();
  }

  Json update(const std::string& choice) {
    const auto reply = page.call("appshots_shortcut_update", {{"choice", choice}});
    EXPECT_TRUE(reply.ok) << reply.error_text();
    return reply.value;
  }
  void key(KeySym symbol, bool down) {
    XTestFakeKeyEvent(tester, XKeysymToKeycode(tester, symbol), down ? True : False, CurrentTime);
    XSync(tester, False);
  }
  std::size_t requests() {
    std::size_t count = 0;
    for (const auto& script : page.scripts())
      if (script.find("orvella:appshot-requested") != std::string::npos) ++count;
    return count;
  }
  // Presses and releases the right Super key and waits until the main thread
  // has seen it: the display reports key events in order, so whatever the
  // keys before it fired has fired by then.
  bool mark() {
    const int before = marks->load();
    key(XK_Super_R, true);
    key(XK_Super_R, false);
    const bool seen = waits::until([&] { return marks->load() > before; });
    app.sync();
    return seen;
  }
  // Waits until `count` requests arrived, then for a mark after any extra one.
  bool settle(std::size_t count) {
    (void)waits::until([&] { return requests() >= count; });
    EXPECT_TRUE(mark()) << "the mark never reached the main thread";
    return requests() >= count;
  }

  static inline std::string display_name;
  std::shared_ptr<std::atomic<int>> marks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<hk::HotKeys> hotkeys;
  std::optional<hk::Ref> marker;
  test_support::FakeApp app;
  test_support::FakePage page = test_support::FakePage::open(app.app(), "main", kKeysPage);
  Display* tester = nullptr;
};

TEST_F(AppshotsKeys, BothSuperKeysTogetherFireOnce) {
  ASSERT_EQ(update("bothCommand")["registered"], true);
  key(XK_Super_L, true);
  key(XK_Super_R, true);
  key(XK_Super_R, false);
  key(XK_Super_R, true);  // no second firing while the left one is held
  key(XK_Super_R, false);
  key(XK_Super_L, false);
  ASSERT_TRUE(settle(1));
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(test_support::on_main(app.app(), [] { return as::status()->error; }), std::nullopt);
}

TEST_F(AppshotsKeys, SuperShift2FiresOnReleaseAndAGrabElsewhereIsTheInUseText) {
  ASSERT_EQ(update("commandShift2")["registered"], true);
  // While the combination's grab holds the keyboard, no mark reaches the
  // Command-key watch: a handler of the test's own, asked before the
  // shortcut's, sees the press itself and passes it on. Once the main thread
  // has finished that dispatch, the shortcut has had the press.
  const auto presses = std::make_shared<std::atomic<int>>(0);
  const auto noting = hotkeys->install([presses](const hk::Event& event) {
    if (event.id == as::keys::kAppshotsKey && event.kind == hk::Kind::pressed) ++*presses;
    return hk::kNotHandled;
  });
  ASSERT_TRUE(noting) << noting.error();
  key(XK_Super_L, true);
  key(XK_Shift_L, true);
  key(XK_2, true);
  EXPECT_TRUE(waits::until([&] { return presses->load() > 0; })) << "the press never reached the handlers";
  app.sync();
  EXPECT_EQ(requests(), 0u) << "the press alone fires nothing";
  hotkeys->remove(*noting);
  key(XK_2, false);
  key(XK_Shift_L, false);
  key(XK_Super_L, false);
  ASSERT_TRUE(settle(1));
  EXPECT_EQ(requests(), 1u);

  // Another client holds the combination once this one lets it go.
  ASSERT_EQ(update("none")["registered"], false);
  XGrabKey(tester, XKeysymToKeycode(tester, XK_2), Mod4Mask | ShiftMask, DefaultRootWindow(tester), False,
           GrabModeAsync, GrabModeAsync);
  XSync(tester, False);
  const auto taken = update("commandShift2");
  EXPECT_EQ(taken["registered"], false);
  EXPECT_EQ(taken["error"], std::string(as::kTaken));
}

}  // namespace
