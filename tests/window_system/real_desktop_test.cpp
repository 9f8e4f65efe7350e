// The X11 window system on a real desktop: one Xvfb display with openbox (an
// EWMH window manager) and one GTK fixture window per test process, shared by
// the tests here. They read the fixture's window (number, bounds, owner), its
// desktop entry with its icon, and the foreground as focus moves. Skipped, and
// saying why, only when Xvfb is not installed. Computer Use's desktop checks
// run over the same window system: the fixture as a target with its window, in
// the application list with its icon, and as the application in front; and
// the fixture opened from a desktop entry and brought forward by the entry
// points that Computer Use's open and activate actions call.
//
// The process also runs a session bus of its own, on which the fixture
// registers with the accessibility bus: Computer Use's inspections read the
// fixture's controls through the AT-SPI facility, and never its password.
// Those tests are skipped, saying why, only when no bus can run here. The
// same fixture is pressed and typed into through Computer Use's semantic
// actions, which show in the look after them and to an observation, and
// leave no trace of what was typed in the log. Dictation captures the
// fixture's focused entry and puts a transcript into it, keeps an entry edited
// after capture as it is, and refuses its password field; a whole take started
// by the hold key (scripted keys, microphone and recogniser) ends with its
// transcript in the fixture's entry, or, once the entry was edited meanwhile,
// reports it not inserted and leaves the entry as edited.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <array>
#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/accessibility/accessibility_linux.hpp"
#include "platform/hotkeys/hotkeys_fake.hpp"
#include "platform/tools/tools_linux.hpp"
#include "platform/window_system/window_system_linux.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/tree.hpp"
#include "src/computer/actions/computer_accessibility.hpp"
#include "src/computer/actions/computer_marker.hpp"
#include "src/computer/desktop/computer_activation.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/computer/actions/computer_history_sample.hpp"
#include "src/history/computer_history.hpp"
#include "src/computer/desktop/computer_image.hpp"
#include "src/computer/actions/computer_snapshot.hpp"
#include "src/config/identity.hpp"
#include "src/dictation/dictation_manager.hpp"
#include "src/dictation/dictation_target.hpp"
#include "platform/workspace/workspace_linux.hpp"
#include "support/crypto.hpp"
#include "support/process.hpp"
#include "support/log.hpp"
#include "support/process_start.hpp"
#include "tests/harness/capturing_sink.hpp"
#include "tests/harness/dictation_engine.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/session_bus.hpp"
#include "tests/harness/gtk_fixture.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

// Xlib's macros (Status, None, Bool) come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
namespace ws = platform::window_system;
using namespace std::chrono_literals;

// Asks the window manager to activate `window`, as a pager does.
bool activate(const std::string& display_name, unsigned long window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager: honoured whatever the focus rules
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

// Gives `window` X's input focus, as a desktop without a manager does on a click.
bool focus(const std::string& display_name, unsigned long window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

using Fixture = test_support::GtkFixture;

// The fixture's desktop entry, which names it as an application.
constexpr std::string_view kFixtureIdentifier = "edu.orvella.fixture.desktop";

// What every test here shares: the display, its window manager, the data
// folder with the fixture's entry and icon, the fixture and the window system.
struct Desktop {
  std::string display;
  std::optional<support::process::Child> window_manager;
  std::unique_ptr<test_support::ScratchDir> data;
  std::optional<Fixture> fixture;
  std::shared_ptr<ws::LinuxWindowSystem> system;
  std::string failure;
  // Why no session bus runs here, when none does.
  std::string no_bus;
  // What the window system saw before the manager started.
  struct {
    bool window_manager = true;
    std::string detail;
    std::optional<ws::Window> window;
    bool focus_is_foreground = false;
  } unmanaged;
};

Desktop& desktop() {
  static Desktop* shared = [] {
    auto* out = new Desktop;  // lives as long as the process, as the display does
    const auto xvfb = test_support::find_xvfb();
    if (!xvfb) return out;
    const auto display = test_support::shared_display(*xvfb);
    if (!display) {
      out->failure = "Xvfb did not start: " + display.error();
      return out;
    }
    out->display = *display;

    // The session bus comes before the fixture, which finds the
    // accessibility bus through it.
    if (const auto daemon = test_support::find_dbus_daemon()) {
      const auto bus = test_support::shared_session_bus(*daemon);
      if (!bus) out->no_bus = "dbus-daemon did not start: " + bus.error();
    } else {
      out->no_bus = "no dbus-daemon on PATH (Debian package dbus-daemon)";
    }

    // The fixture's entry and its icon in a data folder of this process's own;
    // the workspace finds themed icons through XDG_DATA_HOME.
    out->data = std::make_unique<test_support::ScratchDir>();
    const fs::path source = fs::path(ORVELLA_SOURCE_DIR) / "tests/programs/gtk_window_fixture";
    fs::create_directories(out->data->path() / "applications");
    fs::create_directories(out->data->path() / "icons/hicolor/48x48/apps");
    fs::copy_file(source / "edu.orvella.fixture.desktop", out->data->path() / "applications/edu.orvella.fixture.desktop");
    fs::copy_file(source / "edu.orvella.fixture.png", out->data->path() / "icons/hicolor/48x48/apps/edu.orvella.fixture.png");
    ::setenv("XDG_DATA_HOME", out->data->path().c_str(), 1);
    // The entry starts "gtk_window_fixture" through PATH, and GIO reads an
    // entry whose program is not found as no application.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (std::string(ORVELLA_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    ws::LinuxWindowSystem::Options options;
    options.display = out->display;
    options.data_folders = std::vector<fs::path>{out->data->path()};
    options.session = [] { return ws::Session::active; };  // no logind in a test container
    out->system = std::make_shared<ws::LinuxWindowSystem>(
        std::make_shared<platform::workspace::LinuxWorkspace>(std::make_shared<platform::tools::LinuxTools>()),
        options);

    // The fixture starts on a bare display: the root's stacking order and the
    // input focus stand in for the manager's lists.
    auto fixture = test_support::start_gtk_fixture(out->display, "Orvella Fixture");
    if (!fixture) {
      out->failure = fixture.error();
      return out;
    }
    out->fixture.emplace(std::move(*fixture));
    const auto bare = out->system->status();
    out->unmanaged.window_manager = bare.window_manager;
    out->unmanaged.detail = bare.detail;
    waits::until([&] {
      auto windows = out->system->windows();
      if (!windows) return false;
      for (const auto& window : *windows)
        if (window.number == out->fixture->window && window.on_screen) out->unmanaged.window = window;
      return out->unmanaged.window.has_value();
    });
    focus(out->display, out->fixture->window);
    out->unmanaged.focus_is_foreground =
        waits::until([&] { return out->system->foreground() == out->fixture->child.pid(); });

    support::process::Options manager;
    manager.executable = "openbox";
    manager.arguments = {"--sm-disable"};
    manager.environment = std::vector<std::string>{"DISPLAY=" + out->display, "PATH=/usr/bin:/bin", "HOME=/tmp"};
    manager.stdout_ = support::process::Stdio::null;
    manager.stderr_ = support::process::Stdio::null;
    auto started = support::process::spawn(manager);
    if (!started) {
      out->failure = "openbox did not start (Debian package openbox): " + started.error();
      return out;
    }
    out->window_manager.emplace(std::move(*started));
    if (!waits::until([&] { return out->system->status().window_manager; })) {
      out->failure = "openbox did not take the display";
      return out;
    }
    // The manager reparents and places the fixture's window after it takes
    // the display, and the window leaves the lists for a moment meanwhile:
    // the tests start once it has been the application's visible, unique
    // window for twenty looks in a row: a look over the kept connection takes
    // a millisecond, and the poller's pauses between twenty of them add up to
    // nearly a second, longer than a loaded machine's manager takes to settle.
    const auto pid = out->fixture->child.pid();
    int steady = 0;
    const bool settled = waits::until([&] {
      const auto application = computer::desktop::target(*out->system, kFixtureIdentifier, identity::app_identifier);
      const auto window = application ? computer::desktop::window(*out->system, pid) : support::fail("not running");
      const auto listed = computer::desktop::on_screen(*out->system);
      const bool seen = window && window->number == out->fixture->window && listed &&
                        computer::desktop::guard::unique(pid, window->number,
                                                         computer::desktop::bounds_of(window->bounds), *listed);
      steady = seen ? steady + 1 : 0;
      return steady >= 20;
    });
    if (!settled) {
      out->failure = "the fixture's window did not settle once openbox managed it";
      return out;
    }
    return out;
  }();
  return *shared;
}

class RealDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::find_xvfb()) GTEST_SKIP() << "no Xvfb binary on PATH: the real-desktop tests need one (Debian package xvfb)";
    ASSERT_TRUE(desktop().failure.empty()) << desktop().failure;
  }
  ws::LinuxWindowSystem& system() { return *desktop().system; }
  const Fixture& fixture() { return *desktop().fixture; }
};

std::optional<ws::Window> find_window(ws::WindowSystem& system, unsigned long number) {
  auto windows = system.windows();
  if (!windows) return std::nullopt;
  for (const auto& window : *windows)
    if (window.number == number) return window;
  return std::nullopt;
}

TEST_F(RealDesktop, WithoutAManagerTheRootOrderAndTheInputFocusStandIn) {
  const auto& seen = desktop().unmanaged;
  EXPECT_FALSE(seen.window_manager);
  EXPECT_NE(seen.detail.find("without a window manager"), std::string::npos) << seen.detail;
  ASSERT_TRUE(seen.window) << "the fixture's window was not listed from the root's stacking order";
  EXPECT_EQ(seen.window->owner, fixture().child.pid());
  EXPECT_EQ(seen.window->layer, ws::normal_layer);
  // Unmanaged, the window stands where it asked to.
  EXPECT_EQ(seen.window->bounds, (ws::Bounds{100, 120, 320, 240}));
  EXPECT_TRUE(seen.focus_is_foreground) << "the focused fixture was not the foreground";
}

