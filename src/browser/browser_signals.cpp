/*
 * Opens panel views on the main thread and turns what their pages do into registry entries and
 * front-end events. The open command makes a ticket holder and gives it to the view's callbacks,
 * so navigation and load signals consult the same ticket as the open. Load signals write the
 * committed URL and the loaded flag under the panel's label, which later commands read back.
 * Commands that act on a page first resolve an id to its view, while the loaded query works from
 * the registry alone.
 */
#include "src/browser/browser_signals.hpp"

#include <fmt/format.h>

#include "edu-gateway/src/origin.hpp"
#include "src/browser/browser_download.hpp"
#include "src/browser/browser_eval.hpp"
#include "src/guards/profile.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace browser_panel {

namespace fs = std::filesystem;

namespace {

using OrderedJson = support::json::OrderedJson;

// Where a panel keeps its website data while no private profile is open.
constexpr std::string_view kDataFolder = "browser-panel";

// The event is dropped quietly when the application is already gone, which suits callbacks and
// download tasks that can outlive it.
void announce(const std::weak_ptr<host::App>& app, std::string_view name, const OrderedJson& payload) {
  if (auto shared = app.lock()) (void)shared->emit(name, payload);
}

// JSON text has to be UTF-8 and a file path need not be, so bad bytes are replaced here; the
// result is for display and may differ from the real path. No path becomes null.
OrderedJson path_text(const std::optional<std::string>& path) {
  return path ? OrderedJson(support::utf8::lossy(*path)) : OrderedJson(nullptr);
}

}  // namespace

// The scheme is judged before the ticket, so a file URL is refused even when the ticket would
// admit it, and text that does not parse is refused outright. "about" passes here although the
// panel URL rule refuses it as an address to open.
bool allows_navigation(std::string_view url, const TicketHolder& tickets) {
  const auto parsed = edu_gateway::Url::parse(url);
  if (!parsed) return false;
  const auto& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "about") return false;
  return tickets.admits();
}

