/*
 * Keeps one system-wide shortcut in step with the saved choice and the current access rights, and
 * turns each firing into a one-time request to the main page. Start-up, refresh and update all end
 * in `apply`, which opens a new generation, removes the old key, checks the rights, installs the
 * key and records the outcome in `STATE`. The key's callback carries its generation into
 * `trigger`, which issues a token and sends it to the page; the page returns it through
 * `appshots_shortcut_take`. Key work belongs on the main thread, so the status and update commands
 * post their steps there and await the answer.
 */
#include "src/shortcuts/appshots_shortcut.hpp"

#include <optional>
#include <utility>

#include "host/app.hpp"
#include "host/window.hpp"
#include "platform/facilities.hpp"
#include "src/shortcuts/shortcut_files.hpp"
#include "support/crypto.hpp"

namespace appshots_shortcut {

// `with` runs a callback on the state, and its result is empty when the state cannot be reached.
// Callbacks with nothing to report return true just so that there is a value to test. `status` and
// `notify` enter the state themselves and are called only after a callback has returned.
shortcuts::Guarded<state::ShortcutState> STATE;

namespace {

using support::fail;
namespace hk = platform::hotkeys;

std::shared_ptr<platform::Facilities> facilities_of(host::App& app) { return app.try_state<platform::Facilities>(); }

shortcuts::Instant appshots_now(host::App& app) { return platform::clock_of(app)->now(); }

// An unregistered `ComputerAccess` and one whose function is empty are answered alike, with an
// error, so missing preferences never count as permission.
support::Result<AccessPreferences> access_preferences(host::App& app) {
  const auto access = app.try_state<ComputerAccess>();
  if (!access || !access->preferences) return fail(std::string(kNoAccessSettings));
  return access->preferences(app);
}

// The bundle identifier of the application in front when an Appshot may capture it.
support::Result<std::string> appshots_target(host::App& app) {
  const auto access = app.try_state<ComputerAccess>();
  if (!access || !access->target) return fail(std::string(kNoForeground));
  return access->target(app);
}

// Whether the desktop lets this application read other applications' windows,
// and whether its accessibility access is trusted.
bool screen_recording(host::App& app) {
  // Every missing link in the chain reads as "no", so without a window system the shortcut cannot
  // be enabled.
  const auto facilities = facilities_of(app);
  return facilities && facilities->window_system && facilities->window_system->screen_readable();
}
bool accessibility_trusted(host::App& app) {
  const auto facilities = facilities_of(app);
  return facilities && facilities->accessibility && facilities->accessibility->trusted();
}

// A new registration's generation: every token of the last one is gone, the
// shortcut is unregistered and its error cleared.
void restart(state::ShortcutState& s) {
  // Moving the generation on is what silences callbacks still holding the old number: `trigger`
  // compares theirs with the current one.
  s.advance();
  s.registered = false;
  s.error.reset();
}

// Stores `message` as the error while the state is still at `generation`.
void store_failure(std::uint32_t generation, std::string message) {
  (void)STATE.with([&](state::ShortcutState& s) {
    // A failure from generation 5 that arrives when the state is at 6 is dropped, so it cannot
    // overwrite the newer registration's error.
    if (s.generation == generation) s.error = std::move(message);
    return true;
  });
}

// Runs `step` on the main thread and hands its answer to the awaiting command.
template <class Step>
runtime::Task<support::Result<AppshotsShortcutStatus>> on_main(host::App& app, Step step) {
  auto [sender, receiver] = runtime::oneshot<support::Result<AppshotsShortcutStatus>>();
  const bool posted = app.try_post_to_main([tx = std::move(sender), step = std::move(step)]() mutable {
    // An exception drops the sender, which the command hears as a closed service.
    try {
      tx.send(step());
    } catch (...) {
    }
  });
  // Two different failures: the main thread did not accept the work, or it did and the sender went
  // away without an answer.
  if (!posted) co_return fail(std::string(kServiceUnavailable));
  auto answer = co_await receiver.recv();
  if (!answer) co_return fail(std::string(kServiceClosed));
  co_return std::move(*answer);
}

// The closure that setup and refresh post: the saved choice applied again.
void reapply(host::App& app) {
  // An unreadable or invalid file turns the shortcut off. The read error is stored after `apply`,
  // because applying "none" succeeds and clears the error; the second `notify` is needed since the
  // one inside `apply` went out before the error was set.
  auto saved = read(app);
  if (saved) {
    (void)apply(app, *saved);
    return;
  }
  (void)apply(app, AppshotsShortcutChoice::none);
  (void)STATE.with([&](state::ShortcutState& s) {
    s.error = saved.error();
    return true;
  });
  notify(app);
}

void post_reapply(host::App& app) {
  (void)app.try_post_to_main([weak = app.weak_from_this()] {
    // The closure may run after the application is gone, so it holds a weak pointer and then does
    // nothing.
    if (const auto app = weak.lock()) reapply(*app);
  });
}

}  // namespace

// ---- the key registration -------------------------------------------------

namespace keys {

namespace {

// The one installed registration; main thread only.
std::optional<Registration>& installed() {
  static std::optional<Registration> slot;
  return slot;
}

}  // namespace

// Everything acquired goes into the local `out` first and reaches the slot only at the end, so
// each early return releases what was acquired up to there. "none" returns without touching the
// slot; removing the old key is the task of `clear`, which `apply` calls beforehand.
support::Status install(host::App& app, AppshotsShortcutChoice choice, std::uint32_t generation) {
  if (!app.on_main_thread()) return fail(std::string(kWrongThread));
  if (choice == AppshotsShortcutChoice::none) return support::ok();
  const auto facilities = facilities_of(app);
  const auto hotkeys = facilities ? facilities->hotkeys : nullptr;
  Registration out(hotkeys);
  if (choice == AppshotsShortcutChoice::commandShift2) {
    if (!hotkeys) return fail(std::string(kHandlerFailed));
    auto handler = hotkeys->install([weak = app.weak_from_this(), generation](const hk::Event& event) {
      // Events of other keys are passed on. The press of this key is reported as handled too,
      // although only its release triggers.
      if (event.id != kAppshotsKey) return hk::kNotHandled;
      // The shortcut fires when the combination is released.
      if (event.kind == hk::Kind::released)
        if (const auto app = weak.lock()) trigger(*app, generation);
      return hk::kHandled;
    });
    if (!handler) return fail(std::string(kHandlerFailed));
    // Held before the key is registered, so that a combination already in use does not leave the
    // handler installed.
    out.hold_handler(*handler);
    auto key = hotkeys->register_key({hk::kKey2, hk::kCommand | hk::kShift}, kAppshotsKey);
    if (!key) return fail(std::string(kTaken));  // `out` removes the handler
    out.hold_key(*key);
  } else {
    if (!hotkeys) return fail(std::string(kNoModifiers));
    // The latch is shared by all calls of this watcher, since both keys going down arrives as
    // separate changes. Each installation makes a new latch, so half a combination is not carried
    // over.
    auto watcher = hotkeys->watch_command_keys(
        [weak = app.weak_from_this(), latch = std::make_shared<state::BothCommand>(),
         generation](const hk::CommandKeys& change) {
          // Changes marked local update the latch but return before `trigger`; only a global
          // change can fire the shortcut.
          if (change.local) {
            latch->local(change.left, change.right);
            return;
          }
          if (!latch->global(change.left, change.right, change.flags)) return;
          if (const auto app = weak.lock()) trigger(*app, generation);
        });
    if (!watcher) return fail(std::string(kNoModifiers));
    out.hold_watcher(*watcher);
  }
  auto& slot = installed();
  slot.reset();
  slot.emplace(std::move(out));
  return support::ok();
}

void clear() { installed().reset(); }

// The posted closure does not capture the application, as the slot is a static of this namespace.
void shutdown(host::App& app) {
  if (app.on_main_thread())
    clear();
  else
    (void)app.try_post_to_main([] { clear(); });
}

}  // namespace keys

// ---- status, availability and apply ---------------------------------------

support::Result<AppshotsShortcutStatus> status() {
  // All four fields are copied in one callback, so the snapshot cannot mix two generations.
  auto snapshot = STATE.with([](state::ShortcutState& s) {
    return AppshotsShortcutStatus{s.choice, s.registered, s.generation, s.error};
  });
  if (!snapshot) return fail(std::string(kStateUnavailable));
  return *snapshot;
}

void notify(host::App& app) {
  if (const auto current = status()) shortcuts::announce(app, kChangedEvent, current->generation);
}

// "none" passes before any check, so the shortcut can be turned off even when the preferences
// cannot be read. For the others, the first failing check gives the reason the user sees.
support::Status available(host::App& app, AppshotsShortcutChoice choice) {
  if (choice == AppshotsShortcutChoice::none) return support::ok();
  const auto preferences = TRY(access_preferences(app));
  // With Appshots enabled, `all_apps` false and an empty list, no application could be captured,
  // so this is refused; one listed application or `all_apps` is enough to pass.
  if (!preferences.appshots_enabled || (!preferences.all_apps && preferences.allowed_apps.empty()))
    return fail(std::string(kEnableFirst));
  TRY(shortcuts::main_page(app));
  const bool screen = screen_recording(app);
  const bool trusted = accessibility_trusted(app);
  if (preferences.consent_revision != 1) return fail(std::string(kReviewAccess));
  if (!screen) return fail(std::string(kNoScreenRecording));
  // Accessibility is demanded for the both-Command watch alone; Command-Shift-2 passes without it.
  if (choice == AppshotsShortcutChoice::bothCommand && !trusted) return fail(std::string(kNeedsAccessibility));
  return support::ok();
}

support::Result<AppshotsShortcutStatus> apply(host::App& app, AppshotsShortcutChoice choice) {
  // The generation is taken together with the new choice and kept for the rest of the call: it
  // goes into the key's callback and decides below whether this outcome may still be recorded.
  const auto generation = STATE.with([&](state::ShortcutState& s) {
    restart(s);
    s.choice = choice;
    return s.generation;
  });
  if (!generation) return fail(std::string(kStateUnavailable));
  // The previous key stops before anything new is tried.
  keys::clear();
  support::Status outcome = available(app, choice);
  if (outcome && choice != AppshotsShortcutChoice::none) outcome = keys::install(app, choice, *generation);
  const bool stored = STATE
                          .with([&](state::ShortcutState& s) {
                            // An apply that started later has the last word.
                            if (s.generation != *generation) return true;
                            // Success alone is not enough: applying "none" succeeds as well but
                            // leaves no key, so `registered` stays false.
                            s.registered = outcome.has_value() && choice != AppshotsShortcutChoice::none;
                            if (outcome)
                              s.error.reset();
                            else
                              s.error = outcome.error();
                            return true;
                          })
                          .has_value();
  if (!stored) return fail(std::string(kStateUnavailable));
  notify(app);
  return status();
}

// ---- the fired key and the page's take --------------------------------------

void trigger(host::App& app, std::uint32_t generation) {
  // A firing counts only for the live registration. A callback of generation 5 is ignored once the
  // state is at 6, or when `registered` is false, and no error is stored for it.
  const auto current = status();
  if (!current || !current->registered || current->generation != generation) return;
  const auto failed = [&](std::string message) {
    store_failure(generation, std::move(message));
    notify(app);
  };
  auto page = shortcuts::main_page(app);
  if (!page) return failed(page.error());
  auto target = appshots_target(app);
  if (!target) return failed(target.error());
  const auto now = appshots_now(app);
  const auto issued = STATE.with([&](state::ShortcutState& s) {
    return s.issue(AppshotsShortcutRequest{*target, generation, support::crypto::uuid_v4()}, now);
  });
  // The outer result says whether the state could be reached, which is reported as a failure; an
  // empty inner one means no request was issued, and the firing ends silently.
  if (!issued) return failed(std::string(kStateUnavailable));
  if (!*issued) return;
  // The page is looked up again, since the script must go to the page that exists now, after the
  // target was queried and the token issued.
  page = shortcuts::main_page(app);
  if (!page) return failed(page.error());
  const auto detail = support::json::Json(**issued);
  if (!support::json::dump(detail)) return failed(std::string(kNotEncoded));
  if (!(*page)->eval(shortcuts::event_script(kRequestedEvent, detail))) return failed(std::string(kNotOpened));
}

support::Result<bool> appshots_shortcut_take(host::App& app, WebviewRef, AppshotsShortcutRequest request) {
  const auto now = appshots_now(app);
  const auto taken = STATE.with([&](state::ShortcutState& s) { return s.take(request, now); });
  if (!taken) return fail(std::string(kStateUnavailable));
  // A request the state does not accept is answered with false, not with an error.
  if (!*taken) return false;
  // The application in front may have changed since the key fired. A request issued for one bundle
  // identifier while another is now in front fails with `kAppChanged`, and nothing here puts the
  // taken request back.
  const auto target = TRY(appshots_target(app));
  if (target != request.bundle_id) return fail(std::string(kAppChanged));
  return true;
}

// ---- the settings file --------------------------------------------------------

namespace {

// The settings file, with this shortcut's own texts.
constexpr shortcuts::SettingsFile kAppshotsSettings{
    kFileName, "appshots-shortcut-", kNoDirectory, kUnreadable, kInvalid, kNotSaved, kNotSaved};

}  // namespace

support::Result<std::filesystem::path> path(host::App& app) { return shortcuts::settings_path(app, kAppshotsSettings); }

std::string saved_text(AppshotsShortcutChoice choice) { return shortcuts::choice_text(choice); }

support::Result<AppshotsShortcutChoice> parse_saved(std::string_view bytes) {
  return shortcuts::parse_choice<AppshotsShortcutChoice>(bytes, kInvalid);
}

support::Result<AppshotsShortcutChoice> read(host::App& app) {
  return shortcuts::read_choice<AppshotsShortcutChoice>(app, kAppshotsSettings);
}

support::Status write(host::App& app, AppshotsShortcutChoice choice) {
  return shortcuts::write_choice(app, kAppshotsSettings, choice);
}

// ---- the entry points and the commands --------------------------------------------

void setup(host::App& app) { post_reapply(app); }

// Starts from the saved file and not from the choice in `STATE`, so an unreadable file switches
// the shortcut off here too.
void refresh(host::App& app) { post_reapply(app); }

// The state is reset before the key is removed: off the main thread the removal is only posted,
// and a key fired in between finds `registered` false in `trigger`.
void shutdown(host::App& app) {
  (void)STATE.with([](state::ShortcutState& s) {
    restart(s);  // the choice stays
    return true;
  });
  keys::shutdown(app);
}

// The order of saving and applying depends on the choice. When a new shortcut cannot be saved, the
// call fails before `apply`, and the registration in force is left untouched.
support::Result<AppshotsShortcutStatus> update_step(host::App& app, AppshotsShortcutChoice choice) {
  if (choice != AppshotsShortcutChoice::none) {
    // Saved first: a choice that cannot be installed now stays saved, and
    // the status says why it is not registered.
    TRY_STATUS(write(app, choice));
    return apply(app, choice);
  }
  // The key stops first, whether or not "none" can be saved.
  TRY(apply(app, choice));
  if (!write(app, AppshotsShortcutChoice::none)) {
    const bool stored = STATE
                            .with([](state::ShortcutState& s) {
                              // Set after `apply`, which has just cleared the error, and announced
                              // again below. The call still succeeds: the key is off, and the
                              // status carries the warning.
                              s.error = std::string(kOffNotSaved);
                              return true;
                            })
                            .has_value();
    if (!stored) return fail(std::string(kStateUnavailable));
    notify(app);
  }
  return status();
}

support::Result<AppshotsShortcutStatus> status_step(host::App& app) {
  const auto current = TRY(status());
  // Rights can be withdrawn while the key is installed, so a registered shortcut is checked again
  // at every status query. An unregistered one is only reported; asking for the status never
  // installs a key.
  if (current.registered) {
    if (auto still = available(app, current.choice); !still) {
      keys::clear();
      const bool stored = STATE
                              .with([&](state::ShortcutState& s) {
                                // `restart` clears the error, so the reason is stored after it.
                                // Choice and file stay as they are, which lets a later refresh
                                // install the same shortcut once the rights are back.
                                restart(s);
                                s.error = still.error();
                                return true;
                              })
                              .has_value();
      if (!stored) return fail(std::string(kStateUnavailable));
      notify(app);
    }
  }
  return status();
}

runtime::Task<support::Result<AppshotsShortcutStatus>> appshots_shortcut_status(host::App& app, WebviewRef) {
  // The task is made before the co_await: g++ 12 destroys a temporary inside it twice.
  auto step = on_main(app, [&app] { return status_step(app); });
  co_return co_await std::move(step);
}

runtime::Task<support::Result<AppshotsShortcutStatus>> appshots_shortcut_update(host::App& app, WebviewRef,
                                                                                AppshotsShortcutChoice choice) {
  // The choice is captured by value because the step runs later, on the main thread.
  auto step = on_main(app, [&app, choice] { return update_step(app, choice); });
  co_return co_await std::move(step);
}

namespace state {

std::string request_words(const support::json::Refusal& refusal) {
  return shortcuts::request_refusal_words(refusal, "AppshotsShortcutRequest",
                                          "AppshotsShortcutRequest needs bundleId, generation and token");
}

}  // namespace state

}  // namespace appshots_shortcut