TEST_F(RealDesktop, TheFixtureWindowHasItsNumberBoundsAndOwner) {
  const auto status = system().status();
  EXPECT_TRUE(status.display);
  EXPECT_TRUE(status.window_manager) << status.detail;
  EXPECT_TRUE(system().screen_readable());

  std::optional<ws::Window> window;
  ASSERT_TRUE(waits::until([&] {
    window = find_window(system(), fixture().window);
    return window && window->on_screen;
  })) << "the fixture's window " << fixture().window << " is not listed on screen";
  EXPECT_EQ(window->owner, fixture().child.pid());
  EXPECT_EQ(window->layer, ws::normal_layer);
  // The frame: the 320 × 240 client with the border and title bar openbox
  // draws around it, in root coordinates inside the 1280 × 1024 screen.
  EXPECT_GE(window->bounds.width, 320);
  EXPECT_GT(window->bounds.height, 240);
  EXPECT_GE(window->bounds.x, 0);
  EXPECT_GE(window->bounds.y, 0);
  EXPECT_LE(window->bounds.x + window->bounds.width, 1280);
}

// A plain window of another process that names the fixture's class and
// application id and claims the fixture's pid, raised over the fixture's own:
// the server names its owner, so it is not the fixture's window; its process
// does not run the fixture's program, so it is no application at all; and the
// fixture's window and application as Computer Use finds them stay the
// fixture's.
TEST_F(RealDesktop, AWindowClaimingTheFixtureIsNeitherItsWindowNorAnApplication) {
  auto claimer = test_support::start_claiming_window(desktop().display, fixture().child.pid());
  ASSERT_TRUE(claimer) << claimer.error();
  struct Ender {
    test_support::GtkFixture& claimer;
    ~Ender() {
      claimer.child.take_stdin();
      (void)claimer.child.wait();
    }
  } ender{*claimer};
  const auto claimer_pid = claimer->child.pid();

  std::optional<ws::Window> row;
  ASSERT_TRUE(waits::until([&] {
    row = find_window(system(), claimer->window);
    return row && row->on_screen;
  })) << "the claiming window is not listed on screen";
  EXPECT_EQ(row->owner, claimer_pid);

  const auto scene = system().scene();
  ASSERT_TRUE(scene) << scene.error();
  EXPECT_TRUE(std::none_of(scene->running.begin(), scene->running.end(),
                           [&](const ws::RunningApplication& app) { return app.pid == claimer_pid; }));
  EXPECT_NE(std::find(scene->unverified.begin(), scene->unverified.end(), claimer_pid), scene->unverified.end());
  const auto genuine = std::find_if(scene->running.begin(), scene->running.end(),
                                    [&](const ws::RunningApplication& app) { return app.pid == fixture().child.pid(); });
  ASSERT_NE(genuine, scene->running.end());
  EXPECT_EQ(genuine->entry, std::string(kFixtureIdentifier));

  const auto application = computer::desktop::target(system(), kFixtureIdentifier, identity::app_identifier);
  ASSERT_TRUE(application) << application.error();
  EXPECT_EQ(application->pid, fixture().child.pid());
  const auto window = computer::desktop::window(system(), fixture().child.pid());
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(window->number, fixture().window);

  claimer->child.take_stdin();
  EXPECT_TRUE(waits::until([&] { return !find_window(system(), claimer->window); }))
      << "the claiming window did not go";
}

// Whether an application still runs is asked of the process table: the
// fixture as listed does; the same pid under another start time (a reused
// pid) and a pid nobody has do not.
// A window of the test's own, managed by openbox, followed through its events:
// moved (its frame moves), then unmapped, each change reaching the follow.
TEST_F(RealDesktop, AFollowedWindowTellsOfItsMoveAndItsUnmapping) {
  Display* display = XOpenDisplay(desktop().display.c_str());
  ASSERT_NE(display, nullptr);
  const ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 40, 40, 300, 200, 0, 0, 0);
  XMapWindow(display, window);
  XSync(display, False);
  ASSERT_TRUE(waits::until([&] {
    const auto seen = find_window(system(), window);
    return seen && seen->on_screen;
  })) << "the window never came on screen";

  std::atomic<int> changes{0};
  auto follow = system().follow(window, [&] { ++changes; });
  ASSERT_NE(follow, nullptr);
  EXPECT_TRUE(follow->following());

  const auto before = find_window(system(), window);
  ASSERT_TRUE(before);
  const int at_move = changes.load();
  XMoveWindow(display, window, 140, 90);
  XSync(display, False);
  EXPECT_TRUE(waits::until([&] { return changes.load() > at_move; })) << "the move was not told";
  EXPECT_TRUE(waits::until([&] {
    const auto seen = find_window(system(), window);
    return seen && !(seen->bounds == before->bounds);
  }));

  const int at_unmap = changes.load();
  XUnmapWindow(display, window);
  XSync(display, False);
  EXPECT_TRUE(waits::until([&] { return changes.load() > at_unmap; })) << "the unmapping was not told";

  follow.reset();
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  EXPECT_EQ(system().follow(window, [] {}), nullptr) << "a window that is gone cannot be followed";
}

TEST_F(RealDesktop, AnApplicationStillRunsWhileItsProcessWithItsStartTimeDoes) {
  std::optional<ws::RunningApplication> listed;
  ASSERT_TRUE(waits::until([&] {
    for (const auto& app : system().running())
      if (app.pid == fixture().child.pid()) listed = app;
    return listed.has_value();
  }));
  ASSERT_TRUE(listed->launched);
  EXPECT_TRUE(system().still_running(*listed));

  auto reused = *listed;
  *reused.launched += 1000;
  EXPECT_FALSE(system().still_running(reused));
  ws::RunningApplication nobody;
  nobody.pid = std::numeric_limits<std::int32_t>::max();
  EXPECT_FALSE(system().still_running(nobody));
}

TEST_F(RealDesktop, TheFixtureRunsWithItsEntryAndIcon) {
  const auto entries = system().entries();
  const auto entry = std::find_if(entries.begin(), entries.end(),
                                  [](const ws::DesktopEntry& e) { return e.id == "edu.orvella.fixture.desktop"; });
  ASSERT_NE(entry, entries.end());
  EXPECT_EQ(entry->name, "Orvella Fixture");
  const auto icon = system().icon_png(*entry);
  ASSERT_TRUE(icon) << "no icon for " << entry->path;
  EXPECT_TRUE(icon->starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_LE(icon->size(), ws::icon_bytes_limit);

  std::vector<ws::RunningApplication> running;
  ASSERT_TRUE(waits::until([&] {
    running = system().running();
    return std::any_of(running.begin(), running.end(),
                       [&](const ws::RunningApplication& app) { return app.pid == fixture().child.pid(); });
  }));
  for (const auto& app : running) {
    if (app.pid != fixture().child.pid()) continue;
    EXPECT_EQ(app.application_id, "edu.orvella.fixture");
    EXPECT_EQ(app.entry, "edu.orvella.fixture.desktop");
    EXPECT_EQ(app.launched, support::process_start::of(fixture().child.pid()).value());
  }
}

TEST_F(RealDesktop, TheForegroundFollowsActivation) {
  ASSERT_TRUE(activate(desktop().display, fixture().window));
  EXPECT_TRUE(waits::until([&] { return system().foreground() == fixture().child.pid(); }))
      << "the fixture did not come to the front";

  // A second window in front, then the first again: the foreground and the
  // stacking order follow.
  auto second = test_support::start_gtk_fixture(desktop().display, "Second Fixture");
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(activate(desktop().display, second->window));
  EXPECT_TRUE(waits::until([&] { return system().foreground() == second->child.pid(); }));
  const auto front_first = [&](unsigned long front, unsigned long back) {
    auto windows = system().windows();
    if (!windows) return false;
    std::optional<std::size_t> at_front, at_back;
    for (std::size_t i = 0; i < windows->size(); ++i) {
      if ((*windows)[i].number == front) at_front = i;
      if ((*windows)[i].number == back) at_back = i;
    }
    return at_front && at_back && *at_front < *at_back;
  };
  EXPECT_TRUE(waits::until([&] { return front_first(second->window, fixture().window); }));
  // The second window's client has carried out its activation's WM_TAKE_FOCUS
  // (GTK makes its own focus request only then), so that no focus change of
  // it comes after the fixture's activation below.
  ASSERT_TRUE(test_support::answers_ping(desktop().display, second->window));

  ASSERT_TRUE(activate(desktop().display, fixture().window));
  EXPECT_TRUE(waits::until([&] { return system().foreground() == fixture().child.pid(); }));
  EXPECT_TRUE(waits::until([&] { return front_first(fixture().window, second->window); }));

  // One look says what the three looks say, once the desktop has settled.
  const auto settled = [&] {
    auto scene = system().scene();
    auto windows = system().windows();
    return scene && windows && scene->windows == *windows && scene->running == system().running() &&
           scene->foreground == system().foreground() && scene->foreground == fixture().child.pid();
  };
  EXPECT_TRUE(waits::until(settled));
}

TEST_F(RealDesktop, ADisplayNobodyServesIsNoWindowListAndNoForeground) {
  ws::LinuxWindowSystem::Options options;
  options.display = ":4242";
  options.data_folders = std::vector<fs::path>{};
  ws::LinuxWindowSystem absent(
      std::make_shared<platform::workspace::LinuxWorkspace>(std::make_shared<platform::tools::LinuxTools>()), options);
  EXPECT_FALSE(absent.windows());
  EXPECT_FALSE(absent.scene());
  EXPECT_FALSE(absent.status().display);
  EXPECT_EQ(absent.foreground(), std::nullopt);
  EXPECT_TRUE(absent.running().empty());
  EXPECT_FALSE(absent.screen_readable());
}

// Every look, activation and screen check runs over the window system's one
// kept connection: none of them opens a connection of its own.
TEST_F(RealDesktop, LooksAndActivationsShareOneKeptConnection) {
  ASSERT_TRUE(system().windows());  // the kept connection is open
  const auto opened = platform::x11::Connection::opened_in_process();
  for (int look = 0; look < 3; ++look) {
    EXPECT_TRUE(system().windows());
    EXPECT_TRUE(system().scene());
    EXPECT_TRUE(system().status().display);
    (void)system().foreground();  // what is in front depends on the tests before
    EXPECT_TRUE(system().screen_readable());
  }
  EXPECT_TRUE(system().activate(fixture().child.pid()));
  EXPECT_EQ(platform::x11::Connection::opened_in_process(), opened);
}

// The server closes a look's connection (another client kills it): that look
// fails, the process lives on, and the next look opens a new connection.
TEST_F(RealDesktop, ALookWhoseConnectionBrokeFailsAndTheNextOpensAnother) {
  namespace x11 = ws::x11;
  x11::DesktopConnection looks(desktop().display);
  ASSERT_TRUE(looks.read_desktop(10));
  Display* kept = looks.connection().display();
  ASSERT_NE(kept, nullptr);
  const ::Window own = XCreateSimpleWindow(kept, DefaultRootWindow(kept), 0, 0, 1, 1, 0, 0, 0);
  XSync(kept, False);
  Display* killer = XOpenDisplay(desktop().display.c_str());
  ASSERT_NE(killer, nullptr);
  XKillClient(killer, own);
  XSync(killer, False);
  XCloseDisplay(killer);

  const auto broken = looks.read_desktop(10);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "the connection to the X display broke");
  EXPECT_TRUE(looks.connection().broken());
  const auto again = looks.read_desktop(10);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(looks.connection().generation(), 2u);
  EXPECT_TRUE(looks.activate(fixture().child.pid()));
}

