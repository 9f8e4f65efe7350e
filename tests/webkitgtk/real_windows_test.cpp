// The WebKitGTK backend end to end: the real App with the application's context
// (the asset scheme and its policy header, the access check) and its command
// table, showing the embedded front end in real windows on a display of the
// test's own (Xvfb, started on a free display number). Screenshots go to
// build/test-output/webkitgtk/.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/backends.hpp"
#include "host/channel.hpp"
#include "host/webkitgtk/backend.hpp"
#include "platform/accessibility/accessibility_linux.hpp"
#include "platform/facilities.hpp"
#include "platform/tools/tools_linux.hpp"
#include "platform/window_system/window_system_linux.hpp"
#include "platform/workspace/workspace_fake.hpp"
#include "platform/workspace/workspace_linux.hpp"
#include "src/computer/desktop/computer_activation.hpp"
#include "src/computer/capture/computer_capture.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/computer/link/helper_bundle.hpp"
#include "src/app/commands.hpp"
#include "src/config/context.hpp"
#include "src/config/framework.hpp"
#include "src/startup/startup_status.hpp"
#include "src/windows/webview_recovery.hpp"
#include "src/windows/windows.hpp"
#include "support/crypto.hpp"
#include "support/process.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/gtk_fixture.hpp"
#include "tests/harness/plain_http.hpp"
#include "tests/harness/real_app.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/session_bus.hpp"
#include "tests/harness/test_paths.hpp"
#include "tests/harness/real_page.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

// Xlib's macros come after every other header; its Status would rename
// support::Status in the code below.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using support::json::Json;

// A page of another origin: it says whether it was given the command channel,
// and puts a catcher in its place for whatever the application evaluates in it:
// a getter on the name that keeps every read of it and of its members, with
// the source of the script that read it (the token and value it carries).
constexpr std::string_view kForeignPage = R"(<!doctype html>
<html><body><h1>Another origin</h1><script>
  document.body.dataset.channel = typeof window.__RIDAVAVOVIZ__;
  window.__got = [];
  window.__read = [];
  const caught = {
    __reply: (id, ok, value) => window.__got.push(["reply", id, ok, value]),
    __event: (event) => window.__got.push(["event", event.name]),
    __channelOpened: (id, number) => window.__got.push(["channel", id, number]),
    __message: (number) => window.__got.push(["message", number]),
  };
  const spy = new Proxy(caught, { get: function (target, name) {
    const reader = arguments.callee.caller;
    window.__read.push([String(name), reader ? String(reader) : ""]);
    return target[name];
  } });
  Object.defineProperty(window, "__RIDAVAVOVIZ__", { get: function () {
    window.__read.push(["__RIDAVAVOVIZ__", ""]);
    return spy;
  } });
  document.body.dataset.ready = "yes";
</script></body></html>)";

// A web site of another origin on loopback: every request gets kForeignPage.
class ForeignSite {
 public:
  ForeignSite() : listener_(test_support::LoopbackListener::open()) {
    if (listener_) server_ = std::thread([this] { serve(); });
  }
  ~ForeignSite() {
    if (!listener_) return;
    closing_ = true;
    ::shutdown(listener_->fd.get(), SHUT_RDWR);
    server_.join();
  }
  ForeignSite(const ForeignSite&) = delete;
  ForeignSite& operator=(const ForeignSite&) = delete;

  bool listening() const { return listener_.has_value(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(listener_->port); }

 private:
  void serve() {
    const auto answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        kForeignPage.size(), kForeignPage);
    while (!closing_) {
      const support::UniqueFd browser(::accept4(listener_->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (browser.get() < 0) continue;
      const timeval limit{5, 0};
      ::setsockopt(browser.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (test_support::read_plain_request(browser.get())) {
        (void)!::write(browser.get(), answer.data(), answer.size());
      }
    }
  }

  std::optional<test_support::LoopbackListener> listener_;
  std::atomic<bool> closing_{false};
  std::thread server_;
};

struct Reached {
  std::string command;
  std::string url;
};

class RealWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto xvfb = test_support::find_xvfb();
    if (!xvfb) GTEST_SKIP() << "no Xvfb binary on PATH: the real-window tests need one (Debian package xvfb)";
    const auto display = test_support::shared_display(*xvfb);
    ASSERT_TRUE(display) << "Xvfb did not start: " << display.error();
    test_support::use_display(*display);
    auto app = test_support::real_app(test_support::dirs_under(scratch_.path()), [this](const host::Invocation& call) {
      std::lock_guard lock(mutex_);
      reached_.push_back({call.command, call.webview ? call.webview->url() : ""});
    });
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }

  // Runs the main loop on this thread while `drive` acts as the user on another;
  // the loop ends when `drive` returns.
  void run(const std::function<void()>& drive) { test_support::drive_app(*app_, drive); }

  // From the driver: runs `f` on the main thread and waits for what it hands back.
  // None when the main thread did not answer in time.
  template <class T>
  std::optional<T> on_main(std::function<void(std::function<void(T)>)> f) {
    return test_support::on_main<T>(*app_, std::move(f));
  }

  support::Result<std::string> evaluate(const std::string& label, const std::string& script) {
    return test_support::evaluate(*app_, label, script);
  }

  // Evaluates `script` until it gives something other than an empty text (bounded).
  std::string wait_for(const std::string& label, const std::string& script) {
    return test_support::wait_for(*app_, label, script);
  }

  void open(const std::string& label, const std::string& page, host::Geometry geometry) {
    on_main<bool>([this, label, page, geometry](auto done) {
      host::WindowOptions options;
      options.label = label;
      options.url = context::asset_origin() + page;
      options.title = "Orvella Edu";
      options.geometry = geometry;
      done(static_cast<bool>(app_->create_window(std::move(options))));
    });
  }

  support::Status screenshot(const std::string& label, const std::filesystem::path& png) {
    auto written = on_main<support::Status>(
        [&](auto done) { host::webkitgtk::snapshot(*app_->webview(label), png, std::move(done)); });
    if (!written) return support::fail("the main thread did not answer");
    return *written;
  }

  // As the application opens it: hidden until its page reveals it.
  void open_main() {
    on_main<bool>([this](auto done) {
      host::WindowOptions options;
      options.label = "main";
      options.url = context::asset_origin() + "/index.html";
      options.title = "Orvella Edu";
      options.geometry = host::Geometry{40, 40, 900, 600};
      options.visible = false;
      options.focused = false;
      done(static_cast<bool>(app_->create_window(std::move(options))));
    });
  }

  bool main_visible() {
    return on_main<bool>([this](auto done) {
             auto window = app_->window("main");
             done(window && window->is_visible());
           })
        .value_or(false);
  }

  // The message dialogs on the screen once there are `count` (bounded).
  std::vector<host::webkitgtk::ShownDialog> dialogs_shown(std::size_t count) {
    std::vector<host::webkitgtk::ShownDialog> shown;
    (void)waits::until([&] {
      shown = on_main<std::vector<host::webkitgtk::ShownDialog>>([](auto done) {
                done(host::webkitgtk::message_dialogs());
              }).value_or(std::vector<host::webkitgtk::ShownDialog>{});
      return shown.size() == count;
    });
    return shown;
  }

  // Asks the real screen of the watchdogs whether the web view is on it (bounded wait for `expected`).
  bool on_screen_becomes(const std::string& label, bool expected) {
    const auto screen = webview_recovery::host_screen();
    return waits::until([&] {
      const auto seen = on_main<bool>([&](auto done) {
        auto webview = app_->webview(label);
        done(webview && screen->on_screen(*webview) && !screen->minimized(*webview->window()));
      });
      return seen == expected;
    });
  }

  std::vector<Reached> reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }

