// The engine's change notice reaches a listener in the real main page, as the
// DOM event "orvella:dictation-changed" with the notice as its detail.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/backends.hpp"
#include "host/webkitgtk/backend.hpp"
#include "src/config/context.hpp"
#include "src/config/framework.hpp"
#include "src/dictation/dictation.hpp"
#include "src/dictation/dictation_native.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/scripted_dictation.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the real app on a virtual X display and follows one change notice from native code to a DOM
// listener. The main thread runs the event loop while a driver thread opens the window, waits for
// the page, adds the listener and sends the notice. The driver reaches the page through tasks
// posted to the main thread.
TEST(RealDictation, AChangeNoticeReachesTheMainPagesListener) {
  const auto xvfb = test_support::find_xvfb();
  if (!xvfb) GTEST_SKIP() << "no Xvfb binary on PATH (Debian package xvfb)";
  const auto display = test_support::shared_display(*xvfb);
  ASSERT_TRUE(display) << display.error();
  ::setenv("DISPLAY", display->c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  auto backend = host::backends::open(host::backends::Kind::webkitgtk);
  ASSERT_TRUE(backend) << backend.error();
  test_support::ScratchDir home;
  auto app = host::App::create(host::App::Options{test_support::dirs_under(home.path()), false, std::move(*backend)});
  const auto ctx = std::make_shared<const context::ApplicationContext>(context::start());
  auto operations = framework::install(*app, ctx, framework::Services{});
  ASSERT_TRUE(operations) << operations.error();
  test_support::ScriptedDictation engine;

  // Evaluates `script` in the main page on the main thread, from the driver.
  auto page_value = [&](const std::string& script) -> std::string {
    // The promise is shared and the script copied because the wait below can time out before the
    // posted task or its callback runs. Calling this on the main thread would block the very loop
    // that has to answer.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto value = promise->get_future();
    app->post_to_main([&, promise, script] {
      auto webview = app->webview("main");
      if (!webview) return promise->set_value("");
      host::webkitgtk::evaluate(*webview, script, [promise](support::Result<std::string> got) {
        promise->set_value(got ? *got : std::string());
      });
    });
    return value.wait_for(waits::bound()) == std::future_status::ready ? value.get() : std::string();
  };
  // An empty string counts as not yet, whether the window is missing, the script failed or the
  // wait ran out, so a polled script must give non-empty text on success.
  auto wait_value = [&](const std::string& script) {
    std::string got;
    return waits::until([&] { return !(got = page_value(script)).empty(); }) ? got : std::string();
  };

  std::string detail;
  std::thread driver([&] {
    app->post_to_main([&] {
      host::WindowOptions options;
      options.label = "main";
      options.url = context::asset_origin() + "/index.html";
      options.geometry = host::Geometry{40, 40, 600, 400};
      (void)app->create_window(std::move(options));
    });
    // The application's page itself, not the blank document before it.
    if (wait_value("location.protocol === 'orvella:' && document.readyState === 'complete' ? 'loaded' : ''") ==
        "loaded") {
      // Waiting for this answer puts the listener in place before the notice is posted; a DOM
      // event is not kept for later listeners.
      page_value(
          "window.addEventListener('orvella:dictation-changed', (e) => {"
          " document.body.dataset.dictation = JSON.stringify(e.detail); }); 'listening'");
      app->post_to_main([&] {
        dictation::setup(*app);
        dictation::native::changed(dictation::native::Json::parse(
            R"({"phase":"idle","account":"<b>","generation":2,"result":null,"failed":false})"));
      });
      detail = wait_value("document.body.dataset.dictation || ''");
    }
    // Outside the if, so a page that never loads still ends run() and the test fails on its
    // checks.
    app->request_exit(0);
  });
  app->run();
  driver.join();
  EXPECT_TRUE(dictation::native::APP.filled());
  // The notice goes in with phase first and arrives with its keys in alphabetical order; the
  // comparison is on text, so order matters.
  EXPECT_EQ(detail, R"({"account":"<b>","failed":false,"generation":2,"phase":"idle","result":null})");
}

}  // namespace