// A look is kept while no event says the desktop changed: a second look
// answers the kept one, also after a change of a property no look reads; a
// change of what a look reads is in the next look, at once when the test makes
// it itself and as soon as openbox has carried it out when the manager does.
TEST_F(RealDesktop, AKeptLookAnswersUntilAnEventSaysTheDesktopChanged) {
  namespace x11 = ws::x11;
  x11::DesktopConnection looks(desktop().display);
  Display* display = XOpenDisplay(desktop().display.c_str());
  ASSERT_NE(display, nullptr);
  const ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 60, 50, 300, 200, 0, 0, 0);
  const auto set_cardinal = [&](const char* name, long value) {
    XChangeProperty(display, window, XInternAtom(display, name, False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  };
  set_cardinal("_NET_WM_PID", 4242);
  XMapWindow(display, window);
  XSync(display, False);
  const auto facts_of = [&](const x11::Desktop& seen) -> std::optional<x11::WindowFacts> {
    for (const auto& facts : seen.windows)
      if (facts.id == window) return facts;
    return std::nullopt;
  };
  std::optional<x11::WindowFacts> placed;
  ASSERT_TRUE(waits::until([&] {
    const auto seen = looks.read_desktop(100);
    if (seen) placed = facts_of(*seen);
    return placed && placed->viewable;
  })) << "the window never came on screen";

  // Whether the next look is the kept one; the manager's own changes as it
  // places the window may outdate a few looks first.
  const auto kept_after = [&](const std::function<void()>& change) {
    return waits::until([&] {
      change();
      XSync(display, False);
      const auto read = looks.looks_read();
      return looks.read_desktop(100) && looks.looks_read() == read;
    });
  };
  EXPECT_TRUE(kept_after([] {})) << "a look with nothing changed read the display again";
  EXPECT_TRUE(kept_after([&] { XStoreName(display, window, "a title no look reads"); }))
      << "a change of the window's title outdated the look";
  // The owner is the server's word: the pid the window claims is not read.
  EXPECT_TRUE(kept_after([&] { set_cardinal("_NET_WM_PID", 4343); })) << "a change of the claimed pid outdated the look";
  EXPECT_EQ(placed->pid, std::optional<std::int64_t>(::getpid()));

  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<bool(const std::optional<x11::WindowFacts>&, const x11::Desktop&)> shows;
    bool at_once;  // the test's own change, not the manager's
  };
  const Case cases[] = {
      {"the window's class",
       [&] {
         XClassHint hint{const_cast<char*>("kept-look"), const_cast<char*>("KeptLook")};
         XSetClassHint(display, window, &hint);
       },
       [](const auto& facts, const auto&) {
         return facts && facts->wm_class == std::optional<std::string>("KeptLook");
       },
       true},
      {"the input focus", [&] { XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime); },
       [&](const auto&, const x11::Desktop& seen) { return seen.focus && seen.active == window; }, false},
      {"the window moved", [&] { XMoveWindow(display, window, 210, 170); },
       [&](const auto& facts, const auto&) { return facts && !(facts->bounds == placed->bounds); }, false},
      {"the window unmapped", [&] { XUnmapWindow(display, window); },
       [](const auto& facts, const auto&) { return !facts || !facts->viewable; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(kept_after([] {})) << "the desktop did not settle";
    c.change();
    XSync(display, False);
    const auto shown = [&] {
      const auto seen = looks.read_desktop(100);
      return seen && c.shows(facts_of(*seen), *seen);
    };
    if (c.at_once)
      EXPECT_TRUE(shown()) << "the next look was not read again";
    else
      EXPECT_TRUE(waits::until(shown)) << "no look showed the change";
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

// The manager's client list never lists an override-redirect window (a menu,
// a tooltip, Computer Use's action marker): a look from it is kept through
// such a window's whole life, made, mapped, moved, restacked, unmapped and
// destroyed, while a plain window made beside it is read at once.
TEST_F(RealDesktop, AnOverrideRedirectWindowLeavesALookFromTheClientListKept) {
  namespace x11 = ws::x11;
  x11::DesktopConnection looks(desktop().display);
  Display* display = XOpenDisplay(desktop().display.c_str());
  ASSERT_NE(display, nullptr);
  const ::Window root = DefaultRootWindow(display);
  const auto first = looks.read_desktop(100);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->client_list) << "openbox keeps no client list here";

  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  ::Window overlay = 0;
  const ::Window sibling = first->windows.empty() ? 0 : first->windows.front().id;
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"made",
       [&] {
         overlay = XCreateWindow(display, root, 20, 30, 64, 64, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect, &attributes);
       }},
      {"mapped", [&] { XMapWindow(display, overlay); }},
      {"moved and resized", [&] { XMoveResizeWindow(display, overlay, 120, 90, 40, 40); }},
      {"restacked above a client's frame",
       [&] {
         XWindowChanges changes{};
         changes.sibling = platform::x11::top_level(display, sibling);
         changes.stack_mode = Above;
         XConfigureWindow(display, overlay, changes.sibling != 0 ? CWSibling | CWStackMode : CWStackMode, &changes);
       }},
      {"unmapped", [&] { XUnmapWindow(display, overlay); }},
      {"mapped again", [&] { XMapWindow(display, overlay); }},
      {"destroyed", [&] { XDestroyWindow(display, overlay); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The manager's own changes may outdate a look first.
    ASSERT_TRUE(waits::until([&] {
      const auto read = looks.looks_read();
      return looks.read_desktop(100) && looks.looks_read() == read;
    })) << "the desktop did not settle";
    step.change();
    XSync(display, False);
    const auto read = looks.looks_read();
    ASSERT_TRUE(looks.read_desktop(100));
    EXPECT_EQ(looks.looks_read(), read) << "the look was read again";
  }

  const ::Window plain = XCreateSimpleWindow(display, root, 20, 30, 64, 64, 0, 0, 0);
  XSync(display, False);
  const auto read = looks.looks_read();
  ASSERT_TRUE(looks.read_desktop(100));
  EXPECT_EQ(looks.looks_read(), read + 1) << "a plain window made did not outdate the look";
  XDestroyWindow(display, plain);
  XCloseDisplay(display);
}

TEST_F(RealDesktop, ComputerUseFindsTheFixtureAndItsWindow) {
  namespace desktop = computer::desktop;
  std::optional<desktop::CaptureTarget> captured;
  ASSERT_TRUE(waits::until([&] {
    auto target = desktop::capture_target(
        system(), kFixtureIdentifier, std::nullopt, [] { return support::ok(); }, identity::app_identifier);
    if (target) captured = *target;
    return target.has_value();
  })) << "the fixture was never a capture target";
  EXPECT_EQ(captured->window, fixture().window);
  EXPECT_EQ(captured->application.bundle_id, kFixtureIdentifier);
  EXPECT_EQ(captured->application.name, "Orvella Fixture");
  EXPECT_TRUE(captured->application.running);

  const auto application = desktop::target(system(), kFixtureIdentifier, identity::app_identifier);
  ASSERT_TRUE(application) << application.error();
  EXPECT_EQ(application->pid, fixture().child.pid());
  const auto window = desktop::window(system(), application->pid);
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(window->number, fixture().window);
  EXPECT_GE(window->bounds.width, 320);
  EXPECT_GT(window->bounds.height, 240);
  // Taken afresh, the list shows the window once: it is unique, and its
  // top-left corner is inside it while its far corner is not.
  const auto bounds = desktop::bounds_of(window->bounds);
  EXPECT_TRUE(desktop::guard::unique(application->pid, window->number, bounds, desktop::on_screen(system()).value()));
  EXPECT_TRUE(desktop::point(bounds, bounds.x, bounds.y));
  EXPECT_FALSE(desktop::point(bounds, bounds.x + bounds.width, bounds.y + bounds.height));
}

// The Appshot routine with the real capture tool: the fixture's window image
// at the client's size, its magenta band along the bottom edge at a known
// pixel, and no private folder left behind.
TEST_F(RealDesktop, AnAppshotOfTheFixtureHasItsSizeAndItsColours) {
  namespace shots = computer::desktop;
  const auto application = shots::target(system(), kFixtureIdentifier, identity::app_identifier);
  ASSERT_TRUE(application) << application.error();
  test_support::ScratchDir temporary;
  test_support::ScopedEnv display("DISPLAY", desktop().display);
  support::ManualClock clock;
  shots::SnapshotWorld world{system(),
                               clock,
                               fs::path(ORVELLA_BIN_DIR) / "orvella-window-capture",
                               temporary.path(),
                               [](const shots::Check&) -> support::Result<computer::ComputerInspection> {
                                 return support::fail("not asked");
                               },
                               std::string(identity::app_identifier)};
  const auto shot = shots::snapshot(world, *application, false, [] { return support::ok(); });
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, 320u);
  EXPECT_EQ(shot->height, 240u);
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(shot->image.substr(0, prefix.size()), prefix);
  const auto png = support::crypto::base64_decode(shot->image.substr(prefix.size()));
  ASSERT_TRUE(png);
  const auto pixels = shots::decode_rgba(*png);
  ASSERT_TRUE(pixels) << pixels.error();
  ASSERT_EQ(pixels->width, 320u);
  ASSERT_EQ(pixels->height, 240u);
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = reinterpret_cast<const unsigned char*>(pixels->pixels.data()) + (y * 320 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(160, 232), (std::array<int, 4>{255, 0, 255, 255}));
  EXPECT_EQ(at(4, 239), (std::array<int, 4>{255, 0, 255, 255}));
  EXPECT_NE(at(160, 4), (std::array<int, 4>{255, 0, 255, 255}));
  EXPECT_TRUE(fs::is_empty(temporary.path()));
}

// The tool alone: exit 1 and no file for a window that is not there or a
// command line it does not take.
TEST_F(RealDesktop, TheCaptureToolRefusesWhatItCannotRead) {
  test_support::ScratchDir folder;
  const std::string out = (folder.path() / "window.png").string();
  const std::vector<std::vector<std::string>> refused = {
      {"-x", "-o", "-l", "4294967295", out},
      {"-x", "-o", "-l", "0", out},
      {"-x", "-o", "-l", "12abc", out},
      {"-x", "-o", std::to_string(fixture().window), out},
      {"-x", "-o", "-l", std::to_string(fixture().window)},
  };
  for (const auto& arguments : refused) {
    support::process::Options options;
    options.executable = fs::path(ORVELLA_BIN_DIR) / "orvella-window-capture";
    options.arguments = arguments;
    options.environment = std::vector<std::string>{"DISPLAY=" + desktop().display};
    options.stderr_ = support::process::Stdio::null;
    auto child = support::process::spawn(options);
    ASSERT_TRUE(child) << child.error();
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    EXPECT_TRUE(fs::is_empty(folder.path()));
  }
}

// The region tool alone on the 1280 x 1024 screen: the rectangle is cut to the
// screen before anything is allocated, so a rectangle of 65535 x 65535 pixels
// gives the screen's part, fractions widen to whole pixels, and a rectangle
// wholly off the screen is refused without a file. Outside the sanitizers (whose
// own reservations need the address space) the tool runs with 1 GiB of address
// space, so that one allocating the whole rectangle (17 GB) fails at once
// rather than taking the machine's memory.
TEST_F(RealDesktop, TheRegionToolCutsTheRectangleToTheScreenFirst) {
  struct Case {
    const char* rect;
    std::optional<std::array<std::uint32_t, 2>> size;  // none: refused
  };
  const Case cases[] = {
      {"0,0,65535,65535", {{1280, 1024}}},
      {"1200,1000,65535,65535", {{80, 24}}},
      {"-10.5,-20,30,40.5", {{20, 21}}},
      {"100,120,320,240", {{320, 240}}},
      {"1280,0,10,10", std::nullopt},
      {"-100,-100,50,50", std::nullopt},
  };
  const fs::path tool = fs::path(ORVELLA_BIN_DIR) / "orvella-region-capture";
  // An address-space limit cannot hold AddressSanitizer's shadow memory (GCC
  // says __SANITIZE_ADDRESS__, clang answers __has_feature).
#if defined(__SANITIZE_ADDRESS__)
  const bool bounded = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  const bool bounded = false;
#else
  const bool bounded = fs::exists("/usr/bin/prlimit");
#endif
#else
  const bool bounded = fs::exists("/usr/bin/prlimit");
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rect);
    test_support::ScratchDir folder;
    const auto out = folder.path() / "region.png";
    support::process::Options options;
    options.executable = bounded ? fs::path("/usr/bin/prlimit") : tool;
    options.arguments = {"-x", "-o", "-R", c.rect, out.string()};
    if (bounded) options.arguments.insert(options.arguments.begin(), {"--as=1073741824", tool.string()});
    options.environment = std::vector<std::string>{"DISPLAY=" + desktop().display};
    options.stderr_ = support::process::Stdio::null;
    auto child = support::process::spawn(options);
    ASSERT_TRUE(child) << child.error();
    const auto status = child->wait_for(60s);
    ASSERT_TRUE(status && *status) << "the tool did not end";
    if (!c.size) {
      EXPECT_EQ((*status)->code, 1) << (*status)->describe();
      EXPECT_TRUE(fs::is_empty(folder.path()));
      continue;
    }
    ASSERT_EQ((*status)->code, 0) << (*status)->describe();
    std::ifstream in(out, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    const auto be32 = [&](std::size_t at) {
      std::uint32_t value = 0;
      for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | std::uint8_t(png[at + i]);
      return value;
    };
    EXPECT_EQ((std::array<std::uint32_t, 2>{be32(16), be32(20)}), *c.size);
  }
}

