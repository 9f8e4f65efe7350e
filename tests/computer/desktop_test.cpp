// Computer Use's desktop checks on scripted desktops: the session as the page
// sees it, how a running application is described and found, the application
// in front, the window to capture, the application list with its merge and
// order, the Appshots target, the merge of the helper's permission report, and
// a pool job that ends without a result.
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/window_system/window_system_fake.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/computer/actions/computer_permissions.hpp"
#include "src/computer/link/computer_tasks.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/config/identity.hpp"
#include "support/crypto.hpp"
#include "support/runtime.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

namespace ws = platform::window_system;
namespace desktop = computer::desktop;
using computer::ComputerApplication;
using computer::ComputerDesktopSession;

// The application's own identifier, passed to the checks so that they can leave the application
// itself out. Its entry is "edu.orvella.desk.desktop" in the cases below.
constexpr std::string_view kDesktopOwn = identity::app_identifier;
constexpr std::string_view kDesktopNotInFront =
    "The selected application is no longer in the foreground; try again when it is active";
constexpr std::string_view kDesktopNoVisibleWindow = "The selected application has no visible window";

// A process that exists, as the foreground rule wants the application alive.
const std::int32_t desktop_self = static_cast<std::int32_t>(::getpid());

ws::RunningApplication running_app(std::int32_t pid, std::string id, std::optional<std::string> entry) {
  return {pid, std::move(id), std::move(entry), std::nullopt};
}

// The identifier of an entry is its file name with ".desktop", and the path is built from it. It
// is copied and not moved, because it is used twice.
ws::DesktopEntry desktop_entry(std::string id, std::string name) {
  return {id, std::move(name), "/usr/share/applications/" + id};
}

// The window lies in the normal layer and is on screen unless the last argument says otherwise.
ws::Window desktop_row(std::uint64_t number, std::int64_t owner, ws::Bounds bounds, bool on_screen = true) {
  return {number, owner, ws::normal_layer, on_screen, bounds};
}

// A desktop with the Notes application running in front of an installed Atlas.
ws::World notes_world() {
  ws::World world;
  world.entries = {desktop_entry("org.example.Notes.desktop", "Notes"),
                   desktop_entry("org.example.Atlas.desktop", "Atlas")};
  // The escape ends at the P, which is no hexadecimal digit, so the icon is the byte 0x89 followed
  // by plain text. Atlas gets no icon.
  world.icons["org.example.Notes.desktop"] = "\x89PNG notes";
  world.running = {running_app(desktop_self, "org.example.Notes", "org.example.Notes.desktop")};
  // The test's own process is the one in front, because some checks want a process that is alive.
  world.foreground = desktop_self;
  // The window covers x from 10 up to 650 and y from 20 up to 500. The point checks further down
  // rely on these numbers.
  world.windows = std::vector<ws::Window>{desktop_row(41, desktop_self, {10, 20, 640, 480})};
  return world;
}

std::string desktop_icon_url(std::string_view png) {
  return "data:image/png;base64," + support::crypto::base64_encode(png);
}

TEST(DesktopChecks, OnlyAnActiveSessionAllowsWorkAndOtherSessionsReadAsUnavailable) {
  struct Case {
    ws::Session session;
    ComputerDesktopSession seen;
  };
  // A locked session keeps a state of its own for the page, while an inactive one and a missing
  // one are shown alike. For work the difference does not count: all but the active session are
  // refused with the same text.
  const Case cases[] = {
      {ws::Session::active, ComputerDesktopSession::active},
      {ws::Session::locked, ComputerDesktopSession::locked},
      {ws::Session::inactive, ComputerDesktopSession::unavailable},
      {ws::Session::unavailable, ComputerDesktopSession::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ws::session_name(c.session)));
    ws::World world;
    world.session = c.session;
    // The two probes are given opposite answers, so a status that mixed them up would fail below.
    world.accessibility = true;
    world.screen_readable = false;
    ws::FakeWindowSystem system(world);
    EXPECT_EQ(desktop::desktop_session(system), c.seen);
    const auto unlocked = desktop::unlocked(system);
    if (c.seen == ComputerDesktopSession::active) {
      EXPECT_TRUE(unlocked);
    } else {
      ASSERT_FALSE(unlocked);
      EXPECT_EQ(unlocked.error(), desktop::kDesktopRefusal);
    }
    // The application's own part of the status: its two probes and the
    // session, nothing of the helper yet.
    const auto status = desktop::permissions(system);
    EXPECT_TRUE(status.accessibility);
    EXPECT_FALSE(status.screen_recording);
    EXPECT_EQ(status.desktop_session, c.seen);
    // The helper and the control support are optional values, so this also checks that they are
    // not set at all. with_helper() fills in the helper's part and the application's copies later.
    EXPECT_FALSE(status.main_accessibility || status.main_screen_recording || status.helper ||
                 status.control_supported);
  }
}

