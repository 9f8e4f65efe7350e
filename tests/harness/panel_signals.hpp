// The engine's side of a panel view for tests: fires the view's signals
// (host::PanelEvents) on the main thread, as the engine would, and waits until
// they and the main-thread work they posted have run.
//
//   test_support::PanelSignals engine(app.shared(), panel_webview);
//   engine.load(true, "https://example.org/");
//   engine.private_message("__OV_BROWSER_RESULT__:{...}");
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/app.hpp"

namespace test_support {

class PanelSignals {
 public:
  PanelSignals(std::shared_ptr<host::App> app, std::shared_ptr<host::Webview> webview);

  void title(const std::string& title);
  // A script of the view's private world posts `text` to the core.
  void private_message(const std::string& text);
  // A load starts at `url` (the page commits it) or finishes.
  void load(bool finished, const std::string& url);
  // Whether the view lets a navigation to `url` happen.
  bool navigation(const std::string& url);
  void new_window(const std::string& url);
  std::optional<std::string> download_started(const std::string& url);
  void download_finished(const std::string& url, const std::optional<std::string>& path, bool success);

 private:
  template <class F>
  auto on_main(F f) -> decltype(f());
  void settle();
  std::shared_ptr<host::App> app_;
  std::shared_ptr<host::Webview> webview_;
};

}  // namespace test_support