TEST_F(RealDesktop, ComputerUseListsTheFixtureWithItsIcon) {
  std::vector<computer::ComputerApplication> listed;
  const auto fixture_listed = [&] {
    listed = computer::desktop::applications(system(), identity::app_identifier);
    return std::any_of(listed.begin(), listed.end(), [](const computer::ComputerApplication& a) {
      return a.bundle_id == kFixtureIdentifier && a.running;
    });
  };
  ASSERT_TRUE(waits::until(fixture_listed)) << "the running fixture is not in the application list";
  const auto fixture_entry = std::find_if(listed.begin(), listed.end(), [](const computer::ComputerApplication& a) {
    return a.bundle_id == kFixtureIdentifier;
  });
  EXPECT_EQ(fixture_entry->name, "Orvella Fixture");
  ASSERT_TRUE(fixture_entry->icon) << "the fixture is listed without its icon";
  EXPECT_TRUE(fixture_entry->icon->starts_with("data:image/png;base64,iVBORw0KGgo")) << *fixture_entry->icon;
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [](const computer::ComputerApplication& a) { return a.bundle_id == kFixtureIdentifier; }),
            1);
}

TEST_F(RealDesktop, ComputerUseSeesTheFixtureInFrontOnceActivated) {
  ASSERT_TRUE(activate(desktop().display, fixture().window));
  support::Result<computer::ComputerApplication> front = support::fail("not looked at");
  EXPECT_TRUE(waits::until([&] {
    front = computer::desktop::foreground_application(system(), identity::app_identifier);
    return front.has_value();
  })) << front.error();
  if (!front) return;
  EXPECT_EQ(front->bundle_id, kFixtureIdentifier);
  EXPECT_TRUE(front->foreground);
  EXPECT_TRUE(front->running);
}

// The fixture started from a desktop entry of its own through the launcher,
// then each fixture brought to the front in turn by the activation step over
// the entry point: the window manager gets the request and the foreground
// follows.
TEST_F(RealDesktop, TheFixtureOpensFromItsEntryAndComesForwardWhenActivated) {
  namespace activation = computer::activation;
  constexpr const char* opened_id = "edu.orvella.fixture-opened.desktop";
  const auto entry = desktop().data->path() / "applications" / opened_id;
  // Launched, the fixture has no standard input to watch: --keep.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Opened Fixture\nExec=env DISPLAY="
                       << desktop().display
                       << " GDK_BACKEND=x11 NO_AT_BRIDGE=1 gtk_window_fixture --keep \"Opened Fixture\"\n"
                          "Terminal=false\n";
  const activation::World world{
      [] { return false; }, desktop().system,
      std::make_shared<platform::workspace::LinuxWorkspace>(std::make_shared<platform::tools::LinuxTools>()),
      support::Clock::system(), activation::post_to_opener};

  // Another identifier than the entry's opens nothing.
  EXPECT_EQ(activation::open(world, entry.c_str(), "edu.orvella.fixture.desktop"), activation::kFailed);
  ASSERT_EQ(activation::open(world, entry.c_str(), opened_id), activation::kDone);

  const auto shared_pid = fixture().child.pid();
  std::optional<ws::RunningApplication> opened, shared;
  ASSERT_TRUE(waits::until([&] {
    for (const auto& app : system().running()) {
      if (app.application_id != "edu.orvella.fixture") continue;
      if (app.pid == shared_pid)
        shared = app;
      else
        opened = app;
    }
    return opened && shared;
  })) << "the fixture opened from its entry never showed a window";
  // Ended however the test ends; the process was started here, by its entry.
  struct Ender {
    pid_t pid;
    ~Ender() { ::kill(pid, SIGTERM); }
  } ender{opened->pid};

  license::PoisonMutex gate;
  const auto bring = [&](const ws::RunningApplication& target) {
    return computer::desktop::activate(
        system(), *support::Clock::system(), target, [] { return support::ok(); },
        [&]() -> support::Result<computer::control::Permit> {
          auto permit = gate.lock();
          if (!permit) return support::fail("the gate is poisoned");
          return std::move(*permit);
        },
        [&](std::int32_t pid) { return activation::activate(world, pid); });
  };
  for (const auto* target : {&*opened, &*shared, &*opened}) {
    const auto brought = bring(*target);
    EXPECT_TRUE(brought) << "pid " << target->pid << ": " << brought.error();
    EXPECT_EQ(system().foreground(), target->pid);
  }
  // A process without a window is refused by the entry point.
  EXPECT_EQ(activation::activate(world, static_cast<std::int32_t>(::getpid())), activation::kFailed);

  ::kill(opened->pid, SIGTERM);
  EXPECT_TRUE(waits::until([&] {
    const auto running = system().running();
    return std::none_of(running.begin(), running.end(),
                        [&](const ws::RunningApplication& app) { return app.pid == opened->pid; });
  })) << "the opened fixture did not end";
}

