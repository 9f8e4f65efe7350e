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
// The dictation keys are registered on the facilities' hot keys. Seams that the
// rest of dictation's second part fills (preparation, recording, recognition,
// insertion) are the operations marked "seam" below: until then they hold no
// take and refuse with kNotYet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/dictation/dictation_engine_records.hpp"
#include "src/dictation/dictation_store.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace host {
class App;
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
inline constexpr std::string_view kNotYet = "Desktop dictation takes are not available in this version yet.";

// The delay of a coalesced change notice.
inline constexpr double kNotifyInterval = 0.15;

// A running take (recording and recognition fill it).
struct DictationTake {
  std::string token;
  std::uint32_t generation = 0;
  bool finishing = false;
  std::string text;                            // the transcript so far
  std::optional<fs::path> recording;           // the pending recording, when one is kept
};

// The pending preparation of a composer take.
struct DictationPreparation {
  std::string token;
  std::uint32_t generation = 0;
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

class DictationManager {
 public:
  using Callback = void (*)(const char*);
  using Caller = bool (*)();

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
  std::optional<DictationTake> take;
  std::optional<DictationPreparation> preparation;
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

  // ---- seams of the second part ----
  // Closes a take that is no longer the manager's: its timer, microphone and
  // recognition end. Nothing runs yet.
  void close(DictationTake& take);
  support::Result<bool> prepare(const std::string& token);
  support::Result<bool> prepared(const std::string& token);
  support::Status start(const std::string& token);
  // Stops the running take's recording and lets recognition finish.
  void stop();
  support::Status requestPermissions();

 private:
  std::uint64_t notices_ = 0;
};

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