TEST(DesktopChecks, ARunningApplicationIsDescribedByItsDesktopEntry) {
  struct Case {
    const char* what;
    ws::RunningApplication application;
    support::Result<ComputerApplication> expected;
  };
  // info() works from the record it is handed: the processes 77 to 81 are not in the running list
  // of this world, yet the usable ones are described as running. Whether one is in front comes
  // from comparing its process with the foreground of the world.
  const Case cases[] = {
      {"installed, in front, with its icon",
       running_app(desktop_self, "org.example.Notes", "org.example.Notes.desktop"),
       ComputerApplication{"org.example.Notes.desktop", "Notes", true, true, desktop_icon_url("\x89PNG notes")}},
      {"installed, behind, no icon", running_app(77, "org.example.Atlas", "org.example.Atlas.desktop"),
       ComputerApplication{"org.example.Atlas.desktop", "Atlas", true, false, std::nullopt}},
      {"an entry that is not installed is named by its identifier", running_app(78, "tool", "tool.desktop"),
       ComputerApplication{"tool.desktop", "tool.desktop", true, false, std::nullopt}},
      {"no entry", running_app(79, "xterm", std::nullopt), support::fail(std::string(desktop::kNoIdentity))},
      {"an entry whose ID is no identifier", running_app(80, "odd", "odd..desktop"),
       support::fail(std::string(desktop::kNotRegular))},
      {"the application itself", running_app(81, "edu.orvella.desk", "edu.orvella.desk.desktop"),
       support::fail(std::string(desktop::kNotRegular))},
  };
  ws::FakeWindowSystem system(notes_world());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole results are compared, so a row fixes either all fields of the application or the exact
    // refusal.
    EXPECT_EQ(desktop::info(system, c.application, kDesktopOwn), c.expected);
  }
}

TEST(DesktopChecks, TheTargetIsTheFirstRunningInstanceOfTheIdentifier) {
  auto world = notes_world();
  // Two processes share the Notes entry, and the list order decides between them: 71 comes before
  // 72.
  world.running = {running_app(70, "org.example.Atlas", "org.example.Atlas.desktop"),
                   running_app(71, "org.example.Notes", "org.example.Notes.desktop"),
                   running_app(72, "org.example.Notes", "org.example.Notes.desktop"),
                   running_app(73, "edu.orvella.desk", "edu.orvella.desk.desktop")};
  ws::FakeWindowSystem system(world);
  EXPECT_EQ(desktop::target(system, "org.example.Notes.desktop", kDesktopOwn).value().pid, 71);
  // The identifier is the file ID with ".desktop": the application id alone names nothing.
  EXPECT_EQ(desktop::target(system, "org.example.Notes", kDesktopOwn).error(), desktop::kNotRunning);
  EXPECT_EQ(desktop::target(system, "org.example.Mail.desktop", kDesktopOwn).error(), desktop::kNotRunning);
  // This process is running, so the refusal is not the "not running" text. The application's own
  // identifier is found and then turned down.
  EXPECT_EQ(desktop::target(system, "edu.orvella.desk.desktop", kDesktopOwn).error(), desktop::kNotRegular);
}

