// What a driver thread of a real-window test does to the App's main loop and
// its pages: run a step on the main thread and wait for its answer, evaluate a
// script in a web view, wait until a script gives something. Only tests that
// link the WebKitGTK backend include this.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/app.hpp"
#include "host/webkitgtk/backend.hpp"
#include "support/result.hpp"
#include "tests/harness/waits.hpp"

namespace test_support {

// Runs `f` on the main thread and waits (within the suite's bound) for what it
// hands back; none when the main thread did not answer in time.
template <class T>
std::optional<T> on_main(host::App& app, std::function<void(std::function<void(T)>)> f) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  app.post_to_main([f, promise] { f([promise](T value) { promise->set_value(std::move(value)); }); });
  if (future.wait_for(waits::bound()) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The value `script` gives in the web view `label`, as text.
inline support::Result<std::string> evaluate(host::App& app, const std::string& label, const std::string& script) {
  auto value = on_main<support::Result<std::string>>(
      app,
      [&app, label, script](auto done) {
        auto webview = app.webview(label);
        if (!webview) return done(support::fail("no web view " + label));
        host::webkitgtk::evaluate(*webview, script, std::move(done));
      });
  if (!value) return support::fail("the main thread did not answer");
  return std::move(*value);
}

// Evaluates `script` until it gives something other than an empty text
// (within the suite's bound); the empty text when it never does.
inline std::string wait_for(host::App& app, const std::string& label, const std::string& script) {
  std::string value;
  const bool given = waits::until([&] {
    auto answer = evaluate(app, label, script);
    if (answer) value = std::move(*answer);
    return answer && !value.empty();
  });
  return given ? value : std::string();
}

// Waits until the page of the web view `label` has loaded (its document is
// complete and the command channel is in place), so that a script evaluated
// next runs in that page and not in the one before it; whether it did.
inline bool page_ready(host::App& app, const std::string& label) {
  return wait_for(app, label,
                  "document.readyState === 'complete' && location.href !== 'about:blank' && window.__RIDAVAVOVIZ__ ? 'ready' : ''") == "ready";
}

}  // namespace test_support
