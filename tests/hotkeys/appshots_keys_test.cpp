// The Appshots shortcut's keys as the application installs them, on the X11 hot
// keys of an Xvfb display of this process's own, driven by XTest.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/facilities.hpp"
#include "platform/hotkeys/hotkeys_linux.hpp"
#include "src/app/commands.hpp"
#include "src/shortcuts/appshots_shortcut.hpp"
#include "tests/harness/dictation_engine.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace hk = platform::hotkeys;
namespace as = appshots_shortcut;
using test_support::Json;
using namespace std::chrono_literals;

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
    ASSERT_TRUE(platform::install(app.app(), std::move(facilities)));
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
  // Waits until `count` requests arrived, then a little longer for any extra one.
  bool settle(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (requests() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    app.sync();
    return requests() >= count;
  }

  static inline std::string display_name;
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
  key(XK_Super_L, true);
  key(XK_Shift_L, true);
  key(XK_2, true);
  std::this_thread::sleep_for(300ms);
  app.sync();
  EXPECT_EQ(requests(), 0u) << "the press alone fires nothing";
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
