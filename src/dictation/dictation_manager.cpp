#include "src/dictation/dictation_manager.hpp"

#include <chrono>
#include <mutex>
#include <set>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "support/runtime.hpp"

namespace dictation_engine {

namespace {

std::mutex host_mutex;
std::weak_ptr<host::App> host_app;

std::unique_ptr<DictationManager>& manager_slot() {
  static std::unique_ptr<DictationManager> slot = std::make_unique<DictationManager>();
  return slot;
}

std::shared_ptr<platform::Facilities> engine_facilities() {
  const auto app = attached();
  return app ? app->try_state<platform::Facilities>() : nullptr;
}

std::shared_ptr<support::Clock> engine_clock() {
  const auto app = attached();
  return app ? platform::clock_of(*app) : support::Clock::system();
}

double wall_seconds() {
  return std::chrono::duration<double>(engine_clock()->wall_now().time_since_epoch()).count();
}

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

std::vector<std::string> supported_locales() {
  const auto facilities = engine_facilities();
  if (!facilities || !facilities->speech) return {};
  auto out = facilities->speech->locales();
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<platform::speech::Recognizer> recognizer_for(std::string_view locale) {
  const auto facilities = engine_facilities();
  if (!facilities || !facilities->speech) return std::nullopt;
  return facilities->speech->recognizer(locale);
}

OrderedJson optional_json(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

const char* phase_of(const std::optional<DictationTake>& take) {
  if (!take) return "idle";
  return take->finishing ? "finishing" : "listening";
}

}  // namespace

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
  if (!immediate && now - lastNotify < kNotifyInterval) {
    if (!notification) {
      const auto number = ++notices_;
      notification = number;
      const auto app = attached();
      if (!app) return;
      // A runtime sleep on the facilities' clock, then the notice on the main
      // thread, unless another notice has been sent (or scheduled) meanwhile.
      runtime::spawn(
          [weak = std::weak_ptr<host::App>(app), clock = platform::clock_of(*app), number]() -> runtime::Task<void> {
            co_await runtime::sleep_for(clock, std::chrono::milliseconds(150));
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
  notification.reset();
  lastNotify = now;
  if (!callback) return;
  const auto text = support::json::dump(notice());
  if (!text) return;
  callback(text->c_str());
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
  if (next == account) return status();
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
    auto opened = TRY(DictationStore::open(*root, *next, engine_clock()));
    auto loaded = TRY(opened.preferences());
    account = std::move(*next);
    store = std::move(opened);
    preferences = std::move(loaded);
    revision = DictationStore::revision(preferences);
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
    press = {};
    return std::nullopt;
  }
  auto abandoned = std::move(*take);
  take.reset();
  close(abandoned);
  press = {};
  std::optional<std::string> message;
  if (store) message = store->discard(abandoned.recording);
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
  const auto previous = preferences;
  const std::string saved_revision(given);
  const auto revoke = [this](const DictationPreferences& copy) {
    std::set<DictationShortcut> wanted;
    if (copy.hold != DictationShortcut::none) wanted.insert(copy.hold);
    if (copy.toggle != DictationShortcut::none) wanted.insert(copy.toggle);
    std::erase_if(keys, [&](const auto& entry) { return !wanted.contains(entry.first); });
    preferences = copy;
    if (keys.empty()) handler = false;
  };
  const auto commit = [&]() -> support::Status {
    const auto checked = TRY(validated(next));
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
  cancel();
  clearKeys();
  notification.reset();
  result.reset();
  account.reset();
  store.reset();
  callback = nullptr;
  caller = nullptr;
}

// ---- seams of the second part ----

support::Status DictationManager::register_keys(const DictationPreferences&,
                                                const std::function<support::Status()>& save) {
  return save();
}

void DictationManager::clearKeys() {
  keys.clear();
  handler = false;
  press = {};
}

void DictationManager::close(DictationTake&) {}

support::Result<bool> DictationManager::prepare(const std::string&) { return support::fail(std::string(kNotYet)); }

support::Result<bool> DictationManager::prepared(const std::string&) { return support::fail(std::string(kNotYet)); }

support::Status DictationManager::start(const std::string&) { return support::fail(std::string(kNotYet)); }

void DictationManager::stop() {
  if (take) take->finishing = true;
}

support::Status DictationManager::requestPermissions() { return support::fail(std::string(kNotYet)); }

}  // namespace dictation_engine
