/*
 * Keeps the engine's state for one active account and ties it to the host app: preferences,
 * shortcuts, the running take and the last result. Requests and hot-key events both end in the
 * single manager object, and notify() tells a listener that status() is worth asking for again.
 * The host app is held weakly behind a mutex; speech, hot keys and permissions are looked up
 * through it at each use, so a missing facility reads as absent or not granted. Changing account
 * or preferences starts with cancel(), while the old store is still open.
 */
#include "src/dictation/dictation_manager.hpp"

#include <chrono>
#include <mutex>
#include <set>

#include "host/app.hpp"
#include "src/dictation/dictation_audio.hpp"
#include "platform/facilities.hpp"
#include "support/runtime.hpp"

namespace dictation_engine {

namespace {

// Guards host_app, since on_main_thread() reads it from whichever thread asks. The pointer is weak
// so that the engine does not keep the app alive.
std::mutex host_mutex;
std::weak_ptr<host::App> host_app;

std::unique_ptr<DictationManager>& manager_slot() {
  static std::unique_ptr<DictationManager> slot = std::make_unique<DictationManager>();
  return slot;
}


double wall_seconds() {
  return std::chrono::duration<double>(engine_clock()->wall_now().time_since_epoch()).count();
}

std::shared_ptr<platform::hotkeys::HotKeys> engine_hotkeys() {
  const auto facilities = engine_facilities();
  return facilities ? facilities->hotkeys : nullptr;
}

constexpr auto kDictationSignature = platform::hotkeys::signature("OVDT");

// The engine's hot-key handler: its own signature only, through the one manager.
int dictation_hotkey_handler(const platform::hotkeys::Event& event) {
  if (event.id.signature != kDictationSignature) return platform::hotkeys::kNotHandled;
  manager().edge(event.id.id, event.kind == platform::hotkeys::Kind::pressed);
  return platform::hotkeys::kHandled;
}

std::set<DictationShortcut> wanted_shortcuts(const DictationPreferences& preferences) {
  std::set<DictationShortcut> wanted;
  if (preferences.hold != DictationShortcut::none) wanted.insert(preferences.hold);
  if (preferences.toggle != DictationShortcut::none) wanted.insert(preferences.toggle);
  return wanted;
}




std::vector<std::string> supported_locales() {
  const auto facilities = engine_facilities();
  if (!facilities || !facilities->speech) return {};
  auto out = facilities->speech->locales();
  std::sort(out.begin(), out.end());
  return out;
}


OrderedJson optional_json(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

const char* phase_of(const std::shared_ptr<DictationTake>& take) {
  if (!take) return "idle";
  return take->finishing ? "finishing" : "listening";
}

}  // namespace

platform::speech::Authorization microphone_authorization() {
  const auto facilities = engine_facilities();
  return facilities && facilities->audio_input ? facilities->audio_input->authorization()
                                               : platform::speech::Authorization::not_determined;
}

platform::speech::Authorization speech_authorization() {
  const auto facilities = engine_facilities();
  return facilities && facilities->speech ? facilities->speech->authorization()
                                          : platform::speech::Authorization::not_determined;
}

bool accessibility_trusted() {
  const auto facilities = engine_facilities();
  return facilities && facilities->accessibility && facilities->accessibility->trusted();
}

std::optional<platform::speech::Recognizer> recognizer_for(std::string_view locale) {
  const auto facilities = engine_facilities();
  if (!facilities || !facilities->speech) return std::nullopt;
  return facilities->speech->recognizer(locale);
}

std::shared_ptr<support::Clock> engine_clock() {
  const auto app = attached();
  return app ? platform::clock_of(*app) : support::Clock::system();
}

std::shared_ptr<platform::Facilities> engine_facilities() {
  const auto app = attached();
  return app ? app->try_state<platform::Facilities>() : nullptr;
}

void attach(std::weak_ptr<host::App> app) {
  std::lock_guard lock(host_mutex);
  host_app = std::move(app);
}

std::shared_ptr<host::App> attached() {
  std::lock_guard lock(host_mutex);
  return host_app.lock();
}

bool on_main_thread() {
  const auto app = attached();
  return app && app->on_main_thread();
}

DictationManager& manager() { return *manager_slot(); }

// The old manager is destroyed here, so a reference taken from manager() earlier must not be used
// afterwards.
void reset_manager() { manager_slot() = std::make_unique<DictationManager>(); }

OrderedJson DictationManager::notice() const {
  OrderedJson out = OrderedJson::object();
  out["account"] = optional_json(account);
  out["generation"] = generation;
  out["phase"] = phase_of(take);
  out["result"] = result ? OrderedJson(result->token) : OrderedJson(nullptr);
  out["failed"] = error.has_value();
  return out;
}

void DictationManager::notify(bool immediate) {
  const double now = wall_seconds();
  // A notice too soon after the last is delayed rather than lost. Say three changes come within
  // the interval: the first schedules a notice, the other two find notification set and return,
  // and the one delayed notice reads the state as it is then.
  if (!immediate && now - lastNotify < kNotifyInterval) {
    if (!notification) {
      const auto number = ++notices_;
      notification = number;
      const auto app = attached();
      if (!app) return;
      // A runtime sleep on the facilities' clock, then the notice on the main
      // thread, unless another notice has been sent (or scheduled) meanwhile.
      // The deadline counts from now, so a clock that moves before the task
      // starts sleeping still ends the sleep on time.
      const auto clock = platform::clock_of(*app);
      const auto deadline = clock->now() + std::chrono::milliseconds(150);
      runtime::spawn(
          [weak = std::weak_ptr<host::App>(app), clock, deadline, number]() -> runtime::Task<void> {
            co_await runtime::sleep_until(clock, deadline);
            const auto app = weak.lock();
            if (!app) co_return;
            app->post_to_main([number] {
              auto& m = manager();
              if (m.notification != number) return;
              m.notification.reset();
              m.notify(true);
            });
          },
          "dictation delayed notice");
    }
    return;
  }
  // Clearing this also cancels a scheduled notice, whose task compares its number on waking. Both
  // fields are set before the callback runs, so a notify() made from inside it sees finished
  // bookkeeping.
  notification.reset();
  lastNotify = now;
  if (!callback) return;
  callback(notice());
}

support::Result<OrderedJson> DictationManager::status() const {
  const auto recognizer = recognizer_for(preferences.locale);
  OrderedJson out = OrderedJson::object();
  out["supported"] = true;
  out["account"] = optional_json(account);
  out["generation"] = generation;
  out["revision"] = revision;
  out["preferences"] = OrderedJson(encode(preferences));
  out["permissions"] = {{"microphone", platform::speech::authorization_text(microphone_authorization())},
                        {"speech", platform::speech::authorization_text(speech_authorization())},
                        {"accessibility", accessibility_trusted()}};
  out["locale"] = {{"identifier", preferences.locale},
                   {"available", recognizer && recognizer->available},
                   {"onDevice", recognizer && recognizer->on_device}};
  out["locales"] = supported_locales();
  // This compares the wish with the keys held: a chosen shortcut shows false when its registration
  // failed or missing permissions kept activate() from trying.
  out["registered"] = {{"hold", preferences.hold != DictationShortcut::none && keys.contains(preferences.hold)},
                       {"toggle", preferences.toggle != DictationShortcut::none && keys.contains(preferences.toggle)}};
  out["phase"] = phase_of(take);
  out["token"] = take ? OrderedJson(take->token) : OrderedJson(nullptr);
  out["text"] = take ? take->text : std::string();
  out["result"] = result ? OrderedJson(encode(*result)) : OrderedJson(nullptr);
  out["error"] = optional_json(error);
  return out;
}

support::Status DictationManager::require(std::string_view given) const {
  if (!account || *account != given || !store) return support::fail(std::string(kAccountChanged));
  return support::ok();
}

support::Result<OrderedJson> DictationManager::activate(std::optional<std::string> next) {
  // Naming the active account again, or none while none is active, changes nothing: a running take
  // goes on and generation stays.
  if (next == account) return status();
  // This comes before the resets because cancel() needs the old store to discard the take's audio.
  // Its notice, if a take was running, still carries the old account and generation.
  const auto discarded = cancel();
  clearKeys();
  ++generation;
  account.reset();
  store.reset();
  preferences = default_preferences();
  revision.clear();
  result.reset();
  error = discarded ? std::optional<std::string>(std::string(kInterruptedPrevious)) : std::nullopt;
  permissionsPending = false;
  if (next) {
    if (!root) return support::fail(std::string(kNotInitialized));
    // The members are filled after both steps succeed. If opening or loading fails, TRY returns
    // with the old account already cleared, so no account is active rather than one half set up.
    auto opened = TRY(DictationStore::open(*root, *next, engine_clock()));
    auto loaded = TRY(opened.preferences());
    account = std::move(*next);
    store = std::move(opened);
    preferences = std::move(loaded);
    revision = DictationStore::revision(preferences);
    // Failed cleanup or shortcut registration does not stop the activation; the message lands in
    // error, the later one replacing the earlier.
    if (!store->cleanup()) error = std::string(kCleanupFailed);
    if (authorized(false)) {
      if (auto registered = register_keys(preferences, [] { return support::ok(); }); !registered)
        error = registered.error();
    }
  }
  notify(true);
  return status();
}

std::optional<std::string> DictationManager::cancel() {
  preparation.reset();
  if (!take) {
    press.reset();
    return std::nullopt;
  }
  // take is emptied before close(), so code reached from closing sees no running take. The local
  // pointer keeps the take alive until its audio has been discarded.
  const auto abandoned = std::move(take);
  take.reset();
  abandoned->close();
  press.reset();
  std::optional<std::string> message;
  if (store) message = store->discard(abandoned->audio ? abandoned->audio->url() : std::nullopt);
  if (message) error = message;
  notify(true);
  return message;
}

bool DictationManager::authorized(bool composer) const {
  using platform::speech::Authorization;
  return microphone_authorization() == Authorization::authorized &&
         speech_authorization() == Authorization::authorized && (composer || accessibility_trusted());
}

support::Status dictationUpdate(const DictationPreferences& previous, const DictationPreferences& next,
                                const std::function<void(const DictationPreferences&)>& revoke,
                                const std::function<support::Status()>& commit) {
  // Turning a shortcut off takes effect even if the rest of the change fails. Say hold goes from
  // optionSpace to none while toggle goes from commandShiftD to controlOptionSpace: kept has hold
  // none and toggle commandShiftD, so revoke frees optionSpace; if commit then cannot register
  // controlOptionSpace, commandShiftD stays held.
  auto kept = previous;
  if (next.hold == DictationShortcut::none) kept.hold = DictationShortcut::none;
  if (next.toggle == DictationShortcut::none) kept.toggle = DictationShortcut::none;
  revoke(kept);
  return commit();
}

support::Result<OrderedJson> DictationManager::update(DictationPreferences next, std::string_view given) {
  if (!store) return support::fail(std::string(kSignInForSettings));
  const auto discarded = cancel();
  ++generation;
  result.reset();
  permissionsPending = false;
  // A copy, because revoke overwrites preferences before the failure branch compares against the
  // old shortcuts.
  const auto previous = preferences;
  const std::string saved_revision(given);
  const auto revoke = [this](const DictationPreferences& copy) {
    releaseKeys(wanted_shortcuts(copy));
    preferences = copy;
  };
  const auto commit = [&]() -> support::Status {
    const auto checked = TRY(validated(next));
    // With both shortcuts off, neither language availability nor permissions are tested, so a
    // dictionary or locale can be saved without them.
    if (checked.hold != DictationShortcut::none || checked.toggle != DictationShortcut::none) {
      const auto locales = supported_locales();
      if (std::find(locales.begin(), locales.end(), checked.locale) == locales.end())
        return support::fail(std::string(kLanguageUnavailable));
      if (!authorized(false)) return support::fail(std::string(kGrantForShortcut));
    }
    return register_keys(checked, [&] { return store->save(checked, saved_revision); });
  };
  if (auto committed = dictationUpdate(previous, next, revoke, commit); committed) {
    preferences = next;
    revision = DictationStore::revision(preferences);
    error = discarded;
  } else {
    const bool removed = (previous.hold != DictationShortcut::none && next.hold == DictationShortcut::none) ||
                         (previous.toggle != DictationShortcut::none && next.toggle == DictationShortcut::none);
    error = committed.error() + (removed ? std::string(kRemovedShortcutsSuffix) : std::string());
  }
  notify(true);
  return status();
}

void DictationManager::shutdown() {
  // cancel() goes first, while the store can still discard the audio and the callback can still
  // hear of it. Clearing notification stops a delayed notice. root stays set.
  cancel();
  clearKeys();
  notification.reset();
  result.reset();
  account.reset();
  store.reset();
  callback = nullptr;
  caller = nullptr;
}

// ---- the dictation keys ----

DictationPressState::Action DictationPressState::edge(std::uint32_t role, bool pressed) {
  // Role 1 is hold, 2 is toggle, and mode names the role that started the take. Hold: press gives
  // startHold, release stopHold. Toggle: press gives startToggle, release none, second press
  // stopToggle. While one mode runs, the other key's edges yield none.
  if (role != 1 && role != 2) return Action::none;
  if (pressed) {
    // down absorbs repeated presses of a key already held; without it a repeat would end a toggle
    // take at once.
    if (!down.insert(role).second) return Action::none;
    if (role == 1) {
      if (mode) return Action::none;
      mode = 1;
      return Action::startHold;
    }
    if (!mode) {
      mode = 2;
      return Action::startToggle;
    }
    if (*mode == 2) {
      mode.reset();
      return Action::stopToggle;
    }
    return Action::none;
  }
  const bool removed = down.erase(role) > 0;
  if (role == 1 && removed && mode == 1u) {
    mode.reset();
    return Action::stopHold;
  }
  return Action::none;
}

DictationKeyCode code(DictationShortcut shortcut) {
  namespace hk = platform::hotkeys;
  // The ids 10 to 12 must differ, since DictationManager::edge() turns an event's id back into a
  // shortcut. The modifiers serve registration, the flags the live test in holding().
  switch (shortcut) {
    case DictationShortcut::controlOptionSpace:
      return {hk::kKeySpace, hk::kControl | hk::kOption, 10, hk::kControlFlag | hk::kOptionFlag};
    case DictationShortcut::commandShiftD:
      return {hk::kKeyD, hk::kCommand | hk::kShift, 11, hk::kCommandFlag | hk::kShiftFlag};
    case DictationShortcut::optionSpace: return {hk::kKeySpace, hk::kOption, 12, hk::kOptionFlag};
    case DictationShortcut::none: break;
  }
  return {};
}

support::Status DictationManager::register_keys(const DictationPreferences& wanted_preferences,
                                                const std::function<support::Status()>& save) {
  const auto wanted = wanted_shortcuts(wanted_preferences);
  const auto hotkeys = engine_hotkeys();
  std::vector<std::pair<DictationShortcut, std::uint64_t>> added;
  const auto rollback = [&](std::string message) -> support::Status {
    // Gives back just what this call added, so keys held before stay registered; the handler goes
    // too if no key needs it.
    for (const auto& entry : added) hotkeys->unregister_key(entry.second);
    if (keys.empty() && handler) {
      if (hotkeys) hotkeys->remove(handler);
      handler = 0;
    }
    return support::fail(std::move(message));
  };
  if (!wanted.empty() && !handler) {
    auto installed = hotkeys ? hotkeys->install(dictation_hotkey_handler) : support::Result<std::uint64_t>(support::fail(""));
    if (!installed) return rollback(std::string(kShortcutsUninstallable));
    handler = *installed;
  }
  for (const auto shortcut : wanted) {
    // A combination already held is kept as it is. Swapping hold and toggle therefore registers
    // nothing and just saves.
    if (keys.contains(shortcut)) continue;
    const auto key = code(shortcut);
    auto ref = hotkeys->register_key({key.key, key.modifiers}, {kDictationSignature, key.id});
    if (!ref) return rollback(std::string(kShortcutTaken));
    added.emplace_back(shortcut, *ref);
  }
  if (save) {
    if (auto saved = save(); !saved) return rollback(saved.error());
  }
  for (const auto& entry : added) keys.insert(entry);
  // The old keys go only now, after the new ones are held and saved; the handler with the last.
  releaseKeys(wanted);
  // The keys may have changed roles, so presses noted under the old preferences are dropped.
  press.reset();
  return support::ok();
}

// wanted lists the keys to keep; the others are unregistered and forgotten. An empty set clears
// all, and the handler is removed with the last key.
void DictationManager::releaseKeys(const std::set<DictationShortcut>& wanted) {
  const auto hotkeys = engine_hotkeys();
  std::erase_if(keys, [&](const auto& entry) {
    if (wanted.contains(entry.first)) return false;
    if (hotkeys) hotkeys->unregister_key(entry.second);
    return true;
  });
  if (keys.empty() && handler) {
    if (hotkeys) hotkeys->remove(handler);
    handler = 0;
  }
}

void DictationManager::clearKeys() {
  releaseKeys({});
  press.reset();
}

void DictationManager::edge(std::uint32_t id, bool pressed) {
  if (!account) return;
  std::uint32_t role = 0;
  if (preferences.hold != DictationShortcut::none && id == code(preferences.hold).id)
    role = 1;
  else if (preferences.toggle != DictationShortcut::none && id == code(preferences.toggle).id)
    role = 2;
  switch (press.edge(role, pressed)) {
    case DictationPressState::Action::startHold:
    case DictationPressState::Action::startToggle:
      // A key press passes an empty token. It also has no reply to carry a refusal, so a failed
      // start is reported through error and a notice.
      if (auto started = start(std::string()); !started) {
        error = started.error();
        press.finished();
        notify(true);
      }
      break;
    case DictationPressState::Action::stopHold:
    case DictationPressState::Action::stopToggle: stop(); break;
    case DictationPressState::Action::none: break;
  }
}

bool DictationManager::holding() const {
  // Only a hold take depends on a key staying down, so for a toggle take or one from the composer
  // the answer is true.
  if (press.mode != 1u) return true;
  if (preferences.hold == DictationShortcut::none) return false;
  const auto hotkeys = engine_hotkeys();
  if (!hotkeys) return false;
  const auto key = code(preferences.hold);
  // All required flags must be set, and extra ones do not matter: for controlOptionSpace, Control
  // and Option plus Shift passes, Option alone fails. Live key state is read here, not the
  // recorded presses.
  if ((hotkeys->flags() & key.flags) != key.flags) return false;
  return hotkeys->key_down(key.key);
}

}  // namespace dictation_engine
