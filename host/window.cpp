/*
 * Keeps the host's record of windows and the web views in them, and forwards work to the platform
 * through a backend object held by each. A mutex in each object guards its stored state, and a
 * closed flag stops further use of the backend. A window holds shared pointers to its views, while
 * views hold only weak pointers back to the window and the owner. Both types are built first and
 * given their backend through attach_backend, which must happen before most calls. Window::destroy
 * closes the views, then the native window, then tells listeners and the owner.
 */
#include "host/window.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "host/backend.hpp"
#include "host/window_owner.hpp"

namespace host {

// Both values are serialized as JSON and spliced in as script literals, so quoting comes from the
// serializer. With the name ready and the detail {"n":1}, the result is window.dispatchEvent(new
// CustomEvent("ready", { detail: {"n":1} }));
std::string dom_event_script(std::string_view name, const support::json::Json& detail) {
  const auto name_json = support::json::script_safe(support::json::Json(std::string(name)));
  return fmt::format("window.dispatchEvent(new CustomEvent({}, {{ detail: {} }}));", name_json,
                     support::json::script_safe(detail));
}

// ---- Webview ----------------------------------------------------------------

Webview::Webview(std::weak_ptr<App> app, std::weak_ptr<WindowOwner> owner, std::weak_ptr<Window> window,
                 const WebviewOptions& options, std::uint64_t instance_id)
    : app_(std::move(app)),
      owner_(std::move(owner)),
      window_(std::move(window)),
      label_(options.label),
      instance_id_(instance_id),
      url_(options.url),
      bounds_(options.bounds),
      panel_(options.panel),
      navigation_filter_(options.navigation_filter) {}

Webview::~Webview() = default;

void Webview::attach_backend(std::unique_ptr<BackendWebview> page) {
  std::lock_guard lock(mutex_);
  backend_ = std::move(page);
}

// Gives null both when the window object is gone and when it still exists but has been closed.
std::shared_ptr<Window> Webview::window() const {
  auto w = window_.lock();
  if (w && w->is_closed()) return nullptr;
  return w;
}

// A window's own view is recognised by carrying the same label as the window. The weak pointer is
// locked directly rather than through window(), so the answer stays the same after the window
// closes.
bool Webview::is_window_webview() const {
  auto w = window_.lock();
  return w && w->label() == label_;
}

std::string Webview::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

support::Status Webview::navigate(std::string url) {
  std::lock_guard lock(mutex_);
  if (closed_) return support::fail("the web view is closed");
  // The filter runs before any state changes, so a refused URL leaves the current address, load
  // count and channels as they were. It is called with the mutex held.
  if (navigation_filter_ && !navigation_filter_(url)) return support::fail("the navigation was blocked");
  url_ = std::move(url);
  // A new load makes the old page's channels invalid: the count moves on and the set is emptied.
  // next_channel_ is not reset, so numbers are not handed out afresh from the start for the new
  // page.
  ++loads_;
  channels_.clear();
  backend_->navigate(url_);
  return support::ok();
}

support::Status Webview::reload() {
  std::lock_guard lock(mutex_);
  if (closed_) return support::fail("the web view is closed");
  ++loads_;
  channels_.clear();
  backend_->reload();
  return support::ok();
}

support::Status Webview::eval(std::string script) {
  std::lock_guard lock(mutex_);
  if (closed_) return support::fail("the web view is closed");
  backend_->eval(script);
  return support::ok();
}

support::Status Webview::eval_private(std::string script) {
  std::lock_guard lock(mutex_);
  if (closed_) return support::fail("the web view is closed");
  backend_->eval_private(script);
  return support::ok();
}

void Webview::evaluate(std::string script, std::function<void(support::Result<std::string>)> done) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      backend_->evaluate(script, std::move(done));
      return;
    }
  }
  // Reached only when the view is closed, since the other path has already moved the callback away
  // and returned. The lock is released by now, so the callback may call back into this view.
  done(support::fail("the web view is closed"));
}