// --- Accessibility over AT-SPI ------------------------------------------------

namespace ax = platform::accessibility;

// The password field's text in the fixture (tests/programs/gtk_window_fixture.cpp).
constexpr std::string_view kFixtureSecret = "orvella-fixture-secret-5f3a";

class RealAccessibility : public RealDesktop {
 protected:
  void SetUp() override {
    RealDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!desktop().no_bus.empty()) GTEST_SKIP() << "no session bus for the accessibility tests: " << desktop().no_bus;
    facility = ax::linux_accessibility();
    const auto available = facility->available();
    ASSERT_TRUE(available) << available.error();
    // Reads the fixture's focused window: its frame must be the active one.
    ASSERT_TRUE(activate(desktop().display, fixture().window));
    ASSERT_TRUE(waits::until([&] { return system().foreground() == fixture().child.pid(); }));
    for (const auto& app : system().running())
      if (app.pid == fixture().child.pid()) application = app;
    ASSERT_TRUE(application) << "the fixture is not among the running applications";
  }

  // An inspection of the fixture, retried while its bridge is still joining
  // the accessibility bus or its frame is not active yet.
  support::Result<computer::ComputerInspection> inspect(computer::desktop::accessibility::Snapshots& snapshots) {
    support::Result<computer::ComputerInspection> out = support::fail("not inspected");
    waits::until([&] {
      out = computer::desktop::inspect_controls(system(), snapshots, *application, [] { return support::ok(); },
                                                identity::app_identifier);
      return out.has_value();
    });
    return out;
  }

  std::shared_ptr<ax::Accessibility> facility;
  std::optional<ws::RunningApplication> application;
};

const computer::ComputerElement* find_element(const computer::ComputerInspection& inspection, std::string_view role,
                                              std::string_view title) {
  for (const auto& element : inspection.elements)
    if (element.role == role && element.title == title) return &element;
  return nullptr;
}

// Every element of the fixture's tree with `role`, read straight from the
// facility (at most 12 levels, the first 64 children of each element).
void collect(ax::Accessibility& facility, const ax::Element& element, std::string_view role, int depth,
             std::vector<ax::Element>& found) {
  const auto deadline = support::Clock::system()->now() + 2s;
  if (auto read = facility.attribute(element, ax::kRole, deadline);
      read && std::get_if<std::string>(&*read) && std::get<std::string>(*read) == role)
    found.push_back(element);
  if (depth == 12) return;
  auto children = facility.values(element, ax::kChildren, 0, 64, deadline);
  if (!children) return;
  for (const auto& child : *children) collect(facility, child, role, depth + 1, found);
}

TEST_F(RealAccessibility, AnInspectionListsTheFixturesControlsAndNeverItsSecret) {
  computer::desktop::accessibility::Snapshots snapshots(facility, support::Clock::system());
  const auto inspection = inspect(snapshots);
  ASSERT_TRUE(inspection) << inspection.error();
  EXPECT_EQ(inspection->application.bundle_id, kFixtureIdentifier);
  EXPECT_GE(inspection->bounds.width, 320);
  EXPECT_TRUE(snapshots.holds(inspection->snapshot_id));

  // The walk starts at the fixture's frame, as a window.
  ASSERT_FALSE(inspection->elements.empty());
  EXPECT_EQ(inspection->elements.front().role, "AXWindow");
  EXPECT_EQ(inspection->elements.front().title, "Orvella Fixture");

  const auto* button = find_element(*inspection, "AXButton", "Press me");
  ASSERT_NE(button, nullptr) << inspection->text;
  EXPECT_EQ(button->actions, std::vector<std::string>{"AXPress"});
  EXPECT_FALSE(button->editable);
  ASSERT_TRUE(button->bounds);
  // Screen coordinates, inside the window's own bounds.
  EXPECT_GE(button->bounds->x, inspection->bounds.x);
  EXPECT_GE(button->bounds->y, inspection->bounds.y);
  EXPECT_LE(button->bounds->x + button->bounds->width, inspection->bounds.x + inspection->bounds.width);

  const auto* name = find_element(*inspection, "AXTextField", "Name");
  ASSERT_NE(name, nullptr) << inspection->text;
  EXPECT_TRUE(name->editable);
  EXPECT_NE(inspection->text.find("Pressed"), std::string::npos);
  // The long list: its first rows are read, and the 64-children bound cuts it.
  EXPECT_NE(inspection->text.find("Row 1\n"), std::string::npos);
  EXPECT_EQ(inspection->text.find("Row 300"), std::string::npos);
  EXPECT_TRUE(inspection->truncated);

  // The password field leaves no trace: no element, no text, no value.
  EXPECT_EQ(inspection->text.find(kFixtureSecret), std::string::npos);
  for (const auto& element : inspection->elements) {
    EXPECT_NE(element.role, ax::kSecureTextField);
    EXPECT_NE(element.title, "Password");
    for (const auto& field : {element.title, element.value, element.description})
      EXPECT_EQ(field.value_or("").find(kFixtureSecret), std::string::npos) << element.role;
  }
}

// Below the walk, the facility itself answers nothing of password text but
// its role: neither its text, its name, its children nor a way to set it.
// The marker for the fixture's button lands on the button's centre, in the
// frame the window list shows: the button names its window, and the frame's
// extents are the list's frame.
TEST_F(RealAccessibility, TheMarkerOfAControlIsItsCentreInTheFixturesWindow) {
  computer::desktop::accessibility::Snapshots snapshots(facility, support::Clock::system());
  const auto inspection = inspect(snapshots);
  ASSERT_TRUE(inspection) << inspection.error();
  const auto* button = find_element(*inspection, "AXButton", "Press me");
  ASSERT_NE(button, nullptr) << inspection->text;
  ASSERT_TRUE(button->bounds);
  auto control = snapshots.selected(inspection->application.bundle_id, inspection->snapshot_id, button->id,
                                    application->pid);
  ASSERT_TRUE(control) << control.error();

  const auto placement = computer::desktop::action_marker(facility, support::Clock::system(), system(), *application,
                                                          *control);
  ASSERT_TRUE(placement);
  EXPECT_EQ(placement->window, fixture().window);
  EXPECT_EQ(placement->pid, application->pid);
  EXPECT_EQ(placement->x, button->bounds->x + button->bounds->width * 0.5);
  EXPECT_EQ(placement->y, button->bounds->y + button->bounds->height * 0.5);
  // The window list's frame is the accessible frame, decorations and all.
  EXPECT_EQ(placement->bounds.x, inspection->bounds.x);
  EXPECT_EQ(placement->bounds.y, inspection->bounds.y);
  EXPECT_EQ(placement->bounds.width, inspection->bounds.width);
  EXPECT_EQ(placement->bounds.height, inspection->bounds.height);
}

TEST_F(RealAccessibility, TheFacilityReadsNothingOfPasswordTextButItsRole) {
  std::optional<ax::Element> app;
  ASSERT_TRUE(waits::until([&] {
    app = facility->application(fixture().child.pid());
    return app.has_value();
  })) << "the fixture never joined the accessibility bus";
  // Read again while the fixture's tree is still being announced.
  std::vector<ax::Element> secure;
  waits::until([&] {
    secure.clear();
    collect(*facility, *app, ax::kSecureTextField, 0, secure);
    return secure.size() == 1;
  });
  ASSERT_EQ(secure.size(), 1u) << "the fixture's password field was not found by its role";

  const auto deadline = support::Clock::system()->now() + 2s;
  for (const auto name : {ax::kValue, ax::kTitle, ax::kDescription, ax::kPosition, ax::kSize})
    EXPECT_EQ(facility->attribute(secure[0], name, deadline), std::unexpected(ax::kNoValue)) << name;
  EXPECT_EQ(facility->values(secure[0], ax::kChildren, 0, 64, deadline), std::vector<ax::Element>{});
  EXPECT_EQ(facility->actions(secure[0], deadline), std::vector<std::string>{});
  EXPECT_EQ(facility->settable(secure[0], ax::kValue, deadline), false);
  EXPECT_EQ(facility->set_value(secure[0], ax::kValue, "changed", deadline), std::unexpected(ax::kAttributeUnsupported));
  EXPECT_EQ(facility->attribute(secure[0], ax::kProtectedContent, deadline), std::unexpected(ax::kAttributeUnsupported));
}

