#include "src/shortcuts/voice_shortcut.hpp"

#include <optional>

#include "host/app.hpp"
#include "host/window.hpp"
#include "platform/facilities.hpp"
#include "src/shortcuts/shortcut_files.hpp"
#include "support/crypto.hpp"

namespace voice_shortcut {

shortcuts::Guarded<state::ShortcutState> STATE;

namespace {

using support::fail;
namespace hk = platform::hotkeys;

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
  static std::optional<keys::Registration> slot;
  return slot;
}

// Stores `message` as the error when the state is still at `generation` (any
// generation when none is given).
bool store_error(std::string message, std::optional<std::uint32_t> generation = std::nullopt) {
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

support::Result<Registration> prepare(host::App& app, VoiceShortcutChoice choice, std::uint32_t generation) {
  if (!app.on_main_thread()) return fail(std::string(kWrongThread));
  const auto combination = combination_of(choice);
  const auto hotkeys = hotkeys_of(app);
  if (!hotkeys || !combination) return fail(std::string(kHandlerFailed));
  Registration out(hotkeys);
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
  slot.emplace(std::move(registration));
}

void clear() { active_slot().reset(); }

}  // namespace keys

support::Result<VoiceShortcutStatus> status() {
  auto snapshot = STATE.with([](state::ShortcutState& s) {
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
    if (save && !write(app, VoiceShortcutChoice::none)) {
      if (!store_error(std::string(kOffNotSaved))) return fail(std::string(kStateUnavailable));
    }
    notify(app);
    return status();
  }
  if (current.registered && current.choice == choice) return current;
  std::string failure;
  auto registration = keys::prepare(app, choice, current.generation + 1);
  if (!registration) {
    failure = registration.error();
  } else if (save) {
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
  if (!store_error(std::move(failure))) return fail(std::string(kStateUnavailable));
  notify(app);
  return status();
}

void trigger(host::App& app, std::uint32_t generation) {
  auto page = shortcuts::main_page(app);
  if (!page) return trigger_failed(app, generation, page.error());
  const auto issued = STATE.with([&](state::ShortcutState& s) {
    return s.issue(VoiceShortcutRequest{generation, support::crypto::uuid_v4()}, now_of(app));
  });
  if (!issued) return trigger_failed(app, generation, std::string(kStateUnavailable));
  if (!*issued) return;
  page = shortcuts::main_page(app);
  if (!page) return trigger_failed(app, generation, page.error());
  const auto detail = support::json::Json(**issued);
  if (!support::json::dump(detail)) return trigger_failed(app, generation, std::string(kNotEncoded));
  if (!(*page)->eval(shortcuts::event_script(kStartEvent, detail)))
    return trigger_failed(app, generation, std::string(kNotReceived));
}

support::Result<std::filesystem::path> path(host::App& app) {
  const auto folder = app.dirs().app_data;
  if (folder.empty()) return fail(std::string(kNoDirectory));
  return folder / kFileName;
}

std::string saved_text(VoiceShortcutChoice choice) { return shortcuts::choice_text(choice); }

support::Result<VoiceShortcutChoice> parse_saved(std::string_view bytes) {
  return shortcuts::parse_choice<VoiceShortcutChoice>(bytes, kInvalid);
}

support::Result<VoiceShortcutChoice> read(host::App& app) {
  return shortcuts::read_choice<VoiceShortcutChoice>(TRY(path(app)), kUnreadable, kInvalid);
}

support::Status write(host::App& app, VoiceShortcutChoice choice) {
  const auto file = TRY(path(app));
  const auto written = shortcuts::write_settings(file, "voice-shortcut-", saved_text(choice));
  if (!written)
    return fail(std::string(written.error() == shortcuts::WriteFailure::folder ? kFolderNotSaved : kNotSaved));
  return support::ok();
}

void setup(host::App& app) {
  app.post_to_main([weak = app.weak_from_this()] {
    const auto app = weak.lock();
    if (!app) return;
    auto saved = read(*app);
    if (saved) {
      (void)apply(*app, *saved, false);
      return;
    }
    (void)apply(*app, VoiceShortcutChoice::none, false);
    (void)store_error(saved.error());
    notify(*app);
  });
}

void shutdown(host::App& app) {
  (void)STATE.with([](state::ShortcutState& s) {
    s.advance();
    s.error.reset();
    s.registered = false;
    s.choice = VoiceShortcutChoice::none;
    return true;
  });
  if (app.on_main_thread())
    keys::clear();
  else
    app.post_to_main([] { keys::clear(); });
}

support::Result<VoiceShortcutStatus> voice_shortcut_status(host::App&, WebviewRef webview) {
  if (!webview) return fail(std::string(shortcuts::kUnverifiedCaller));
  TRY_STATUS(shortcuts::caller(*webview));
  return status();
}

runtime::Task<support::Result<VoiceShortcutStatus>> voice_shortcut_update(host::App& app, WebviewRef webview,
                                                                          VoiceShortcutChoice choice) {
  if (!webview) co_return fail(std::string(shortcuts::kUnverifiedCaller));
  if (auto checked = shortcuts::caller(*webview); !checked) co_return fail(checked.error());
  auto outcome = co_await app.run_on_main([&app, choice] { return apply(app, choice, true); });
  if (!outcome) co_return fail(std::string(kServiceClosed));
  co_return std::move(*outcome);
}

support::Result<bool> voice_shortcut_take(host::App& app, WebviewRef webview, VoiceShortcutRequest request) {
  if (!webview) return fail(std::string(shortcuts::kUnverifiedCaller));
  TRY_STATUS(shortcuts::caller(*webview));
  const auto now = now_of(app);
  const auto taken = STATE.with([&](state::ShortcutState& s) { return s.take(request, now); });
  if (!taken) return fail(std::string(kStateUnavailable));
  return *taken;
}

namespace state {

void read(const support::json::Json& j, VoiceShortcutRequest& value) {
  if (!j.is_object())
    throw nlohmann::detail::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
  VoiceShortcutRequest out;
  bool generation = false, token = false;
  for (const auto& [key, item] : j.items()) {
    if (key == "generation" && item.is_number_unsigned() && item.get<std::uint64_t>() <= UINT32_MAX) {
      out.generation = item.get<std::uint32_t>();
      generation = true;
    } else if (key == "token" && item.is_string()) {
      out.token = item.get<std::string>();
      token = true;
    } else {
      throw nlohmann::detail::other_error::create(501, "unknown or ill-typed key '" + key + "' in VoiceShortcutRequest", &j);
    }
  }
  if (!generation || !token)
    throw nlohmann::detail::out_of_range::create(403, "VoiceShortcutRequest needs generation and token", &j);
  value = std::move(out);
}

}  // namespace state

}  // namespace voice_shortcut
