// The real-window pet tests' fixture (the WebKitGTK backend on an Xvfb of the
// test process's own): the application, the main thread's answers, scripts in
// real pages and commands called from the main page through its channel.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/webkitgtk/backend.hpp"
#include "src/config/context.hpp"
#include "src/pet/companion_window.hpp"
#include "tests/harness/real_app.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

namespace test_support {

class RealPetApp : public ::testing::Test {
 protected:
  using Json = support::json::Json;

  void SetUp() override {
    const auto xvfb = test_support::find_xvfb();
    if (!xvfb) GTEST_SKIP() << "no Xvfb binary on PATH: the real-window tests need one (Debian package xvfb)";
    const auto display = test_support::shared_display(*xvfb);
    ASSERT_TRUE(display) << "Xvfb did not start: " << display.error();
    display_ = *display;
    test_support::use_display(*display);
    companion_window::testing::reset();
    auto app = test_support::real_app(test_support::dirs_under(scratch_.path()));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }
  void TearDown() override { companion_window::testing::reset(); }

  void run(const std::function<void()>& drive) { test_support::drive_app(*app_, drive); }

  template <class T>
  std::optional<T> on_main(std::function<T()> f) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    app_->post_to_main([f, promise] { promise->set_value(f()); });
    if (future.wait_for(waits::bound()) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  support::Result<std::string> evaluate(const std::string& label, const std::string& script) {
    auto promise = std::make_shared<std::promise<support::Result<std::string>>>();
    auto future = promise->get_future();
    app_->post_to_main([this, label, script, promise] {
      auto webview = app_->webview(label);
      if (!webview) return promise->set_value(support::fail("no web view " + label));
      host::webkitgtk::evaluate(*webview, script, [promise](auto value) { promise->set_value(std::move(value)); });
    });
    if (future.wait_for(waits::bound()) != std::future_status::ready) return support::fail("the main thread did not answer");
    return future.get();
  }

  // Evaluates `script` until it gives a text that is not empty (bounded).
  std::string wait_for(const std::string& label, const std::string& script) {
    std::string value;
    const bool given = waits::until([&] {
      auto answer = evaluate(label, script);
      if (answer) value = std::move(*answer);
      return answer && !value.empty() && value != "undefined";
    });
    return given ? value : std::string();
  }
  // Waits until the page of `label` has loaded, before a script is evaluated in it.
  bool page_ready(const std::string& label) {
    return wait_for(label, "document.readyState === 'complete' && location.href !== 'about:blank' && window.__RIDAVAVOVIZ__ ? 'ready' : ''") == "ready";
  }

  // Calls `command` from the main page through its channel; the reply's JSON
  // text, or "error: ..." (bounded).
  std::string call_from_main(const std::string& command, const Json& args, const std::string& slot) {
    const auto started = evaluate(
        "main", "window.__RIDAVAVOVIZ__.invoke(" + Json(command).dump() + ", " + args.dump() +
                    ").then((v) => { document.body.dataset." + slot + " = JSON.stringify(v === undefined ? null : v); }, "
                    "(e) => { document.body.dataset." + slot + " = 'error: ' + String(e); }); 'called'");
    if (!started) return "error: " + started.error();
    return wait_for("main", "document.body.dataset." + slot + " || ''");
  }

  void open_main() {
    on_main<bool>([this] {
      host::WindowOptions options;
      options.label = "main";
      options.url = context::asset_origin() + "/index.html";
      options.title = "Orvella Edu";
      options.geometry = host::Geometry{40, 40, 700, 500};
      return static_cast<bool>(app_->create_window(std::move(options)));
    });
    ASSERT_EQ(wait_for("main", "document.body && document.body.dataset.replied || ''"), "ok");
  }

  std::string display_;
  test_support::ScratchDir scratch_;
  std::shared_ptr<host::App> app_;
};

}  // namespace test_support
