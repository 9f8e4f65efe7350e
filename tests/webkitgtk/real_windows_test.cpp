// The WebKitGTK backend end to end: the real App with the application's context
// (the asset scheme and its policy header, the access check) and its command
// table, showing the embedded front end in real windows on a display of the
// test's own (Xvfb, started on a free display number). Screenshots go to
// build/test-output/webkitgtk/.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/backends.hpp"
#include "host/webkitgtk/backend.hpp"
#include "platform/window_system/window_system_linux.hpp"
#include "platform/workspace/workspace_fake.hpp"
#include "src/computer/computer_activation.hpp"
#include "src/app/commands.hpp"
#include "src/config/context.hpp"
#include "src/config/framework.hpp"
#include "src/startup/startup_status.hpp"
#include "src/windows/webview_recovery.hpp"
#include "src/windows/windows.hpp"
#include "support/process.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/plain_http.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/test_paths.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using support::json::Json;

constexpr auto kWait = 20s;  // a page loads and answers well inside this

// A page of another origin: it says whether it was given the command channel,
// and puts a catcher in its place for whatever the application evaluates in it.
constexpr std::string_view kForeignPage = R"(<!doctype html>
<html><body><h1>Another origin</h1><script>
  document.body.dataset.channel = typeof window.__RIDAVAVOVIZ__;
  window.__got = [];
  window.__RIDAVAVOVIZ__ = {
    __reply: (id, ok, value) => window.__got.push(["reply", id, ok, value]),
    __event: (event) => window.__got.push(["event", event.name]),
    __channelOpened: (id, number) => window.__got.push(["channel", id, number]),
    __message: (number) => window.__got.push(["message", number]),
  };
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
    ::setenv("DISPLAY", display->c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // Xvfb has no GPU: composited pages would be drawn in software twice,
    // for pixels nothing here looks at.
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    // As the application starts it: the backend its library provides.
    auto backend = host::backends::open(host::backends::Kind::webkitgtk);
    ASSERT_TRUE(backend) << backend.error();

    app_ = host::App::create(host::App::Options{test_support::dirs_under(scratch_.path()), false, std::move(*backend)});

    const auto ctx = std::make_shared<const context::ApplicationContext>(context::start());
    auto operations = framework::install(*app_, ctx, framework::Services{});
    ASSERT_TRUE(operations) << operations.error();
    auto commands = commands::make_command_builder();
    app_->set_command_handler([this, operations = std::move(*operations), commands](host::Invocation&& call) {
      {
        std::lock_guard lock(mutex_);
        reached_.push_back({call.command, call.webview ? call.webview->url() : ""});
      }
      if (operations(std::move(call))) return true;
      return commands(std::move(call));
    });
  }

  // Runs the main loop on this thread while `drive` acts as the user on another;
  // the loop ends when `drive` returns.
  void run(const std::function<void()>& drive) {
    std::thread driver([&] {
      struct Exit {
        host::App& app;
        ~Exit() { app.request_exit(0); }
      } exit{*app_};
      drive();
    });
    app_->run();
    driver.join();
  }

  // From the driver: runs `f` on the main thread and waits for what it hands back.
  // None when the main thread did not answer in time.
  template <class T>
  std::optional<T> on_main(std::function<void(std::function<void(T)>)> f) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    app_->post_to_main([f, promise] { f([promise](T value) { promise->set_value(std::move(value)); }); });
    if (future.wait_for(kWait) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  support::Result<std::string> evaluate(const std::string& label, const std::string& script) {
    auto value = on_main<support::Result<std::string>>([this, label, script](auto done) {
      auto webview = app_->webview(label);
      if (!webview) return done(support::fail("no web view " + label));
      host::webkitgtk::evaluate(*webview, script, std::move(done));
    });
    if (!value) return support::fail("the main thread did not answer");
    return std::move(*value);
  }

  // Evaluates `script` until it gives something other than an empty text (bounded).
  std::string wait_for(const std::string& label, const std::string& script) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto value = evaluate(label, script);
      if (value && !value->empty()) return *value;
      std::this_thread::sleep_for(50ms);
    }
    return {};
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
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::vector<host::webkitgtk::ShownDialog> shown;
    while (std::chrono::steady_clock::now() < deadline) {
      shown = on_main<std::vector<host::webkitgtk::ShownDialog>>([](auto done) {
                done(host::webkitgtk::message_dialogs());
              }).value_or(std::vector<host::webkitgtk::ShownDialog>{});
      if (shown.size() == count) break;
      std::this_thread::sleep_for(50ms);
    }
    return shown;
  }

  // Asks the real screen of the watchdogs whether the web view is on it (bounded wait for `expected`).
  bool on_screen_becomes(const std::string& label, bool expected) {
    const auto screen = webview_recovery::host_screen();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto seen = on_main<bool>([&](auto done) {
        auto webview = app_->webview(label);
        done(webview && screen->on_screen(*webview) && !screen->minimized(*webview->window()));
      });
      if (seen == expected) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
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
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!main_visible() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(main_visible()) << "the main page never revealed its window";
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
// the host is bringing the application's page back.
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
  // The page's refused call is all the application ever evaluates in it.
  const std::string refused_call = R"([["reply",2,false,"Command parse_markdown_command not allowed by ACL"]])";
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
                 "(() => { const post = (m) => window.webkit.messageHandlers.orvella.postMessage("
                 "JSON.stringify(Object.assign(m, { key: '" +
                     key +
                     "' })));"
                     "post({ kind: 'emit', event: 'oauth-ticket', payload: { ticket: 'forged', port: 1 } });"
                     "post({ kind: 'emit', event: 'loading-window-complete', payload: null });"
                     "post({ kind: 'channel', id: 1 });"
                     "post({ kind: 'invoke', id: 2, command: 'parse_markdown_command', payload: { markdown: 'x' } });"
                     "return 'sent'; })()"));
    // The messages are taken in order: once the call is answered, the rest has been decided.
    EXPECT_EQ(wait_for("main", "window.__got.length ? JSON.stringify(window.__got) : ''"), refused_call);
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
      host::webkitgtk::evaluate(*webview, "location.origin + ' ' + JSON.stringify(window.__got)", std::move(done));
    });
    ASSERT_TRUE(meanwhile);
    EXPECT_EQ(meanwhile->value_or(meanwhile->error()), site.origin() + " " + refused_call);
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

}  // namespace
