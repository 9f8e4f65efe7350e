#include "src/browser/browser_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "edu-gateway/src/origin.hpp"
#include "src/browser/browser_eval.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace browser_panel {

namespace fs = std::filesystem;

namespace {

using OrderedJson = support::json::OrderedJson;

constexpr std::size_t kMaxNameLength = 180;
constexpr int kMaxCopyNumber = 999;

void announce(const std::weak_ptr<host::App>& app, std::string_view name, const OrderedJson& payload) {
  if (auto shared = app.lock()) (void)shared->emit(name, payload);
}

OrderedJson path_text(const std::optional<std::string>& path) {
  return path ? OrderedJson(support::utf8::lossy(*path)) : OrderedJson(nullptr);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL's last path segment, still percent-encoded; empty for a URL without
// a hierarchical path.
std::string last_segment(std::string_view text) {
  const auto url = edu_gateway::Url::parse(text);
  if (!url || !url->path().starts_with('/')) return {};
  const auto& path = url->path();
  return path.substr(path.rfind('/') + 1);
}

// Counts Unicode scalar values: the first `limit` of them.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    const auto length = support::utf8::sequence_length(text, at);
    at += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, at));
}

}  // namespace

bool allows_navigation(std::string_view url, const TicketHolder& tickets) {
  const auto parsed = edu_gateway::Url::parse(url);
  if (!parsed) return false;
  const auto& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "about") return false;
  return tickets.admits();
}

std::string download_name(std::string_view url) {
  const auto segment = std::string(trim_unicode(last_segment(url)));
  std::string bytes;
  for (std::size_t at = 0; at < segment.size(); ++at) {
    if (segment[at] == '%' && at + 2 < segment.size()) {
      const int high = hex_value(segment[at + 1]);
      const int low = hex_value(segment[at + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        at += 2;
        continue;
      }
    }
    bytes.push_back(segment[at]);
  }
  std::string name;
  for (const char c : support::utf8::lossy(bytes)) {
    if (c != '\0' && c != '/' && c != '\\') name.push_back(c);
  }
  const auto dots = name.find_first_not_of('.');
  const auto trimmed =
      std::string(trim_unicode(dots == std::string::npos ? std::string_view() : std::string_view(name).substr(dots)));
  if (trimmed.empty()) return "download";
  return first_characters(trimmed, kMaxNameLength);
}

std::optional<fs::path> unique_path(const fs::path& folder, std::string_view name) {
  auto reserve = [&](const std::string& candidate) -> std::optional<fs::path> {
    const auto path = folder / candidate;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return path;
  };
  const std::string plain(name);
  if (auto path = reserve(plain)) return path;
  const auto dot = plain.rfind('.');
  const bool split = dot != std::string::npos && dot != 0;
  const auto stem = split ? plain.substr(0, dot) : plain;
  const auto extension = split ? "." + plain.substr(dot + 1) : std::string();
  for (int n = 2; n <= kMaxCopyNumber; ++n) {
    if (auto path = reserve(fmt::format("{} ({}){}", stem, n, extension))) return path;
  }
  return std::nullopt;
}

fs::path downloads_folder(host::App& app) {
  const char* configured = std::getenv("XDG_DOWNLOAD_DIR");
  if (configured != nullptr && configured[0] == '/') return configured;
  std::error_code error;
  const auto home = app.dirs().home / "Downloads";
  if (!app.dirs().home.empty() && fs::is_directory(home, error)) return home;
  return fs::temp_directory_path(error);
}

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
  events.navigation = [tickets](const std::string& url) { return allows_navigation(url, *tickets); };
  events.new_window = [weak, label](const std::string& url) {
    auto shared = weak.lock();
    if (!shared || !normalize_browser_url(url)) return;
    if (auto panel = shared->webview(label)) {
      if (auto parsed = parse_browser_url(url)) (void)panel->navigate(*parsed);
    }
    (void)shared->emit(kOpenTabEvent, OrderedJson(url));
  };
  events.download_started = [weak](const std::string& url) -> std::optional<std::string> {
    auto shared = weak.lock();
    if (!shared) return std::nullopt;
    auto path = unique_path(downloads_folder(*shared), download_name(url));
    if (!path) {
      (void)shared->emit(kDownloadFinishedEvent, OrderedJson::array({url, nullptr, false}));
      return std::nullopt;
    }
    (void)shared->emit(kDownloadEvent, OrderedJson::array({url, path_text(path->string())}));
    return path->string();
  };
  events.download_finished = [weak](const std::string& url, const std::optional<std::string>& path, bool success) {
    announce(weak, kDownloadFinishedEvent, OrderedJson::array({url, path_text(path), success}));
  };
  events.load_changed = [weak, registry, label, tickets](bool finished, const std::string& url) {
    auto shared = weak.lock();
    auto webview = shared ? shared->webview(label) : nullptr;
    auto read = webview ? current_url::read(
                              *webview,
                              [weak, registry, label, tickets, finished, url](std::optional<std::string> committed) {
                                auto panels = registry.lock();
                                if (!committed || committed->empty() || !panels) return;
                                if (finished && *committed == url) tickets->clear();
                                panels->with([&](BrowserPanelState::Record& r) {
                                  r.urls[label] = *committed;
                                  r.loaded[label] = finished;
                                });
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
  co_return webview->eval(forward ? "history.forward()" : "history.back()");
}

runtime::Task<support::Result<std::optional<std::string>>> browser_panel_title(host::App& app,
                                                                               commands::State<BrowserPanelState> state,
                                                                               std::optional<std::string> id) {
  auto webview = resolve(app, *state, id);
  if (!webview) co_return std::optional<std::string>{};
  const auto label = webview->label();
  auto title = state->with([&](BrowserPanelState::Record& r) -> std::optional<std::string> {
    const auto it = r.titles.find(label);
    if (it == r.titles.end()) return std::nullopt;
    return it->second;
  });
  if (!title) co_return std::optional<std::string>{};
  const auto trimmed = trim_unicode(*title);
  if (trimmed.empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::string(trimmed));
}

runtime::Task<support::Result<bool>> browser_panel_is_loaded(commands::State<BrowserPanelState> state,
                                                             std::optional<std::string> id) {
  const auto label =
      id ? std::optional(browser_label(*id)) : state->with([](BrowserPanelState::Record& r) { return r.active_label; });
  if (!label) co_return false;
  co_return state->with([&](BrowserPanelState::Record& r) {
    const auto it = r.loaded.find(*label);
    return it != r.loaded.end() && it->second;
  });
}

}  // namespace browser_panel