  static std::filesystem::path output_dir() {
    auto dir = test_support::bin_dir().parent_path() / "test-output" / "webkitgtk";
    std::filesystem::create_directories(dir);
    return dir;
  }

  test_support::ScratchDir scratch_;
  std::shared_ptr<host::App> app_;
  std::mutex mutex_;
  std::vector<Reached> reached_;
};

TEST_F(RealWindows, MainPageCallsACommandAndShowsTheReply) {
  const auto png = output_dir() / "main-window.png";
  std::filesystem::remove(png);
  run([&] {
    open_main();
    ASSERT_EQ(wait_for("main", "document.body && document.body.dataset.replied || ''"), "ok");
    // The page revealed its hidden window (reveal_main_window).
    EXPECT_TRUE(waits::until([&] { return main_visible(); })) << "the main page never revealed its window";
    const auto shown = evaluate("main", "document.getElementById('reply').textContent");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_NE(shown->find("<strong>Orvella Edu</strong> answered through the command channel."), std::string::npos)
        << *shown;

    // The policy header reached WebKit: the page may not evaluate strings.
    EXPECT_EQ(evaluate("main", "(() => { try { eval('1'); return 'allowed'; } catch (e) { return 'refused'; } })()"),
              support::Result<std::string>("refused"));

    // An event of the core reaches the page's listener.
    ASSERT_TRUE(evaluate("main",
                         "window.__RIDAVAVOVIZ__.listen('orvella:e2e', (e) => { document.body.dataset.event = "
                         "JSON.stringify(e.payload); }); 'listening'"));
    ASSERT_TRUE(app_->emit("orvella:e2e", Json{{"round", 1}}));
    EXPECT_EQ(wait_for("main", "document.body.dataset.event || ''"), R"({"round":1})");

    const auto written = screenshot("main", png);
    EXPECT_TRUE(written) << written.error();
  });
  bool called = false;
  for (const auto& r : reached()) {
    called = called || (r.command == "parse_markdown_command" && r.url == "orvella://localhost/index.html");
  }
  EXPECT_TRUE(called) << "the page's call never reached the dispatcher";
  std::ifstream file(png, std::ios::binary);
  std::string signature(8, '\0');
  file.read(signature.data(), 8);
  EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n") << "no screenshot at " << png;
}

// A channel's records and the core's events, sent in one turn of the main
// loop while the page takes them one batch at a time, reach the page in the
// order they were sent; the page's next document hears events again.
TEST_F(RealWindows, ChannelRecordsAndEventsReachThePageInTheOrderSent) {
  run([&] {
    open_main();
    ASSERT_EQ(wait_for("main", "document.body && document.body.dataset.replied || ''"), "ok");
    ASSERT_TRUE(evaluate("main",
                         "window.__heard = [];"
                         "window.__RIDAVAVOVIZ__.listen('orvella:order', (e) => window.__heard.push('event ' + "
                         "e.payload.n));"
                         "window.__RIDAVAVOVIZ__.channel((m) => window.__heard.push('record ' + m.n))"
                         "  .then((opened) => { window.__reference = opened.reference; });"
                         "'asked'"));
    const auto reference = wait_for("main", "window.__reference || ''");
    ASSERT_FALSE(reference.empty());
    const auto sent = on_main<support::Status>([&](auto done) {
      auto channel = host::Channel::from_reference(app_->webview("main"), reference);
      if (!channel) return done(support::fail(channel.error()));
      for (int n = 1; n <= 40; ++n) {
        if (auto status = channel->send(Json{{"n", n}}); !status) return done(status);
        if (n % 10 == 0) {
          if (auto status = app_->emit("orvella:order", Json{{"n", n / 10}}); !status) return done(status);
        }
      }
      done(support::ok());
    });
    ASSERT_TRUE(sent);
    ASSERT_TRUE(*sent) << sent->error();
    std::vector<std::string> expected;
    for (int n = 1; n <= 40; ++n) {
      expected.push_back(fmt::format("record {}", n));
      if (n % 10 == 0) expected.push_back(fmt::format("event {}", n / 10));
    }
    EXPECT_EQ(wait_for("main", "window.__heard.length >= 44 ? JSON.stringify(window.__heard) : ''"),
              Json(expected).dump());

    // The next document of the application hears the core's events again.
    ASSERT_TRUE(evaluate("main", "location.reload(); 'reloading'"));
    ASSERT_EQ(wait_for("main", "document.body && document.body.dataset.replied && !window.__heard ? 'ok' : ''"), "ok");
    ASSERT_TRUE(evaluate("main",
                         "window.__heard = []; window.__RIDAVAVOVIZ__.listen('orvella:order', (e) => "
                         "window.__heard.push('event ' + e.payload.n)); 'listening'"));
    ASSERT_TRUE(app_->emit("orvella:order", Json{{"n", 5}}));
    EXPECT_EQ(wait_for("main", "window.__heard.length ? JSON.stringify(window.__heard) : ''"), R"(["event 5"])");
  });
}

