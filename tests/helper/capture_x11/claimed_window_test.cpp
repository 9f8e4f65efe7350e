// A window that claims to be an allowed application's, on a real X display:
// a plain window of another process naming the GTK fixture's class and
// application id and claiming the fixture's pid, raised over the fixture's
// window. The helper names no application for it (so no window capture is
// the fixture's), and its input target check refuses input to it, whether
// the request names the claiming process or the fixture's, while the
// fixture's own window passes the same check.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "helper/actions/input_target.hpp"
#include "helper/capture/capture_x11.hpp"
#include "helper/desktop/fake_world.hpp"
#include "platform/window_system/window_system_linux.hpp"
#include "support/process_start.hpp"
#include "tests/harness/gtk_fixture.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
namespace helper = computer_use_helper;
namespace ws = platform::window_system;

constexpr const char* kFixtureBundle = "edu.orvella.fixture.desktop";

TEST(ClaimedWindow, IsNoApplicationsAndTakesNoInput) {
  const auto xvfb = test_support::find_xvfb();
  if (!xvfb) GTEST_SKIP() << "no Xvfb binary on PATH: the claimed window test needs one (Debian package xvfb)";
  const auto display = test_support::shared_display(*xvfb);
  ASSERT_TRUE(display) << display.error();

  // The fixture's entry, its program found through PATH.
  test_support::ScratchDir data;
  fs::create_directories(data / "applications");
  fs::copy_file(fs::path(ORVELLA_SOURCE_DIR) / "tests/programs/gtk_window_fixture/edu.orvella.fixture.desktop",
                data / "applications/edu.orvella.fixture.desktop");
  const char* path = std::getenv("PATH");
  test_support::ScopedEnv programs("PATH", std::string(ORVELLA_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
  ws::LinuxWindowSystem::Options options;
  options.display = *display;
  options.data_folders = std::vector<fs::path>{data.path()};
  options.session = [] { return ws::Session::active; };
  auto system = std::make_shared<ws::LinuxWindowSystem>(nullptr, options);

  auto fixture = test_support::start_gtk_fixture(*display, "Claimed Fixture", false);
  ASSERT_TRUE(fixture) << fixture.error();
  auto claimer = test_support::start_claiming_window(*display, fixture->child.pid());
  ASSERT_TRUE(claimer) << claimer.error();
  struct Ender {
    test_support::GtkFixture& fixture;
    test_support::GtkFixture& claimer;
    ~Ender() {
      fixture.child.take_stdin();
      claimer.child.take_stdin();
      (void)fixture.child.wait();
      (void)claimer.child.wait();
    }
  } ender{*fixture, *claimer};

  // Both windows listed on screen, each with its own process as its owner.
  std::optional<ws::Window> genuine, claiming;
  ASSERT_TRUE(waits::until([&] {
    genuine.reset();
    claiming.reset();
    const auto rows = system->windows();
    if (!rows) return false;
    for (const auto& row : *rows) {
      if (row.number == fixture->window && row.on_screen) genuine = row;
      if (row.number == claimer->window && row.on_screen) claiming = row;
    }
    return genuine && claiming;
  })) << "the two windows never showed in the window list";
  EXPECT_EQ(genuine->owner, fixture->child.pid());
  EXPECT_EQ(claiming->owner, claimer->child.pid());

  // The capture names the fixture's window by its entry, the other by nothing.
  helper::capture_x11::X11CaptureSource source(system, *display);
  const auto named = source.application(static_cast<std::uint32_t>(fixture->window));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->pid, fixture->child.pid());
  EXPECT_EQ(named->bundle, kFixtureBundle);
  EXPECT_FALSE(source.application(static_cast<std::uint32_t>(claimer->window)));
  EXPECT_EQ(source.listed(static_cast<std::uint32_t>(claimer->window), fixture->child.pid()), false);

  helper::fake_world::FakeWorld world;
  auto facilities = helper::fake_world::fake_facilities({.screen_recording = true, .accessibility = true}, world);
  ASSERT_TRUE(facilities) << facilities.error();
  facilities->window_system = system;
  const auto launch = [](pid_t pid) { return static_cast<double>(support::process_start::of(pid).value()) / 1000.0; };
  struct Case {
    const char* what;
    pid_t pid;
    const ws::Window& window;
    const char* error;  // "" when it passes
  };
  const Case cases[] = {
      {"the fixture's own window", fixture->child.pid(), *genuine, ""},
      {"the claiming process and its window", claimer->child.pid(), *claiming,
       "The window's owner could not be verified as the selected application"},
      {"the fixture's process with the claiming window", fixture->child.pid(), *claiming,
       "The window's owner could not be verified as the selected application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& bounds = c.window.bounds;
    const auto target = helper::input_target::ComputerInputTarget::parse(
        {{"bundleId", kFixtureBundle},
         {"pid", c.pid},
         {"launch", launch(c.pid)},
         {"windowId", c.window.number},
         {"bounds", {{"x", bounds.x}, {"y", bounds.y}, {"width", bounds.width}, {"height", bounds.height}}}});
    ASSERT_TRUE(target) << target.error();
    const auto verified = target->verify(*facilities);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(verified) << verified.error();
    } else {
      EXPECT_EQ(verified ? std::string() : verified.error(), c.error);
    }
  }
}

}  // namespace
