// The dictation engine's one state holder: the active account and its open
// store, its preferences and their revision, the running take and the pending
// preparation, the registered dictation keys, the last result and the current
// error, and the generation that tells stale work from current work. Every
// operation runs on the main thread and takes no lock.
//
// The engine reaches the process's host (its main thread, the facilities and
// their clock) through `attach`; the dictation service attaches it before its
// first request.
//
// The dictation keys are registered on the facilities' hot keys; takes record
// through the facilities' microphone and are recognised by their speech
// recognition; the timers of takes and preparations run on the facilities'
// clock and act on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio_input/audio_input.hpp"
#include "platform/speech/speech.hpp"
#include "src/dictation/dictation_engine_records.hpp"
#include "src/dictation/dictation_store.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace host {
class App;
class Window;
}
namespace platform {
struct Facilities;
}

namespace dictation_engine {

using OrderedJson = support::json::OrderedJson;

inline constexpr std::string_view kAccountChanged = "The dictation account changed. Reopen this page.";
inline constexpr std::string_view kNotInitialized = "Desktop dictation is not initialized.";
inline constexpr std::string_view kInterruptedPrevious =
    "An interrupted recording in the previous account could not be removed. Return to that account and clear "
    "recordings to retry.";
inline constexpr std::string_view kCleanupFailed =
    "Interrupted dictation recordings could not be cleaned up. Use Clear recordings to retry.";
inline constexpr std::string_view kSignInForSettings = "Sign in before changing dictation settings.";
inline constexpr std::string_view kLanguageUnavailable = "This language is unavailable in macOS Speech.";
inline constexpr std::string_view kGrantForShortcut =
    "Grant microphone, Speech Recognition and Accessibility access before assigning a global dictation shortcut.";
inline constexpr std::string_view kRemovedShortcutsSuffix =
    " Removed shortcuts are off now, but that change was not saved. Retry saving current choices before quitting.";
inline constexpr std::string_view kShortcutsUninstallable = "macOS could not install dictation shortcuts.";
inline constexpr std::string_view kShortcutTaken = "A dictation shortcut is already in use. Choose a different shortcut.";

// Preparation and permissions.
inline constexpr std::string_view kAnotherRequestActive =
    "Another dictation or permission request is already active. Finish it before starting Dictate.";
inline constexpr std::string_view kAnotherPreparation = "Another Dictate permission request is still active.";
inline constexpr std::string_view kReturnToWindow =
    "Return to the signed-in Orvella window on an unlocked Mac to start Dictate.";
inline constexpr std::string_view kPreparationGone =
    "The Dictate request was canceled or its account or window changed.";
inline constexpr std::string_view kSpeechRefused =
    "Speech Recognition access was not allowed. Enable Orvella in System Settings > Privacy & Security > Speech "
    "Recognition to use Dictate.";
inline constexpr std::string_view kMicrophoneRefused =
    "Microphone access was not allowed. Enable Orvella in System Settings > Privacy & Security > Microphone to use "
    "Dictate.";

// Takes.
inline constexpr std::string_view kAnotherTake =
    "Another dictation is already active. Stop it before starting a new take.";
inline constexpr std::string_view kFinishPreparation =
    "Finish the Dictate permission request before using a global shortcut.";
inline constexpr std::string_view kSignInToStart = "Sign in before starting dictation.";
inline constexpr std::string_view kWaitForPermissions = "Wait for Dictate permissions before starting recording.";
inline constexpr std::string_view kTrustedWindow =
    "Dictation is available only while the trusted main Orvella window is open.";
inline constexpr std::string_view kComposerPermissions =
    "Dictation needs Microphone and Speech Recognition permission for Orvella in System Settings > Privacy & "
    "Security, on an unlocked Mac.";
inline constexpr std::string_view kHotKeyPermissions =
    "Dictation needs microphone, Speech Recognition and Accessibility permission on an unlocked Mac.";
inline constexpr std::string_view kSpeechUnavailable = "macOS Speech is unavailable for this language right now.";
inline constexpr std::string_view kOnDeviceUnavailable =
    "On-device dictation is unavailable for this language. Choose another language or explicitly select macOS "
    "speech service processing.";
inline constexpr std::string_view kReleasedEarly = "The hold shortcut was released before dictation was ready.";
inline constexpr std::string_view kCanceledBeforeMicrophone = "Dictation was canceled before the microphone started.";
inline constexpr std::string_view kStoppedWhileListening =
    "Dictation stopped because the Mac locked, the app closed or permission changed.";
inline constexpr std::string_view kDidNotFinish =
    "macOS Speech did not finish in time. The text recognized so far is available to copy.";
inline constexpr std::string_view kNoSpeech = "No speech was recognized. Try again when ready.";
inline constexpr std::string_view kNotInserted =
    "The original text field changed or does not support safe insertion. Copy the transcript to place it yourself.";
inline constexpr std::string_view kSavedOlderKept =
    "The recording was saved, but older audio could not be removed. Clear recordings before recording again.";
inline constexpr std::string_view kRecordingNotSaved = "The transcript is available, but its recording could not be saved.";

// A take's timers and limits.
inline constexpr std::chrono::milliseconds kWatchInterval{250};
inline constexpr std::chrono::milliseconds kFinishDeadline{5'000};
inline constexpr std::size_t kTapFrames = 1024;
inline constexpr std::size_t kTranscriptGraphemes = 16'000;

// The delay of a coalesced change notice.
inline constexpr double kNotifyInterval = 0.15;

class DictationAudio;
class DictationTarget;
class DictationTimer;

// One dictation: a composer take (started by the page with its token; its
// transcript is only reported) or a hot-key take (started by a dictation key
// under a new lower-case UUID; its transcript goes into the captured field).
// Held by the manager while current; callbacks hold it weakly and act only
// while it is the manager's current take (by identity).
struct DictationTake {
  std::string token;
  bool composer = false;
  std::string account;
  std::uint32_t generation = 0;
  DictationPreferences preferences;
  std::shared_ptr<DictationTarget> target;
  std::unique_ptr<platform::audio_input::Engine> engine;
  std::shared_ptr<platform::speech::Request> request;
  std::shared_ptr<DictationAudio> audio;
  std::unique_ptr<platform::speech::Recognition> task;
  std::unique_ptr<DictationTimer> timer;  // the watchdog while listening, the deadline while finishing
  double duration = 0;                    // seconds recorded, once the audio stopped
  std::string text;                       // the transcript so far
  bool finishing = false;
  bool tapped = false;
  std::optional<fs::path> recording;  // the pending recording, when the take keeps one

  DictationTake();
  ~DictationTake();
  // Removes the tap, stops the engine and closes the writer (its length in `duration`).
  void stopAudio();
  // Ends everything: timer, audio, request, recognition and target.
  void close();
};

// The pending preparation of a composer take: valid while its account, the
// generation, the page's trust, the unlocked desktop and its main window stay.
struct DictationPreparation {
  std::string token;
  std::string account;
  std::uint32_t generation = 0;
  bool ready = false;                // the permission walk has finished
  std::optional<std::string> error;  // its refusal
  std::unique_ptr<DictationTimer> timer;
  std::weak_ptr<host::Window> window;
  // The window's destroyed listener of this preparation, taken back when the
  // preparation ends (0: none).
  std::uint64_t closing = 0;

  DictationPreparation();
  ~DictationPreparation();
};

// Edge tracker of the hold and toggle keys: role 1 is the hold key, 2 the
// toggle key (0 neither). A press adds its role to `down` and a release removes
// it, whatever the answer; a repeated press answers none.
struct DictationPressState {
  enum class Action { startHold, startToggle, stopHold, stopToggle, none };

  std::optional<std::uint32_t> mode;  // the role of the running hot-key take

  Action edge(std::uint32_t role, bool pressed);
  // A take ended (finished) or was given up (reset): no hot-key take runs.
  void finished() { mode.reset(); }
  void reset() { mode.reset(); }
  bool held(std::uint32_t role) const { return down.contains(role); }

 private:
  std::set<std::uint32_t> down;
};

// A dictation shortcut as a hot key: its key, its modifiers, its hot-key id
// (under the signature "OVDT") and the keyboard flags that holding it needs.
struct DictationKeyCode {
  std::uint32_t key = 0;
  std::uint32_t modifiers = 0;
  std::uint32_t id = 0;
  std::uint64_t flags = 0;
};
DictationKeyCode code(DictationShortcut shortcut);

// Gives the engine its host: the main thread, the facilities, their clock.
// Replaces an earlier host; an expired one leaves the engine off the main
// thread (every request refused).
void attach(std::weak_ptr<host::App> app);
// The attached host, if it still lives.
std::shared_ptr<host::App> attached();
// Whether the caller runs on the attached host's main thread.
bool on_main_thread();

// The attached host's facilities, while it lives and has them.
std::shared_ptr<platform::Facilities> engine_facilities();
// The facilities' clock (the system's while none is attached).
std::shared_ptr<support::Clock> engine_clock();
// What the facilities answer now: not determined, untrusted or none while
// they are missing.
platform::speech::Authorization microphone_authorization();
platform::speech::Authorization speech_authorization();
bool accessibility_trusted();
std::optional<platform::speech::Recognizer> recognizer_for(std::string_view locale);

class DictationManager {
 public:
  // The change notice's record; the authorize question.
  using Callback = std::function<void(const OrderedJson&)>;
  using Caller = std::function<bool()>;

  Callback callback = nullptr;
  Caller caller = nullptr;
  std::optional<fs::path> root;
  std::optional<std::string> account;
  std::optional<DictationStore> store;
  DictationPreferences preferences = default_preferences();
  std::string revision;
  std::uint32_t generation = 0;
  std::optional<DictationResult> result;
  std::optional<std::string> error;
  std::shared_ptr<DictationTake> take;
  std::shared_ptr<DictationPreparation> preparation;
  DictationPressState press;
  std::uint64_t handler = 0;                        // the installed hot-key handler, 0 when none
  std::map<DictationShortcut, std::uint64_t> keys;  // registered hot keys
  bool permissionsPending = false;
  double lastNotify = 0;  // wall seconds since 1970
  // The pending delayed notice: its number; a notice of another number (or
  // none) cancels it when it wakes.
  std::optional<std::uint64_t> notification;

  // The change notice; `immediate` false coalesces to one per 0.15 s.
  void notify(bool immediate = true);
  // The five-key change notice.
  OrderedJson notice() const;
  // The fourteen-key status object.
  support::Result<OrderedJson> status() const;
  // kAccountChanged unless `account` is the active one and its store is open.
  support::Status require(std::string_view account) const;
  support::Result<OrderedJson> activate(std::optional<std::string> account);
  // Abandons the preparation and the take; the discard failure, if any.
  std::optional<std::string> cancel();
  // Microphone and speech authorised, and Accessibility trusted unless `composer`.
  bool authorized(bool composer = false) const;
  support::Result<OrderedJson> update(DictationPreferences next, std::string_view revision);
  void shutdown();

  // ---- the dictation keys ----
  // Installs the hot keys of `preferences` that are missing, then runs `save`,
  // then releases the keys no longer wanted; on a failure removes the keys it
  // added and keeps the earlier ones.
  support::Status register_keys(const DictationPreferences& preferences, const std::function<support::Status()>& save);
  // Removes every dictation hot key and the handler; resets the press state.
  void clearKeys();
  // Releases the hot keys of shortcuts not in `wanted` (and the handler when none is left).
  void releaseKeys(const std::set<DictationShortcut>& wanted);
  // A hot-key event of this engine: the start or stop edge of a hot-key take.
  void edge(std::uint32_t id, bool pressed);
  // Whether the hold shortcut is still held (true while no hold take runs).
  bool holding() const;

  // ---- preparation and permissions ----
  // Creates or reuses the preparation of the composer take `token`; whether it is ready.
  support::Result<bool> prepare(const std::string& token);
  // Whether the preparation of `token` is ready; drops a refused or stale one.
  support::Result<bool> prepared(const std::string& token);
  // Whether `preparation` is still the manager's and still valid.
  bool current(const DictationPreparation& preparation) const;
  // Asks for every right that the dictation keys need, then registers them.
  support::Status requestPermissions();

  // ---- takes ----
  // Starts a composer take (`token` given) or a hot-key take (empty token).
  support::Status start(const std::string& token);
  // Stops the running take's recording and lets recognition finish (5.0 s at most).
  void stop();
  // Ends `take` when it is still current: insertion, saving, the result.
  void complete(const std::shared_ptr<DictationTake>& take, std::optional<std::string> failure);

  // Finds the focused text field for a hot-key take (tests replace it).
  std::function<support::Result<std::shared_ptr<DictationTarget>>()> capture;

 private:
  std::uint64_t notices_ = 0;
};

// The permission walk of a preparation: speech recognition first, then the
// microphone, each asked only while undecided and read again after its
// answer; `finish` hears the refusal (none when both are granted). Stops as
// soon as `current` answers false.
struct DictationPermissionSteps {
  std::function<bool()> current;
  std::function<platform::speech::Authorization()> speech;
  std::function<platform::speech::Authorization()> microphone;
  std::function<void(std::function<void()>)> requestSpeech;
  std::function<void(std::function<void()>)> requestMicrophone;
  std::function<void(std::optional<std::string>)> finish;
};
void dictationPermissions(std::shared_ptr<const DictationPermissionSteps> steps);

// Runs `job` on the attached host's main thread (nothing without a host).
void post_main(std::function<void()> job);

// A transcript as a take keeps it: its first 16,000 grapheme clusters.
std::string dictationCapped(std::string_view text);
// `text` without Unicode white space and line breaks at either end.
std::string dictationTrimmed(std::string_view text);

// The process's one manager, made on first use.
DictationManager& manager();
// Tests only: a fresh manager in place of the process's one.
void reset_manager();

// Revokes the shortcuts that `next` switches off (from a copy of `previous`),
// then commits.
support::Status dictationUpdate(const DictationPreferences& previous, const DictationPreferences& next,
                                const std::function<void(const DictationPreferences&)>& revoke,
                                const std::function<support::Status()>& commit);

}  // namespace dictation_engine