bool Webview::on_screen() const {
  std::lock_guard lock(mutex_);
  return !closed_ && backend_->on_screen();
}

std::shared_ptr<SchedulingPreferences> Webview::scheduling_preferences() const {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  return backend_->scheduling_preferences();
}

support::Status Webview::dispatch_dom_event(std::string_view name, const support::json::Json& detail) {
  return eval(dom_event_script(name, detail));
}

Geometry Webview::bounds() const {
  std::lock_guard lock(mutex_);
  return bounds_;
}

// The bounds are remembered even after closing; only the backend call is skipped. set_zoom
// differs: it fails on a closed view and keeps the old value.
void Webview::set_bounds(Geometry bounds) {
  std::lock_guard lock(mutex_);
  bounds_ = bounds;
  if (!closed_) backend_->set_bounds(bounds);
}

bool Webview::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

void Webview::set_visible(bool visible) {
  std::lock_guard lock(mutex_);
  visible_ = visible;
  if (!closed_) backend_->set_visible(visible);
}

double Webview::zoom() const {
  std::lock_guard lock(mutex_);
  return zoom_;
}

support::Status Webview::set_zoom(double zoom) {
  std::lock_guard lock(mutex_);
  if (closed_) return support::fail("the web view is closed");
  zoom_ = zoom;
  backend_->set_zoom(zoom);
  return support::ok();
}

// A success status only means the read was posted to the main thread. The view may close before
// the task runs, so closure is checked again there and the consumer then receives an empty
// optional. The captured shared pointer keeps the view alive until the task has run.
support::Status Webview::read_committed_url(std::function<void(std::optional<std::string>)> consumer) {
  auto owner = owner_.lock();
  if (!owner || is_closed()) return support::fail("the web view is closed");
  owner->post_to_main([self = shared_from_this(), consumer = std::move(consumer)] {
    std::optional<std::string> url;
    {
      std::lock_guard lock(self->mutex_);
      if (!self->closed_) url = self->backend_->committed_url();
    }
    // Called outside the inner block so that the consumer runs without the mutex held.
    consumer(std::move(url));
  });
  return support::ok();
}

bool Webview::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Closing a window's own view destroys the whole window, which in turn marks this view closed. A
// child view is taken off the window's list first, and that drops the window's reference, so the
// caller must hold its own shared pointer across the call. The label is released last, once the
// view is closed.
void Webview::close() {
  if (is_window_webview()) {
    if (auto w = window_.lock()) w->destroy();
    return;
  }
  if (is_closed()) return;
  if (auto w = window_.lock()) w->remove_child(*this);
  mark_closed();
  if (auto owner = owner_.lock()) owner->release_label(label_);
}

std::uint32_t Webview::page_create_channel() {
  std::lock_guard lock(mutex_);
  const auto number = next_channel_++;
  // A closed view still returns a number, but it is not recorded, so later deliveries to it fail.
  if (!closed_) channels_.insert(number);
  return number;
}

// Registers a number chosen by the caller and keeps the counter above it, so later created
// channels do not collide. If the next number is 3, opening 7 moves it to 9 minus 1, that is 8;
// opening 2 leaves it at 3.
void Webview::page_open_channel(std::uint32_t number) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  channels_.insert(number);
  if (number >= next_channel_) next_channel_ = number + 1;
}

std::optional<std::uint32_t> Webview::page_create_channel(const std::function<bool(std::string_view url)>& admits) {
  std::lock_guard lock(mutex_);
  // The address check and the channel's creation happen under one lock, so the page cannot
  // navigate between them.
  if (closed_ || !admits(url_)) return std::nullopt;
  const auto number = next_channel_++;
  channels_.insert(number);
  return number;
}

