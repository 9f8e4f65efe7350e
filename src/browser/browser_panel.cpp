/*
 * Carries out the panel commands for bounds, visibility, zoom, closing and status, and supplies
 * the reply slot, ticket check and URL rules that go with them. A command turns its optional id
 * into a web view through resolve, which falls back to the active panel, and treats a missing view
 * as nothing to do, not as an error. What is remembered per label lives in the state's record and
 * is cleared by forget once the view is closed. ReplySlot and TicketHolder are guarded by mutexes
 * of their own, apart from that record.
 */
#include "src/browser/browser_panel.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "edu-gateway/src/origin.hpp"
#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace browser_panel {

// ---- reply slot -------------------------------------------------------------------

bool ReplySlot::send(Outcome outcome) {
  {
    std::lock_guard lock(mutex_);
    // The first outcome stands: a second send, or one after close, is refused and changes nothing.
    if (outcome_ || closed_) return false;
    outcome_ = std::move(outcome);
  }
  // Notified after the lock is released, so a woken waiter need not block on it again.
  changed_.notify_all();
  return true;
}

void ReplySlot::close() {
  {
    std::lock_guard lock(mutex_);
    // An outcome sent earlier survives closing, since wait looks at outcome_ before closed_.
    closed_ = true;
  }
  changed_.notify_all();
}

ReplySlot::Wait ReplySlot::wait(std::chrono::milliseconds limit, Outcome& out) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and an answer that came before the wait began, which
  // returns at once.
  changed_.wait_for(lock, limit, [&] { return outcome_ || closed_; });
  if (outcome_) {
    // Copied, not moved: the slot stays answered, so send keeps refusing and another wait gets the
    // same outcome. In the other two cases out is left untouched.
    out = *outcome_;
    return Wait::answered;
  }
  return closed_ ? Wait::closed : Wait::waiting;
}

// ---- ticket holder ----------------------------------------------------------------

bool TicketHolder::admits() const {
  std::lock_guard lock(mutex_);
  // Without a ticket everything is admitted. With one, AUTHORITY must be exactly twice its epoch:
  // a ticket of epoch 3 is admitted at 6 and refused at 5, 7 or 8.
  return !ticket_ || computer::control::AUTHORITY.load() == ticket_->epoch() * 2;
}

void TicketHolder::clear() {
  std::lock_guard lock(mutex_);
  ticket_.reset();
}

bool TicketHolder::holds() const {
  std::lock_guard lock(mutex_);
  return ticket_.has_value();
}

// ---- pure rules -------------------------------------------------------------------

std::string_view trim_unicode(std::string_view text) { return support::utf8::trim(text); }

// ASCII letters and digits stay, and every other character becomes one hyphen however many bytes
// it has: "tab 1/é" gives the prefix followed by "tab-1--".
std::string browser_label(std::string_view id) {
  std::string label(kLabelPrefix);
  for (std::size_t at = 0; at < id.size();) {
    const auto c = static_cast<unsigned char>(id[at]);
    // The unsigned value keeps isalnum defined for bytes above 127, and the second test keeps
    // those bytes out whatever the locale says.
    if (std::isalnum(c) && c < 0x80) {
      label.push_back(static_cast<char>(c));
      ++at;
      continue;
    }
    label.push_back('-');
    const auto length = support::utf8::sequence_length(id, at);
    // A length of 0 still advances one byte, or the loop would never end.
    at += length == 0 ? 1 : length;
  }
  return label;
}

support::Result<std::string> normalize_browser_url(std::string_view text) {
  const auto trimmed = trim_unicode(text);
  if (trimmed.empty()) return support::fail(std::string(kEmptyUrl));
  if (support::ascii::istarts_with(trimmed, "http://") || support::ascii::istarts_with(trimmed, "https://")) {
    return std::string(trimmed);
  }
  return support::fail(fmt::format("{}{}", kUnsupportedScheme, trimmed));
}

support::Result<std::string> parse_browser_url(std::string_view text) {
  auto normalized = normalize_browser_url(text);
  if (!normalized) return normalized;
  const auto url = edu_gateway::Url::parse(*normalized);
  // A matching scheme is not enough: the text must also parse and name a host. The result is the
  // parser's serialization, which may differ from the input.
  if (!url || url->host().empty()) return support::fail(fmt::format("invalid URL: {}", *normalized));
  return url->serialize();
}

std::string open_url(BrowserPanelState::Record& record, const std::string& label, const std::string& url) {
  // A pending URL wins over the remembered page and the requested one. It is cleared as it is
  // read, so it serves a single open.
  if (auto pending = std::exchange(record.pending_url, std::nullopt)) return *pending;
  // Only a page the panel can load again: a remembered about:blank would leave
  // an id that no open could ever reopen.
  if (const auto it = record.urls.find(label); it != record.urls.end() && normalize_browser_url(it->second)) {
    return it->second;
  }
  return url;
}

std::shared_ptr<host::Webview> resolve(host::App& app, BrowserPanelState& state, const std::optional<std::string>& id) {
  // Only an absent id means the active panel; an empty one is still an id and yields the bare
  // prefix as label.
  const auto label =
      id ? std::optional(browser_label(*id)) : state.with([](BrowserPanelState::Record& r) { return r.active_label; });
  if (!label) return nullptr;
  return app.webview(*label);
}

