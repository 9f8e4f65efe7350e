// The embedded browser panel beside the workspace: child web views of the
// window "main", labelled "ov-browser-panel-" + the panel id, that the user
// and the agent browse in. This module holds the panel registry, the labels,
// the URL rule, the bounds and the commands that place, show, hide, zoom,
// close and query a panel (browser_signals has the page's signals, the
// navigation and the open that makes a panel's view with those signals and
// browser_eval's script, browser_eval the script results, browser_capture the
// capture); it includes none of them.
//
// Panel pages are panel views of the host (host::PanelView): their own web
// context, no command channel, none of the application's schemes. An agent's
// open carries the Computer Use control epoch it saw; its panel keeps the
// ticket until its first page has loaded, and refuses every navigation while
// the control decision has moved on.
//
// Locks: the state's lock is a leaf, never held while the host is called or
// while waiting; a ticket holder's lock is never held together with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "src/browser/browser_transport.hpp"
#include "src/commands/kinds.hpp"
#include "src/computer/control/computer_control.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace browser_panel {

inline constexpr std::string_view kLabelPrefix = "ov-browser-panel-";
inline constexpr std::string_view kEmptyUrl = "empty url";
inline constexpr std::string_view kUnsupportedScheme = "unsupported url scheme: ";
inline constexpr std::string_view kMainNotFound = "main window not found";
inline constexpr std::string_view kCancelled = "The browser action was cancelled";
inline constexpr std::string_view kPageUnavailable = "The browser page is unavailable";
inline constexpr std::string_view kPageSilent = "The browser page did not respond";
inline constexpr std::string_view kPageClosed = "The browser page closed before its URL was available";
inline constexpr std::string_view kNotOpen = "browser panel not open";

// A panel rectangle in logical points, relative to the main window's content
// area. Read from {"x","y","width","height"} or from an array of four numbers.
struct BrowserBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
BOOST_DESCRIBE_STRUCT(BrowserBounds, (), (x, y, width, height))

// What the user marked a capture's region in.
struct BrowserCaptureContext {
  std::string id;
  std::string url;
};
BOOST_DESCRIBE_STRUCT(BrowserCaptureContext, (), (id, url))

// Payload of the "browser-panel-open-requested" event: the page an agent asked
// for while no panel existed.
struct BrowserPanelOpenRequested {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(BrowserPanelOpenRequested, (), (url))

// The one answer of a waiting evaluation: a JSON value, or a message. An
// entry that goes without answering closes its slot.
using Outcome = support::Result<support::json::Json>;
class ReplySlot {
 public:
  // False when it was answered or closed before (the first answer stays).
  bool send(Outcome outcome);
  void close();
  enum class Wait { waiting, answered, closed };
  // Waits up to `limit` of real time; `out` holds the answer once answered.
  Wait wait(std::chrono::milliseconds limit, Outcome& out);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Outcome> outcome_;
  bool closed_ = false;
};

struct PendingEval {
  // Closes the slot when the entry goes unanswered.
  struct Sender {
    std::shared_ptr<ReplySlot> slot;
    Sender(std::shared_ptr<ReplySlot> s) : slot(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
      if (slot) slot->close();
    }
  };
  Sender reply;
  std::optional<browser_transport::ChunkTransfer> transfer;
};

// The panel registry (managed state). One lock around all of it.
class BrowserPanelState {
 public:
  explicit BrowserPanelState(std::shared_ptr<support::Clock> clock = support::Clock::system())
      : clock_(std::move(clock)) {}

  struct Record {
    std::optional<std::string> pending_url;
    std::optional<std::string> active_label;
    std::map<std::string, PendingEval> evaluations;
    std::map<std::string, std::string> titles;
    std::map<std::string, std::string> urls;
    std::map<std::string, bool> loaded;
  };
  // Runs `f` on the record under the lock and gives its result.
  template <class F>
  auto with(F f) -> decltype(f(std::declval<Record&>())) {
    std::lock_guard lock(mutex_);
    return f(record_);
  }
  const std::shared_ptr<support::Clock>& clock() const { return clock_; }