// Driving the fixture through the facility: a press and a new text show in
// the next inspection, and the observer hears the value change.
TEST_F(RealAccessibility, PressingAndTypingShowInTheNextInspectionAndToAnObserver) {
  // The observer first: the fixture learns that somebody listens while the
  // inspection runs.
  const auto pid = fixture().child.pid();
  auto observer = facility->observer(pid);
  ASSERT_TRUE(observer);
  computer::desktop::accessibility::Snapshots snapshots(facility, support::Clock::system());
  const auto before = inspect(snapshots);
  ASSERT_TRUE(before) << before.error();
  const auto* button = find_element(*before, "AXButton", "Press me");
  const auto* name = find_element(*before, "AXTextField", "Name");
  ASSERT_TRUE(button && name) << before->text;

  auto field = snapshots.selected(kFixtureIdentifier, before->snapshot_id, name->id, pid);
  ASSERT_TRUE(field) << field.error();
  EXPECT_TRUE(facility->add_notification(*observer, *field, "AXValueChanged"));
  EXPECT_EQ(facility->add_notification(*observer, *field, "AXNoSuchThing"),
            std::unexpected(ax::kNotificationUnsupported));

  const auto deadline = support::Clock::system()->now() + 2s;
  auto control = snapshots.selected(kFixtureIdentifier, before->snapshot_id, button->id, pid);
  ASSERT_TRUE(control) << control.error();
  // A deadline already passed is answered without asking the fixture: the
  // label below counts one press only.
  EXPECT_EQ(facility->perform(*control, "AXPress", support::Clock::system()->now() - 1ms),
            std::unexpected(ax::kCannotComplete));
  EXPECT_TRUE(facility->perform(*control, "AXPress", deadline));
  EXPECT_EQ(facility->perform(*control, "AXShowMenu", deadline), std::unexpected(ax::kActionUnsupported));
  EXPECT_TRUE(facility->set_value(*field, ax::kValue, "Ada Lovelace", deadline));

  std::optional<std::string> heard;
  waits::until([&] {
    heard = facility->next_notification(*observer, support::Clock::system()->now() + 50ms);
    return heard.has_value();
  });
  EXPECT_EQ(heard, "AXValueChanged");
  facility->close(*observer);

  support::Result<computer::ComputerInspection> after = support::fail("not inspected");
  EXPECT_TRUE(waits::until([&] {
    after = computer::desktop::inspect_controls(system(), snapshots, *application, [] { return support::ok(); },
                                                identity::app_identifier);
    return after && after->text.find("Pressed 1 times") != std::string::npos &&
           after->text.find("Ada Lovelace") != std::string::npos;
  })) << (after ? after->text : after.error());
}

// Elements compare as the objects do while referenced, and the end of the
// last reference ends a handle for good.
TEST_F(RealAccessibility, OneObjectKeepsOneHandleUntilItsLastReferenceEnds) {
  std::uint64_t handle = 0;
  {
    std::optional<ax::Element> first;
    ASSERT_TRUE(waits::until([&] {
      first = facility->application(fixture().child.pid());
      return first.has_value();
    })) << "the fixture never joined the accessibility bus";
    const auto second = facility->application(fixture().child.pid());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(facility->pid(*first), fixture().child.pid());

    // The focused window read twice is one handle; its parent is the application.
    // The fixture joins the bus before its window is active: the first read
    // waits for a focused window.
    auto deadline = support::Clock::system()->now() + 2s;
    ax::Answer<ax::Value> window = ax::failed(ax::kNoValue);
    ASSERT_TRUE(waits::until([&] {
      deadline = support::Clock::system()->now() + 2s;
      window = facility->attribute(*first, ax::kFocusedWindow, deadline);
      return window.has_value();
    })) << "the fixture's window never became the focused one";
    auto again = facility->attribute(*first, ax::kFocusedWindow, deadline);
    ASSERT_TRUE(window && again);
    ASSERT_TRUE(std::holds_alternative<ax::Element>(*window));
    EXPECT_EQ(std::get<ax::Element>(*window), std::get<ax::Element>(*again));
    auto parent = facility->attribute(std::get<ax::Element>(*window), ax::kParent, deadline);
    ASSERT_TRUE(parent && std::holds_alternative<ax::Element>(*parent));
    EXPECT_EQ(std::get<ax::Element>(*parent), *first);
    // The application's parent is the desktop, which is no element.
    EXPECT_EQ(facility->attribute(*first, ax::kParent, deadline), std::unexpected(ax::kNoValue));

    // The focused element is a control of the fixture (GTK focuses its first
    // control in the active window), read once the fixture reports one: a
    // question a busy fixture left unanswered holds it as stalled for a while.
    ax::Answer<ax::Value> focused = ax::failed(ax::kNoValue);
    ASSERT_TRUE(waits::until([&] {
      deadline = support::Clock::system()->now() + 2s;
      focused = facility->attribute(*first, ax::kFocusedElement, deadline);
      return focused && std::holds_alternative<ax::Element>(*focused);
    })) << "the fixture never reported a focused control";
    const auto focused_element = std::get<ax::Element>(*focused);
    EXPECT_EQ(facility->pid(focused_element), fixture().child.pid());
    const auto role = facility->attribute(focused_element, ax::kRole, deadline);
    ASSERT_TRUE(role && std::holds_alternative<std::string>(*role));
    EXPECT_TRUE(std::get<std::string>(*role) == "AXButton" || std::get<std::string>(*role) == "AXTextField")
        << std::get<std::string>(*role);
    handle = first->handle();
  }

  // Every reference ended with the values that held them: the same object
  // comes back under a new handle.
  const auto later = facility->application(fixture().child.pid());
  ASSERT_TRUE(later);
  EXPECT_NE(later->handle(), handle);
}

// A fixture that stops answering (SIGSTOP) costs a question its messaging
// time-out, not D-Bus's default of 25 s nor the caller's own give-up after its
// deadline: the question is answered "cannot complete" well before either.
TEST_F(RealAccessibility, AHungApplicationCostsAQuestionItsMessagingTimeout) {
  computer::desktop::accessibility::Snapshots snapshots(facility, support::Clock::system());
  const auto inspection = inspect(snapshots);
  ASSERT_TRUE(inspection) << inspection.error();
  const auto* name = find_element(*inspection, "AXTextField", "Name");
  ASSERT_NE(name, nullptr) << inspection->text;
  const auto pid = fixture().child.pid();
  auto field = snapshots.selected(kFixtureIdentifier, inspection->snapshot_id, name->id, pid);
  ASSERT_TRUE(field) << field.error();

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  const auto started = std::chrono::steady_clock::now();
  // Text is never kept on this side: reading it asks the stopped fixture.
  const auto read = facility->attribute(*field, ax::kValue, support::Clock::system()->now() + 10s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(read, std::unexpected(ax::kCannotComplete));
  EXPECT_LT(took, 2s) << "the question waited past its messaging time-out";
}

// The computer history's sampler on the real desktop: with the fixture
// allowed, the text of its focused window (a name typed into its entry)
// lands in the history's database.
TEST_F(RealAccessibility, TheHistoryKeepsTheFixturesFocusedWindowTextInItsDatabase) {
  computer::desktop::accessibility::Snapshots snapshots(facility, support::Clock::system());
  const auto before = inspect(snapshots);
  ASSERT_TRUE(before) << before.error();
  const auto* name = find_element(*before, "AXTextField", "Name");
  ASSERT_NE(name, nullptr) << before->text;
  auto field = snapshots.selected(kFixtureIdentifier, before->snapshot_id, name->id, fixture().child.pid());
  ASSERT_TRUE(field) << field.error();
  // A name no other test sets: the process's tests share the fixture, and a
  // later test that set the same name again would see no change.
  ASSERT_TRUE(facility->set_value(*field, ax::kValue, "Katherine Johnson", support::Clock::system()->now() + 2s));

  test_support::ScratchDir dir;
  auto history =
      std::make_shared<computer_history::Runtime>(dir / "computer-history", std::string(identity::app_identifier));
  ASSERT_TRUE(history->store().save({true, {std::string(kFixtureIdentifier)}, 1, 7}));
  // (Xlib's Status macro hides the support name here.)
  std::expected<void, std::string> sampled = std::unexpected(std::string("not sampled"));
  std::vector<computer_history::policy::ComputerHistoryRecord> records;
  EXPECT_TRUE(waits::until([&] {
    sampled = computer::history_sample(system(), snapshots, *support::Clock::system(), *history,
                                       history->generation());
    auto page = history->store().query({}, history->now_ms(), 7);
    if (page) records = page->records;
    return !records.empty() && records.front().text.find("Katherine Johnson") != std::string::npos;
  })) << (sampled ? std::string("sampled") : sampled.error());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().bundle_id, kFixtureIdentifier);
  EXPECT_EQ(history->last_recorded(), records.front().captured_at);
  EXPECT_EQ(records.front().text.find(kFixtureSecret), std::string::npos);
}

// --- Semantic actions and observation on the fixture --------------------------

int pressed_count(const std::string& text) {
  const auto at = text.find("Pressed ");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 8);
}

// Every text an answer carries, for the secret's search.
void collect_texts(const computer::ComputerInspection& inspection, std::vector<std::string>& out) {
  out.push_back(inspection.text);
  for (const auto& element : inspection.elements)
    for (const auto& field : {element.title, element.value, element.description}) out.push_back(field.value_or(""));
}

class RealSemantic : public RealAccessibility {
 protected:
  computer::desktop::accessibility::Semantic semantic(computer::desktop::accessibility::Snapshots& snapshots) {
    return {system(), snapshots, std::string(identity::app_identifier),
            [](const ws::RunningApplication&, ax::Element) {
              return std::optional<computer::desktop::MarkerPlacement>(computer::desktop::MarkerPlacement{});
            },
            [this](const std::optional<computer::desktop::MarkerPlacement>&) {
              std::lock_guard hold(mutex_);
              ++shown_;
            }};
  }
  support::Result<computer::ComputerActionResult> act(const computer::desktop::accessibility::Semantic& with,
                                                      const computer::ComputerAction& action) {
    return computer::desktop::accessibility::perform(
        with, kFixtureIdentifier, action, [] { return support::ok(); },
        [this]() -> support::Result<computer::control::Permit> {
          auto permit = gate_.lock();
          if (!permit) return support::fail("the gate is poisoned");
          return std::move(*permit);
        });
  }
  int shown() {
    std::lock_guard hold(mutex_);
    return shown_;
  }

 private:
  license::PoisonMutex gate_;
  std::mutex mutex_;
  int shown_ = 0;
};