void forget(BrowserPanelState& state, const std::string& label) {
  state.with([&](BrowserPanelState::Record& r) {
    r.titles.erase(label);
    r.urls.erase(label);
    r.loaded.erase(label);
    // Closing a background panel must not clear the active one.
    if (r.active_label == label) r.active_label.reset();
  });
}

host::Geometry geometry_of(const BrowserBounds& bounds) {
  auto whole = [](double v) {
    // NaN and infinities become 0, and the clamp keeps the rest within int, because converting a
    // double outside its range is undefined.
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(std::clamp(std::round(v), -1e9, 1e9));
  };
  // Width and height never fall below 1. The outer max is needed as well: a NaN passes the inner
  // one and comes out of whole as 0. A width of 0.4 gives 1, one of 640.5 gives 641.
  return host::Geometry{whole(bounds.x), whole(bounds.y), std::max(1, whole(std::max(bounds.width, 1.0))),
                        std::max(1, whole(std::max(bounds.height, 1.0)))};
}

support::Status set_panel_bounds(host::Webview& webview, const BrowserBounds& bounds) {
  if (webview.is_closed()) return support::fail("the web view is closed");
  webview.set_bounds(geometry_of(bounds));
  return support::ok();
}

// ---- committed URL ------------------------------------------------------------------

namespace current_url {

support::Status read(host::Webview& webview, std::function<void(std::optional<std::string>)> consumer) {
  if (!webview.read_committed_url(std::move(consumer))) return support::fail(std::string(kPageUnavailable));
  return support::ok();
}

runtime::Task<support::Result<std::optional<std::string>>> current(std::shared_ptr<host::Webview> webview) {
  auto [tx, rx] = runtime::oneshot<std::optional<std::string>>();
  // std::function needs a callable it can copy, so the lambda shares the sender through a pointer
  // instead of owning it.
  auto sender = std::make_shared<runtime::OneshotSender<std::optional<std::string>>>(std::move(tx));
  if (auto read_status = read(*webview,
                              [sender](std::optional<std::string> url) {
                                // An empty URL is reported as none, so callers have one case to
                                // test.
                                if (url && url->empty()) url.reset();
                                sender->send(std::move(url));
                              });
      !read_status) {
    co_return support::fail(read_status.error());
  }
  sender.reset();  // the consumer holds the only sender now
  auto clock = support::Clock::system();
  auto waiting = runtime::with_timeout(clock, std::chrono::seconds(5), rx.recv());
  auto reply = co_await std::move(waiting);
  // The reply has three layers: none at all after five seconds, one without a value when the
  // sender went away unused, and otherwise the URL, itself empty when the page has none.
  if (!reply) co_return support::fail(std::string(kPageSilent));
  if (!*reply) co_return support::fail(std::string(kPageClosed));
  co_return std::move(**reply);
}

}  // namespace current_url

// ---- commands -----------------------------------------------------------------------

runtime::Task<support::Status> browser_panel_set_bounds(host::App& app, commands::State<BrowserPanelState> state,
                                                        std::optional<std::string> id, BrowserBounds bounds) {
  auto webview = resolve(app, *state, id);
  if (!webview) co_return support::ok();
  co_return set_panel_bounds(*webview, bounds);
}

runtime::Task<support::Status> browser_panel_set_visible(host::App& app, commands::State<BrowserPanelState> state,
                                                         std::optional<std::string> id, bool visible) {
  if (auto webview = resolve(app, *state, id)) webview->set_visible(visible);
  co_return support::ok();
}

runtime::Task<support::Status> browser_panel_set_zoom(host::App& app, commands::State<BrowserPanelState> state,
                                                      std::optional<std::string> id, double zoom) {
  auto webview = resolve(app, *state, id);
  if (!webview) co_return support::ok();
  // NaN is replaced first because clamp would let it through. A zoom of 0.05 becomes 0.2, and
  // infinity becomes 10.
  const double factor = std::isnan(zoom) ? 1.0 : std::clamp(zoom, 0.2, 10.0);
  co_return webview->set_zoom(factor);
}

runtime::Task<support::Status> browser_panel_close(host::App& app, commands::State<BrowserPanelState> state,
                                                   std::optional<std::string> id) {
  auto webview = resolve(app, *state, id);
  if (!webview) co_return support::ok();
  // Copied before closing, since forget needs the label afterwards.
  const auto label = webview->label();
  webview->close();
  forget(*state, label);
  co_return support::ok();
}

runtime::Task<support::Result<std::optional<std::string>>> browser_panel_status(
    host::App& app, commands::State<BrowserPanelState> state, std::optional<std::string> id) {
  auto webview = resolve(app, *state, id);
  if (!webview) co_return std::optional<std::string>{};
  // The view is moved into the coroutine's parameter, which keeps it alive while the answer is
  // awaited.
  auto reading = current_url::current(std::move(webview));
  co_return co_await std::move(reading);
}

}  // namespace browser_panel