TEST_F(RealWindows, SignInPageShowsTheStartUpStatus) {
  auto startup = std::make_shared<startup_status::Startup>();
  startup->stage(startup_status::Phase::signIn);
  app_->manage_shared(startup);
  const auto png = output_dir() / "sign-in-window.png";
  std::filesystem::remove(png);
  run([&] {
    open("license", "/edu-sign-in.html", host::Geometry{0, 0, 520, 760});
    ASSERT_EQ(wait_for("license", "document.body && document.body.dataset.replied || ''"), "ok");
    const auto shown = evaluate("license", "document.getElementById('reply').textContent");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_NE(shown->find(R"("phase":"signIn")"), std::string::npos) << *shown;
    const auto written = screenshot("license", png);
    EXPECT_TRUE(written) << written.error();
  });
  EXPECT_TRUE(std::filesystem::exists(png)) << png;
}

// The main window's page follows a link to another origin. That page is
// given no command channel; even with the key in hand (the worst case), its
// events reach neither the core nor the other window, it opens no channel, its
// call is refused, and the student's session never reaches it, not even while
// the host is bringing the application's page back. The answers to its own
// messages are all it receives: the application runs no script in it, so a
// getter on the channel's global name reads nothing (no token, no value).
TEST_F(RealWindows, APageThatLeftTheApplicationsOriginLosesTheCommandChannel) {
  ForeignSite site;
  ASSERT_TRUE(site.listening()) << "no free loopback port";
  const auto foreign_url = site.origin() + "/phish.html";
  std::vector<std::string> heard;
  for (const char* name : {"oauth-ticket", "loading-window-complete"}) {
    app_->listen(name, [this, &heard](const host::Event& e) {
      std::lock_guard lock(mutex_);
      heard.push_back(e.name);
    });
  }
  const auto text = [this](const std::string& label, const std::string& script) {
    auto value = evaluate(label, script);
    return value ? *value : "(no value: " + value.error() + ")";
  };
  const auto session = [](const char* student) {
    return Json{{"status", {{"phase", "signedIn"}, {"username", student}}}};
  };
  // The answers to the page's own messages are all it ever receives.
  const std::string refused_call =
      R"([["emit","null"],["emit","null"],["channel","null"],)"
      R"(["invoke","{\"ok\":false,\"value\":\"Command parse_markdown_command not allowed by ACL\"}"]])";
  std::string webview_url;
  run([&] {
    open("main-1", "/index.html", host::Geometry{60, 60, 900, 600});  // stays at home
    open_main();
    ASSERT_EQ(wait_for("main-1", "document.body && document.body.dataset.replied || ''"), "ok");
    ASSERT_EQ(wait_for("main", "document.body && document.body.dataset.replied || ''"), "ok");
    ASSERT_TRUE(evaluate("main-1",
                         "window.__heard = []; window.__RIDAVAVOVIZ__.listen('oauth-ticket', (e) => "
                         "window.__heard.push(e.name)); 'listening'"));

    ASSERT_TRUE(evaluate("main", "location.href = '" + foreign_url + "'; 'leaving'"));
    ASSERT_EQ(wait_for("main", "location.href === '" + foreign_url + "' && document.body.dataset.ready || ''"), "yes");
    EXPECT_EQ(text("main", "document.body.dataset.channel"), "undefined")
        << "the page of another origin was given the command channel";

    const std::string key(host::App::invocation_key().expose());
    ASSERT_TRUE(
        evaluate("main",
                 "(() => { const post = (m) => Promise.resolve(window.webkit.messageHandlers.orvella.postMessage("
                 "JSON.stringify(Object.assign(m, { key: '" +
                     key +
                     "' })))).then((answer) => window.__got.push([m.kind, answer]));"
                     "post({ kind: 'emit', event: 'oauth-ticket', payload: { ticket: 'forged', port: 1 } });"
                     "post({ kind: 'emit', event: 'loading-window-complete', payload: null });"
                     "post({ kind: 'channel', id: 1 });"
                     // A document token of its choice: the answer's script, where there is one, names it.
                     "post({ kind: 'invoke', id: 2, command: 'parse_markdown_command', payload: { markdown: 'x' },"
                     "  document: '0123456789abcdef0123456789abcdef' });"
                     "return 'sent'; })()"));
    // The messages are taken in order: once the call is answered, the rest has been decided.
    EXPECT_EQ(wait_for("main", "window.__got.length >= 4 ? JSON.stringify(window.__got) : ''"), refused_call);
    EXPECT_EQ(text("main", "JSON.stringify(window.__read)"), "[]")
        << "the application ran a script that read the page's global name";
    EXPECT_EQ(text("main-1", "JSON.stringify(window.__heard)"), "[]")
        << "the foreign page's event reached another window";

    ASSERT_TRUE(app_->emit("edu-session-changed", session("ada")));
    EXPECT_EQ(wait_for("main-1", "document.body.dataset.student || ''"), "ada");
    EXPECT_EQ(text("main", "JSON.stringify(window.__got)"), refused_call)
        << "the student's session reached the page of another origin";
    webview_url = on_main<std::string>([&](auto done) { done(app_->webview("main")->url()); }).value_or("");

    // The host asks for the application's page again: the foreign page shows
    // until that one commits, and an event emitted meanwhile stays out of it.
    const auto meanwhile = on_main<support::Result<std::string>>([&](auto done) {
      auto webview = app_->webview("main");
      (void)webview->navigate(context::asset_origin() + "/index.html");
      (void)app_->emit("edu-session-changed", session("bea"));
      host::webkitgtk::evaluate(
          *webview, "location.origin + ' ' + JSON.stringify(window.__got) + ' ' + JSON.stringify(window.__read)",
          std::move(done));
    });
    ASSERT_TRUE(meanwhile);
    EXPECT_EQ(meanwhile->value_or(meanwhile->error()), site.origin() + " " + refused_call + " []");
    // Back at home, the page is given the channel and hears the session again.
    ASSERT_EQ(wait_for("main", "document.body && document.body.dataset.replied || ''"), "ok");
    ASSERT_TRUE(app_->emit("edu-session-changed", session("cy")));
    EXPECT_EQ(wait_for("main", "document.body.dataset.student === 'cy' ? 'cy' : ''"), "cy");
  });
  EXPECT_EQ(webview_url, foreign_url);
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(heard.empty()) << "the foreign page's event reached the core: " << heard.front();
  }
  for (const auto& r : reached()) {
    EXPECT_FALSE(r.url.starts_with(site.origin())) << "a refused call reached the dispatcher: " << r.command;
  }
}