void Webview::page_navigated(std::string url) {
  std::lock_guard lock(mutex_);
  // navigate() has already stored its URL and counted the load, so a report of that same URL
  // changes nothing. If the count is 4, navigate("a") makes it 5, a report of "a" keeps it at 5,
  // and a report of "b" makes it 6.
  if (closed_ || url == url_) return;
  url_ = std::move(url);
  ++loads_;
  channels_.clear();
}

void Webview::deliver_event(const Event& event) {
  std::lock_guard lock(mutex_);
  if (!closed_) backend_->deliver_event(event);
}

support::Status Webview::deliver_channel_message(std::uint32_t channel, std::uint64_t page_load,
                                                 const support::json::Json& message) {
  std::lock_guard lock(mutex_);
  // The sender passes the load count it saw when the channel was made. A message meant for an
  // earlier page is refused by that count, even if the new page has opened a channel with the same
  // number.
  if (closed_ || loads_ != page_load || !channels_.contains(channel)) {
    return support::fail(fmt::format("channel {} is closed", channel));
  }
  backend_->deliver_channel_message(channel, message);
  return support::ok();
}

std::uint64_t Webview::page_load() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

// May be called repeatedly: the flag is set before the backend is closed, and later calls return
// early, so the backend is closed once. The backend object itself is kept until the view is
// destroyed.
void Webview::mark_closed() {
  std::lock_guard lock(mutex_);
  channels_.clear();
  if (closed_) return;
  closed_ = true;
  backend_->close();
}

// ---- Window -------------------------------------------------------------------

Window::Window(std::weak_ptr<App> app, std::weak_ptr<WindowOwner> owner, const WindowOptions& options,
               std::uint64_t instance_id)
    : app_(std::move(app)),
      owner_(std::move(owner)),
      label_(options.label),
      instance_id_(instance_id),
      title_(options.title),
      visible_(options.visible),
      focused_(options.focused && options.visible),
      geometry_(options.geometry) {}

Window::~Window() = default;

void Window::attach_backend(std::unique_ptr<BackendWindow> window) {
  std::lock_guard lock(mutex_);
  backend_ = std::move(window);
}

// The view is created before its backend because the backend's spec carries a pointer to it. Its
// constructor copies what it needs from the options, which are moved into the spec only
// afterwards. If the owner is gone, the instance id is 0 and no own pages are passed.
std::shared_ptr<Webview> Window::place_webview(WebviewOptions options, bool own) {
  auto owner = owner_.lock();
  auto webview =
      std::make_shared<Webview>(app_, owner_, weak_from_this(), options, owner ? owner->next_instance_id() : 0);
  std::lock_guard lock(mutex_);
  auto own_pages = owner ? owner->own_pages() : nullptr;
  webview->attach_backend(backend_->add_webview(WebviewSpec{std::move(options), own, webview, std::move(own_pages)}));
  if (own) {
    // The window's own view goes to the front, so it precedes the children in webviews() whatever
    // the order of creation.
    webviews_.insert(webviews_.begin(), webview);
  } else {
    webviews_.push_back(webview);
  }
  return webview;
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
  auto owner = owner_.lock();
  if (!owner) return support::fail("the application has ended");
  if (is_closed()) return support::fail(fmt::format("window {} is closed", label_));
  if (options.label.empty()) return support::fail("a web view needs a label");
  // Claiming the label comes after the other checks, so a call that fails them leaves no label
  // reserved.
  if (!owner->claim_label(options.label)) {
    return support::fail(fmt::format("a window or web view labelled `{}` already exists", options.label));
  }
  // A panel view runs no plug-in script: they speak to the command channel,
  // which panel pages do not have.
  if (!options.panel) {
    auto scripts = owner->plugin_page_start_scripts();
    // Plug-in scripts run ahead of the view's own: plug-in scripts p1 and p2 with an option script
    // a give p1, p2, a.
    scripts.insert(scripts.end(), options.page_start_scripts.begin(), options.page_start_scripts.end());
    options.page_start_scripts = std::move(scripts);
  }
  auto webview = place_webview(std::move(options), false);
  owner->webview_created(*webview);
  return webview;
}

