// Preparing a composer take (the page's trust, the unlocked desktop, the main
// window, the speech and microphone rights) and the permission request of the
// dictation keys.
#include <algorithm>

#include "host/app.hpp"
#include "host/window.hpp"
#include "platform/facilities.hpp"
#include "src/dictation/dictation_manager.hpp"
#include "src/dictation/dictation_target.hpp"
#include "src/dictation/dictation_timer.hpp"

namespace dictation_engine {

namespace {

using platform::speech::Authorization;

// Asks the facilities' speech recognition, then continues on the main thread.
void ask_speech(std::function<void()> next) {
  // The answer itself is not passed on: the continuation reads the authorization again.
  const auto facilities = engine_facilities();
  // Without the facility the continuation is still posted, so the chain goes on with the
  // authorization as it stands.
  if (!facilities || !facilities->speech) return post_main(std::move(next));
  facilities->speech->request_authorization([next = std::move(next)] { post_main(next); });
}

// Asks the facilities' microphone, then continues on the main thread.
void ask_microphone(std::function<void()> next) {
  const auto facilities = engine_facilities();
  if (!facilities || !facilities->audio_input) return post_main(std::move(next));
  facilities->audio_input->request_access([next = std::move(next)] { post_main(next); });
}

// Ends the chain. A microphone still undetermined after its request counts as refused.
void microphone_check(const std::shared_ptr<const DictationPermissionSteps>& steps) {
  if (!steps->current()) return;
  if (steps->microphone() == Authorization::authorized)
    steps->finish(std::nullopt);
  else
    steps->finish(std::string(kMicrophoneRefused));
}

// Runs directly when speech was already decided, otherwise after its request. A speech refusal
// ends the chain before the microphone is asked for.
void speech_check(const std::shared_ptr<const DictationPermissionSteps>& steps) {
  if (!steps->current()) return;
  if (steps->speech() != Authorization::authorized) return steps->finish(std::string(kSpeechRefused));
  if (!steps->current()) return;
  if (steps->microphone() == Authorization::not_determined)
    steps->requestMicrophone([steps] { microphone_check(steps); });
  else
    microphone_check(steps);
}

}  // namespace

// With no app attached the job is dropped without running.
void post_main(std::function<void()> job) {
  if (const auto app = attached()) app->post_to_main(std::move(job));
}

// Speech comes first, then the microphone. With speech undetermined and the microphone authorized,
// the path is requestSpeech, speech_check, microphone_check, then finish with nullopt. A
// preparation that is no longer current ends the chain silently, without finish.
void dictationPermissions(std::shared_ptr<const DictationPermissionSteps> steps) {
  if (!steps->current()) return;
  if (steps->speech() == Authorization::not_determined)
    steps->requestSpeech([steps] { speech_check(steps); });
  else
    speech_check(steps);
}

DictationPreparation::DictationPreparation() = default;
DictationPreparation::~DictationPreparation() {
  // Zero means that no closing handler was registered. The window is held weakly, so one that is
  // already gone needs no removal.
  if (closing == 0) return;
  if (const auto open = window.lock()) open->remove_destroyed(closing);
}

// Changes nothing itself; callers drop the preparation when it answers false. Identity is compared
// by address, so an older preparation with the same token does not pass for the present one.
bool DictationManager::current(const DictationPreparation& candidate) const {
  if (preparation.get() != &candidate) return false;
  if (!account || *account != candidate.account) return false;
  if (generation != candidate.generation) return false;
  if (!caller || !caller()) return false;
  if (!dictationUnlocked()) return false;
  const auto window = candidate.window.lock();
  if (!window || window->is_closed() || !window->is_visible()) return false;
  const auto app = attached();
  if (!app) return false;
  const auto windows = app->windows();
  return std::find(windows.begin(), windows.end(), window) != windows.end();
}

// Returns true when ready, false while permissions are being settled, or a refusal text. Repeating
// the call with the same token asks for progress; another token is refused while the first
// preparation is still current.
support::Result<bool> DictationManager::prepare(const std::string& token) {
  if (take || permissionsPending) return support::fail(std::string(kAnotherRequestActive));
  // A stale preparation is dropped first, or it would block a new token.
  if (preparation && !current(*preparation)) preparation.reset();
  if (preparation) {
    if (preparation->token == token) return prepared(token);
    return support::fail(std::string(kAnotherPreparation));
  }
  const auto app = attached();
  const auto window = app ? app->window("main") : nullptr;
  if (!account || !caller || !caller() || !dictationUnlocked() || !window || window->is_closed() ||
      !window->is_visible())
    return support::fail(std::string(kReturnToWindow));

  auto made = std::make_shared<DictationPreparation>();
  made->token = token;
  made->account = *account;
  made->generation = generation;
  made->window = window;
  // Must be stored before the permission steps start: current() compares with this pointer, and
  // the steps would otherwise stop at their first check.
  preparation = made;
  // The handlers hold it weakly. The preparation owns its timer, so a strong capture there would
  // keep both alive in a cycle.
  const std::weak_ptr<DictationPreparation> weak = made;
  // The window's closing drops it at once, without a notice.
  made->closing = window->on_destroyed([weak](host::Window&) {
    // The comparison keeps a late call from dropping a newer preparation.
    const auto mine = weak.lock();
    auto& m = manager();
    if (mine && m.preparation == mine) m.preparation.reset();
  });
  // The watch: a preparation that is no longer valid goes within 0.25 s.
  made->timer = DictationTimer::after(
      kWatchInterval,
      [weak] {
        const auto mine = weak.lock();
        auto& m = manager();
        if (mine && m.preparation == mine && !m.current(*mine)) m.preparation.reset();
      },
      true);

  auto steps = std::make_shared<DictationPermissionSteps>();
  steps->current = [weak] {
    const auto mine = weak.lock();
    return mine && manager().current(*mine);
  };
  steps->speech = speech_authorization;
  steps->microphone = microphone_authorization;
  steps->requestSpeech = ask_speech;
  steps->requestMicrophone = ask_microphone;
  // Stores the outcome for prepared() to hand out, then notifies; a refusal also sets ready, so
  // prepared() looks at the error first.
  steps->finish = [weak](std::optional<std::string> refusal) {
    const auto mine = weak.lock();
    auto& m = manager();
    if (!mine || !m.current(*mine)) return;
    mine->error = std::move(refusal);
    mine->ready = true;
    m.notify(true);
  };
  dictationPermissions(std::move(steps));
  // When both rights were already decided, finish has run by now and this first call can answer
  // true or the refusal.
  return prepared(token);
}

support::Result<bool> DictationManager::prepared(const std::string& token) {
  if (!preparation || preparation->token != token) return support::fail(std::string(kPreparationGone));
  if (!current(*preparation)) {
    preparation.reset();
    return support::fail(std::string(kPreparationGone));
  }
  if (preparation->error) {
    // Copied out before the reset destroys its owner. A refusal is thus reported once, and the
    // next prepare starts afresh.
    auto refusal = *preparation->error;
    preparation.reset();
    return support::fail(std::move(refusal));
  }
  return preparation->ready;
}

// Returns before the answers arrive; a repeated call while they are pending does nothing, and
// prepare() refuses meanwhile.
support::Status DictationManager::requestPermissions() {
  if (permissionsPending || !account) return support::ok();
  permissionsPending = true;
  const auto asked_account = *account;
  const auto asked_generation = generation;
  // Linux has no prompt for the accessibility bus: the answer is only read.
  accessibility_trusted();
  // An answer that arrives after a change of account or generation must not register keys for the
  // new state.
  const auto unchanged = [asked_account, asked_generation] {
    const auto& m = manager();
    return m.account && *m.account == asked_account && m.generation == asked_generation;
  };
  ask_speech([unchanged] {
    if (!unchanged()) return;
    // The microphone is asked for even if speech was refused, unlike in the composer's chain.
    ask_microphone([unchanged] {
      if (!unchanged()) return;
      auto& m = manager();
      m.permissionsPending = false;
      // Keys are registered only once the rights suffice; a failure is kept in the manager's
      // error, and the notification goes out either way.
      if (m.authorized(false)) {
        if (auto registered = m.register_keys(m.preferences, nullptr); !registered) m.error = registered.error();
      }
      m.notify(true);
    });
  });
  return support::ok();
}

}  // namespace dictation_engine