// The callbacks hold the application and the registry weakly and lock them at each call, so a view
// does not keep either alive. The ticket holder is shared strongly, because navigation must be
// able to ask it for as long as the view exists.
host::PanelEvents panel_events(const std::shared_ptr<host::App>& app, const std::shared_ptr<BrowserPanelState>& state,
                               const std::string& label, const std::shared_ptr<TicketHolder>& tickets) {
  const std::weak_ptr<host::App> weak = app;
  const std::weak_ptr<BrowserPanelState> registry = state;
  host::PanelEvents events;
  events.title_changed = [weak, registry, label](const std::string& title) {
    auto shared = weak.lock();
    auto panels = registry.lock();
    if (shared && panels) on_title_changed(*shared, *panels, label, title);
  };
  events.private_message = [weak, registry, label](const std::string& text) {
    auto shared = weak.lock();
    auto panels = registry.lock();
    if (shared && panels) on_private_message(*shared, *panels, label, text);
  };
  events.navigation = [tickets](const std::string& url) { return allows_navigation(url, *tickets); };
  // A page's request for a new window makes no view here: the URL is loaded in the same panel and
  // then announced as the page gave it. URLs that break the http(s) rule are ignored without an
  // event. The event still goes out when the panel's view can no longer be found.
  events.new_window = [weak, label](const std::string& url) {
    auto shared = weak.lock();
    if (!shared || !normalize_browser_url(url)) return;
    if (auto panel = shared->webview(label)) {
      if (auto parsed = parse_browser_url(url)) (void)panel->navigate(*parsed);
    }
    (void)shared->emit(kOpenTabEvent, OrderedJson(url));
  };
  // One Downloads object is shared by the start and finish callbacks, since the finish side asks
  // it whether a file is one that it staged.
  auto downloads = std::make_shared<Downloads>(
      app->dirs().app_cache.empty() ? fs::path() : app->dirs().app_cache / kDownloadStagingFolder);
  events.download_started = [weak, downloads](const std::string& url) -> std::optional<std::string> {
    auto shared = weak.lock();
    if (!shared) return std::nullopt;
    auto folder = downloads_folder(shared->dirs().home);
    auto started = folder ? downloads->start(*folder, download_name(url))
                          : support::Result<Downloads::Started>(std::unexpected(folder.error()));
    // A failed start is announced as a finished download with a null path and false, with no
    // download event before it.
    if (!started) {
      support::log::warn(kLogTarget, "Browser download could not start", {{"error", started.error()}});
      (void)shared->emit(kDownloadFinishedEvent, OrderedJson::array({url, nullptr, false}));
      return std::nullopt;
    }
    (void)shared->emit(kDownloadEvent, OrderedJson::array({url, path_text(started->destination.string())}));
    // Two paths are in play: the front end was told the destination, while the engine is given the
    // staging file to write.
    return started->engine_file.string();
  };
  events.download_finished = [weak, downloads](const std::string& url, const std::optional<std::string>& path,
                                               bool success) {
    // Without a path, or with a file this object did not stage, there is nothing to move, so the
    // engine's own report is passed on at once.
    if (!path || !downloads->owns(*path)) {
      announce(weak, kDownloadFinishedEvent, OrderedJson::array({url, path_text(path), success}));
      return;
    }
    // Moving the file may mean copying it: off the main thread, announced once done.
    runtime::spawn(
        [weak, downloads, url, engine_file = *path, success]() -> runtime::Task<void> {
          const auto finished = co_await runtime::blocking([&] { return downloads->finish(engine_file, success); });
          // The path and success announced are those of the move, not the engine's: a download the
          // engine completed can still be reported as failed if finishing it fails.
          announce(weak, kDownloadFinishedEvent,
                   OrderedJson::array({url, path_text(finished.path.string()), finished.success}));
        },
        "browser download");
  };
  events.load_changed = [weak, registry, label, tickets](bool finished, const std::string& url) {
    auto shared = weak.lock();
    auto webview = shared ? shared->webview(label) : nullptr;
    // The signal's URL is not recorded; the view is asked for its committed URL and the registry
    // is updated in the consumer. A view that is gone and a read that is refused end in the same
    // warning, with the registry unchanged.
    auto read = webview ? current_url::read(
                              *webview,
                              [weak, registry, label, tickets, finished, url](std::optional<std::string> committed) {
                                auto panels = registry.lock();
                                if (!committed || committed->empty() || !panels) return;
                                // The ticket is let go only when the load has finished and the
                                // committed URL equals the signal's text exactly. If the signal
                                // names page A but page B is committed, B is recorded as loaded
                                // and the ticket stays. Clearing happens outside the registry's
                                // lock because the two locks must not be held together.
                                if (finished && *committed == url) tickets->clear();
                                panels->with([&](BrowserPanelState::Record& r) {
                                  r.urls[label] = *committed;
                                  r.loaded[label] = finished;
                                });
                                // Sent after the registry's lock is released, so a listener that
                                // queries the panel finds the new URL and flag already stored.
                                if (finished) {
                                  announce(weak, kLoadedEvent, OrderedJson::array({label, *committed}));
                                }
                              })
                        : support::fail(std::string(kPageUnavailable));
    if (!read) {
      support::log::warn(kLogTarget, "Browser committed URL was unavailable",
                         {{"error", std::string(kPageUnavailable)}});
    }
  };
  return events;
}

// ---- commands ---------------------------------------------------------------------

runtime::Task<support::Status> browser_panel_open(host::App& app, commands::State<BrowserPanelState> state,
                                                  std::string id, std::string url, BrowserBounds bounds,
                                                  std::optional<Epoch> control_epoch) {
  std::optional<computer::control::Ticket> ticket;
  // An epoch that is not granted ends the open before the registry is touched, so the active panel
  // and the waiting URL stay as they were.
  if (control_epoch) {
    auto granted = computer::control::Ticket::expected(app, control_epoch->value);
    if (!granted) co_return support::fail(granted.error());
    ticket = *granted;
  }
  auto holder = std::make_shared<TicketHolder>(ticket);
  const auto label = browser_label(id);
  // An open with an epoch loads exactly the URL it was given and leaves a waiting URL in place;
  // only an open without one goes through the registry's choice.
  const auto chosen =
      control_epoch ? url : state->with([&](BrowserPanelState::Record& r) { return open_url(r, label, url); });
  auto parsed = parse_browser_url(chosen);
  if (!parsed) co_return support::fail(parsed.error());
  // Set only after the URL has parsed, so a refused address does not change which panel commands
  // without an id reach.
  state->with([&](BrowserPanelState::Record& r) { r.active_label = label; });

  // An existing view is only placed and shown: the chosen URL is not loaded and the page keeps its
  // state.
  if (auto existing = app.webview(label)) {
    if (auto placed = set_panel_bounds(*existing, bounds); !placed) co_return placed;
    existing->set_visible(true);
    co_return support::ok();
  }
  auto shared = app.shared_from_this();
  auto panel_state = state.shared();
  // The closure runs later on the main thread, so it owns copies and shared pointers instead of
  // referring to the command's arguments.
  auto create = [shared, panel_state, holder, label, address = *parsed, bounds]() -> support::Status {
    auto main = shared->window("main");
    if (!main) return support::fail(std::string(kMainNotFound));
    auto view = std::make_shared<host::PanelView>();
    if (!private_storage::PROFILE.is_set()) view->data_dir = shared->dirs().app_data / kDataFolder;
    view->init_script = init_script();
    view->events = panel_events(shared, panel_state, label, holder);
    host::WebviewOptions options;
    options.label = label;
    options.url = address;
    options.bounds = geometry_of(bounds);
    options.panel = std::move(view);
    // Asked again here because control may have moved on between the grant and this turn of the
    // main thread; past this point the view exists and starts loading.
    if (!holder->admits()) return support::fail(std::string(kCancelled));
    auto webview = main->add_child_webview(std::move(options));
    if (!webview) return support::fail(fmt::format("adding the child web view failed: {}", webview.error()));
    return set_panel_bounds(**webview, bounds);
  };
  auto creating = app.run_on_main(std::move(create));
  auto created = co_await std::move(creating);
  // Two layers of failure: the outer one means the closure's result never arrived, the inner one
  // is the status the closure returned.
  if (!created) co_return support::fail(created.error());
  co_return *created;
}

