/*
 * Watches each main window's page and reloads it when it stops rendering, or asks the user when a
 * reload did not help. The plugin spawns one monitor per web-view instance, which runs
 * Watchdog::cycle at intervals: check that the window is showing, run the probe script, and feed
 * the parsed health to Recovery, which alone decides on the action. Dialog answers arrive outside
 * the cycle, so they reach the watchdog and the exit handling through process-wide pending lists,
 * each under its own mutex. Marks are set before the reload or exit they belong to, so the
 * receiving side finds them.
 */
#include "src/windows/webview_recovery.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "src/guards/quit_phase.hpp"
#include "src/windows/windows.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace webview_recovery {

namespace {

using namespace std::chrono_literals;
using Json = support::json::Json;

// These limits are compared with Recovery's own clock, which adds up observed time only, so
// periods when the window was hidden do not count.
constexpr auto kInitialNotBefore = 15s;
constexpr auto kBlankTolerance = 15s;
constexpr auto kBlankLimit = 120s;
constexpr auto kLoadingLimit = 30s;
constexpr auto kAfterReload = 20s;

// ---- the process-wide lists ----
std::mutex RETRIES_MUTEX;
// Keyed by label alone: the next cycle of the watchdog for that label takes the entry.
std::set<std::string> PENDING_RETRIES;
std::mutex REPORTS_MUTEX;
// The instance is part of the key, so a new web view under a reused label does not get its
// predecessor's report.
std::set<std::pair<std::string, std::uint64_t>> PENDING_REPORTS;
std::mutex QUIT_MUTEX;
std::deque<std::string> PENDING_QUIT;

// The watchdogs running now, by application and web-view instance.
std::mutex RUNNING_MUTEX;
// The application pointer serves as a key only and is not dereferenced through this set.
std::set<std::pair<const host::App*, std::uint64_t>> RUNNING;

// Stops at 255 instead of wrapping to 0, which would restart the backoff and lose the streak of
// bad samples.
std::uint8_t raise(std::uint8_t value) { return value == 255 ? value : static_cast<std::uint8_t>(value + 1); }

// ---- reading the answer ----
struct Unreadable {};

template <class T>
T unsigned_value(const Json& value) {
  // Refuses negative numbers and fractions as well as values too large for T: 4294967296 is
  // unreadable as a 32-bit count.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<T>::max()) throw Unreadable{};
  return static_cast<T>(value.get<std::uint64_t>());
}

std::string text_value(const Json& value) {
  if (!value.is_string()) throw Unreadable{};
  return value.get<std::string>();
}

template <class F>
auto optional_value(const Json& value, F read) -> std::optional<decltype(read(value))> {
  // Null is a valid "no value" here; the script's numbers turn to null in JSON when they are NaN.
  if (value.is_null()) return std::nullopt;
  return read(value);
}

// One known key of the wrong kind discards the whole report, which parse then treats as Blank.
// Unknown keys are ignored, so the script may send more than is read here.
std::optional<Report> read_report(std::string_view text) {
  auto parsed = support::json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Report r;
  try {
    for (const auto& [key, value] : parsed->items()) {
      if (key == "health")
        r.health = text_value(value);
      else if (key == "state")
        r.state = text_value(value);
      else if (key == "root") {
        if (!value.is_boolean()) throw Unreadable{};
        r.root = value.get<bool>();
      } else if (key == "children")
        r.children = unsigned_value<std::uint32_t>(value);
      else if (key == "size")
        r.size = text_value(value);
      else if (key == "age")
        r.age = unsigned_value<std::uint64_t>(value);
      else if (key == "step")
        r.step = optional_value(value, text_value);
      else if (key == "seq")
        r.seq = optional_value(value, unsigned_value<std::uint64_t>);
      else if (key == "at")
        r.at = optional_value(value, unsigned_value<std::uint64_t>);
      else if (key == "waiting")
        r.waiting = optional_value(value, text_value);
      else if (key == "sent")
        r.sent = optional_value(value, unsigned_value<std::uint64_t>);
      else if (key == "acked")
        r.acked = optional_value(value, unsigned_value<std::uint64_t>);
      else if (key == "error")
        r.error = optional_value(value, text_value);
    }
  } catch (const Unreadable&) {
    return std::nullopt;
  }
  return r;
}

// ---- main-thread questions, each bounded by kAnswerLimit ----
template <class F>
runtime::Task<std::optional<std::invoke_result_t<F&>>> ask_main(std::shared_ptr<host::App> app,
                                                                std::shared_ptr<support::Clock> clock, F f) {
  using R = std::invoke_result_t<F&>;
  // The application and f are passed as parameters because a coroutine keeps its parameters in its
  // frame, while captures would live only as long as the lambda object.
  auto asked = [](std::shared_ptr<host::App> app, F f) -> runtime::Task<std::optional<R>> {
    try {
      auto work = app->run_on_main(std::move(f));
      auto answer = co_await std::move(work);
      if (!answer) co_return std::nullopt;
      co_return std::move(*answer);
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
  };
  auto task = asked(std::move(app), std::move(f));
  // A timeout, a failed post and an exception all end as nullopt, so callers cannot tell them
  // apart and need only one fallback.
  auto outcome = co_await runtime::with_timeout(std::move(clock), kAnswerLimit, std::move(task));
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

class HostScreen final : public Screen {
 public:
  bool on_screen(host::Webview& webview) override { return webview.on_screen(); }
  bool minimized(host::Window& window) override { return window.is_minimized(); }
  // Wraps a failure in ScriptError, so that probe can tell an error message from text returned by
  // the page.
  void evaluate(host::Webview& webview, const std::string& script, std::function<void(ScriptResult)> done) override {
    webview.evaluate(script, [done = std::move(done)](support::Result<std::string> value) {
      if (value) {
        done(std::move(*value));
      } else {
        done(ScriptError{value.error()});
      }
    });
  }
};

// The window is shown, not minimised and on screen.
runtime::Task<bool> showing(std::shared_ptr<host::App> app, std::shared_ptr<support::Clock> clock,
                            std::shared_ptr<Screen> screen, std::shared_ptr<host::Webview> webview) {
  auto task = ask_main(std::move(app), std::move(clock), [screen, webview]() -> bool {
    const auto window = webview->window();
    if (!window || !window->is_visible() || screen->minimized(*window)) return false;
    return screen->on_screen(*webview);
  });
  auto answer = co_await std::move(task);
  // No answer counts as not showing, so a blocked main thread makes the cycle skip instead of
  // blaming the page.
  co_return answer&&* answer;
}

// Shared by the probe and the script's callback, so a callback that runs after the timeout still
// finds a live object.
struct ProbeAnswer {
  std::mutex mutex;
  std::optional<runtime::OneshotSender<ScriptResult>> sender;
  void deliver(ScriptResult result) {
    std::lock_guard lock(mutex);
    if (!sender) return;  // only the first answer counts
    sender->send(std::move(result));
    sender.reset();
  }
};

runtime::Task<std::pair<Health, std::optional<Report>>> probe(std::shared_ptr<host::App> app,
                                                              std::shared_ptr<support::Clock> clock,
                                                              std::shared_ptr<Screen> screen,
                                                              std::shared_ptr<host::Webview> webview) {
  auto [tx, rx] = runtime::oneshot<ScriptResult>();
  auto answer = std::make_shared<ProbeAnswer>();
  answer->sender.emplace(std::move(tx));
  auto run = [](std::shared_ptr<host::App> app, std::shared_ptr<Screen> screen, std::shared_ptr<host::Webview> webview,
                std::shared_ptr<ProbeAnswer> answer,
                runtime::OneshotReceiver<ScriptResult> rx) -> runtime::Task<std::optional<ScriptResult>> {
    try {
      // Posting and the page's answer are two separate waits: this one ends when the script has
      // been handed over, the recv below when the result arrives. The timeout covers both
      // together.
      auto posted = app->run_on_main([screen, webview, answer] {
        screen->evaluate(*webview, std::string(probe_script()),
                         [answer](ScriptResult result) { answer->deliver(std::move(result)); });
      });
      auto done = co_await std::move(posted);
      if (!done) co_return std::nullopt;
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
    auto result = co_await rx.recv();
    if (!result) co_return std::nullopt;  // the page's answer was dropped
    co_return std::move(*result);
  };
  auto task = run(std::move(app), std::move(screen), std::move(webview), answer, std::move(rx));
  auto outcome = co_await runtime::with_timeout(std::move(clock), kAnswerLimit, std::move(task));
  // A timeout, a failed post or a script error means Unresponsive, since the page did not run the
  // script to its end. An answer that is neither an error nor text falls through to Blank.
  if (!outcome || !*outcome) co_return std::pair<Health, std::optional<Report>>{Health::Unresponsive, std::nullopt};
  const auto& result = **outcome;
  if (std::holds_alternative<ScriptError>(result)) {
    co_return std::pair<Health, std::optional<Report>>{Health::Unresponsive, std::nullopt};
  }
  if (const auto* text = std::get_if<std::string>(&result)) co_return parse(*text);
  co_return std::pair<Health, std::optional<Report>>{Health::Blank, std::nullopt};
}

runtime::Task<void> reload(std::shared_ptr<host::App> app, std::shared_ptr<support::Clock> clock,
                           std::shared_ptr<host::Webview> webview) {
  // Marked before the reload, because the new page may ask for its report before this coroutine
  // resumes. The mark is taken back on failure, so that a later load is not told of a reload that
  // did not happen.
  mark_report(webview->label(), webview->instance_id());
  auto task = ask_main(app, std::move(clock), [webview] { return webview->reload(); });
  auto done = co_await std::move(task);
  const std::string failure =
      !done ? std::string("the main thread did not answer") : (!*done ? done->error() : std::string());
  if (failure.empty()) co_return;
  (void)take_report(webview->label(), webview->instance_id());
  support::log::error(kTarget, "webview-recovery: reload failed", {{"error", failure}});
}

}  // namespace

std::string_view name(Health health) {
  switch (health) {
    case Health::Ready:
      return "Ready";
    case Health::Loading:
      return "Loading";
    case Health::Blank:
      return "Blank";
    case Health::Unresponsive:
      return "Unresponsive";
  }
  return "Blank";
}

// Counts UTF-8 sequences, not bytes, so no character is cut in half: two characters of "aéb" are
// three bytes. A length of zero moves on by one byte, which keeps the loop ending on malformed
// text.
std::string clip(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < n; ++count) {
    const auto length = support::utf8::sequence_length(text, at);
    at += length ? length : 1;
  }
  return std::string(text.substr(0, at));
}

std::string text_form(const Report& r) {
  auto out = fmt::format("state={} root={} children={} size={} age={}ms", clip(r.state, 16), r.root, r.children,
                         clip(r.size, 24), r.age);
  if (r.step) {
    // seq and at are written only beside a step, with 0 standing for an absent value.
    out += fmt::format(" step={} seq={} at={}ms", clip(*r.step, 40), r.seq.value_or(0), r.at.value_or(0));
  } else {
    out += " step=none";
  }
  if (r.waiting && !r.waiting->empty()) out += " waiting=" + clip(*r.waiting, 160);
  if (r.sent && r.acked) out += fmt::format(" logs={} acked={}", *r.sent, *r.acked);
  // Written as a JSON string, so quotes and line breaks in the page's message are escaped and the
  // log entry stays on one line. lossy runs first to give dump valid UTF-8.
  if (r.error && !r.error->empty()) out += " error=" + Json(support::utf8::lossy(clip(*r.error, 400))).dump();
  return out;
}

std::pair<Health, std::optional<Report>> parse(std::string_view text) {
  auto report = read_report(text);
  if (!report) return {Health::Blank, std::nullopt};
  // Any word other than "ready" or "loading" is Blank, and the report is still returned for the
  // log.
  const auto health = report->health == "ready"     ? Health::Ready
                      : report->health == "loading" ? Health::Loading
                                                    : Health::Blank;
  return {health, std::move(report)};
}

// Both callers raise the step first, so the first reload gets 60 s, then 120 s, 240 s and 480 s
// from the fourth on.
std::chrono::seconds backoff(std::uint8_t step) {
  switch (step) {
    case 0:
    case 1:
      return 60s;
    case 2:
      return 120s;
    case 3:
      return 240s;
    default:
      return 480s;
  }
}

Recovery::Recovery(Instant start) : last_observation_(start), reload_not_before_(kInitialNotBefore) {}

// Forgetting the last observation makes the next observe add no time, so a hidden or stalled
// period cannot use up a limit. Reload counts and backoff stay as they are.
void Recovery::skip() {
  bad_streak_ = 0;
  problem_started_.reset();
  last_observation_.reset();
}

// Treats the user's reload as one made at time 0 of a new clock: the 20 s wait before asking runs
// again and the automatic reloads are available anew. The backoff still rises, so after two
// automatic reloads (step 2) the step becomes 3 and none follows for 240 s.
void Recovery::user_reloaded(Instant now) {
  page_.reset();
  page_started_.reset();
  problem_started_.reset();
  clock_ = Duration{0};
  last_observation_ = now;
  asked_ = false;
  bad_streak_ = 0;
  reloads_ = 0;
  backoff_step_ = raise(backoff_step_);
  reload_not_before_ = backoff(backoff_step_);
  last_reload_ = Duration{0};
  reloaded_ = true;
}

// Takes one sample and returns at most one action. Ready clears the trouble, a waiting state
// becomes bad only after its limit, and bad samples lead to a question or a reload.
Action Recovery::observe(const Sample& sample, Instant now) {
  // Adds the time since the previous sample, nothing after a skip, and never a negative amount if
  // now lies before the last observation.
  if (last_observation_)
    clock_ += std::max(Duration{0}, std::chrono::duration_cast<Duration>(now - *last_observation_));
  last_observation_ = now;
  // A changed seq counts as progress and restarts the blank allowance; a sample without one leaves
  // the allowance running.
  if (sample.seq && (!page_ || *page_ != *sample.seq)) {
    page_ = sample.seq;
    page_started_ = clock_;
  }
  // Blank is accepted for 15 s after the last change of seq. Until a page has sent a seq there is
  // no allowance at all.
  const bool tolerated = sample.health == Health::Blank && page_started_ && clock_ < *page_started_ + kBlankTolerance;
  switch (sample.health) {
    case Health::Ready:
      // reload_not_before_ is left alone, so a page that recovers briefly and fails again still
      // waits out the delay already set.
      problem_started_.reset();
      last_reload_.reset();
      reloaded_ = false;
      asked_ = false;
      bad_streak_ = 0;
      backoff_step_ = 0;
      reloads_ = 0;
      return Action::none;
    case Health::Unresponsive:
    case Health::Blank:
    case Health::Loading:
      break;
  }
  if (sample.health == Health::Unresponsive || (sample.health == Health::Blank && !tolerated)) {
    // These states are bad at once and need no timer, so a later waiting state starts its own
    // period from zero.
    problem_started_.reset();
  } else {
    if (!problem_started_) problem_started_ = clock_;
    // A tolerated blank turns bad 120 s after the trouble began, which matters when seq keeps
    // changing and renews the 15 s each time. Loading turns bad after 30 s, or 20 s after a reload
    // if that comes first: reloaded at 100 s and first seen loading at 105 s, it is bad at 120 s,
    // not 135 s.
    const bool bad = tolerated ? clock_ >= *problem_started_ + kBlankLimit
                               : clock_ >= *problem_started_ + kLoadingLimit ||
                                     (last_reload_ && clock_ >= *last_reload_ + kAfterReload);
    if (!bad) {
      bad_streak_ = 0;
      return Action::none;
    }
  }
  bad_streak_ = raise(bad_streak_);
  // Comes before the streak test, so one bad sample 20 s after a reload is enough. asked_ is
  // cleared only by Ready or a reload by the user, so further automatic reloads do not bring a
  // second question.
  if (last_reload_ && !asked_ && clock_ >= *last_reload_ + kAfterReload) {
    asked_ = true;
    return Action::ask_user;
  }
  // One bad sample may be a single late answer, so a reload needs two in a row.
  if (bad_streak_ < 2) return Action::none;
  // The streak is kept while the delay runs, so the first bad sample after it can reload at once.
  if (clock_ < reload_not_before_ || reloads_ >= kReloadLimit) return Action::none;
  bad_streak_ = 0;
  ++reloads_;
  // The step rises before the delay is computed: a first reload at 40 s sets the next to 100 s at
  // the earliest, and a second at 100 s sets 220 s.
  backoff_step_ = raise(backoff_step_);
  reload_not_before_ = clock_ + backoff(backoff_step_);
  reloaded_ = true;
  last_reload_ = clock_;
  return Action::reload;
}

bool watched_label(std::string_view label) {
  if (label == "main" || label.starts_with("main-chat-ses_")) return true;
  if (!label.starts_with("main-")) return false;
  // Skips the five characters of "main-"; "main-2" is watched, "main-" and "main-2a" are not.
  const auto number = label.substr(5);
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

// The keys and kinds must match read_report. Painted needs a child in the root, a non-zero size
// and some text or graphic element, so an empty shell is blank. The boot details sit in their own
// try, so an error there still leaves the basic report, and undefined values are left out by
// JSON.stringify.
std::string_view probe_script() {
  return R"JS((function () {
  var root = document.getElementById('root');
  var rect = root ? root.getBoundingClientRect() : { width: 0, height: 0 };
  var children = root ? root.childElementCount : 0;
  var painted = !!root && children > 0 && rect.width > 0 && rect.height > 0 &&
    ((root.innerText || '').trim() !== '' || !!root.querySelector('svg, canvas, img, [role="progressbar"]'));
  var out = {
    health: document.readyState === 'loading' ? 'loading' : (painted ? 'ready' : 'blank'),
    state: String(document.readyState),
    root: !!root,
    children: children,
    size: Math.round(rect.width) + 'x' + Math.round(rect.height),
    age: Math.round(performance.now())
  };
  try {
    var boot = window.__OV_BOOT__;
    if (boot) {
      var extra = {
        step: String(boot.step),
        seq: Number(boot.seq),
        at: Math.round(boot.at),
        waiting: Array.isArray(boot.waiting) ? boot.waiting.join(',') : undefined,
        sent: boot.sent,
        acked: boot.acked
      };
      if (boot.error) extra.error = String(boot.error);
      for (var key in extra) out[key] = extra[key];
    }
  } catch (e) {}
  return JSON.stringify(out);
})())JS";
}