 private:
  std::mutex mutex_;
  Record record_;
  std::shared_ptr<support::Clock> clock_;
};

// A panel's control ticket, held from its agent's open until its first page
// loaded at its own address.
class TicketHolder {
 public:
  explicit TicketHolder(std::optional<computer::control::Ticket> ticket) : ticket_(std::move(ticket)) {}
  // Whether the control authority still admits the ticket (true when empty).
  bool admits() const;
  void clear();
  bool holds() const;

 private:
  mutable std::mutex mutex_;
  std::optional<computer::control::Ticket> ticket_;
};

// Unicode white space trimmed from both ends.
std::string_view trim_unicode(std::string_view text);

// "ov-browser-panel-" + the id with every character other than an ASCII
// letter or digit made one "-".
std::string browser_label(std::string_view id);
// The panel URL rule: trimmed, http or https only, text otherwise unchanged.
support::Result<std::string> normalize_browser_url(std::string_view text);
// The rule, then the WHATWG reading: the serialised URL to load.
support::Result<std::string> parse_browser_url(std::string_view text);
// The URL an open without control epoch loads: the agent's waiting URL (taken
// out), else the panel's last committed http(s) URL, else `url`. Lock held.
std::string open_url(BrowserPanelState::Record& record, const std::string& label, const std::string& url);
// The panel's web view: by id, or the active panel without one.
std::shared_ptr<host::Webview> resolve(host::App& app, BrowserPanelState& state, const std::optional<std::string>& id);
// Forgets a closed panel's titles, URL and loaded flag, and the active label
// when it names it.
void forget(BrowserPanelState& state, const std::string& label);
// The host geometry for `bounds` (size at least 1 by 1).
host::Geometry geometry_of(const BrowserBounds& bounds);
support::Status set_panel_bounds(host::Webview& webview, const BrowserBounds& bounds);

namespace current_url {
// The committed URL (none while it has none), waiting at most 5 s.
runtime::Task<support::Result<std::optional<std::string>>> current(std::shared_ptr<host::Webview> webview);
// Runs `consumer` on the main thread with the committed URL.
support::Status read(host::Webview& webview, std::function<void(std::optional<std::string>)> consumer);
}  // namespace current_url

// ---- commands ----
using Epoch = computer::control::ComputerControlEpoch;
runtime::Task<support::Status> browser_panel_set_bounds(host::App& app, commands::State<BrowserPanelState> state,
                                                        std::optional<std::string> id, BrowserBounds bounds);
runtime::Task<support::Status> browser_panel_set_visible(host::App& app, commands::State<BrowserPanelState> state,
                                                         std::optional<std::string> id, bool visible);
runtime::Task<support::Status> browser_panel_set_zoom(host::App& app, commands::State<BrowserPanelState> state,
                                                      std::optional<std::string> id, double zoom);
runtime::Task<support::Status> browser_panel_close(host::App& app, commands::State<BrowserPanelState> state,
                                                   std::optional<std::string> id);
runtime::Task<support::Result<std::optional<std::string>>> browser_panel_status(
    host::App& app, commands::State<BrowserPanelState> state, std::optional<std::string> id);

}  // namespace browser_panel

namespace browser_panel {
// The words of refused bounds: a value by its key, the array form's length,
// a value that is neither an object nor an array; a missing key in the JSON
// library's words.
inline std::string bounds_words(const support::json::Refusal& r) {
  using support::json::Fault;
  using support::json::fault_text;
  using Kind = support::json::Refusal::Kind;
  switch (r.kind) {
    case Kind::wrong_type:
      return fault_text(Fault::type_error, r.key + ": expected a number");
    case Kind::bad_length:
      return fault_text(Fault::other_error, "bounds: expected an array of four numbers");
    case Kind::not_record:
      return fault_text(Fault::type_error, "bounds: expected an object or an array");
    default:
      return support::json::library_wording(r);
  }
}
}  // namespace browser_panel

// An object with the four keys (others ignored), each looked for before any
// value is read, or an array of the four numbers in that order.
template <>
inline constexpr support::json::RecordRules support::json::record_rules<browser_panel::BrowserBounds> = {
    .name = "BrowserBounds",
    .walk = support::json::Walk::keys_first,
    .sequence = true,
    .sequence_min = 4,
    .wording = browser_panel::bounds_words};
