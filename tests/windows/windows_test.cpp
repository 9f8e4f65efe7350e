/*
 * These tests check how each kind of window is described, created, addressed, stored and reused.
 * Some compare plain values such as options, routes and labels; others create real windows on the
 * headless backend, either on the main thread through the fixture or by calling a command from a
 * fake page as the interface would. Tests that call commands install the command handler before
 * they open the page. Two groups stand apart: the response hook that rewrites a framing policy,
 * and the geometry file that some labels never take part in.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "host/window_state.hpp"
#include "src/app/commands.hpp"
#include "src/quit/task_shutdown.hpp"
#include "src/windows/embedded_workspace.hpp"
#include "src/windows/windows.hpp"
#include "src/windows/workflow_window.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/runtime.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/waits.hpp"
#include "tests/windows/windows_fixture.hpp"

namespace windows_test {
namespace {

using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;

TEST(WindowKinds, EachKindHasItsLabelPageSizeAndLook) {
  struct Case {
    const char* what;
    host::WindowOptions options;
    std::string label, route, title;
    std::optional<host::Size> size, min_size;
    bool visible, resizable, maximizable, maximized, centered, file_drop, overlay_title_bar;
  };
  // An empty size means two things below: as the window size it is not checked, as the minimum
  // size it states that there must be none.
  const std::optional<host::Size> none;
  const Case cases[] = {
      {"main", windows::main_options(), "main", "/", "Orvella Edu", none, host::Size{960, 600}, false, true, true, true,
       false, false, true},
      {"further main", windows::further_main_options("main-4", "/#noauto"), "main-4", "/#noauto", "Orvella Edu",
       host::Size{1280, 800}, host::Size{960, 600}, true, true, true, false, false, false, true},
      {"workflow", windows::workflow_options("workflow-ab", "/?workflow-window=eA"), "workflow-ab",
       "/?workflow-window=eA", "Workflow", host::Size{1200, 780}, host::Size{720, 480}, true, true, true, false, false,
       true, false},
      {"loading", windows::loading_options(), "loading", "/loading.html", "", host::Size{640, 480}, none, true, false,
       true, false, true, true, true},
      {"sign-in", windows::license_options(), "license", "/edu-sign-in.html", "Orvella Edu", host::Size{520, 760}, none,
       true, false, false, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& o = c.options;
    EXPECT_EQ(o.label, c.label);
    EXPECT_EQ(o.url, windows::page_url(c.route));
    EXPECT_EQ(o.title, c.title);
    // The main window has no expected size because it opens maximized; the other kinds must match
    // exactly.
    if (c.size) {
      EXPECT_EQ((host::Size{o.geometry.width, o.geometry.height}), *c.size);
    }
    EXPECT_EQ(o.min_size, c.min_size);
    EXPECT_EQ(o.visible, c.visible);
    EXPECT_EQ(o.resizable, c.resizable);
    EXPECT_EQ(o.maximizable, c.maximizable);
    EXPECT_EQ(o.maximized, c.maximized);
    EXPECT_EQ(o.centered, c.centered);
    EXPECT_EQ(o.file_drop, c.file_drop);
    EXPECT_EQ(o.overlay_title_bar, c.overlay_title_bar);
    EXPECT_EQ(o.buttons_offset, (host::Size{12, 18})) << "every kind keeps the button position";
    EXPECT_TRUE(o.ephemeral_storage) << "nothing a page stores survives its window";
    // Only the main window carries a start script of its own, the one that sets updaterEnabled.
    const bool main = c.label == "main";
    // This has to be an ASSERT, since the checks below index the first script.
    ASSERT_EQ(o.page_start_scripts.size(), main ? 1u : 0u);
    if (main) {
      EXPECT_NE(o.page_start_scripts[0].find("o.updaterEnabled = true"), std::string::npos);
      EXPECT_NE(o.page_start_scripts[0].find("o.wsl = false"), std::string::npos);
      EXPECT_NE(o.page_start_scripts[0].find("var o = window.__RIDAVAVOVIZ__"), std::string::npos)
          << "an existing page object is kept";
    }
  }
}

// The options test above sees only what is asked for; this one reads the scripts that the created
// pages really receive, with one window of every kind open.
TEST(WindowKinds, OnlyTheMainPageGetsTheUpdaterScript) {
  WindowsFixture f;
  ASSERT_TRUE(f.on_main([&] { return windows::MainWindow::create(f.app()); }));
  // Without a directory this makes a further main window labelled main- and a number. The check
  // below compares the whole label, so such a window must not have the script although its label
  // starts the same way.
  ASSERT_TRUE(f.on_main([&] { return windows::create_new_window(f.app(), std::nullopt); }));
  ASSERT_TRUE(f.on_main([&] { return workflow_window::create(f.app(), "/p"); }));
  ASSERT_TRUE(f.on_main([&] { return windows::LoadingWindow::create(f.app()).has_value(); }));
  ASSERT_TRUE(f.on_main([&] { return windows::LicenseWindow::create(f.app()).has_value(); }));
  for (const auto& window : f.app().windows()) {
    SCOPED_TRACE(window->label());
    FakePage page(window->webview());
    const auto scripts = page.page_start_scripts();
    const auto count = std::count_if(scripts.begin(), scripts.end(), [](const std::string& s) {
      return s.find("updaterEnabled") != std::string::npos;
    });
    EXPECT_EQ(count, window->label() == "main" ? 1 : 0);
  }
  const auto main = f.app().window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->is_visible()) << "the main window waits for its page to reveal it";
  EXPECT_EQ(main->webview()->url(), "orvella://localhost/");
}

TEST(WindowKinds, TheMainWindowIsRevealedAfterThreeSecondsWhenThePageNeverDoesIt) {
  WindowsFixture f;
  ASSERT_TRUE(f.on_main([&] { return windows::MainWindow::create(f.app()); }));
  // The fallback has to be asleep on the clock before it moves, or the 3000 ms would not be
  // counted from the start.
  ASSERT_TRUE(runtime::await_sleepers(*f.clock(), 1));
  f.clock()->advance(std::chrono::milliseconds(2999));
  // Gives a reveal that came too early the chance to run, so the check that follows would catch it
  // at 2999 ms.
  f.fake().sync();
  EXPECT_FALSE(f.app().window("main")->is_visible());
  f.clock()->advance(std::chrono::milliseconds(1));
  // The last millisecond only wakes the fallback; the window is shown a little later, hence the
  // polling.
  EXPECT_TRUE(waits::until([&] { return f.app().window("main")->is_visible(); }));
  EXPECT_TRUE(f.app().window("main")->is_focused());
}

// A missing directory and one made only of white space both give the plain route. Any other text
// is form-encoded byte by byte and exactly as given: a space becomes +, a slash %2F, and é its two
// UTF-8 bytes %C3%A9, while * - . _ stay as they are and ~ becomes %7E. The fragment comes after
// the query, so #noauto is kept in both forms.
TEST(FurtherMainWindows, RoutesFollowTheDirectory) {
  struct Case {
    std::optional<std::string> dir;
    std::string route;
  };
  const Case cases[] = {
      {std::nullopt, "/#noauto"},
      {"", "/#noauto"},
      {"   ", "/#noauto"},
      {"\u3000\t", "/#noauto"},  // Unicode white space only
      {"/Users/a/My Project", "/?openDir=%2FUsers%2Fa%2FMy+Project#noauto"},
      {" /a ", "/?openDir=+%2Fa+#noauto"},  // not trimmed
      {"a*-._~é", "/?openDir=a*-._%7E%C3%A9#noauto"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::new_window_route(c.dir), c.route) << c.dir.value_or("<none>");
}

TEST(FurtherMainWindows, NumbersCountUpAndAreNeverReused) {
  WindowsFixture f;
  f.app().set_command_handler(commands::make_command_builder());
  auto opener = FakePage::open(f.app(), "main", "orvella://localhost/");
  // The opener is a window too, so counts are taken relative to this one.
  const auto before = f.app().windows().size();
  ASSERT_TRUE(opener.call("new_window", {{"dir", nullptr}}).ok);
  ASSERT_EQ(f.app().windows().size(), before + 1);
  // The newest window is taken from the end of the list, so this test relies on windows() keeping
  // the order of creation.
  const auto first = f.app().windows().back();
  ASSERT_TRUE(first->label().starts_with("main-"));
  // The first number is read from the label and not assumed: the text after the five characters of
  // "main-" is parsed, so main-7 gives 7 and the next window has to be main-8.
  const auto n = std::stoul(first->label().substr(5));
  EXPECT_EQ(first->webview()->url(), "orvella://localhost/#noauto");
  // Closed before the second call, so that its number would be free if numbers were handed out
  // again.
  first->close();
  ASSERT_TRUE(opener.call("new_window", {{"dir", "/Users/a/My Project"}}).ok);
  const auto second = f.app().windows().back();
  EXPECT_EQ(second->label(), "main-" + std::to_string(n + 1)) << "a closed window's number is not reused";
  EXPECT_EQ(second->webview()->url(), "orvella://localhost/?openDir=%2FUsers%2Fa%2FMy+Project#noauto");
  EXPECT_TRUE(f.dialogs().empty());
}

TEST(FurtherMainWindows, AFailureIsAnsweredAndShownInADialog) {
  WindowsFixture f;
  f.app().set_command_handler(commands::make_command_builder());
  auto opener = FakePage::open(f.app(), "main", "orvella://localhost/");
  // The next further window's label is taken by a child web view, so the window cannot be made.
  ASSERT_TRUE(opener.call("new_window").ok);
  // One successful window shows where the numbering stands. If it is main-3, the child web view
  // below takes main-4, the label the next call will ask for.
  const auto n = std::stoul(f.app().windows().back()->label().substr(5));
  ASSERT_TRUE(opener.window()->add_child_webview({"main-" + std::to_string(n + 1), "about:blank"}));
  const auto reply = opener.call("new_window");
  ASSERT_FALSE(reply.ok);
  EXPECT_TRUE(reply.error_text().starts_with("Failed to create window: ")) << reply.error_text();
  // The dialog is not tied to the reply and may be presented after it, so it is waited for before
  // it is read.
  ASSERT_TRUE(f.wait_dialogs(1));
  const auto dialog = f.dialogs()[0];
  EXPECT_EQ(dialog.kind, windows::DialogKind::error);
  EXPECT_EQ(dialog.title, "Could not open a new window");
  // The message repeats the whole reply, including its "Failed to create window: " start, so page
  // and dialog give the same cause.
  EXPECT_EQ(dialog.message, "Orvella could not open a new window.\n\n" + reply.error_text() +
                                "\n\nYou can keep using or close your existing windows. Choose File > New Window to "
                                "try again.");
  EXPECT_EQ(dialog.ok_label, "Continue");
  EXPECT_FALSE(dialog.cancel_label.has_value());
  EXPECT_FALSE(opener.window()->is_closed()) << "other windows stay open";
}

TEST(WorkflowWindows, LabelIsTheDigestAndTheAddressCarriesTheDirectory) {
  const std::string dir = "/Users/a/proj";
  EXPECT_EQ(workflow_window::label_for(dir), "workflow-" + support::crypto::sha256_hex(dir));
  // "workflow-" has 9 characters and a SHA-256 digest in hexadecimal has 64, so the label has the
  // same length for any directory.
  EXPECT_EQ(workflow_window::label_for(dir).size(), 9u + 64u);
  EXPECT_EQ(workflow_window::route_for(dir), "/?workflow-window=" + support::crypto::base64url_encode(dir));
  // URL-safe alphabet without padding: bytes 0xFB 0xFF give "-_8".
  EXPECT_EQ(workflow_window::route_for("\xfb\xff"), "/?workflow-window=-_8");
  EXPECT_NE(workflow_window::label_for(dir), workflow_window::label_for(dir + " ")) << "texts are not trimmed";
}

TEST(WorkflowWindows, TheSameDirectoryOpensOneWindowAndBlankOnesAreRefused) {
  WindowsFixture f;
  f.app().set_command_handler(commands::make_command_builder());
  auto opener = FakePage::open(f.app(), "main", "orvella://localhost/");
  const auto count = [&] { return f.app().windows().size(); };
  const auto start = count();
  ASSERT_TRUE(opener.call("open_workflow_window", {{"directory", "/p"}}).ok);
  auto workflow = f.app().window(workflow_window::label_for("/p"));
  ASSERT_NE(workflow, nullptr);
  // L3A is the base64url form of the two bytes of "/p".
  EXPECT_EQ(workflow->webview()->url(), "orvella://localhost/?workflow-window=L3A");
  // The window is hidden and the focus moved away, so the second call has to bring it back and
  // cannot pass by leaving it as it was.
  workflow->hide();
  opener.window()->set_focus();
  ASSERT_TRUE(opener.call("open_workflow_window", {{"directory", "/p"}}).ok);
  EXPECT_EQ(count(), start + 1) << "one window per directory";
  EXPECT_TRUE(workflow->is_visible());
  EXPECT_TRUE(workflow->is_focused());
  // The trailing space gives another digest and so another label, which makes this a different
  // directory with a window of its own.
  ASSERT_TRUE(opener.call("open_workflow_window", {{"directory", "/p "}}).ok);
  EXPECT_EQ(count(), start + 2);
  // Blank text is the one case where white space matters: it is refused before a window is made,
  // although other texts are used untrimmed.
  for (const char* blank : {"", "   "}) {
    const auto reply = opener.call("open_workflow_window", {{"directory", blank}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error_text(), "A workflow window requires a project directory");
  }
  EXPECT_TRUE(f.dialogs().empty()) << "no dialog for a workflow window";
}

TEST(StoppedService, WindowRequestsEndAtTheSignInWindow) {
  WindowsFixture f;
  f.app().set_command_handler(commands::make_command_builder());
  auto shutdown = std::make_shared<task_shutdown::Shutdown>();
  task_shutdown::manage(f.app(), shutdown);
  // The opener is deliberately not labelled main, so that the lookup of "main" below can show that
  // no such window was made.
  auto opener = FakePage::open(f.app(), "main-chat-ses_1", "orvella://localhost/");
  shutdown->service_stopped.store(true);

  // The request still counts as a success, although the sign-in window opens in place of the main
  // one.
  ASSERT_TRUE(f.on_main([&] { return windows::MainWindow::create(f.app()); }));
  EXPECT_EQ(f.app().window("main"), nullptr);
  ASSERT_NE(f.app().window("license"), nullptr);
  // Hidden first, so that its being visible after new_window proves that the call showed the
  // existing sign-in window.
  f.app().window("license")->hide();
  ASSERT_TRUE(opener.call("new_window").ok);
  EXPECT_TRUE(f.app().window("license")->is_visible());
  // Unlike new_window, this command reports an error, so the calling page learns that no workflow
  // window will come.
  const auto reply = opener.call("open_workflow_window", {{"directory", "/p"}});
  EXPECT_EQ(reply.error_text(), "The desktop service has stopped");
  // The opener stays open and nothing else was created: no main window, further window or workflow
  // window.
  for (const auto& w : f.app().windows()) {
    EXPECT_TRUE(w->label() == "license" || w->label() == "main-chat-ses_1") << w->label();
  }
}

// The policy changes only if the path is one of the two workspace pages, the status is a success,
// the type is HTML in lower case and the policy is ASCII with a frame-ancestors directive. Each
// case from "root page" on breaks one of these conditions and must leave the text exactly as it
// was.
TEST(ResourceHook, LetsTheApplicationFrameOnlyTheTwoWorkspacePages) {
  struct Case {
    const char* what;
    std::string url;
    int status;
    std::string type;
    std::string policy;
    std::string expected;
  };
  const std::string before = "default-src 'self'; frame-ancestors 'none'";
  const std::string after = "default-src 'self'; frame-ancestors 'self'";
  // In the trimming case the policy is split at each semicolon into three pieces, the middle one
  // empty. Each piece is trimmed and they are joined again with "; ", which is why the result
  // contains "; ;".
  const Case cases[] = {
      {"plugins page", "orvella://localhost/plugins-workspace/index.html", 200, "text/html", before, after},
      {"workflow page with a query", "orvella://localhost/workflow-workspace/index.html?x=1", 204,
       "text/html; charset=utf-8", before, after},
      {"pieces trimmed, empty kept", "orvella://localhost/plugins-workspace/index.html", 200, "text/html",
       "  frame-ancestors 'none' ;;img-src *", "frame-ancestors 'self'; ; img-src *"},
      {"root page", "orvella://localhost/index.html", 200, "text/html", before, before},
      {"not modified", "orvella://localhost/plugins-workspace/index.html", 304, "text/html", before, before},
      {"type in capitals", "orvella://localhost/plugins-workspace/index.html", 200, "TEXT/HTML", before, before},
      {"no such directive", "orvella://localhost/plugins-workspace/index.html", 200, "text/html", "default-src 'self'",
       "default-src 'self'"},
      {"path case matters", "orvella://localhost/Plugins-workspace/index.html", 200, "text/html", before, before},
      {"non-ASCII policy", "orvella://localhost/plugins-workspace/index.html", 200, "text/html", before + " \xc3\xa9",
       before + " \xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host::SchemeRequest request;
    request.url = c.url;
    host::SchemeResponse response;
    response.status = c.status;
    // The hook edits the response in place, and the check below reads the policy by position, so
    // it has to stay the second header.
    response.headers = {{"Content-Type", c.type}, {"Content-Security-Policy", c.policy}};
    embedded_workspace::response(request, response);
    EXPECT_EQ(response.headers[1].second, c.expected);
  }
  // Whether a window gets the hook is decided by its label alone: main windows with a number and
  // the sign-in window do, the two labels after them do not.
  EXPECT_TRUE(embedded_workspace::hooked("main-12"));
  EXPECT_TRUE(embedded_workspace::hooked("license"));
  EXPECT_FALSE(embedded_workspace::hooked("companion-window"));
  EXPECT_FALSE(embedded_workspace::hooked("voice-orb"));
}

TEST(Geometry, SavedPerLabelAndNeverRestoredForLoadingAndSignIn) {
  WindowsFixture f;
  const auto file = f.app().dirs().app_data / ".window-state.json";
  host::window_state::Store store(file, windows::untracked_geometry());
  // The plugin has to be registered before the windows are made, because the stored geometry is
  // applied when a window is created.
  ASSERT_TRUE(f.app().register_plugin(store.plugin()));
  // The file is written by hand before any save has happened, so its folder may not exist yet.
  std::filesystem::create_directories(file.parent_path());
  {
    // The inner scope closes the stream, so the whole text is on disk before the store reads it.
    std::ofstream out(file);
    out << R"({"main":{"x":11,"y":12,"width":1500,"height":900},"loading":{"x":1,"y":2,"width":10,"height":10},)"
        << R"("license":{"x":1,"y":2,"width":10,"height":10}})";
  }
  // A new stream gets whatever permissions the process mask leaves, which may let others read the
  // file; this narrows them to the owner.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(f.on_main([&] { return windows::MainWindow::create(f.app()); }));
  ASSERT_TRUE(f.on_main([&] { return windows::LoadingWindow::create(f.app()).has_value(); }));
  ASSERT_TRUE(f.on_main([&] { return windows::LicenseWindow::create(f.app()).has_value(); }));
  EXPECT_EQ(f.app().window("main")->geometry(), (host::Geometry{11, 12, 1500, 900}));
  // The file offers 10 by 10 for both of these windows, so keeping 640 by 480 and 520 by 760 shows
  // that their entries were ignored.
  EXPECT_EQ(f.app().window("loading")->geometry(), (host::Geometry{0, 0, 640, 480}));
  EXPECT_EQ(f.app().window("license")->geometry(), (host::Geometry{0, 0, 520, 760}));

  // The untracked windows are changed as well, so that the save has new values for them which it
  // must leave out.
  f.app().window("loading")->set_geometry({5, 5, 700, 500});
  f.app().window("license")->set_geometry({5, 5, 700, 500});
  f.app().window("main")->set_geometry({20, 30, 1400, 850});
  ASSERT_TRUE(store.save_all(f.app()));
  const auto saved = support::json::parse_strict(*support::files::read_private(file, 1 << 20));
  ASSERT_TRUE(saved);
  // The main entry now holds the new position, x 20 in place of 11, while the other two keep the
  // width of 10 from the file and not the 700 just set.
  EXPECT_EQ((*saved)["main"]["x"], 20);
  EXPECT_EQ((*saved)["loading"]["width"], 10) << "the loading window's entry is left as it was";
  EXPECT_EQ((*saved)["license"]["width"], 10);
}

}  // namespace
}  // namespace windows_test