// ---- the watchdog ----

Watchdog::Watchdog(std::shared_ptr<host::App> app, std::string label, std::uint64_t instance)
    : app_(app),
      label_(std::move(label)),
      instance_(instance),
      clock_([&] {
        // clock_ has to be declared before recovery_, because members are initialised in
        // declaration order and recovery_ reads the clock in its initialiser.
        const auto watch = app->try_state<Watch>();
        return watch && watch->clock ? watch->clock : windows::clock_of(*app);
      }()),
      recovery_(clock_->now()) {}

// One round of the watchdog; false means that its web view is gone and the monitor must end. Every
// round that cannot judge the page calls skip and returns true.
runtime::Task<bool> Watchdog::cycle() {
  const auto app = app_;
  auto webview = app->webview(label_);
  // The instance is compared too, since the label may by now belong to a newer web view.
  if (!webview || webview->instance_id() != instance_ || webview->is_closed()) {
    (void)take_report(label_, instance_);
    support::log::warn(kTarget, "webview-recovery: webview gone; watchdog ends", {{"window", label_}});
    co_return false;
  }
  // Taken before the visibility checks, so a reload by the user is recorded even if the window is
  // hidden in this round.
  if (take_retry(label_)) recovery_.user_reloaded(clock_->now());

  const auto watch = app->try_state<Watch>();
  if (!watch || !watch->screen) {  // nothing is on a screen
    recovery_.skip();
    co_return true;
  }
  auto before = showing(app, clock_, watch->screen, webview);
  if (!co_await std::move(before)) {
    recovery_.skip();
    co_return true;
  }
  const auto started = clock_->now();
  auto probed = probe(app, clock_, watch->screen, webview);
  const auto [health, report] = co_await std::move(probed);
  // A probe that took longer than kStallLimit is thrown away, and its time is kept off Recovery's
  // clock.
  if (clock_->now() - started > kStallLimit) {
    recovery_.skip();
    co_return true;
  }
  // Checked again because the window may have been hidden while the probe ran, which would make
  // its answer misleading.
  auto after = showing(app, clock_, watch->screen, webview);
  if (!co_await std::move(after)) {
    recovery_.skip();
    co_return true;
  }
  if (health != Health::Ready) {
    support::log::info(kTarget, "webview-recovery: not ready: " + (report ? text_form(*report) : "no answer"),
                       {{"window", label_}, {"health", std::string(name(health))}});
  }
  // Read before observe, which clears reloaded() on a Ready sample.
  const bool recovering = health == Health::Ready && recovery_.reloaded();
  const auto action = recovery_.observe(Sample{report ? report->seq : std::nullopt, health}, clock_->now());
  if (recovering) support::log::info(kTarget, "webview-recovery: workbench responding again", {{"window", label_}});

  if (action == Action::reload) {
    // observe has just set the next permitted time from the same clock, so the difference is the
    // full backoff, 60 s after a first reload.
    const auto wait =
        std::chrono::duration_cast<std::chrono::seconds>(recovery_.reload_not_before() - recovery_.clock());
    support::log::warn(kTarget, "webview-recovery: reloading unresponsive workbench; sidecar remains running",
                       {{"window", label_},
                        {"health", std::string(name(health))},
                        {"attempt", std::to_string(recovery_.reloads())},
                        {"limit", std::to_string(kReloadLimit)},
                        {"backoff_secs", std::to_string(wait.count())}});
    auto reloading = reload(app, clock_, webview);
    co_await std::move(reloading);
  } else if (action == Action::ask_user) {
    support::log::error(kTarget, "webview-recovery: still blank after reload; asking the user",
                        {{"window", label_}, {"health", std::string(name(health))}});
    ask_user(*app, *webview);
  }
  co_return true;
}