TEST_F(RealSemantic, PressingAndSettingShowInTheLookAfterAndInAnObservation) {
  computer::desktop::accessibility::Snapshots snapshots(facility, support::Clock::system());
  const auto with = semantic(snapshots);
  const auto before = inspect(snapshots);
  ASSERT_TRUE(before) << before.error();
  const auto* button = find_element(*before, "AXButton", "Press me");
  ASSERT_NE(button, nullptr) << before->text;
  const int presses = pressed_count(before->text);
  ASSERT_GE(presses, 0) << before->text;

  const auto pressed = act(with, computer::ComputerAction{
                                     computer::ComputerAction::Perform{before->snapshot_id, button->id, "AXPress"}});
  ASSERT_TRUE(pressed) << pressed.error();
  EXPECT_EQ(pressed->status, "performed");
  EXPECT_EQ(pressed->application.bundle_id, kFixtureIdentifier);
  ASSERT_TRUE(pressed->inspection) << pressed->inspection_error.value_or("");
  EXPECT_EQ(pressed_count(pressed->inspection->text), presses + 1) << "the look after the press";
  EXPECT_EQ(shown(), 1);

  // An observation listening while the "Name" field is set: it hears the
  // change and its look shows the new text.
  const auto* name = find_element(*pressed->inspection, "AXTextField", "Name");
  ASSERT_NE(name, nullptr) << pressed->inspection->text;
  std::promise<void> listening;
  auto heard = listening.get_future();
  // The application never runs an observation beside an action (one action
  // gate holds them apart): here the observation's later checks wait until
  // the action has ended, so that their looks do not meet on the one
  // accessibility thread, and what the action changed stays queued for it.
  std::promise<void> acted;
  auto action_ended = acted.get_future().share();
  auto observation = std::async(std::launch::async, [&, passes = 0]() mutable {
    return computer::desktop::accessibility::observe(with, kFixtureIdentifier, 5000, [&] {
      // The third check is the first pass of the wait: the observer is registered.
      if (++passes == 3) listening.set_value();
      if (passes > 3) action_ended.wait_for(10s);
      return support::ok();
    });
  });
  ASSERT_EQ(heard.wait_for(5s), std::future_status::ready) << "the observation never started listening";
  const auto set = act(with, computer::ComputerAction{computer::ComputerAction::SetValue{
                                 pressed->inspection->snapshot_id, name->id, "Grace Hopper"}});
  acted.set_value();
  const auto observed = observation.get();
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->status, "valueSet");
  EXPECT_EQ(shown(), 2);
  // The action's own look may meet the observation's look on the one
  // accessibility thread and run out of its 0.5 s re-check (operations of
  // the application never overlap so: one action gate holds them apart);
  // then it says so, and the action still stands.
  if (set->inspection)
    EXPECT_NE(set->inspection->text.find("Grace Hopper"), std::string::npos) << set->inspection->text;
  else
    EXPECT_TRUE(set->inspection_error) << "a value set without a look after it says why";
  ASSERT_TRUE(observed) << observed.error();
  EXPECT_TRUE(observed->changed);
  EXPECT_NE(std::find(observed->notifications.begin(), observed->notifications.end(), "AXValueChanged"),
            observed->notifications.end());
  EXPECT_NE(observed->inspection.text.find("Grace Hopper"), std::string::npos) << observed->inspection.text;

  // The password never shows in any of it.
  std::vector<std::string> texts(observed->notifications.begin(), observed->notifications.end());
  for (const auto* inspection : {&*before, &*pressed->inspection, &observed->inspection})
    collect_texts(*inspection, texts);
  if (set->inspection) collect_texts(*set->inspection, texts);
  for (const auto& text : texts) EXPECT_EQ(text.find(kFixtureSecret), std::string::npos);
}

// What the agent types into a control, and reads back from it, stays out of
// the log: through the value change, the looks after it, an observation and
// a refused action.
TEST_F(RealSemantic, AMarkerTypedAndReadBackLeavesNoTraceInTheLog) {
  auto sink = std::make_shared<test_support::CapturingSink>();
  support::log::reset_for_tests();
  ASSERT_TRUE(support::log::install(sink));
  struct Uninstall {
    ~Uninstall() { support::log::reset_for_tests(); }
  } uninstall;
  const std::string marker = "orvella-log-marker-" + std::to_string(::getpid());

  computer::desktop::accessibility::Snapshots snapshots(facility, support::Clock::system());
  const auto with = semantic(snapshots);
  const auto before = inspect(snapshots);
  ASSERT_TRUE(before) << before.error();
  const auto* name = find_element(*before, "AXTextField", "Name");
  ASSERT_NE(name, nullptr) << before->text;
  const auto set = act(with, computer::ComputerAction{
                                 computer::ComputerAction::SetValue{before->snapshot_id, name->id, marker}});
  ASSERT_TRUE(set) << set.error();
  support::Result<computer::ComputerInspection> after = support::fail("not inspected");
  ASSERT_TRUE(waits::until([&] {
    after = inspect(snapshots);
    return after && after->text.find(marker) != std::string::npos;
  })) << "the window never carried the marker";
  const auto observed = computer::desktop::accessibility::observe(with, kFixtureIdentifier, 100,
                                                                  [] { return support::ok(); });
  ASSERT_TRUE(observed) << observed.error();
  EXPECT_NE(observed->inspection.text.find(marker), std::string::npos);
  const auto refused = act(with, computer::ComputerAction{
                                     computer::ComputerAction::Perform{after->snapshot_id, name->id, "AX" + marker}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find(marker), std::string::npos);

  for (const auto& line : sink->lines()) EXPECT_EQ(line.find(marker), std::string::npos) << line;
}

// Dictation's target in the fixture: the engine attached to an application
// whose facilities are this desktop's window system and AT-SPI, the fixture's
// fields focused through its standard input.
class RealDictation : public RealAccessibility {
 protected:
  void SetUp() override {
    RealAccessibility::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto facilities = platform::fake_facilities();
    facilities.window_system = desktop().system;
    facilities.accessibility = facility;
    facilities.clock = support::Clock::system();
    ASSERT_TRUE(platform::install(host.app(), std::move(facilities)));
    dictation_engine::attach(host.shared());
  }
  void TearDown() override { dictation_engine::attach({}); }

  // Focuses the fixture's field `which` ("name" or "password") and gives
  // its element once the application says it has the focus.
  std::optional<ax::Element> focus_field(std::string_view which, std::string_view role) {
    // Held for the process's life: the fixture ends when its input closes.
    static support::UniqueFd input = desktop().fixture->child.take_stdin();
    const std::string line = "focus " + std::string(which) + "\n";
    if (!support::write_all(input.get(), line)) return std::nullopt;
    std::optional<ax::Element> out;
    waits::until([&] {
      const auto deadline = support::Clock::system()->now() + 2s;
      auto app = facility->application(fixture().child.pid());
      if (!app) return false;
      auto focused = facility->attribute(*app, ax::kFocusedElement, deadline);
      if (!focused || !std::get_if<ax::Element>(&*focused)) return false;
      const auto element = std::get<ax::Element>(*focused);
      auto read = facility->attribute(element, ax::kRole, deadline);
      if (read && std::get_if<std::string>(&*read) && std::get<std::string>(*read) == role) {
        out = element;
        return true;
      }
      return false;
    });
    return out;
  }

  // Sets the field's text and caret, and waits until they read back so and
  // the fixture has said nothing for 300 ms.
  void prepare(const ax::Element& field, const std::string& text, std::int64_t caret) {
    patient();
    const auto deadline = [] { return support::Clock::system()->now() + 10s; };
    ASSERT_TRUE(facility->set_value(field, ax::kValue, text, deadline()));
    ASSERT_TRUE(facility->set_range(field, ax::kSelectedTextRange, ax::TextRange{caret, 0}, deadline()));
    ASSERT_TRUE(waits::until([&] { return reads(field) == std::pair{text, ax::TextRange{caret, 0}}; }));
    settle();
  }

  // A capture gives the fixture its 0.35 s messaging time-out, too short for
  // the test's own edits of the field on a loaded machine or under the
  // sanitizers: the test's calls get a bound that is there for a hang.
  void patient() {
    if (auto app = facility->application(fixture().child.pid())) {
      facility->set_messaging_timeout(*app, 10);
    }
  }

  // Waits (within the bound) until the fixture has said nothing for 300 ms.
  void settle() {
    auto observer = facility->observer(fixture().child.pid());
    ASSERT_TRUE(observer);
    auto app = facility->application(fixture().child.pid());
    ASSERT_TRUE(app);
    for (auto name : {"AXValueChanged", "AXSelectedTextChanged", "AXFocusedUIElementChanged"})
      EXPECT_TRUE(facility->add_notification(*observer, *app, name));
    (void)waits::until(
        [&] { return !facility->next_notification(*observer, support::Clock::system()->now() + 300ms); });
    facility->close(*observer);
  }

  // The field's text and selection as they read now.
  std::pair<std::string, ax::TextRange> reads(ax::Element field) {
    const auto deadline = support::Clock::system()->now() + 2s;
    auto value = facility->attribute(field, ax::kValue, deadline);
    auto range = facility->attribute(field, ax::kSelectedTextRange, deadline);
    return {value && std::get_if<std::string>(&*value) ? std::get<std::string>(*value) : "(unread)",
            range && std::get_if<ax::TextRange>(&*range) ? std::get<ax::TextRange>(*range) : ax::TextRange{-1, -1}};
  }

  support::Result<std::shared_ptr<dictation_engine::DictationTarget>> capture() {
    return test_support::on_main(host.app(), [] { return dictation_engine::DictationTarget::capture(); });
  }
  bool insert(dictation_engine::DictationTarget& target, std::string text) {
    return test_support::on_main(host.app(), [&] { return target.insert(text); });
  }
  void drop(std::shared_ptr<dictation_engine::DictationTarget>& target) {
    test_support::on_main(host.app(), [&] { target.reset(); });
  }

  test_support::FakeApp host;
};

// "a", U+1F600, "b": the caret after the emoji is character 2 to AT-SPI and
// UTF-16 offset 3 to the target.
TEST_F(RealDictation, ACapturedEntryTakesTheTranscriptAtItsCaret) {
  const auto field = focus_field("name", "AXTextField");
  ASSERT_TRUE(field) << "the fixture's Name field never had the focus";
  const std::string text = "a\xF0\x9F\x98\x80" "b";
  prepare(*field, text, 3);

  auto made = capture();
  ASSERT_TRUE(made) << made.error();
  auto target = *made;
  ASSERT_TRUE(target) << "the focused entry was not captured";
  EXPECT_EQ(target->bundle(), kFixtureIdentifier);
  EXPECT_EQ(target->pid(), fixture().child.pid());
  EXPECT_FALSE(target->invalid());

  // A press changes the fixture's label, not the entry: the target stays valid.
  patient();
  std::optional<ax::Element> app = facility->application(fixture().child.pid());
  ASSERT_TRUE(app);
  std::vector<ax::Element> buttons;
  collect(*facility, *app, "AXButton", 0, buttons);
  ASSERT_FALSE(buttons.empty()) << "the fixture's button was not found";
  EXPECT_TRUE(facility->perform(buttons.front(), "AXPress", support::Clock::system()->now() + 10s));
  settle();
  EXPECT_FALSE(target->invalid()) << "another element's change invalidated the target";

  EXPECT_TRUE(insert(*target, "X\xC3\xA9"));
  const std::string inserted = "a\xF0\x9F\x98\x80X\xC3\xA9" "b";
  EXPECT_TRUE(waits::until([&] { return reads(*field) == std::pair{inserted, ax::TextRange{5, 0}}; }))
      << reads(*field).first << " " << reads(*field).second.location;
  drop(target);
}

TEST_F(RealDictation, AnEntryEditedAfterCaptureKeepsItsText) {
  const auto field = focus_field("name", "AXTextField");
  ASSERT_TRUE(field) << "the fixture's Name field never had the focus";
  prepare(*field, "Hello", 5);
  auto made = capture();
  ASSERT_TRUE(made) << made.error();
  auto target = *made;
  ASSERT_TRUE(target) << "the focused entry was not captured";

  // Edited by somebody else, and put back as it was.
  patient();
  const auto deadline = support::Clock::system()->now() + 10s;
  ASSERT_TRUE(facility->set_value(*field, ax::kValue, "Hello!", deadline));
  ASSERT_TRUE(facility->set_value(*field, ax::kValue, "Hello", deadline));
  ASSERT_TRUE(facility->set_range(*field, ax::kSelectedTextRange, ax::TextRange{5, 0}, deadline));
  EXPECT_TRUE(waits::until([&] { return target->invalid(); })) << "the edit was not observed";
  EXPECT_FALSE(insert(*target, " world"));
  EXPECT_EQ(reads(*field), (std::pair{std::string("Hello"), ax::TextRange{5, 0}}));
  drop(target);
}

TEST_F(RealDictation, APasswordEntryIsRefused) {
  const auto field = focus_field("password", ax::kSecureTextField);
  ASSERT_TRUE(field) << "the fixture's Password field never had the focus";
  const auto made = capture();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), dictation_engine::kTargetSecure);
}