TEST_F(RealWindows, TheReloadDialogIsShownOnTheScreenAndReloadReloadsThePage) {
  app_->manage(windows::screen_dialogs(*app_));
  run([&] {
    open_main();
    ASSERT_EQ(wait_for("main", "document.body && document.body.dataset.replied || ''"), "ok");
    ASSERT_TRUE(evaluate("main", "window.__beforeReload = true; 'marked'"));
    const auto instance = on_main<std::uint64_t>([&](auto done) {
                            auto webview = app_->webview("main");
                            webview_recovery::ask_user(*app_, *webview);
                            done(webview->instance_id());
                          }).value_or(0);

    const auto shown = dialogs_shown(1);
    ASSERT_EQ(shown.size(), 1u) << "the reload dialog never appeared";
    EXPECT_EQ(shown[0].title, "Orvella needs to reload");
    EXPECT_EQ(shown[0].message,
              "The Orvella window stopped rendering. Your chats and running tasks are safe; the assistant service is "
              "still running.");
    EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Quit", "Reload"}));

    ASSERT_TRUE(on_main<bool>([](auto done) {
                  done(host::webkitgtk::click("Orvella needs to reload", "Reload"));
                }).value_or(false));
    EXPECT_EQ(
        wait_for("main", "window.__beforeReload === undefined && document.body && document.body.dataset.replied || ''"),
        "ok")
        << "the page was not loaded again";
    EXPECT_TRUE(dialogs_shown(0).empty()) << "the answered dialog stays on the screen";
    EXPECT_TRUE(webview_recovery::take_report("main", instance)) << "the reloaded page has no report to take";
    EXPECT_FALSE(webview_recovery::take_report("main", instance));
    EXPECT_TRUE(webview_recovery::take_retry("main")) << "the watchdog would not start a new episode";
  });
}

// A real window's number is its X window id: the window list names it under
// this process, and the previews' anchor gives it for the bound application.
TEST_F(RealWindows, AWindowsNumberIsItsXWindowIdAndTheAnchorNamesIt) {
  run([&] {
    open("main", "/index.html", host::Geometry{80, 80, 700, 500});
    ASSERT_EQ(wait_for("main", "document.body && document.body.dataset.replied || ''"), "ok");
    ASSERT_TRUE(on_screen_becomes("main", true));
    const auto number = on_main<std::uint64_t>([&](auto done) { done(app_->window("main")->number()); });
    ASSERT_TRUE(number);
    ASSERT_GT(*number, 0u);
    EXPECT_EQ(app_->window("main")->number(), 0u) << "off the main thread";

    platform::window_system::LinuxWindowSystem system(std::make_shared<platform::workspace::FakeWorkspace>());
    const auto rows = system.windows();
    ASSERT_TRUE(rows) << rows.error();
    bool listed = false;
    for (const auto& row : *rows)
      if (row.number == *number) listed = row.owner == static_cast<std::int64_t>(::getpid());
    EXPECT_TRUE(listed) << "window " << *number << " is not in the window list under this process";

    computer::activation::bind(*app_);
    const auto anchor = on_main<std::string>([&](auto done) {
      char* made = ov_computer_preview_anchor(app_->window("main").get());
      done(made ? std::string(made) : std::string("NULL"));
      std::free(made);
    });
    computer::activation::unbind();
    EXPECT_EQ(anchor, fmt::format("{{\"main\":{}}}", *number));
  });
}

