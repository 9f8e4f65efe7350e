#include "tests/harness/panel_signals.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "tests/harness/fake_page_record.hpp"

namespace test_support {

PanelSignals::PanelSignals(std::shared_ptr<host::App> app, std::shared_ptr<host::Webview> webview)
    : app_(std::move(app)), webview_(std::move(webview)) {
  if (!webview_ || !webview_->panel()) ADD_FAILURE() << "not a panel view";
}

template <class F>
auto PanelSignals::on_main(F f) -> decltype(f()) {
  using R = decltype(f());
  std::promise<R> done;
  auto answer = done.get_future();
  app_->post_to_main([&] {
    if constexpr (std::is_void_v<R>) {
      f();
      done.set_value();
    } else {
      done.set_value(f());
    }
  });
  // Bounds a hung main thread only: a signal carrying megabytes of title takes
  // seconds under the sanitizers on a loaded machine.
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the main thread did not run the signal";
    std::abort();  // the posted job refers to this frame
  }
  return answer.get();
}

// Work the signal posted to the main thread (a read of the committed URL) runs too.
void PanelSignals::settle() {
  for (int round = 0; round < 3; ++round) on_main([] {});
}

void PanelSignals::title(const std::string& title) {
  on_main([&] { webview_->panel()->events.title_changed(title); });
  settle();
}

void PanelSignals::private_message(const std::string& text) {
  on_main([&] { webview_->panel()->events.private_message(text); });
  settle();
}

void PanelSignals::load(bool finished, const std::string& url) {
  if (!finished) {
    if (auto* page = recorded_page(*webview_); page && page->record().url != url) {
      webview_->page_navigated(url);
      page->left_for(url);
    }
  }
  on_main([&] { webview_->panel()->events.load_changed(finished, url); });
  settle();
}

bool PanelSignals::navigation(const std::string& url) {
  return on_main([&] { return webview_->panel()->events.navigation(url); });
}

void PanelSignals::new_window(const std::string& url) {
  on_main([&] { webview_->panel()->events.new_window(url); });
  settle();
}

std::optional<std::string> PanelSignals::download_started(const std::string& url) {
  return on_main([&] { return webview_->panel()->events.download_started(url); });
}

void PanelSignals::download_finished(const std::string& url, const std::optional<std::string>& path, bool success) {
  on_main([&] { webview_->panel()->events.download_finished(url, path, success); });
}

}  // namespace test_support
