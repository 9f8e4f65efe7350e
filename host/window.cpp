#include "host/window.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "host/app.hpp"

namespace host {

std::string dom_event_script(std::string_view name, const support::json::Json& detail) {
  const auto name_json = support::json::script_safe(support::json::Json(std::string(name)));
  return fmt::format("window.dispatchEvent(new CustomEvent({}, {{ detail: {} }}));", name_json,
                     support::json::script_safe(detail));
}

// ---- Webview ----------------------------------------------------------------

Webview::Webview(std::weak_ptr<App> app, std::weak_ptr<Window> window, WebviewOptions options,
                 std::uint64_t instance_id)
    : app_(std::move(app)), window_(std::move(window)), label_(std::move(options.label)), instance_id_(instance_id) {
  page_.url = std::move(options.url);
  page_.page_start_scripts = std::move(options.page_start_scripts);
  bounds_ = options.bounds;
}

template <class F>
void Webview::update(F f) {
  {
    std::lock_guard lock(mutex_);
    f(page_);
  }
  changed_.notify_all();
}

std::shared_ptr<Window> Webview::window() const {
  auto w = window_.lock();
  if (w && w->is_closed()) return nullptr;
  return w;
}

bool Webview::is_window_webview() const {
  auto w = window_.lock();
  return w && w->label() == label_;
}

std::string Webview::url() const {
  std::lock_guard lock(mutex_);
  return page_.url;
}

support::Status Webview::navigate(std::string url) {
  support::Status result = support::ok();
  update([&](PageRecord& page) {
    if (page.closed) {
      result = support::fail("the web view is closed");
      return;
    }
    page.url = std::move(url);
    ++page.loads;
    page.channels.clear();
  });
  return result;
}

support::Status Webview::reload() {
  auto current = url();
  return navigate(std::move(current));
}

support::Status Webview::eval(std::string script) {
  support::Status result = support::ok();
  update([&](PageRecord& page) {
    if (page.closed) {
      result = support::fail("the web view is closed");
      return;
    }
    page.evaluated_scripts.push_back(std::move(script));
  });
  return result;
}

support::Status Webview::dispatch_dom_event(std::string_view name, const support::json::Json& detail) {
  return eval(dom_event_script(name, detail));
}

Geometry Webview::bounds() const {
  std::lock_guard lock(mutex_);
  return bounds_;
}

void Webview::set_bounds(Geometry bounds) {
  std::lock_guard lock(mutex_);
  bounds_ = bounds;
}

bool Webview::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

void Webview::set_visible(bool visible) {
  std::lock_guard lock(mutex_);
  visible_ = visible;
}

bool Webview::is_closed() const {
  std::lock_guard lock(mutex_);
  return page_.closed;
}

void Webview::close() {
  if (is_window_webview()) {
    if (auto w = window_.lock()) w->destroy();
    return;
  }
  if (is_closed()) return;
  if (auto w = window_.lock()) w->remove_child(*this);
  mark_closed();
  if (auto a = app_.lock()) a->release_label(label_);
}

Webview::PageRecord Webview::page() const {
  std::lock_guard lock(mutex_);
  return page_;
}

bool Webview::wait_page(const std::function<bool(const PageRecord&)>& ready, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return ready(page_); });
}

std::uint32_t Webview::page_create_channel() {
  std::uint32_t number = 0;
  update([&](PageRecord& page) {
    number = next_channel_++;
    page.channels[number];
  });
  return number;
}

void Webview::deliver_event(const Event& event) {
  update([&](PageRecord& page) {
    if (!page.closed) page.events.push_back(event);
  });
}

support::Status Webview::deliver_channel_message(std::uint32_t channel, std::uint64_t page_load,
                                                 support::json::Json message) {
  support::Status result = support::ok();
  update([&](PageRecord& page) {
    const auto it = page.channels.find(channel);
    if (page.closed || page.loads != page_load || it == page.channels.end()) {
      result = support::fail(fmt::format("channel {} is closed", channel));
      return;
    }
    it->second.push_back(std::move(message));
  });
  return result;
}