// Matches by address, not label, and only forgets the view without closing it. Once off the list,
// destroy() will not release its label a second time.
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
  if (!closed_) backend_->set_title(title_);
}

bool Window::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

void Window::show() {
  std::lock_guard lock(mutex_);
  visible_ = true;
  if (!closed_) backend_->set_visible(true);
}

// Unlike set_focus(), this leaves focused_ alone and does not notify the owner.
void Window::show_inactive() {
  std::lock_guard lock(mutex_);
  visible_ = true;
  if (!closed_) backend_->show_inactive();
}

void Window::unminimize() {
  std::lock_guard lock(mutex_);
  if (!closed_) backend_->unminimize();
}

bool Window::begin_move_drag() {
  std::lock_guard lock(mutex_);
  return !closed_ && backend_ && backend_->begin_move_drag();
}

support::Result<Monitor> Window::monitor() const {
  std::lock_guard lock(mutex_);
  if (closed_ || !backend_) return support::fail("the window is closed");
  auto monitor = backend_->monitor();
  if (!monitor) return support::fail("the window is on no display");
  return *monitor;
}

// The window keeps ownership, and the lock is gone once this returns, so the pointer must not
// outlive the window. Null means closed or not yet attached.
BackendWindow* Window::backend() const {
  std::lock_guard lock(mutex_);
  return closed_ ? nullptr : backend_.get();
}

support::Status Window::hide() {
  std::lock_guard lock(mutex_);
  if (closed_) return support::fail(fmt::format("window {} is closed", label_));
  // The backend goes first, so a failure returns before the flags change and they still describe a
  // shown window.
  TRY_STATUS(backend_->set_visible(false));
  visible_ = false;
  focused_ = false;
  return support::ok();
}

// Reports the recorded flag rather than asking the backend. It starts true only if the options ask
// for both focus and visibility: focused with visible off starts as false.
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
    backend_->focus();
  }
  // The owner is told after the lock is released, so it can query this window from its handler.
  if (auto owner = owner_.lock()) owner->window_focused(*this);
}

bool Window::is_minimized() const {
  std::lock_guard lock(mutex_);
  return !closed_ && backend_->minimized();
}

std::uint64_t Window::number() const {
  std::lock_guard lock(mutex_);
  return closed_ || !backend_ ? 0 : backend_->number();
}

bool Window::has_rgba_visual() const {
  std::lock_guard lock(mutex_);
  return !closed_ && backend_ && backend_->rgba_visual();
}

support::Status Window::set_material(WindowMaterial material) {
  std::lock_guard lock(mutex_);
  if (closed_ || !backend_) return support::fail("the window is closed");
  return backend_->set_material(material);
}

WindowMaterial Window::material() const {
  std::lock_guard lock(mutex_);
  return closed_ || !backend_ ? WindowMaterial::none : backend_->material();
}

// Only records the flag: neither the backend nor the owner hears of it.
void Window::set_focused(bool focused) {
  std::lock_guard lock(mutex_);
  focused_ = focused;
}

Geometry Window::geometry() const {
  std::lock_guard lock(mutex_);
  return geometry_;
}

support::Result<double> Window::scale_factor() const {
  std::lock_guard lock(mutex_);
  if (closed_) return support::fail(fmt::format("window {} is closed", label_));
  if (auto reported = backend_->scale_factor()) return *reported;
  // A backend that reports no scale is treated as unscaled.
  return 1.0;
}

support::Result<std::pair<int, int>> Window::outer_position() const {
  std::lock_guard lock(mutex_);
  if (closed_) return support::fail(fmt::format("window {} is closed", label_));
  if (auto reported = backend_->outer_position()) return *reported;
  // Without a reported position, the last geometry stored by set_geometry() or moved() is used.
  return std::pair{geometry_.x, geometry_.y};
}

