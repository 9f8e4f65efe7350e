// The web-view watchdog and what it shares with the rest of the application.
//
// Every main and conversation web view gets one watchdog, bound to that web
// view's instance id (not only its label): every 5 s it asks the page, through
// a probe script, whether it has painted its user interface, and feeds the
// answer to `Recovery`, which decides when to reload the page by itself (at
// most 3 times an episode, spaced by a back-off) and when to ask the user. The
// watchdog ends at the first cycle that finds its instance gone, so a window
// closed and re-created under the same label never has two watchdogs.
//
// A reload marks a pending report that the reloaded page collects once with
// `take_webview_recovery_report`. "Reload" in the dialog reloads the page and
// restarts the episode; "Quit" asks for an exit with code 200, which the quit
// checkpoint takes with `take_quit_request`.
//
// Commands and what the registry calls:
//   take_webview_recovery_report  {} -> boolean (synchronous)
//     bool webview_recovery::command::take_webview_recovery_report(std::shared_ptr<host::Webview> webview)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/app.hpp"
#include "support/clock.hpp"
#include "support/runtime.hpp"

namespace webview_recovery {

inline constexpr std::string_view kTarget = "sidecar";
inline constexpr int kQuitExitCode = 200;

inline constexpr std::chrono::seconds kCycle{5};
inline constexpr std::chrono::seconds kAnswerLimit{4};
inline constexpr std::chrono::seconds kStallLimit{9};
inline constexpr std::uint8_t kReloadLimit = 3;

enum class Health { Ready, Loading, Blank, Unresponsive };
std::string_view name(Health health);

// The page's answer to the probe script.
struct Report {
  std::string health;
  std::string state;
  bool root = false;
  std::uint32_t children = 0;
  std::string size;
  std::uint64_t age = 0;
  std::optional<std::string> step;
  std::optional<std::uint64_t> seq;
  std::optional<std::uint64_t> at;
  std::optional<std::string> waiting;
  std::optional<std::uint64_t> sent;
  std::optional<std::uint64_t> acked;
  std::optional<std::string> error;
};

// The report's one-line form for the log.
std::string text_form(const Report& report);

// The first `n` characters (not bytes) of `text`.
std::string clip(std::string_view text, std::size_t n);

// Reads the probe's answer: an unreadable answer is Blank with no report.
std::pair<Health, std::optional<Report>> parse(std::string_view text);

// What one probe contributes.
struct Sample {
  std::optional<std::uint64_t> seq;
  Health health = Health::Blank;
};

enum class Action { none, reload, ask_user };

// The decision of one watchdog over its samples, on its own clock of observed time.
class Recovery {
 public:
  using Duration = std::chrono::nanoseconds;
  using Instant = support::Clock::Monotonic;

  explicit Recovery(Instant start);
  Action observe(const Sample& sample, Instant now);
  // A skipped cycle: time until the next counted sample is not observed.
  void skip();
  // The user chose "Reload" in the dialog: a new episode with the next back-off step.
  void user_reloaded(Instant now);

  Duration clock() const { return clock_; }
  Duration reload_not_before() const { return reload_not_before_; }
  std::uint8_t reloads() const { return reloads_; }
  std::uint8_t backoff_step() const { return backoff_step_; }
  bool reloaded() const { return reloaded_; }

 private:
  Duration clock_{0};
  std::optional<Instant> last_observation_;
  std::optional<std::uint64_t> page_;
  std::optional<Duration> page_started_;
  std::optional<Duration> problem_started_;
  std::optional<Duration> last_reload_;
  Duration reload_not_before_;
  bool reloaded_ = false;
  bool asked_ = false;
  std::uint8_t bad_streak_ = 0;
  std::uint8_t backoff_step_ = 0;
  std::uint8_t reloads_ = 0;
};

// The wait after a reload at back-off step `step` (1: 60 s, 2: 120 s, 3: 240 s, 4 and on: 480 s).
std::chrono::seconds backoff(std::uint8_t step);

// Whether a web view with this label is watched ("main", "main-<digits>",
// "main-chat-ses_..."); the web view must also be its window's own.
bool watched_label(std::string_view label);

// The script the probe runs in the page; it returns the report as JSON text.
std::string_view probe_script();

// What the page's script evaluation gave: a text, no usable result, or an error.
struct NoResult {};
struct ScriptError {
  std::string message;
};
using ScriptResult = std::variant<std::string, NoResult, ScriptError>;

// What the watchdog asks of the screen; called on the main thread.
class Screen {
 public:
  virtual ~Screen() = default;
  // Whether the web view's window is on screen and not covered.
  virtual bool on_screen(host::Webview& webview) = 0;
  virtual bool minimized(host::Window& window) = 0;
  // Runs `script` in the page and answers once, now or later, from any thread.
  virtual void evaluate(host::Webview& webview, const std::string& script, std::function<void(ScriptResult)> done) = 0;
};

// The screen of a backend that shows windows: its pages' on-screen state, its
// windows' minimised state and its pages' script results.
std::shared_ptr<Screen> host_screen();

// Managed state: the screen the watchdogs look at and their clock. Without it
// (no screen: the headless backend) every cycle is skipped, as for a hidden window.
struct Watch {
  std::shared_ptr<Screen> screen;
  std::shared_ptr<support::Clock> clock;
};

// One watchdog, bound to one web-view instance.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<host::App> app, std::string label, std::uint64_t instance);
  // One probe cycle (everything after the 5 s sleep); false when the instance
  // is gone and the watchdog ends.
  runtime::Task<bool> cycle();
  const Recovery& recovery() const { return recovery_; }

 private:
  std::shared_ptr<host::App> app_;
  std::string label_;
  std::uint64_t instance_;
  std::shared_ptr<support::Clock> clock_;
  Recovery recovery_;
};

// The watchdog loop of the web view `label` with instance id `instance`; ends
// by itself when that instance is gone. At most one runs per instance.
runtime::Task<void> monitor(std::weak_ptr<host::App> app, std::string label, std::uint64_t instance);
// How many watchdogs run now.
std::size_t watchdogs_running();

// ---- pending lists ----
// A report belongs to the web-view instance that was reloaded.
void mark_report(std::string_view label, std::uint64_t instance);
bool take_report(std::string_view label, std::uint64_t instance);
// The user's reload: leaves the label for its watchdog, marks a report and reloads.
void retry(host::Webview& webview);
// Removes the label from the pending retries; true when it was there.
bool take_retry(std::string_view label);
// Queues the label and asks the application to exit with code 200.
void request_quit(host::App& app, std::string label);
// With code 200: the oldest queued label; otherwise nothing, the queue untouched.
std::optional<std::string> take_quit_request(std::optional<int> code);
// The dialog shown when a quit chosen in the reload dialog fails.
void quit_failed(host::App& app, std::string label, std::string reason);
// The reload dialog for a web view.
void ask_user(host::App& app, host::Webview& webview);

// The plug-in "webview-recovery": starts the watchdog for each watched web view.
struct RecoveryPlugin {
  static host::Plugin make();
};

namespace command {
bool take_webview_recovery_report(std::shared_ptr<host::Webview> webview);
}  // namespace command

}  // namespace webview_recovery