TEST(DesktopChecks, TheApplicationInFront) {
  struct Case {
    const char* what;
    std::function<void(ws::World&)> change;
    support::Result<ComputerApplication> expected;
  };
  // Each change starts from a fresh copy of the Notes world, so a row shows just what differs from
  // the first, successful one.
  const Case cases[] = {
      {"the running application in front", [](ws::World&) {},
       ComputerApplication{"org.example.Notes.desktop", "Notes", true, true, desktop_icon_url("\x89PNG notes")}},
      {"nothing in front", [](ws::World& w) { w.foreground.reset(); },
       support::fail(std::string(desktop::kNoForeground))},
      {"a locked session", [](ws::World& w) { w.session = ws::Session::locked; },
       support::fail(std::string(desktop::kDesktopRefusal))},
      {"a process in front without an entry", [](ws::World& w) { w.running.front().entry.reset(); },
       support::fail(std::string(desktop::kNoIdentity))},
      {"a process in front that has ended",
       [](ws::World& w) {
         // Process and foreground get the same number, so the lookup still finds the application
         // and only the test for a living process can fail. The number, 2147483632, is far above
         // the highest process ID that Linux gives out.
         w.running.front().pid = 0x7ffffff0;
         w.foreground = 0x7ffffff0;
       },
       support::fail(std::string(kDesktopNotInFront))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto world = notes_world();
    c.change(world);
    ws::FakeWindowSystem system(world);
    EXPECT_EQ(desktop::foreground_application(system, kDesktopOwn), c.expected);
  }
}

TEST(DesktopChecks, TheWindowToCaptureInStepOrder) {
  using desktop::CaptureTarget;
  // The result carries the full description of the application with its icon, not just the window
  // number.
  const ComputerApplication notes{"org.example.Notes.desktop", "Notes", true, true, desktop_icon_url("\x89PNG notes")};
  struct Case {
    const char* what;
    std::function<void(ws::World&)> change;
    std::optional<std::uint32_t> window;
    int refused_check;  // which call of the re-check refuses (0: none)
    support::Result<CaptureTarget> expected;
    int checks;  // how often the re-check ran
  };
  // Window 41 is listed first but is off screen, and 42 is on screen. Asking for 41 by number
  // still finds it, while asking without a number has to skip it and take 42.
  const auto off_screen = [](ws::World& w) {
    w.windows = std::vector<ws::Window>{desktop_row(41, desktop_self, {10, 20, 640, 480}, false),
                                        desktop_row(42, desktop_self, {0, 0, 300, 300})};
  };
  // The re-check runs before anything else and again once the window is found. A success therefore
  // counts 2, and a refusal by the desktop, the application or the window counts 1. When the first
  // re-check refuses on a locked desktop, its own text "stopped" wins over the desktop's refusal.
  const Case cases[] = {
      {"the first on-screen window", [](ws::World&) {}, std::nullopt, 0, CaptureTarget{notes, 41}, 2},
      {"a given window off screen", off_screen, 41, 0, CaptureTarget{notes, 41}, 2},
      {"without a number only windows on screen count", off_screen, std::nullopt, 0, CaptureTarget{notes, 42}, 2},
      {"the re-check refuses first, even on a locked desktop", [](ws::World& w) { w.session = ws::Session::locked; },
       std::nullopt, 1, support::fail("stopped"), 1},
      {"a locked desktop", [](ws::World& w) { w.session = ws::Session::locked; }, std::nullopt, 0,
       support::fail(std::string(desktop::kDesktopRefusal)), 1},
      {"not running", [](ws::World& w) { w.running.clear(); }, std::nullopt, 0,
       support::fail(std::string(desktop::kNotRunning)), 1},
      {"no window list", [](ws::World& w) { w.windows.reset(); }, std::nullopt, 0,
       support::fail(std::string(desktop::kNoWindowList)), 1},
      {"a number no window has", [](ws::World&) {}, 99, 0, support::fail(std::string(desktop::kNoAvailableWindow)), 1},
      {"a window too small",
       [](ws::World& w) {
         // The height of 400 is more than the 300 accepted for window 42 above, so the width of 79
         // is what makes this window too small.
         w.windows = std::vector<ws::Window>{desktop_row(41, desktop_self, {0, 0, 79, 400})};
       },
       std::nullopt, 0, support::fail(std::string(desktop::kNoAvailableWindow)), 1},
      {"the re-check refuses once the window is found", [](ws::World&) {}, std::nullopt, 2, support::fail("stopped"),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto world = notes_world();
    c.change(world);
    ws::FakeWindowSystem system(world);
    int checks = 0;
    const desktop::Recheck recheck = [&]() -> support::Status {
      // The counter goes up before the comparison, so the first call is number 1 and a
      // refused_check of 0 never matches.
      return ++checks == c.refused_check ? support::fail("stopped") : support::ok();
    };
    EXPECT_EQ(desktop::capture_target(system, "org.example.Notes.desktop", c.window, recheck, kDesktopOwn), c.expected);
    // The number of calls shows how far the work got, which the refusal text alone would not tell.
    EXPECT_EQ(checks, c.checks);
  }
}

TEST(DesktopChecks, WindowsPointsAndUniquenessInThePageBounds) {
  auto world = notes_world();
  ws::FakeWindowSystem system(world);
  // value() throws when there is no window, which fails the test here instead of letting the
  // checks below run on nothing.
  const auto window = desktop::window(system, desktop_self).value();
  EXPECT_EQ(window.number, 41u);
  const auto bounds = desktop::bounds_of(window.bounds);
  EXPECT_EQ(bounds.x, 10);
  EXPECT_EQ(bounds.y, 20);
  EXPECT_EQ(bounds.width, 640);
  EXPECT_EQ(bounds.height, 480);
  // The left and top edges belong to the window, the right and bottom edges do not. With 10 + 640
  // = 650 and 20 + 480 = 500, the point 649.5, 499.5 is inside, while x = 650 or y = 500 is
  // outside. Fractions are kept and not rounded.
  EXPECT_TRUE(desktop::point(bounds, 10, 20));
  EXPECT_TRUE(desktop::point(bounds, 649.5, 499.5));
  EXPECT_FALSE(desktop::point(bounds, 650, 20));
  EXPECT_FALSE(desktop::point(bounds, 10, 500));
  // Process, number and bounds are held against the rows on screen; here there is just one row and
  // it fits.
  EXPECT_TRUE(desktop::guard::unique(desktop_self, 41, bounds, desktop::on_screen(system).value()));

  // Another process's window: none visible for it; no list is the system's text.
  EXPECT_EQ(desktop::window(system, 77).error(), kDesktopNoVisibleWindow);
  EXPECT_EQ(desktop::window_matching(system, 77).error(), kDesktopNoVisibleWindow);
  // For input, having no window is a valid answer: the call succeeds with an empty value, where
  // the two lookups above refuse.
  EXPECT_EQ(desktop::input_window(system, 77).value(), std::nullopt);
  // From here the list itself cannot be read, which is different from a list without a match. Now
  // input_window() fails as well, so a caller can tell "no window" from "not known".
  system.change([](ws::World& w) { w.windows.reset(); });
  for (const auto& failed :
       {desktop::window(system, desktop_self).error(), desktop::window_matching(system, desktop_self).error(),
        desktop::input_window(system, desktop_self).error(), desktop::on_screen(system).error()})
    EXPECT_EQ(failed, desktop::kNoWindowList);
}

TEST(DesktopChecks, TheOnScreenListLeavesOutWindowsOffScreen) {
  auto world = notes_world();
  // The same bounds off screen (minimised) do not make the window ambiguous.
  world.windows = std::vector<ws::Window>{desktop_row(41, desktop_self, {10, 20, 640, 480}),
                                          desktop_row(42, desktop_self, {10, 20, 640, 480}, false)};
  ws::FakeWindowSystem system(world);
  const auto rows = desktop::on_screen(system).value();
  ASSERT_EQ(rows.size(), 1u);
  // unique() judges by the rows it is given. The answer depends on on_screen() having dropped
  // window 42, which has the same process and the same bounds.
  EXPECT_TRUE(desktop::guard::unique(desktop_self, 41, {10, 20, 640, 480}, rows));
}

TEST(ApplicationList, InstalledAndRunningMergedByIdentifierSortedByName) {
  ws::World world;
  world.entries = {desktop_entry("b.x.desktop", "beta"),
                   desktop_entry("z.y.desktop", "Alpha"),
                   desktop_entry("a.y.desktop", "alpha"),
                   desktop_entry("org.example.Notes.desktop", "Notes"),
                   desktop_entry("edu.orvella.desk.desktop", "Orvella Edu"),
                   desktop_entry("odd..desktop", "Odd"),
                   desktop_entry("big.icon.desktop", "Big Icon"),
                   desktop_entry("fits.icon.desktop", "Fits Icon"),
                   desktop_entry("e.acute.desktop", "ÉCLAT"),
                   desktop_entry("e.small.desktop", "éclair")};
  world.icons["org.example.Notes.desktop"] = "\x89PNG notes";
  // The two icons lie on either side of the limit: exactly the limit is still accepted, one byte
  // more is not.
  world.icons["big.icon.desktop"] = std::string(ws::icon_bytes_limit + 1, 'b');
  world.icons["fits.icon.desktop"] = std::string(ws::icon_bytes_limit, 'f');
  // The four processes cover the ways of merging: installed and running, running without an
  // installed entry, running without any entry, and the application itself. The last two do not
  // appear in the result.
  world.running = {running_app(70, "org.example.Notes", "org.example.Notes.desktop"),
                   running_app(71, "org.example.Mounted", "org.example.Mounted.desktop"),
                   running_app(72, "xterm", std::nullopt),
                   running_app(73, "edu.orvella.desk", "edu.orvella.desk.desktop")};
  // The process in front is Mounted, so Notes is expected as running but not in front.
  world.foreground = 71;
  ws::FakeWindowSystem system(world);

  // Ten entries are installed. The application's own and "odd..desktop" are left out, and Mounted
  // is added, which makes nine rows. The names "alpha" and "Alpha" are equal in lower case, and
  // their identifiers then settle the order: a.y comes before z.y although it was installed after
  // it.
  const std::vector<ComputerApplication> expected = {
      {"a.y.desktop", "alpha", false, false, std::nullopt},
      {"z.y.desktop", "Alpha", false, false, std::nullopt},
      {"b.x.desktop", "beta", false, false, std::nullopt},
      // Too large an icon is dropped, never cut; the application is still listed.
      {"big.icon.desktop", "Big Icon", false, false, std::nullopt},
      {"fits.icon.desktop", "Fits Icon", false, false, desktop_icon_url(std::string(ws::icon_bytes_limit, 'f'))},
      // Running, it replaces its installed entry and keeps the entry's icon.
      {"org.example.Notes.desktop", "Notes", true, false, desktop_icon_url("\x89PNG notes")},
      // Running without an installed entry: no icon, named by its identifier.
      {"org.example.Mounted.desktop", "org.example.Mounted.desktop", true, true, std::nullopt},
      // Names compare in their Unicode lower-case forms: "éclair" before "éclat".
      {"e.small.desktop", "éclair", false, false, std::nullopt},
      {"e.acute.desktop", "ÉCLAT", false, false, std::nullopt},
  };
  EXPECT_EQ(desktop::applications(system, kDesktopOwn), expected);
}

TEST(ApplicationList, NothingReadableIsAnEmptyList) {
  ws::World world;
  // There is no window list either. The application list does not need one, and with no entries
  // and no processes it comes back empty, without an error.
  world.windows.reset();
  ws::FakeWindowSystem system(world);
  EXPECT_TRUE(desktop::applications(system, kDesktopOwn).empty());
}

class AppshotsTarget : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return folder_.path() / "computer-access.json"; }
  // Writes the preferences anew on every call, so one test can run through cases with different
  // settings. The consent revision is set along with them.
  void allow(std::vector<std::string> apps, bool appshots = true) {
    computer::policy::ComputerPreferences preferences;
    preferences.appshots_enabled = appshots;
    preferences.allowed_apps = std::move(apps);
    preferences.consent_revision = 1;
    ASSERT_TRUE(computer::write(file(), preferences));
  }

 private:
  test_support::ScratchDir folder_;
};