support::Status Window::set_geometry(Geometry geometry) {
  std::lock_guard lock(mutex_);
  if (closed_) return support::fail(fmt::format("window {} is closed", label_));
  TRY_STATUS(backend_->set_geometry(geometry));
  geometry_ = geometry;
  return support::ok();
}

support::Result<std::pair<int, int>> Window::position() const {
  std::lock_guard lock(mutex_);
  if (closed_) return support::fail(fmt::format("window {} is closed", label_));
  if (auto told = backend_->position()) return *told;
  return std::pair{geometry_.x, geometry_.y};
}

bool Window::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Asks before closing. Every listener is called even after one has prevented the close, and false
// is returned only then. The list is copied so that listeners run without the lock and may change
// it or destroy the window themselves.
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

// The closed flag is set first under the lock, so a second or nested call returns at once and the
// teardown runs once. The views are copied, not moved, so webviews() still lists them afterwards,
// now closed.
void Window::destroy() {
  std::vector<std::shared_ptr<Webview>> webviews;
  std::vector<std::pair<ListenerId, Destroyed>> listeners;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    visible_ = false;
    focused_ = false;
    webviews = webviews_;
    // The listeners go with the window, and whatever they hold with them.
    listeners = std::move(destroyed_);
    destroyed_.clear();
    close_requested_.clear();
    moved_.clear();
  }
  // The lock is not held while views are closed and labels released. Views close before the native
  // window that contains them.
  auto owner = owner_.lock();
  for (auto& w : webviews) {
    w->mark_closed();
    if (owner) owner->release_label(w->label());
  }
  {
    std::lock_guard lock(mutex_);
    backend_->close();
  }
  // Listeners run after both backends are closed, so they see a closed window. The owner is told
  // last.
  for (auto& [id, l] : listeners) l(*this);
  if (owner) owner->window_destroyed(*this);
}

void Window::moved(Geometry geometry) {
  std::vector<Moved> listeners;
  {
    std::lock_guard lock(mutex_);
    // An unchanged geometry is ignored, so a report that matches what set_geometry() has already
    // stored calls no listeners.
    if (closed_ || geometry_ == geometry) return;
    geometry_ = geometry;
    listeners = moved_;
  }
  for (auto& l : listeners) l(*this);
}

// Records focus that is already there: it does what set_focus() does, but without asking the
// backend to focus.
void Window::focused_on_screen() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    visible_ = true;
    focused_ = true;
  }
  if (auto owner = owner_.lock()) owner->window_focused(*this);
}

void Window::on_close_requested(CloseRequested listener) {
  std::lock_guard lock(mutex_);
  close_requested_.push_back(std::move(listener));
}

// The returned id is the handle for remove_destroyed(). Listeners must be added before destroy()
// runs, since it takes the list once.
Window::ListenerId Window::on_destroyed(Destroyed listener) {
  std::lock_guard lock(mutex_);
  const ListenerId id = next_listener_++;
  destroyed_.emplace_back(id, std::move(listener));
  return id;
}

// An unknown id is ignored. Once destroy() has taken the list, nothing is found here, so a pending
// call can no longer be withdrawn.
void Window::remove_destroyed(ListenerId listener) {
  Destroyed gone;  // dropped after the lock: what it holds may reach this window
  std::lock_guard lock(mutex_);
  for (auto it = destroyed_.begin(); it != destroyed_.end(); ++it)
    if (it->first == listener) {
      gone = std::move(it->second);
      destroyed_.erase(it);
      break;
    }
}

std::size_t Window::destroyed_listeners() const {
  std::lock_guard lock(mutex_);
  return destroyed_.size();
}

void Window::on_moved(Moved listener) {
  std::lock_guard lock(mutex_);
  moved_.push_back(std::move(listener));
}

}  // namespace host