// A take of the hold key through the engine: the account's hold shortcut on
// the scripted hot keys, the scripted microphone and recogniser, and the
// engine's own capture of the fixture's focused entry.
bool key_take_caller() { return true; }  // the trusted main window, which this process has not

class RealKeyTake : public RealDictation {
 protected:
  void SetUp() override {
    RealDictation::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    test_support::on_main(host.app(), [] { dictation_engine::reset_manager(); });
    const auto facilities = host.app().try_state<platform::Facilities>();
    ASSERT_TRUE(facilities);
    keys = std::dynamic_pointer_cast<platform::hotkeys::FakeHotKeys>(facilities->hotkeys);
    speech = std::dynamic_pointer_cast<platform::speech::FakeSpeech>(facilities->speech);
    audio = std::dynamic_pointer_cast<platform::audio_input::FakeAudioInput>(facilities->audio_input);
    ASSERT_TRUE(keys && speech && audio);
    ASSERT_TRUE(send({{"action", "setup"}, {"path", (store.path() / "dictation").string()}}).at("ok").get<bool>());
    test_support::on_main(host.app(), [] { ov_dictation_set_authorize(key_take_caller); });
    const auto activated = send({{"action", "activate"}, {"account", "a"}});
    ASSERT_TRUE(activated.at("ok").get<bool>()) << activated.dump();
    const Json preferences = {{"hold", "optionSpace"}, {"toggle", "none"},         {"processing", "onDevice"},
                              {"locale", "en-US"},     {"dictionary", Json::array()}, {"saveRecent", false}};
    const auto updated = send({{"action", "update"},
                               {"account", "a"},
                               {"revision", activated.at("result").at("revision")},
                               {"preferences", preferences}});
    ASSERT_TRUE(updated.at("ok").get<bool>()) << updated.dump();
    ASSERT_TRUE(updated.at("result").at("error").is_null()) << updated.dump();
    ASSERT_EQ(updated.at("result").at("registered").at("hold"), true) << updated.dump();
  }
  void TearDown() override {
    test_support::on_main(host.app(), [] { dictation_engine::reset_manager(); });
    RealDictation::TearDown();
  }

  using Json = test_support::Json;
  Json send(const Json& request) { return test_support::engine_reply(host.app(), request.dump()); }
  Json status() { return send({{"action", "status"}, {"account", "a"}}).at("result"); }
  // The hold key goes down (or up) as the desktop reports it: the keyboard's
  // state first, then the hot-key event.
  void hold_key(bool down) {
    const auto key = dictation_engine::code(dictation_engine::DictationShortcut::optionSpace);
    keys->set_flags(down ? key.flags : 0);
    keys->set_key_down(key.key, down);
    const platform::hotkeys::HotKeyId id{platform::hotkeys::signature("OVDT"), key.id};
    const auto kind = down ? platform::hotkeys::Kind::pressed : platform::hotkeys::Kind::released;
    ASSERT_TRUE(test_support::on_main(host.app(), [&] { return keys->fire_key(id, kind); }));
  }
  // Waits until `done` holds on the main thread.
  bool on_main_eventually(const std::function<bool()>& done) {
    return waits::until([&] { return test_support::on_main(host.app(), [&] { return done(); }); });
  }
  // The running take's captured field, read on the main thread.
  bool captured() {
    return test_support::on_main(host.app(), [] {
      const auto& take = dictation_engine::manager().take;
      return take && take->target;
    });
  }
  bool captured_invalid() {
    return test_support::on_main(host.app(), [] {
      const auto& take = dictation_engine::manager().take;
      return take && take->target && take->target->invalid();
    });
  }

  test_support::ScratchDir store;
  std::shared_ptr<platform::hotkeys::FakeHotKeys> keys;
  std::shared_ptr<platform::speech::FakeSpeech> speech;
  std::shared_ptr<platform::audio_input::FakeAudioInput> audio;
};

TEST_F(RealKeyTake, TheTranscriptOfAHeldKeyLandsInTheFocusedEntry) {
  const auto field = focus_field("name", "AXTextField");
  ASSERT_TRUE(field) << "the fixture's Name field never had the focus";
  prepare(*field, "Notes: ", 7);

  hold_key(true);
  auto now = status();
  ASSERT_EQ(now.at("phase"), "listening") << now.dump();
  EXPECT_TRUE(now.at("error").is_null()) << now.dump();
  ASSERT_TRUE(captured()) << "the focused entry was not captured";
  const auto token = now.at("token").get<std::string>();
  ASSERT_TRUE(audio->feed(8'000));
  speech->deliver(platform::speech::Transcript{"go forward", false});
  EXPECT_TRUE(on_main_eventually([] {
    const auto& take = dictation_engine::manager().take;
    return take && take->text == "go forward";
  }));
  EXPECT_EQ(reads(*field).first, "Notes: ") << "a partial transcript is not inserted";

  hold_key(false);
  EXPECT_EQ(status().at("phase"), "finishing");
  EXPECT_FALSE(audio->recording());
  speech->deliver(platform::speech::Transcript{"  go forward ten meters \n", true});
  ASSERT_TRUE(on_main_eventually([] { return !dictation_engine::manager().take; }));
  now = status();
  EXPECT_EQ(now.at("result"), Json({{"token", token}, {"text", "go forward ten meters"}, {"inserted", true}}))
      << now.dump();
  EXPECT_TRUE(now.at("error").is_null()) << now.dump();
  const std::string inserted = "Notes: go forward ten meters";
  EXPECT_TRUE(waits::until([&] { return reads(*field) == std::pair{inserted, ax::TextRange{28, 0}}; }))
      << reads(*field).first << " " << reads(*field).second.location;
}

TEST_F(RealKeyTake, AnEntryEditedDuringTheTakeKeepsTheUsersTextAndTheResultSaysWhy) {
  const auto field = focus_field("name", "AXTextField");
  ASSERT_TRUE(field) << "the fixture's Name field never had the focus";
  prepare(*field, "Notes: ", 7);

  hold_key(true);
  ASSERT_EQ(status().at("phase"), "listening");
  ASSERT_TRUE(captured()) << "the focused entry was not captured";
  const auto token = status().at("token").get<std::string>();
  // The user types into the entry while speaking.
  const auto deadline = support::Clock::system()->now() + 2s;
  ASSERT_TRUE(facility->set_value(*field, ax::kValue, "Notes: by hand", deadline));
  ASSERT_TRUE(facility->set_range(*field, ax::kSelectedTextRange, ax::TextRange{14, 0}, deadline));
  ASSERT_TRUE(waits::until([&] { return captured_invalid(); })) << "the edit was not observed";

  hold_key(false);
  speech->deliver(platform::speech::Transcript{"go forward", true});
  ASSERT_TRUE(on_main_eventually([] { return !dictation_engine::manager().take; }));
  const auto done = status().at("result");
  EXPECT_EQ(done, Json({{"token", token},
                        {"text", "go forward"},
                        {"inserted", false},
                        {"reason", dictation_engine::kNotInserted}}))
      << done.dump();
  settle();
  EXPECT_EQ(reads(*field), (std::pair{std::string("Notes: by hand"), ax::TextRange{14, 0}}));
}

}  // namespace