TEST_F(AppshotsTarget, TheAllowedApplicationInFrontWhenTheScreenCanBeRead) {
  const ComputerApplication notes{"org.example.Notes.desktop", "Notes", true, true, desktop_icon_url("\x89PNG notes")};
  struct Case {
    const char* what;
    std::vector<std::string> allowed;
    bool appshots;
    std::function<void(ws::World&)> change;
    support::Result<ComputerApplication> expected;
  };
  // The rows take one condition away at a time from a case that succeeds. Accessibility is not
  // among the conditions: the first row goes without it and still finds its target.
  const Case cases[] = {
      {"allowed, without Accessibility",
       {"org.example.Notes.desktop"},
       true,
       [](ws::World& w) { w.accessibility = false; },
       notes},
      {"not allowed",
       {"org.example.Atlas.desktop"},
       true,
       [](ws::World&) {},
       support::fail(std::string(computer::kNotAllowed))},
      {"Appshots off",
       {"org.example.Notes.desktop"},
       false,
       [](ws::World&) {},
       support::fail(std::string(computer::kFeatureOff))},
      {"the screen cannot be read",
       {"org.example.Notes.desktop"},
       true,
       [](ws::World& w) { w.screen_readable = false; },
       support::fail(std::string(computer::kAppshotsNeedScreenRecording))},
      {"nothing in front",
       {"org.example.Notes.desktop"},
       true,
       [](ws::World& w) { w.foreground.reset(); },
       support::fail(std::string(desktop::kNoForeground))},
      // The application in front is found through the foreground check, which
      // wants the session active.
      {"a locked desktop",
       {"org.example.Notes.desktop"},
       true,
       [](ws::World& w) { w.session = ws::Session::locked; },
       support::fail(std::string(desktop::kDesktopRefusal))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The target reads the preferences from the path it is given, so they have to be in place
    // before the call below.
    allow(c.allowed, c.appshots);
    auto world = notes_world();
    c.change(world);
    ws::FakeWindowSystem system(world);
    EXPECT_EQ(computer::appshots_target(system, file(), kDesktopOwn), c.expected);
  }
}

// A scripted desktop whose application in front changes right after the first
// look at it, as when the user switches while the Appshot is being decided.
class SwitchingDesktop final : public ws::WindowSystem {
 public:
  SwitchingDesktop(ws::World world, std::function<void(ws::World&)> switch_to) : inner_(world), after_(std::move(switch_to)) {}
  ws::Status status() override { return inner_.status(); }
  support::Result<std::vector<ws::Window>> windows() override { return inner_.windows(); }
  ws::Session session() override { return inner_.session(); }
  std::vector<ws::RunningApplication> running() override { return inner_.running(); }
  // The old answer is read before the world is changed, so the first caller still sees the first
  // application. Later questions, about the session and the running applications too, go to the
  // changed world.
  std::optional<std::int32_t> foreground() override {
    auto front = inner_.foreground();
    // The flag makes the change happen once. Without it the change would run again at the next
    // look and could add the same application a second time.
    if (!switched_) {
      switched_ = true;
      inner_.change(after_);
    }
    return front;
  }
  bool accessibility_answers() override { return inner_.accessibility_answers(); }
  bool screen_readable() override { return inner_.screen_readable(); }
  std::vector<ws::DesktopEntry> entries() override { return inner_.entries(); }
  std::optional<std::string> icon_png(const ws::DesktopEntry& entry) override { return inner_.icon_png(entry); }
  support::Status activate(std::int32_t pid) override { return inner_.activate(pid); }

 private:
  ws::FakeWindowSystem inner_;
  std::function<void(ws::World&)> after_;
  bool switched_ = false;
};

TEST_F(AppshotsTarget, TheApplicationInFrontIsReadAgainAfterTheSessionCheck) {
  struct Case {
    const char* what;
    std::function<void(ws::World&)> after_first_look;
    std::string refusal;
  };
  const Case cases[] = {
      {"another application came to the front",
       [](ws::World& w) {
         // The parent process is certain to exist, so the test for a living process passes and the
         // refusal can only come from the switch of applications.
         w.running.push_back(running_app(static_cast<std::int32_t>(::getppid()), "org.example.Atlas",
                                         "org.example.Atlas.desktop"));
         w.foreground = static_cast<std::int32_t>(::getppid());
       },
       std::string(kDesktopNotInFront)},
      {"nothing is in front any more", [](ws::World& w) { w.foreground.reset(); },
       std::string(desktop::kNoForeground)},
      {"the desktop was locked", [](ws::World& w) { w.session = ws::Session::locked; },
       std::string(desktop::kDesktopRefusal)},
  };
  // Both applications are allowed, so the refusal after a switch to Atlas is about the change in
  // front and not about a missing permission.
  allow({"org.example.Notes.desktop", "org.example.Atlas.desktop"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The desktop switches only once, so each case needs a new one that starts with Notes in
    // front.
    SwitchingDesktop system(notes_world(), c.after_first_look);
    EXPECT_EQ(computer::appshots_target(system, file(), kDesktopOwn), support::fail(c.refusal));
  }
}

TEST(PermissionStatus, TheHelpersReportMergedWithTheApplicationsOwn) {
  using computer::ComputerHelperPermissions;
  using Json = support::json::Json;
  const std::string invalid(computer::kInvalidPermissionStatus);
  struct Case {
    const char* what;
    bool main_accessibility;
    bool main_screen;
    support::Result<Json> helper;
    ComputerHelperPermissions view;
    bool accessibility;
    bool screen;
  };
  // A permission counts in the end only when both the application and the helper have it. An
  // unusable report grants nothing: in the row with the text "true" the other grant is a proper
  // true, yet both come out false with the error set. The first row also shows that an extra key
  // such as "paused" does no harm.
  const Case cases[] = {
      {"both granted everywhere",
       true,
       true,
       Json{{"accessibility", true}, {"screenRecording", true}, {"paused", false}},
       {true, true, std::nullopt},
       true,
       true},
      {"the helper lacks Accessibility",
       true,
       true,
       Json{{"accessibility", false}, {"screenRecording", true}},
       {false, true, std::nullopt},
       false,
       true},
      {"the application lacks Screen Recording",
       true,
       false,
       Json{{"accessibility", true}, {"screenRecording", true}},
       {true, true, std::nullopt},
       true,
       false},
      {"the helper could not be reached",
       true,
       true,
       support::fail("Computer Use could not start in time"),
       {false, false, "Computer Use could not start in time"},
       false,
       false},
      {"a grant as the text \"true\"",
       true,
       true,
       Json{{"accessibility", "true"}, {"screenRecording", true}},
       {false, false, invalid},
       false,
       false},
      {"a grant missing", true, true, Json{{"screenRecording", true}}, {false, false, invalid}, false, false},
      {"not an object", true, true, Json::array({true, true}), {false, false, invalid}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    computer::ComputerStatus own;
    own.accessibility = c.main_accessibility;
    own.screen_recording = c.main_screen;
    // A locked session is set here to show that the merge carries the application's own session
    // over and does not read it anew.
    own.desktop_session = ComputerDesktopSession::locked;
    const auto merged = computer::with_helper(own, c.helper);
    // The application's own answers stay visible under separate names, because the plain fields
    // are overwritten with the combined ones.
    EXPECT_EQ(merged.main_accessibility, c.main_accessibility);
    EXPECT_EQ(merged.main_screen_recording, c.main_screen);
    // An ASSERT, since the lines below dereference the helper's part. It must be present even when
    // the helper could not be reached, as it then carries the error.
    ASSERT_TRUE(merged.helper);
    EXPECT_EQ(merged.helper->accessibility, c.view.accessibility);
    EXPECT_EQ(merged.helper->screen_recording, c.view.screen_recording);
    EXPECT_EQ(merged.helper->error, c.view.error);
    EXPECT_EQ(merged.accessibility, c.accessibility);
    EXPECT_EQ(merged.screen_recording, c.screen);
    EXPECT_EQ(merged.desktop_session, ComputerDesktopSession::locked);
    // Support for control stays unset, as the merge does not decide it. The two values after it
    // were not set above either, so they come from the defaults of the status.
    EXPECT_EQ(merged.control_supported, std::nullopt);
    EXPECT_TRUE(merged.supported);
    EXPECT_EQ(merged.consent_revision, 1u);
  }
}

TEST(PermissionStatus, AComputerUseJobThatEndsWithoutAResultAnswersTheCommandsOwnText) {
  const auto fails = []() -> runtime::Task<support::Result<int>> {
    throw std::runtime_error("broken");
    // Never reached, but this statement makes the lambda a coroutine. Without it the exception
    // would leave the plain call fails() and never pass through the task.
    co_return 0;
  };
  const auto answers = []() -> runtime::Task<support::Result<int>> { co_return 7; };
  const auto refuses = []() -> runtime::Task<support::Result<int>> { co_return support::fail("refused"); };
  // The exception text "broken" does not reach the caller, who gets the command's own text
  // instead. A value of 7 and an ordinary refusal, in the checks that follow, come through
  // unchanged.
  EXPECT_EQ(runtime::block_on(computer_tasks::answer(fails(), "did not complete")),
            support::Result<int>(support::fail("did not complete")));
  EXPECT_EQ(runtime::block_on(computer_tasks::answer(answers(), "did not complete")), support::Result<int>(7));
  EXPECT_EQ(runtime::block_on(computer_tasks::answer(refuses(), "did not complete")),
            support::Result<int>(support::fail("refused")));
}

}  // namespace