TEST_F(RealWindows, TheWatchdogSeesAShownPageAsReadyAndAHiddenOneAsOffScreen) {
  run([&] {
    open("main-1", "/index.html", host::Geometry{60, 60, 900, 600});
    ASSERT_EQ(wait_for("main-1", "document.body && document.body.dataset.replied || ''"), "ok");
    EXPECT_TRUE(on_screen_becomes("main-1", true));

    const auto answer = on_main<webview_recovery::ScriptResult>([&](auto done) {
      webview_recovery::host_screen()->evaluate(*app_->webview("main-1"), std::string(webview_recovery::probe_script()),
                                                std::move(done));
    });
    ASSERT_TRUE(answer) << "the probe got no answer";
    const auto* text = std::get_if<std::string>(&*answer);
    ASSERT_NE(text, nullptr) << "the probe did not answer with a text";
    const auto [health, report] = webview_recovery::parse(*text);
    EXPECT_EQ(health, webview_recovery::Health::Ready) << *text;
    ASSERT_TRUE(report) << *text;
    EXPECT_EQ(report->state, "complete");
    EXPECT_TRUE(report->root);

    on_main<bool>([&](auto done) {
      app_->window("main-1")->hide();
      done(true);
    });
    EXPECT_TRUE(on_screen_becomes("main-1", false)) << "a hidden window counts as on screen";
  });
}

TEST_F(RealWindows, APageWhoseWebProcessEndedAnswersNoProbeUntilItIsReloaded) {
  run([&] {
    open("main-2", "/index.html", host::Geometry{80, 80, 900, 600});
    ASSERT_EQ(wait_for("main-2", "document.body && document.body.dataset.replied || ''"), "ok");
    const auto probe = [&] {
      return on_main<webview_recovery::ScriptResult>([&](auto done) {
               webview_recovery::host_screen()->evaluate(
                   *app_->webview("main-2"), std::string(webview_recovery::probe_script()), std::move(done));
             })
          .value_or(webview_recovery::NoResult{});
    };
    on_main<bool>([&](auto done) {
      host::webkitgtk::end_web_process(*app_->webview("main-2"));
      done(true);
    });
    const auto ended = probe();
    EXPECT_TRUE(std::holds_alternative<webview_recovery::ScriptError>(ended))
        << "a page without its web process answered the probe";

    ASSERT_TRUE(on_main<bool>([&](auto done) { done(app_->webview("main-2")->reload().has_value()); }).value_or(false));
    EXPECT_EQ(wait_for("main-2", "document.body && document.body.dataset.replied || ''"), "ok");
    const auto again = probe();
    const auto* text = std::get_if<std::string>(&again);
    ASSERT_NE(text, nullptr) << "the reloaded page did not answer the probe";
    EXPECT_EQ(webview_recovery::parse(*text).first, webview_recovery::Health::Ready) << *text;
  });
}

// The desktop entry that names the GTK fixture as an application.
constexpr std::string_view kSharedFixtureEntry = "edu.orvella.fixture.desktop";
constexpr std::string_view kSharingOwner = "project-xvfb";
// A 1 × 1 PNG: the image of a preview card.
constexpr std::string_view kCardPng =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// The width and height a PNG's header gives, or none for what is no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view bytes) {
  if (bytes.size() < 24 || bytes.substr(0, 8) != "\x89PNG\r\n\x1a\n" || bytes.substr(12, 4) != "IHDR")
    return std::nullopt;
  const auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return std::pair{word(16), word(20)};
}

// What the X server says of one top-level window.
struct XWindowFacts {
  unsigned long id = 0;
  std::string title;
  std::string instance;  // WM_CLASS's instance name
  unsigned long transient_for = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

// The root's children, bottom to top, with their titles, classes, transient
// owners and root positions.
std::vector<XWindowFacts> x_stack(const std::string& display_name) {
  std::vector<XWindowFacts> found;
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return found;
  const Window root = DefaultRootWindow(display);
  Window parent = 0, returned_root = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &returned_root, &parent, &children, &count) != 0) {
    const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    for (unsigned int i = 0; i < count; ++i) {
      XWindowFacts facts;
      facts.id = children[i];
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
      facts.viewable = attributes.map_state == IsViewable;
      facts.width = attributes.width;
      facts.height = attributes.height;
      Window child = 0;
      XTranslateCoordinates(display, children[i], root, 0, 0, &facts.x, &facts.y, &child);
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                             &data) == Success &&
          data != nullptr) {
        facts.title.assign(reinterpret_cast<char*>(data), items);
        XFree(data);
      }
      XClassHint hint{};
      if (XGetClassHint(display, children[i], &hint) != 0) {
        if (hint.res_name != nullptr) facts.instance = hint.res_name;
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
      Window owner = 0;
      if (XGetTransientForHint(display, children[i], &owner) != 0) facts.transient_for = owner;
      found.push_back(std::move(facts));
    }
    XFree(children);
  }
  XCloseDisplay(display);
  return found;
}

