// The desktop pet window: the pet state and its window lease, the main-thread
// runner, the pet window's life (create, size, place, show, hand to the native
// pet surface, clear, shut down), the page events to the pet page and to the
// main page, the caller rules, and the commands of the main page and the pet
// page that drive and read it.
//
// Threads: every command runs as a task and does its window and state work on
// the main thread through `main`; `STATE` is a real lock because the pet log
// reads it from tasks too. Lock order: `VOICE` before `STATE`; `STATE` is
// never held across a window operation, a main-thread wait or a call into
// another operation.
//
// Also here: the pet log (`diagnostic`), the main web view's background
// scheduling (`scheduling`), the pet page's actions and the voice lease.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "host/app.hpp"
#include "host/window.hpp"
#include "src/commands/caller.hpp"
#include "src/commands/main_call.hpp"
#include "src/pet/companion_rules.hpp"
#include "src/config/own_pages.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace companion_window {

// ---- the pet log's event kinds ----
namespace diagnostics {
enum class Event : std::uint8_t {
  Claimed,
  Shown,
  Replaced,
  RendererHide,
  UserHide,
  WindowDestroyed,
  Shutdown,
  WatchSuperseded,
  WatchExpired,
  WatchOwnerUnavailable,
  WatchFailed,
  ReadExpired,
  SyncCaller,
  SyncPayload,
  SyncLease,
  SyncImage,
  SyncScheduling,
  SyncWindow,
  SyncGeometry,
  SyncPublish,
  SyncSurface,
  SyncShow,
  SyncVisibility,
  SyncDispatch,
};
BOOST_DESCRIBE_ENUM(Event, Claimed, Shown, Replaced, RendererHide, UserHide, WindowDestroyed, Shutdown,
                    WatchSuperseded, WatchExpired, WatchOwnerUnavailable, WatchFailed, ReadExpired, SyncCaller,
                    SyncPayload, SyncLease, SyncImage, SyncScheduling, SyncWindow, SyncGeometry, SyncPublish,
                    SyncSurface, SyncShow, SyncVisibility, SyncDispatch)
// The kind's name as the log and the "sidecar" warning write it.
std::string_view name(Event event);
}  // namespace diagnostics

// ---- messages ----
inline constexpr std::string_view kUnavailable = "The desktop pet service is unavailable";
inline constexpr std::string_view kEndedEarly = "The desktop pet request ended before completion";
inline constexpr std::string_view kStateBroken = "The pet state is unavailable";
inline constexpr std::string_view kVoiceBroken = "The voice background state is unavailable";
inline constexpr std::string_view kIntentBroken = "The voice intent is unavailable";
inline constexpr std::string_view kUnverified = "The pet window could not be verified";
inline constexpr std::string_view kNoAccess = "This window cannot access the desktop pet";
inline constexpr std::string_view kExpired = "The pet belongs to an expired conversation scope";

inline constexpr std::string_view kChangedEvent = "orvella:companion-window-changed";
inline constexpr std::string_view kRequestedEvent = "orvella:companion-window-requested";

// ---- process-wide states with a broken mark ----

// A value behind a lock that is marked broken for good when a holder leaves by
// an exception. `with` runs `f` on the value under the lock and gives its
// result (std::monostate for work that gives nothing), or nothing when the
// mark is set.
template <class T>
class Guarded {
 public:
  template <class F>
  auto with(F&& f) {
    using R = std::invoke_result_t<F&, T&>;
    using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    std::lock_guard lock(mutex_);
    if (broken_) return std::optional<Out>{};
    const Mark mark(broken_);
    if constexpr (std::is_void_v<R>) {
      f(value_);
      return std::optional<Out>{std::monostate{}};
    } else {
      return std::optional<Out>(f(value_));
    }
  }
  // Tests only: the empty value and no mark.
  void renew() {
    std::lock_guard lock(mutex_);
    value_ = T{};
    broken_ = false;
  }
  void mark_broken() {
    std::lock_guard lock(mutex_);
    broken_ = true;
  }