std::uint64_t Webview::page_load() const {
  std::lock_guard lock(mutex_);
  return page_.loads;
}

void Webview::mark_closed() {
  update([](PageRecord& page) {
    page.closed = true;
    page.channels.clear();
  });
}

// ---- Window -------------------------------------------------------------------

Window::Window(std::weak_ptr<App> app, WindowOptions options, std::uint64_t instance_id)
    : app_(std::move(app)),
      label_(std::move(options.label)),
      instance_id_(instance_id),
      title_(std::move(options.title)),
      visible_(options.visible),
      focused_(options.focused && options.visible),
      geometry_(options.geometry) {}

void Window::attach(std::shared_ptr<Webview> own) {
  std::lock_guard lock(mutex_);
  webviews_.insert(webviews_.begin(), std::move(own));
}

std::shared_ptr<Webview> Window::webview() const {
  std::lock_guard lock(mutex_);
  for (const auto& w : webviews_) {
    if (w->label() == label_) return w;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Webview>> Window::webviews() const {
  std::lock_guard lock(mutex_);
  return webviews_;
}

support::Result<std::shared_ptr<Webview>> Window::add_child_webview(WebviewOptions options) {
  auto app = app_.lock();
  if (!app) return support::fail("the application has ended");
  if (is_closed()) return support::fail(fmt::format("window {} is closed", label_));
  if (options.label.empty()) return support::fail("a web view needs a label");
  if (!app->claim_label(options.label)) {
    return support::fail(fmt::format("a window or web view labelled `{}` already exists", options.label));
  }
  auto scripts = app->plugin_page_start_scripts();
  scripts.insert(scripts.end(), options.page_start_scripts.begin(), options.page_start_scripts.end());
  options.page_start_scripts = std::move(scripts);
  auto webview = std::make_shared<Webview>(app, weak_from_this(), std::move(options), app->next_instance_id());
  {
    std::lock_guard lock(mutex_);
    webviews_.push_back(webview);
  }
  app->webview_created(*webview);
  return webview;
}

void Window::remove_child(const Webview& child) {
  std::lock_guard lock(mutex_);
  std::erase_if(webviews_, [&](const auto& w) { return w.get() == &child; });
}

std::string Window::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

void Window::set_title(std::string title) {
  std::lock_guard lock(mutex_);
  title_ = std::move(title);
}

bool Window::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

void Window::show() {
  std::lock_guard lock(mutex_);
  visible_ = true;
}

void Window::hide() {
  std::lock_guard lock(mutex_);
  visible_ = false;
  focused_ = false;
}

bool Window::is_focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

void Window::set_focus() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    visible_ = true;
    focused_ = true;
  }
  if (auto app = app_.lock()) app->window_focused(*this);
}

void Window::set_focused(bool focused) {
  std::lock_guard lock(mutex_);
  focused_ = focused;
}

Geometry Window::geometry() const {
  std::lock_guard lock(mutex_);
  return geometry_;
}

void Window::set_geometry(Geometry geometry) {
  std::lock_guard lock(mutex_);
  geometry_ = geometry;
}

bool Window::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool Window::close() {
  std::vector<CloseRequested> listeners;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    listeners = close_requested_;
  }
  CloseRequest request;
  for (auto& l : listeners) l(*this, request);
  if (request.prevented()) return false;
  destroy();
  return true;
}

void Window::destroy() {
  std::vector<std::shared_ptr<Webview>> webviews;
  std::vector<Destroyed> listeners;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    visible_ = false;
    focused_ = false;
    webviews = webviews_;
    listeners = destroyed_;
  }
  auto app = app_.lock();
  for (auto& w : webviews) {
    w->mark_closed();
    if (app) app->release_label(w->label());
  }
  for (auto& l : listeners) l(*this);
  if (app) app->window_destroyed(*this);
}

void Window::on_close_requested(CloseRequested listener) {
  std::lock_guard lock(mutex_);
  close_requested_.push_back(std::move(listener));
}

void Window::on_destroyed(Destroyed listener) {
  std::lock_guard lock(mutex_);
  destroyed_.push_back(std::move(listener));
}

}  // namespace host