// Gives `window` X's input focus, as a desktop without a window manager does
// on a click: its application is then the one in front.
bool give_focus(const std::string& display_name, unsigned long window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

// The application with Computer Use on a real desktop: the Linux window
// system of the test's display (the fixture's desktop entry in a data folder
// of the test's own, the session taken as active as on a private display),
// the system clock, Appshots and control allowed for every application in the
// test's data folder, and the real helper in a private copy with the desktop
// facilities that takes this test program as its parent.
class RealSharing : public RealWindows {
 protected:
  void SetUp() override {
    RealWindows::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    display_ = std::getenv("DISPLAY");
    computer_helper::testing::reset();
    computer::control::testing::reset();
    computer::capture::testing::reset();

    namespace fs = std::filesystem;
    // The fixture's entry in the data folder of a home of the test's own,
    // which the helper is given as its HOME and so finds the entry in too.
    const auto home = scratch_.path() / "home";
    const auto data = home / ".local/share";
    const fs::path source = fs::path(ORVELLA_SOURCE_DIR) / "tests/programs/gtk_window_fixture";
    fs::create_directories(data / "applications");
    // The entry names the fixture's program by its path: the helper looks
    // entry programs up on the PATH its parent started with, which a change
    // this test makes to its own environment does not reach.
    {
      std::ifstream in(source / "edu.orvella.fixture.desktop");
      std::string entry((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string bare = "Exec=gtk_window_fixture";
      ASSERT_NE(entry.find(bare), std::string::npos);
      entry.replace(entry.find(bare), bare.size(), "Exec=" + (fs::path(ORVELLA_BIN_DIR) / "gtk_window_fixture").string());
      std::ofstream(data / "applications/edu.orvella.fixture.desktop") << entry;
    }
    home_.emplace("HOME", home.string());

    namespace ws = platform::window_system;
    ws::LinuxWindowSystem::Options options;
    options.display = display_;
    options.data_folders = std::vector<fs::path>{data};
    options.session = [] { return ws::Session::active; };  // no logind on a private display
    auto facilities = platform::fake_facilities();
    facilities.clock = support::Clock::system();
    facilities.window_system = std::make_shared<ws::LinuxWindowSystem>(
        std::make_shared<platform::workspace::LinuxWorkspace>(std::make_shared<platform::tools::LinuxTools>()),
        options);
    ASSERT_TRUE(platform::install(*app_, std::move(facilities)));

    computer::policy::ComputerPreferences allowed;
    allowed.control_enabled = true;
    allowed.appshots_enabled = true;
    allowed.all_apps = true;
    allowed.consent_revision = computer::policy::kConsentRevision;
    ASSERT_TRUE(computer::write(app_->dirs().app_data / "computer-access.json", allowed));

    auto copy = helper_bundle::make_private_copy(
        scratch_.path() / "helper", helper_bundle::built_helper_next_to(test_support::bin_dir() / "OrvellaEdu"),
        {fs::read_symlink("/proc/self/exe")}, support::helper_info::Facilities::desktop, {},
        {.fake_world = std::nullopt, .assume_active_session = true});
    ASSERT_TRUE(copy) << copy.error();
    computer_helper::set_helper_path(*copy);
    computer::activation::bind(*app_);
    bound_ = true;
    // Computer Use resumed: a new control epoch, mirrored to the helper (which
    // this starts).
    const auto resumed = computer::control::change(*app_, false, std::nullopt);
    ASSERT_TRUE(resumed) << resumed.error();
    ASSERT_FALSE(resumed->paused);
  }
  void TearDown() override {
    if (!bound_) return;
    computer::capture::testing::reset();
    computer_helper::testing::reset();  // the helper is closed and reaped
    EXPECT_TRUE(computer::control::testing::settle());
    computer::activation::unbind();
  }

  // Calls `command` from the main window's page through its command channel
  // and gives the reply's value, or the refusal's text as the error.
  support::Result<Json> call(const std::string& command, const Json& arguments) {
    const auto slot = "__call" + std::to_string(++calls_);
    const auto sent = evaluate("main", fmt::format("window.__RIDAVAVOVIZ__.invoke({}, {}).then("
                                                   "(v) => {{ window.{} = JSON.stringify({{ok: true, value: v}}); }},"
                                                   "(e) => {{ window.{} = JSON.stringify({{ok: false, error: String(e)}}); }});"
                                                   "'sent'",
                                                   Json(command).dump(), arguments.dump(), slot, slot));
    if (!sent) return support::fail("not sent: " + sent.error());
    const auto reply = wait_for("main", "window." + slot + " || ''");
    if (reply.empty()) return support::fail("no reply to " + command);
    const auto parsed = Json::parse(reply);
    if (!parsed.at("ok").get<bool>()) return support::fail(parsed.at("error").get<std::string>());
    return parsed.at("value");
  }
  support::Result<Json> live(const std::string& action, Json extra = Json::object()) {
    extra["action"] = action;
    extra["owner"] = kSharingOwner;
    return call("computer_live", extra);
  }
  // Polls `live("status")` until `done` holds for it (bounded); gives the last status.
  Json status_until(const std::function<bool(const Json&)>& done) {
    Json last;
    (void)waits::until([&] {
      auto status = live("status");
      if (!status) {
        last = Json{{"refused", status.error()}};
        return false;
      }
      last = *status;
      return done(last);
    });
    return last;
  }
  // The main page loaded, its window shown and its X window id.
  std::uint64_t main_shown() {
    open("main", "/index.html", host::Geometry{40, 40, 900, 600});
    EXPECT_EQ(wait_for("main", "document.body && document.body.dataset.replied || ''"), "ok");
    EXPECT_TRUE(on_screen_becomes("main", true));
    return on_main<std::uint64_t>([&](auto done) { done(app_->window("main")->number()); }).value_or(0);
  }

  std::string display_;
  std::optional<test_support::ScopedEnv> home_;
  bool bound_ = false;
  int calls_ = 0;
};

// The fixture's window shared through the real helper: its frames reach the
// status as a PNG of the window's pixel size (the longer side at most 1,280),
// and closing the window ends the sharing as closed.
TEST_F(RealSharing, AFixtureWindowIsSharedAsAPngOfItsSizeUntilItCloses) {
  auto fixture = test_support::start_gtk_fixture(display_, "Orvella Fixture", false);
  ASSERT_TRUE(fixture) << fixture.error();
  run([&] {
    main_shown();
    auto scoped = live("scope");
    ASSERT_TRUE(scoped) << scoped.error();
    EXPECT_EQ(scoped->at("phase"), "stopped") << scoped->dump();

    // The window as the application's window system sees it, once it is listed.
    std::optional<platform::window_system::Window> seen;
    const auto system = app_->try_state<platform::Facilities>()->window_system;
    (void)waits::until([&] {
      if (auto rows = system->windows())
        for (const auto& row : *rows)
          if (row.number == fixture->window && row.on_screen) seen = row;
      return seen.has_value();
    });
    ASSERT_TRUE(seen) << "the fixture's window was never listed";

    auto started = live("start", {{"bundleId", kSharedFixtureEntry}, {"windowId", fixture->window}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_NE(started->at("phase"), "stopped") << started->dump();
    EXPECT_EQ(started->at("windowId"), fixture->window);

    const std::string prefix = "data:image/png;base64,";
    const auto live_status = status_until([&](const Json& status) {
      const auto image = status.find("image");
      return image != status.end() && image->is_string() && image->get<std::string>().starts_with(prefix);
    });
    ASSERT_TRUE(live_status.contains("image") && live_status.at("image").is_string()) << live_status.dump();
    EXPECT_EQ(live_status.at("phase"), "live");
    const auto png = support::crypto::base64_decode(live_status.at("image").get<std::string>().substr(prefix.size()));
    ASSERT_TRUE(png) << png.error();
    const auto size = png_size(*png);
    ASSERT_TRUE(size) << "the image is no PNG";
    // The capture's pixel size: the window's, scaled down so that the longer
    // side is at most 1,280 pixels.
    const double longer = std::max(seen->bounds.width, seen->bounds.height);
    const double scale = std::min(1.0, 1280.0 / longer);
    EXPECT_EQ(size->first, static_cast<std::uint32_t>(std::lround(seen->bounds.width * scale)));
    EXPECT_EQ(size->second, static_cast<std::uint32_t>(std::lround(seen->bounds.height * scale)));

    // Closing its standard input closes the fixture's window and ends it.
    { const auto input = fixture->child.take_stdin(); }
    const auto ended = status_until([](const Json& status) { return status.value("phase", "") == "stopped"; });
    EXPECT_EQ(ended.value("phase", ""), "stopped") << ended.dump();
    EXPECT_EQ(ended.value("pauseReason", Json()), "closed") << ended.dump();
    EXPECT_EQ(ended.value("image", Json()), Json()) << "a stopped status carries no frame";
  });
}

// The previews panel asked for over the main window: the helper's window with
// the panel's title and identifier, transient for the main window's X window,
// shown above it and over its area.
TEST_F(RealSharing, ThePreviewsPanelLiesOverTheMainWindow) {
  run([&] {
    const auto main_id = main_shown();
    ASSERT_GT(main_id, 0u);
    ASSERT_TRUE(live("scope"));
    // The panel is laid over the main window only while the application is in front.
    ASSERT_TRUE(give_focus(display_, main_id));
    const Json card = {{"id", "card-1"}, {"bundle", kSharedFixtureEntry}, {"title", "Orvella Fixture"},
                       {"image", kCardPng}};
    const Json payload = {{"owner", kSharingOwner}, {"visible", true}, {"busy", false}, {"locale", "en"},
                          {"selected", ""},         {"windows", Json::array({card})}};
    auto events = call("computer_preview", {{"payload", payload}});
    ASSERT_TRUE(events) << events.error();
    EXPECT_EQ(*events, Json::array());

    // The panel maps a moment after the helper answered.
    std::vector<XWindowFacts> stack;
    std::optional<std::size_t> panel_at, main_at;
    (void)waits::until([&] {
      stack = x_stack(display_);
      panel_at.reset();
      main_at.reset();
      for (std::size_t i = 0; i < stack.size(); ++i) {
        if (stack[i].title == "Orvella Application Previews" && stack[i].viewable) panel_at = i;
        if (stack[i].id == main_id) main_at = i;
      }
      return panel_at && main_at;
    });
    std::string listing;
    for (const auto& w : stack) listing += fmt::format("\n{} '{}' '{}' {} {}x{}+{}+{} t{}", w.id, w.title, w.instance, w.viewable, w.width, w.height, w.x, w.y, w.transient_for);
    ASSERT_TRUE(panel_at) << "no viewable window titled \"Orvella Application Previews\"" << listing;
    ASSERT_TRUE(main_at) << "the main window " << main_id << " is not a top-level window";
    const auto& panel = stack[*panel_at];
    const auto& main = stack[*main_at];
    EXPECT_EQ(panel.instance, "orvella-computer-previews");
    EXPECT_EQ(panel.transient_for, main_id);
    EXPECT_GT(*panel_at, *main_at) << "the panel is stacked below the main window";
    // Over the main window: the panel covers the main window's area.
    EXPECT_LE(panel.x, main.x);
    EXPECT_LE(panel.y, main.y);
    EXPECT_GE(panel.x + panel.width, main.x + main.width);
    EXPECT_GE(panel.y + panel.height, main.y + main.height);

    // Hidden again, it leaves the screen.
    Json hidden = payload;
    hidden["visible"] = false;
    ASSERT_TRUE(call("computer_preview", {{"payload", hidden}}));
    const bool gone = waits::until([&] {
      for (const auto& window : x_stack(display_))
        if (window.id == panel.id && window.viewable) return false;
      return true;
    });
    EXPECT_TRUE(gone) << "the hidden panel stays on the screen";
  });
}

// The real helper on a desktop with a screen reader's buses: a session bus of
// the test's own, on which the accessibility bus starts on demand. The
// helper's panels join the accessibility tree; this process's own windows
// stay out of it.
class RealSharingAccessible : public RealSharing {
 protected:
  void SetUp() override {
    const auto daemon = test_support::find_dbus_daemon();
    if (!daemon) GTEST_SKIP() << "no dbus-daemon on PATH (Debian package dbus-daemon)";
    no_bridge_.emplace("NO_AT_BRIDGE", "1");
    const auto bus = test_support::shared_session_bus(*daemon);
    ASSERT_TRUE(bus) << "dbus-daemon did not start: " << bus.error();
    // The accessibility bus of this session, named for this process and the
    // helper: the shared display's root may still name the bus of a test
    // process that has ended.
    const auto address = accessibility_bus_of(*bus);
    ASSERT_TRUE(address) << address.error();
    accessibility_bus_.emplace("AT_SPI_BUS_ADDRESS", *address);
    RealSharing::SetUp();
  }

  static support::Result<std::string> accessibility_bus_of(const std::string& session) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        session.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
      std::string message = error != nullptr ? error->message : "no connection";
      if (error != nullptr) g_error_free(error);
      return support::fail("the session bus did not answer: " + message);
    }
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    g_object_unref(connection);
    if (reply == nullptr) {
      std::string message = error != nullptr ? error->message : "no answer";
      if (error != nullptr) g_error_free(error);
      return support::fail("the accessibility bus did not start: " + message);
    }
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    std::string out = address != nullptr ? address : "";
    g_variant_unref(reply);
    return out;
  }

  struct Found {
    platform::accessibility::Element element;
    std::string role;
  };
  // The first element of the helper's tree named `title` (12 levels deep, 64
  // children each), retained; polled until it is there.
  std::optional<Found> find_in_helper(platform::accessibility::Accessibility& facility, const std::string& title) {
    namespace ax = platform::accessibility;
    std::optional<Found> found;
    const auto walk = [&](auto& self, const ax::Element& element, int depth) -> void {
      const auto deadline = support::Clock::system()->now() + 2s;
      const auto text = [&](std::string_view name) {
        auto read = facility.attribute(element, name, deadline);
        return read && std::holds_alternative<std::string>(*read) ? std::get<std::string>(*read) : std::string();
      };
      if (text(ax::kTitle) == title) {
        // An element whose role cannot be read yet is looked for again.
        auto role = text(ax::kRole);
        if (role.empty()) return;
        found = Found{element, std::move(role)};
        return;
      }
      if (depth == 12) return;
      auto children = facility.values(element, ax::kChildren, 0, 64, deadline);
      if (!children) return;
      for (const auto& child : *children)
        if (!found) self(self, child, depth + 1);
    };
    waits::until([&] {
      const auto client = computer_helper::testing::current();
      if (client)
        if (auto application = facility.application(client->pid())) {
          walk(walk, *application, 0);
        }
      return found.has_value();
    });
    return found;
  }

  std::optional<test_support::ScopedEnv> no_bridge_, accessibility_bus_;
};

// A screen reader finds the shared window's card on the previews by its
// label and presses it, which brings up the card's toolbar; it finds the
// close control as "Stop sharing" and presses it, which ends the sharing.
TEST_F(RealSharingAccessible, AScreenReaderPressesTheCardAndStopSharingOnThePreviews) {
  auto fixture = test_support::start_gtk_fixture(display_, "Orvella Fixture", false);
  ASSERT_TRUE(fixture) << fixture.error();
  const auto facility = platform::accessibility::linux_accessibility();
  run([&] {
    // The accessibility bus starts on demand; the facility tries again at each use.
    auto available = facility->available();
    waits::until([&] {
      if (!available) available = facility->available();
      return available.has_value();
    });
    ASSERT_TRUE(available) << available.error();
    const auto main_id = main_shown();
    ASSERT_GT(main_id, 0u);
    ASSERT_TRUE(live("scope"));
    const auto system = app_->try_state<platform::Facilities>()->window_system;
    bool listed = false;
    waits::until([&] {
      if (auto rows = system->windows())
        for (const auto& row : *rows) listed = listed || (row.number == fixture->window && row.on_screen);
      return listed;
    });
    ASSERT_TRUE(listed) << "the fixture's window was never listed";
    auto started = live("start", {{"bundleId", kSharedFixtureEntry}, {"windowId", fixture->window}});
    ASSERT_TRUE(started) << started.error();
    const auto sharing = status_until([](const Json& status) { return status.value("phase", "") == "live"; });
    ASSERT_EQ(sharing.value("phase", ""), "live") << sharing.dump();

    // The shared window's card: the capture's own identity.
    ASSERT_TRUE(give_focus(display_, main_id));
    const std::string identity = std::string(kSharedFixtureEntry) + ":" + std::to_string(fixture->window);
    const Json card = {{"id", identity}, {"bundle", kSharedFixtureEntry}, {"title", "Orvella Fixture"},
                       {"image", kCardPng}};
    const Json payload = {{"owner", kSharingOwner}, {"visible", true}, {"busy", false}, {"locale", "en"},
                          {"selected", ""},         {"windows", Json::array({card})}};
    auto shown = call("computer_preview", {{"payload", payload}});
    ASSERT_TRUE(shown) << shown.error();

    const auto found_card = find_in_helper(*facility, "Show Orvella Fixture preview");
    ASSERT_TRUE(found_card) << "no element named \"Show Orvella Fixture preview\" in the helper's tree";
    EXPECT_EQ(found_card->role, "AXButton");
    const auto deadline = [] { return support::Clock::system()->now() + 2s; };
    // A card is in the tree before the panel shows it, and a hidden card takes
    // no press: press once it is shown.
    const auto press_when_shown = [&](const platform::accessibility::Element& element) {
      support::Status pressed = support::fail("never pressed");
      waits::until([&] {
        pressed = facility->perform(element, "AXPress", deadline());
        return pressed.has_value();
      });
      return pressed;
    };
    const auto card_pressed = press_when_shown(found_card->element);
    EXPECT_TRUE(card_pressed) << card_pressed.error();

    const auto stop = find_in_helper(*facility, "Stop sharing");
    ASSERT_TRUE(stop) << "no element named \"Stop sharing\" in the helper's tree";
    EXPECT_EQ(stop->role, "AXButton");
    // The control is in the tree before the card's press has shown it.
    const auto stop_pressed = press_when_shown(stop->element);
    EXPECT_TRUE(stop_pressed) << stop_pressed.error();
    const auto ended = status_until([](const Json& status) { return status.value("phase", "") == "stopped"; });
    EXPECT_EQ(ended.value("phase", ""), "stopped") << ended.dump();

    Json hidden = payload;
    hidden["visible"] = false;
    EXPECT_TRUE(call("computer_preview", {{"payload", hidden}}));
  });
}

}  // namespace
