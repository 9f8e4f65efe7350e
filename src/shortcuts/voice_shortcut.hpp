// The global voice shortcut: a system-wide key that asks the main page to start
// a voice conversation through a one-time token. The choice of key is kept in
// "voice-shortcut.json" in the application data folder and installed again at
// every start; the page reads the status, changes the choice and redeems the
// tokens by command, and hears of every change through
// "orvella:voice-shortcut-changed".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/hotkeys/hotkeys.hpp"
#include "src/shortcuts/key_registration.hpp"
#include "src/shortcuts/shortcut_state.hpp"
#include "src/shortcuts/voice_shortcut_state.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace voice_shortcut {

using state::VoiceShortcutChoice;
using state::VoiceShortcutRequest;
using state::VoiceShortcutStatus;
using WebviewRef = std::shared_ptr<host::Webview>;

inline constexpr std::string_view kFileName = "voice-shortcut.json";
inline constexpr std::string_view kStartEvent = "orvella:voice-start-requested";
inline constexpr std::string_view kChangedEvent = "orvella:voice-shortcut-changed";

inline constexpr std::string_view kStateUnavailable = "Voice shortcuts are temporarily unavailable";
inline constexpr std::string_view kWrongThread = "Shortcut registration requires the main application thread";
inline constexpr std::string_view kHandlerFailed = "macOS could not install the voice shortcut handler";
inline constexpr std::string_view kTaken =
    "This shortcut is unavailable or already used by another application. The previous voice shortcut is unchanged.";
inline constexpr std::string_view kNoDirectory = "Application settings directory is unavailable";
inline constexpr std::string_view kFolderNotSaved = "The voice shortcut could not be saved";
inline constexpr std::string_view kNotSaved = "The voice shortcut could not be saved. The previous shortcut is unchanged.";
inline constexpr std::string_view kOffNotSaved =
    "The shortcut is off now, but this choice could not be saved. Retry before quitting.";
inline constexpr std::string_view kUnreadable = "The saved voice shortcut could not be read";
inline constexpr std::string_view kInvalid = "The saved voice shortcut is invalid. Choose a shortcut again.";
inline constexpr std::string_view kNotEncoded = "The voice shortcut event could not be encoded";
inline constexpr std::string_view kNotReceived = "The main window could not receive the voice shortcut";
inline constexpr std::string_view kServiceUnavailable = "The desktop shortcut service is unavailable";
inline constexpr std::string_view kServiceClosed = "The desktop shortcut service closed";

// The process's one token state of the voice shortcut.
extern shortcuts::Guarded<state::ShortcutState> STATE;

// Reads the saved choice and installs it, posted to the main thread.
void setup(host::App& app);
// Forgets the registration and removes the key on the main thread. No change event.
void shutdown(host::App& app);

support::Result<VoiceShortcutStatus> status();
// Installs `choice` (and saves it when `save`); main thread only. A failure to
// install or save is the status's error, not a failure of the call.
support::Result<VoiceShortcutStatus> apply(host::App& app, VoiceShortcutChoice choice, bool save);
void notify(host::App& app);
// The key was released under the registration of `generation`.
void trigger(host::App& app, std::uint32_t generation);

support::Result<std::filesystem::path> path(host::App& app);
support::Result<VoiceShortcutChoice> read(host::App& app);
support::Status write(host::App& app, VoiceShortcutChoice choice);
// The saved form of a choice, and a saved file's bytes read back.
std::string saved_text(VoiceShortcutChoice choice);
support::Result<VoiceShortcutChoice> parse_saved(std::string_view bytes);

// Runs `job` on the main thread and gives its answer to the awaiting task:
// kServiceUnavailable when it cannot be posted (the loop is ending or has
// ended), kServiceClosed when it is dropped without answering (unrun, or it
// threw).
runtime::Task<support::Result<VoiceShortcutStatus>> on_main(host::App& app,
                                                            std::function<support::Result<VoiceShortcutStatus>()> job);

// The commands.
support::Result<VoiceShortcutStatus> voice_shortcut_status(host::App& app, WebviewRef webview);
runtime::Task<support::Result<VoiceShortcutStatus>> voice_shortcut_update(host::App& app, WebviewRef webview,
                                                                          VoiceShortcutChoice choice);
support::Result<bool> voice_shortcut_take(host::App& app, WebviewRef webview, VoiceShortcutRequest request);

// The key registration on the application's hot keys ("OVVC", id 1, fired on release).
namespace keys {

using Registration = shortcuts::KeyRegistration;

support::Result<Registration> prepare(host::App& app, VoiceShortcutChoice choice, std::uint32_t generation);
// The new registration replaces the active one, which is removed only now.
void commit(Registration registration);
void clear();

}  // namespace keys

}  // namespace voice_shortcut