namespace {

// Keeps the instance in RUNNING for as long as its watchdog lives.
class Running {
 public:
  Running(const host::App* app, std::uint64_t instance) : key_(app, instance) {
    std::lock_guard lock(RUNNING_MUTEX);
    // insert reports false when the instance is already present; the destructor then leaves the
    // entry to the watchdog that owns it.
    claimed_ = RUNNING.insert(key_).second;
  }
  ~Running() {
    if (!claimed_) return;
    std::lock_guard lock(RUNNING_MUTEX);
    RUNNING.erase(key_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  bool claimed() const { return claimed_; }

 private:
  std::pair<const host::App*, std::uint64_t> key_;
  bool claimed_ = false;
};

}  // namespace

runtime::Task<void> monitor(std::weak_ptr<host::App> weak, std::string label, std::uint64_t instance) {
  std::shared_ptr<support::Clock> clock;
  const host::App* key = nullptr;
  {
    auto app = weak.lock();
    if (!app) co_return;
    key = app.get();
    const auto watch = app->try_state<Watch>();
    clock = watch && watch->clock ? watch->clock : windows::clock_of(*app);
  }
  // Lives in the coroutine's frame, so the claim is released on every way out of the loop.
  Running running(key, instance);
  if (!running.claimed()) co_return;  // this instance has its watchdog already
  std::optional<Watchdog> dog;
  for (;;) {
    // Sleeps before the first round, giving a new page time to load.
    co_await runtime::sleep_for(clock, kCycle);
    auto app = weak.lock();
    if (!app) co_return;
    // Built after the first sleep, so the initial 15 s without reloads are counted from here, and
    // kept across rounds because it holds the recovery history.
    if (!dog) dog.emplace(app, label, instance);
    auto cycle = dog->cycle();
    if (!co_await std::move(cycle)) co_return;
  }
}

std::size_t watchdogs_running() {
  std::lock_guard lock(RUNNING_MUTEX);
  return RUNNING.size();
}

// ---- the pending lists ----

void mark_report(std::string_view label, std::uint64_t instance) {
  std::lock_guard lock(REPORTS_MUTEX);
  PENDING_REPORTS.emplace(std::string(label), instance);
}

bool take_report(std::string_view label, std::uint64_t instance) {
  std::lock_guard lock(REPORTS_MUTEX);
  // Test and removal are one step under the lock, so each mark is reported once.
  return PENDING_REPORTS.erase({std::string(label), instance}) > 0;
}

bool take_retry(std::string_view label) {
  std::lock_guard lock(RETRIES_MUTEX);
  // Several retries before the next round leave one entry and count as one.
  return PENDING_RETRIES.erase(std::string(label)) > 0;
}

// Runs on the main thread, posted there by the dialog handlers. The first lock is released before
// mark_report takes the other, so the two are not held together.
void retry(host::Webview& webview) {
  {
    std::lock_guard lock(RETRIES_MUTEX);
    PENDING_RETRIES.insert(webview.label());
  }
  mark_report(webview.label(), webview.instance_id());
  if (auto reloaded = webview.reload(); !reloaded) {
    (void)take_report(webview.label(), webview.instance_id());
    support::log::error("ridavavoviz_lib::webview_recovery", "webview-recovery: dialog reload failed",
                        {{"error", reloaded.error()}});
  }
}

void request_quit(host::App& app, std::string label) {
  std::lock_guard lock(QUIT_MUTEX);
  // Queued before the exit is requested, so the exit handling finds the label when it calls
  // take_quit_request.
  PENDING_QUIT.push_back(std::move(label));
  app.request_exit(kQuitExitCode);  // only posted; handled later on the main thread
}

std::optional<std::string> take_quit_request(std::optional<int> code) {
  // An exit with another code, or with none, leaves the queue untouched; each matching exit takes
  // the oldest label.
  if (code != kQuitExitCode) return std::nullopt;
  std::lock_guard lock(QUIT_MUTEX);
  if (PENDING_QUIT.empty()) return std::nullopt;
  auto label = std::move(PENDING_QUIT.front());
  PENDING_QUIT.pop_front();
  return label;
}

void ask_user(host::App& app, host::Webview& webview) {
  // Weak references, so an open dialog keeps neither the application nor the web view alive.
  std::weak_ptr<host::App> weak_app = app.weak_from_this();
  std::weak_ptr<host::Webview> weak_view = webview.weak_from_this();
  windows::show_message(
      app,
      windows::MessageDialog{windows::DialogKind::warning, "Orvella needs to reload",
                             "The Orvella window stopped rendering. Your chats and running tasks are safe; the "
                             "assistant service is still running.",
                             "Reload", "Quit"},
      [weak_app, weak_view, label = webview.label()](bool reload_chosen) {
        auto app = weak_app.lock();
        if (!app) return;
        auto view = weak_view.lock();
        // If the user chose to reload but the web view has closed meanwhile, neither branch runs
        // and nothing happens.
        if (reload_chosen && view && !view->is_closed()) {
          auto posted = [view] { retry(*view); };
          app->post_to_main(std::move(posted));
        } else if (!reload_chosen) {
          request_quit(*app, label);
        }
      });
}

void quit_failed(host::App& app, std::string label, std::string reason) {
  std::weak_ptr<host::App> weak_app = app.weak_from_this();
  windows::show_message(
      app,
      windows::MessageDialog{windows::DialogKind::warning, "Orvella could not exit",
                             "Orvella could not safely exit.\n\n" + reason +
                                 "\n\nRetry after the running work finishes, or reload the window to continue.",
                             "Retry Quit", "Reload"},
      [weak_app, label](bool retry_quit) {
        auto app = weak_app.lock();
        if (!app) return;
        if (retry_quit) {
          request_quit(*app, label);
          return;
        }
        // Looked up by label when the user answers, since the window may have been closed or
        // replaced while the dialog was open.
        auto view = app->webview(label);
        // Without the service or the web view a page reload has nothing to return to, so
        // show_recovery is posted instead.
        if (windows::service_stopped(*app) || !view) {
          app->post_to_main([app] { windows::show_recovery(*app); });
          return;
        }
        app->post_to_main([view] { retry(*view); });
      });
}

host::Plugin RecoveryPlugin::make() {
  return host::Plugin{"webview-recovery", {}, [](host::Webview& webview) {
                        const auto window = webview.window();
                        // Accepts only the web view that carries its window's own label, so
                        // further web views inside a window get no watchdog.
                        if (!watched_label(webview.label()) || !window || !webview.is_window_webview() ||
                            window->label() != webview.label()) {
                          return;
                        }
                        auto app = webview.app();
                        if (!app) return;
                        // A second monitor for the same instance would end at its claim in
                        // RUNNING.
                        runtime::spawn(monitor(app, webview.label(), webview.instance_id()), "webview_recovery");
                      }};
}

std::shared_ptr<Screen> host_screen() { return std::make_shared<HostScreen>(); }

namespace command {

// Lets a page learn once whether recovery reloaded it: the first call after a reload gives true,
// the next false, and a null web view false.
bool take_webview_recovery_report(std::shared_ptr<host::Webview> webview) {
  return webview && take_report(webview->label(), webview->instance_id());
}

}  // namespace command

}  // namespace webview_recovery
