/*
 * Keeps the voice shortcut's global key, its state and its saved choice in step. `apply` is the
 * one path that changes the choice: it prepares a key, saves if asked, commits the key and only
 * then advances the state's generation. A key release runs `trigger`, which issues a one-time
 * token and sends it to the main page; the page returns it through `voice_shortcut_take`. Key
 * registrations belong to the main thread, while the state sits behind a mutex and may be used
 * from others. Page events prompt a status read and are sent after the lock is released.
 */
#include "src/shortcuts/voice_shortcut.hpp"

#include <optional>

#include "host/app.hpp"
#include "host/window.hpp"
#include "platform/facilities.hpp"
#include "src/commands/main_call.hpp"
#include "src/shortcuts/shortcut_files.hpp"
#include "support/crypto.hpp"

namespace voice_shortcut {

// The mutex is not recursive: a function run inside `with` must not call `status`, `store_error`
// or `notify`, which lock it again.
shortcuts::Guarded<state::ShortcutState> STATE;

namespace {

using support::fail;
namespace hk = platform::hotkeys;

// The key is registered under this id, and the handler compares it to pick out its own events.
constexpr hk::HotKeyId kVoiceKey{hk::signature("OVVC"), 1};

std::optional<hk::Combination> combination_of(VoiceShortcutChoice choice) {
  switch (choice) {
    case VoiceShortcutChoice::commandShiftSpace: return hk::Combination{hk::kKeySpace, hk::kCommand | hk::kShift};
    case VoiceShortcutChoice::commandOptionSpace: return hk::Combination{hk::kKeySpace, hk::kCommand | hk::kOption};
    case VoiceShortcutChoice::none: break;
  }
  return std::nullopt;
}

std::shared_ptr<hk::HotKeys> hotkeys_of(host::App& app) {
  const auto facilities = app.try_state<platform::Facilities>();
  return facilities ? facilities->hotkeys : nullptr;
}

shortcuts::Instant now_of(host::App& app) { return platform::clock_of(app)->now(); }

// The one active registration; main thread only.
std::optional<keys::Registration>& active_slot() {
  // Filled only by `commit` and emptied by `clear`; resetting it unregisters the key and removes
  // its handler.
  static std::optional<keys::Registration> slot;
  return slot;
}

// Stores `message` as the error when the state is still at `generation` (any
// generation when none is given).
bool store_error(std::string message, std::optional<std::uint32_t> generation = std::nullopt) {
  // False means only that the state's lock is broken; a generation that no longer matches still
  // gives true. A failure from generation 4 arriving when the state is at 5 is dropped, so it
  // cannot mark the newer registration as failed.
  return STATE
      .with([&](state::ShortcutState& s) {
        if (!generation || s.generation == *generation) s.error = std::move(message);
        return true;
      })
      .has_value();
}

// Fails the trigger of `generation` with `message`.
void trigger_failed(host::App& app, std::uint32_t generation, std::string message) {
  (void)store_error(std::move(message), generation);
  notify(app);
}

}  // namespace

namespace keys {

// Builds a registration without touching the active one, so on failure the previous key goes on
// working. The handler is installed before the key, so that no press of the new key can arrive
// without it.
support::Result<Registration> prepare(host::App& app, VoiceShortcutChoice choice, std::uint32_t generation) {
  if (!app.on_main_thread()) return fail(std::string(kWrongThread));
  const auto combination = combination_of(choice);
  const auto hotkeys = hotkeys_of(app);
  if (!hotkeys || !combination) return fail(std::string(kHandlerFailed));
  Registration out(hotkeys);
  // The weak reference keeps the handler from holding the application alive. The generation is
  // fixed at installation, which lets `issue` refuse a fire from an older registration.
  auto handler = hotkeys->install([weak = app.weak_from_this(), generation](const hk::Event& event) {
    if (event.id != kVoiceKey) return hk::kNotHandled;
    // The shortcut fires when the keys are released, once per press.
    if (event.kind == hk::Kind::released)
      if (const auto app = weak.lock()) trigger(*app, generation);
    return hk::kHandled;
  });
  if (!handler) return fail(std::string(kHandlerFailed));
  out.hold_handler(*handler);
  auto key = hotkeys->register_key(*combination, kVoiceKey);
  if (!key) return fail(std::string(kTaken));  // `out` removes the handler
  out.hold_key(*key);
  return out;
}

void commit(Registration registration) {
  auto& slot = active_slot();
  slot.reset();
  // Moving empties the parameter, so its destructor does not unregister the key just handed over.
  slot.emplace(std::move(registration));
}

void clear() { active_slot().reset(); }

}  // namespace keys

support::Result<VoiceShortcutStatus> status() {
  auto snapshot = STATE.with([](state::ShortcutState& s) {
    // Copied in one locked step, so the four fields belong to the same moment.
    return VoiceShortcutStatus{s.choice, s.registered, s.generation, s.error};
  });
  if (!snapshot) return fail(std::string(kStateUnavailable));
  return *snapshot;
}

void notify(host::App& app) {
  if (const auto current = status()) shortcuts::announce(app, kChangedEvent, current->generation);
}

support::Result<VoiceShortcutStatus> apply(host::App& app, VoiceShortcutChoice choice, bool save) {
  auto current = TRY(status());
  // Turning off takes effect even when it cannot be saved. The key goes first, then the new
  // generation forgets the waiting tokens.
  if (choice == VoiceShortcutChoice::none) {
    keys::clear();
    const bool off = STATE
                         .with([](state::ShortcutState& s) {
                           s.advance();
                           s.error.reset();
                           s.registered = false;
                           s.choice = VoiceShortcutChoice::none;
                           return true;
                         })
                         .has_value();
    if (!off) return fail(std::string(kStateUnavailable));
    // A failed save is reported through the status's `error`, not as a failed call: the shortcut
    // is off now, but the earlier file stays and may turn it on again at the next start.
    if (save && !write(app, VoiceShortcutChoice::none)) {
      if (!store_error(std::string(kOffNotSaved))) return fail(std::string(kStateUnavailable));
    }
    notify(app);
    return status();
  }
  // Returned untouched: a new generation here would discard tokens the page has yet to hand back.
  if (current.registered && current.choice == choice) return current;
  std::string failure;
  // The handler must carry the number that `advance` will produce below: at generation 4 it gets
  // 5, and the commit moves the state to 5. Nothing else may advance the state in between, or
  // `issue` would refuse every fire of this key.
  auto registration = keys::prepare(app, choice, current.generation + 1);
  if (!registration) {
    failure = registration.error();
  } else if (save) {
    // Saved after the key is registered and before it is committed, so a combination that cannot
    // be registered never reaches the file, and a failed save leaves the old key active.
    if (auto written = write(app, choice); !written) {
      failure = written.error();
      *registration = keys::Registration{};  // unregisters the new key
    }
  }
  if (failure.empty()) {
    keys::commit(std::move(*registration));
    const bool on = STATE
                        .with([&](state::ShortcutState& s) {
                          s.advance();
                          s.error.reset();
                          s.registered = true;
                          s.choice = choice;
                          return true;
                        })
                        .has_value();
    if (on) {
      notify(app);
      return status();
    }
    failure = std::string(kStateUnavailable);
  }
  // The generation, choice and active key stay as they were; the caller gets an ordinary status
  // with `error` set. Only a broken lock makes the call itself fail.
  if (!store_error(std::move(failure))) return fail(std::string(kStateUnavailable));
  notify(app);
  return status();
}

void trigger(host::App& app, std::uint32_t generation) {
  // Checked before a token is issued, so a fire with no usable page neither stores a token nor
  // starts the 750 ms wait.
  auto page = shortcuts::main_page(app);
  if (!page) return trigger_failed(app, generation, page.error());
  const auto issued = STATE.with([&](state::ShortcutState& s) {
    return s.issue(VoiceShortcutRequest{generation, support::crypto::uuid_v4()}, now_of(app));
  });
  // The outer optional is empty when the lock is broken, which is an error. The inner one is empty
  // when `issue` declines, which is normal and stays silent: of releases at 0, 500 and 800 ms the
  // second is dropped and the third passes, as the wait counts from the last token issued.
  if (!issued) return trigger_failed(app, generation, std::string(kStateUnavailable));
  if (!*issued) return;
  // Looked up again so that the token goes to the page that passes the check now, not to the one
  // seen before it was issued.
  page = shortcuts::main_page(app);
  if (!page) return trigger_failed(app, generation, page.error());
  const auto detail = support::json::Json(**issued);
  // Tried before the script is built, so a detail that cannot be encoded ends as a stored error.
  if (!support::json::dump(detail)) return trigger_failed(app, generation, std::string(kNotEncoded));
  if (!(*page)->eval(shortcuts::event_script(kStartEvent, detail)))
    return trigger_failed(app, generation, std::string(kNotReceived));
}

namespace {

// The settings file, with this shortcut's own texts.
constexpr shortcuts::SettingsFile kVoiceSettings{kFileName, "voice-shortcut-", kNoDirectory, kUnreadable,
                                                 kInvalid,  kFolderNotSaved,   kNotSaved};

}  // namespace

support::Result<std::filesystem::path> path(host::App& app) { return shortcuts::settings_path(app, kVoiceSettings); }

std::string saved_text(VoiceShortcutChoice choice) { return shortcuts::choice_text(choice); }

support::Result<VoiceShortcutChoice> parse_saved(std::string_view bytes) {
  return shortcuts::parse_choice<VoiceShortcutChoice>(bytes, kInvalid);
}

support::Result<VoiceShortcutChoice> read(host::App& app) {
  return shortcuts::read_choice<VoiceShortcutChoice>(app, kVoiceSettings);
}

support::Status write(host::App& app, VoiceShortcutChoice choice) {
  return shortcuts::write_choice(app, kVoiceSettings, choice);
}

void setup(host::App& app) {
  // Posted because `prepare` refuses to run off the main thread; the weak reference lets the job
  // do nothing if the application has gone by then.
  app.post_to_main([weak = app.weak_from_this()] {
    const auto app = weak.lock();
    if (!app) return;
    auto saved = read(*app);
    // Applied without saving, since the choice has just come from the file.
    if (saved) {
      (void)apply(*app, *saved, false);
      return;
    }
    (void)apply(*app, VoiceShortcutChoice::none, false);
    (void)store_error(saved.error());
    // `apply` clears the error and sends its event before the read failure is stored, so the page
    // needs this second event to learn of it. The faulty file is left as it is.
    notify(*app);
  });
}

void shutdown(host::App& app) {
  (void)STATE.with([](state::ShortcutState& s) {
    // The state is cleared before the key is removed: a fire that comes in between finds
    // `registered` false and gets no token. The saved choice is not rewritten, so it applies again
    // at the next start.
    s.advance();
    s.error.reset();
    s.registered = false;
    s.choice = VoiceShortcutChoice::none;
    return true;
  });
  // The slot may be touched only on the main thread, so from elsewhere the removal is queued and
  // may happen after this returns.
  if (app.on_main_thread())
    keys::clear();
  else
    app.post_to_main([] { keys::clear(); });
}

runtime::Task<support::Result<VoiceShortcutStatus>> on_main(host::App& app,
                                                            std::function<support::Result<VoiceShortcutStatus>()> job) {
  return main_call::run<VoiceShortcutStatus>(app, std::move(job), kServiceUnavailable, kServiceClosed);
}

// Needs no trip to the main thread, because it reads only the locked state.
support::Result<VoiceShortcutStatus> voice_shortcut_status(host::App&, WebviewRef) { return status(); }

runtime::Task<support::Result<VoiceShortcutStatus>> voice_shortcut_update(host::App& app, WebviewRef,
                                                                          VoiceShortcutChoice choice) {
  // Named before the co_await: g++ 12 can destroy a temporary with captures
  // twice when it stands inside a co_await expression.
  std::function<support::Result<VoiceShortcutStatus>()> job = [&app, choice] { return apply(app, choice, true); };
  auto applied = on_main(app, std::move(job));
  co_return co_await std::move(applied);
}

support::Result<bool> voice_shortcut_take(host::App& app, WebviewRef, VoiceShortcutRequest request) {
  const auto now = now_of(app);
  // False means the token was refused, while a failure means the state is unusable. A token taken
  // after 9 s gives true once and false on a repeat; at 10 s it gives false and is gone.
  const auto taken = STATE.with([&](state::ShortcutState& s) { return s.take(request, now); });
  if (!taken) return fail(std::string(kStateUnavailable));
  return *taken;
}

namespace state {

std::string request_words(const support::json::Refusal& refusal) {
  return shortcuts::request_refusal_words(refusal, "VoiceShortcutRequest",
                                          "VoiceShortcutRequest needs generation and token");
}

}  // namespace state

}  // namespace voice_shortcut