runtime::Task<support::Status> browser_panel_navigate(host::App& app, commands::State<BrowserPanelState> state,
                                                      std::optional<std::string> id, std::string url,
                                                      std::optional<Epoch> control_epoch) {
  std::optional<computer::control::Ticket> ticket;
  if (control_epoch) {
    auto granted = computer::control::Ticket::expected(app, control_epoch->value);
    if (!granted) co_return support::fail(granted.error());
    ticket = *granted;
  }
  auto parsed = parse_browser_url(url);
  if (!parsed) co_return support::fail(parsed.error());
  // Control is checked a second time just before acting. This ticket lives only for the command
  // and is not put in the panel's holder.
  if (ticket) {
    if (auto still = ticket->check(); !still) co_return still;
  }
  auto webview = resolve(app, *state, id);
  if (!webview) co_return support::fail(std::string(kNotOpen));
  co_return webview->navigate(*parsed);
}

runtime::Task<support::Status> browser_panel_reload(host::App& app, commands::State<BrowserPanelState> state,
                                                    std::optional<std::string> id) {
  auto webview = resolve(app, *state, id);
  if (!webview) co_return support::fail(std::string(kNotOpen));
  co_return webview->reload();
}

runtime::Task<support::Status> browser_panel_history(host::App& app, commands::State<BrowserPanelState> state,
                                                     std::optional<std::string> id, bool forward) {
  auto webview = resolve(app, *state, id);
  if (!webview) co_return support::fail(std::string(kNotOpen));
  // History is moved by script in the page, so the status tells only how the evaluation call went;
  // at either end of the history the script does nothing.
  co_return webview->eval(forward ? "history.forward()" : "history.back()");
}

runtime::Task<support::Result<std::optional<std::string>>> browser_panel_title(host::App& app,
                                                                               commands::State<BrowserPanelState> state,
                                                                               std::optional<std::string> id) {
  // No panel, no recorded title and a blank title all give an empty answer, not an error.
  auto webview = resolve(app, *state, id);
  if (!webview) co_return std::optional<std::string>{};
  const auto label = webview->label();
  auto title = state->with([&](BrowserPanelState::Record& r) -> std::optional<std::string> {
    const auto it = r.titles.find(label);
    if (it == r.titles.end()) return std::nullopt;
    return it->second;
  });
  if (!title) co_return std::optional<std::string>{};
  // The trimmed text is a view into `title`, so it is copied out before returning: "  Home " gives
  // "Home", and three spaces give none.
  const auto trimmed = trim_unicode(*title);
  if (trimmed.empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::string(trimmed));
}

runtime::Task<support::Result<bool>> browser_panel_is_loaded(commands::State<BrowserPanelState> state,
                                                             std::optional<std::string> id) {
  // The label is computed without looking for a view, so an id never opened simply has no flag and
  // counts as not loaded. The id "a.b" is looked up as "ov-browser-panel-a-b".
  const auto label =
      id ? std::optional(browser_label(*id)) : state->with([](BrowserPanelState::Record& r) { return r.active_label; });
  if (!label) co_return false;
  co_return state->with([&](BrowserPanelState::Record& r) {
    const auto it = r.loaded.find(*label);
    return it != r.loaded.end() && it->second;
  });
}

}  // namespace browser_panel