 private:
  // Sets the mark when the holder leaves by an exception.
  struct Mark {
    explicit Mark(bool& broken) : broken_(broken), exceptions_(std::uncaught_exceptions()) {}
    ~Mark() {
      if (std::uncaught_exceptions() > exceptions_) broken_ = true;
    }
    bool& broken_;
    int exceptions_;
  };
  std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

Guarded<companion_rules::State>& STATE();
Guarded<companion_rules::VoiceLease>& VOICE();
Guarded<companion_rules::VoiceIntent>& INTENT();

// ---- the runner ----

// Runs `work` (giving support::Result<T>) on the main thread and waits for its
// answer without a time limit: kUnavailable when the loop no longer takes work,
// kEndedEarly when the work was dropped before it answered. g++ 12 may destroy
// a temporary of a co_await expression twice: callers hand it a lambda that
// captures only references (into their own frame).
template <class T, class F>
runtime::Task<support::Result<T>> main(host::App& app, F work);

// A version 4 UUID from the secure random source, lower-case and hyphenated
// (the window and voice leases); kUnavailable when the source fails.
support::Result<std::string> new_lease();

// ---- checks ----

// Who may use the pet, as the rows of its commands say: the main page (the
// main window's own web view at the application's origin) or the pet page
// (the pet window's own web view showing companion_rules::pet_page). A web view whose
// address cannot be read gets kUnverified, any other kNoAccess. A command
// working through `main` asks its rule again at the start of its main-thread
// body; the page events and the scheduling ask it of the web view they reach.
inline bool main_page_label(std::string_view label) { return label == companion_rules::kMainLabel; }
inline bool pet_page_label(std::string_view label) { return label == companion_rules::kPetLabel; }
inline constexpr commands::Caller kMainPage =
    commands::Caller{commands::Callers::own_window, &own_pages::app_origin, kNoAccess}
        .labelled(&main_page_label)
        .unverified_as(kUnverified);
inline constexpr commands::Caller kPetPage =
    commands::Caller{commands::Callers::own_window, &companion_rules::pet_page, kNoAccess}
        .labelled(&pet_page_label)
        .unverified_as(kUnverified);
// companion_window_sync's rule: the main page, a refusal recorded as SyncCaller.
void sync_refused(host::App& app);
inline constexpr commands::Caller kSyncCaller = kMainPage.noting(&sync_refused);
// The presented lease is current (never renews it).
support::Status accepts(host::App& app, std::string_view lease);

// ---- page events ----

// The page-event script: window.dispatchEvent(new CustomEvent(<name>,{detail:<detail>}));
// with "<", ">", U+2028 and U+2029 of the detail escaped.
support::Result<std::string> script(std::string_view name, const support::json::OrderedJson& detail);
// The snapshot to the pet page ("orvella:companion-window-changed").
support::Status publish(host::App& app);
// A request to the main page ("orvella:companion-window-requested").
support::Status notify(host::App& app, const companion_records::CompanionWindowRequest& request);
support::Result<std::shared_ptr<host::Window>> main_window(host::App& app);

// ---- the pet window ----

struct Found {
  std::shared_ptr<host::Window> window;
  bool created = false;
};
support::Result<Found> window(host::App& app);
support::Status show(host::App& app, host::Window& window);
support::Status resize(host::Window& window, std::uint16_t pet_size, bool created);
support::Status surface(host::App& app, host::Window& window);
support::Status decode(std::string_view image);
support::Status clear(host::App& app, diagnostics::Event reason);

// Where `resize` puts the window: the target outer geometry in desktop pixels
// on `monitor`, from the current outer geometry.
host::Geometry placement(const host::Monitor& monitor, host::Geometry outer, std::uint16_t pet_size, bool created);

// Hides the desktop pet, clears its native surface, ends both leases and the
// voice scope, and asks for the pet window's destruction without waiting. Any
// thread; never fails.
void shutdown(host::App& app);

// ---- the pet log and the main web view's scheduling ----

// The pet log's size limit: a line that would take the current log past it
// first renames the log to the previous one.
inline constexpr std::uint64_t kPetLogLimit = 65'536;

// Writes one line to the pet log (at most one per kind in any 5 seconds);
// never fails, reports its own write failures on standard error. Any thread,
// without the STATE lock.
void diagnostic(host::App& app, diagnostics::Event event);
// The events handed to `diagnostic` so far, rate limit or not (the newest 256).
std::vector<diagnostics::Event> recent_diagnostics();
// Applies the main web view's background level (companion_rules::background under
// VOICE, then STATE) to its inactive scheduling setting, remembering the
// setting's earlier value until the level is 0 again. Main thread; nothing
// when there is no main web view or its engine has no such setting.
support::Status scheduling(host::App& app);
// The level the last scheduling step computed (tests).
std::optional<int> last_level();

// ---- commands ----

runtime::Task<support::Result<std::string>> companion_window_claim(host::App& app,
                                                                   std::shared_ptr<host::Webview> webview);
runtime::Task<support::Result<companion_records::CompanionWindowSnapshot>> companion_window_read(
    host::App& app, std::shared_ptr<host::Webview> webview);
runtime::Task<support::Status> companion_window_sync(host::App& app, std::shared_ptr<host::Webview> webview,
                                                     std::string lease, companion_records::CompanionWindowPayload payload);
runtime::Task<support::Status> companion_window_focus(host::App& app, std::shared_ptr<host::Webview> webview,
                                                      std::string lease, std::string task_id);
runtime::Task<support::Status> companion_window_hide(host::App& app, std::shared_ptr<host::Webview> webview,
                                                     std::string lease);
runtime::Task<support::Status> companion_window_action(host::App& app, std::shared_ptr<host::Webview> webview,
                                                       companion_records::CompanionWindowRequest request);
runtime::Task<support::Result<std::string>> companion_voice_claim(host::App& app,
                                                                  std::shared_ptr<host::Webview> webview);
runtime::Task<support::Status> companion_voice_keepalive(host::App& app, std::shared_ptr<host::Webview> webview,
                                                         std::string lease, bool active);
runtime::Task<support::Result<std::optional<std::string>>> companion_voice_intent(
    host::App& app, std::shared_ptr<host::Webview> webview, std::optional<std::string> scope,
    std::optional<bool> enabled);

// ---- for tests ----
namespace testing {
// Empties STATE, VOICE, INTENT and the recorded events, clearing broken marks.
void reset();
// Marks STATE broken (as a holder that left by an exception would).
void break_state();
// The watcher passes run in the process so far (a test waits for a pass to end).
std::uint64_t watch_passes();
// The same for the voice lease's watcher.
std::uint64_t voice_watch_passes();
// Forgets the events recorded and the pet log's rate limit.
void forget_diagnostics();
// Forgets the remembered scheduling setting and the last level.
void forget_scheduling();
}  // namespace testing

// ---- the runner's body ----

template <class T, class F>
runtime::Task<support::Result<T>> main(host::App& app, F work) {
  return main_call::run<T>(app, std::move(work), kUnavailable, kEndedEarly);
}

}  // namespace companion_window
