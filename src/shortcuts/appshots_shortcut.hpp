// The global Appshots shortcut: a system-wide key that asks the main page for an
// Appshot of the application in front through a one-time token. The key is
// Command-Shift-2 or both Command keys together; the choice is kept in
// "appshots-shortcut.json" in the application data folder and installed again
// at every start and after every change of Computer Use's access preferences,
// and only while those preferences allow Appshots and the desktop lets the
// application read the screen. The page reads the status, changes the choice
// and redeems the tokens by command, and hears of every change through
// "orvella:appshots-shortcut-changed".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hotkeys/hotkeys.hpp"
#include "src/shortcuts/appshots_shortcut_state.hpp"
#include "src/shortcuts/key_registration.hpp"
#include "src/shortcuts/shortcut_state.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace appshots_shortcut {

using state::AppshotsShortcutChoice;
using state::AppshotsShortcutRequest;
using state::AppshotsShortcutStatus;
using WebviewRef = std::shared_ptr<host::Webview>;

inline constexpr std::string_view kFileName = "appshots-shortcut.json";
inline constexpr std::string_view kRequestedEvent = "orvella:appshot-requested";
inline constexpr std::string_view kChangedEvent = "orvella:appshots-shortcut-changed";

inline constexpr std::string_view kStateUnavailable = "Shortcut settings are temporarily unavailable";
inline constexpr std::string_view kNoDirectory = "Application settings directory is unavailable";
inline constexpr std::string_view kUnreadable = "The saved Appshots shortcut could not be read";
inline constexpr std::string_view kInvalid = "The saved Appshots shortcut is invalid; choose a shortcut again";
inline constexpr std::string_view kNotSaved = "The shortcut could not be saved";
inline constexpr std::string_view kOffNotSaved = "The shortcut is off for this session, but the choice could not be saved";
inline constexpr std::string_view kEnableFirst =
    "Enable Appshots and choose allowed applications before enabling its shortcut";
inline constexpr std::string_view kReviewAccess =
    "Review Appshots application access in Settings before enabling its shortcut";
inline constexpr std::string_view kNoScreenRecording = "Screen Recording permission is unavailable in macOS Settings";
inline constexpr std::string_view kNeedsAccessibility =
    "The both-Command shortcut requires Accessibility access in macOS Settings";
inline constexpr std::string_view kNotEncoded = "The shortcut event could not be encoded";
inline constexpr std::string_view kNotOpened = "The Appshot preview could not be opened";
inline constexpr std::string_view kAppChanged = "The selected app changed before the Appshot could be captured";
inline constexpr std::string_view kServiceUnavailable = "The desktop shortcut service is unavailable";
inline constexpr std::string_view kServiceClosed = "The desktop shortcut service closed";

// The key registration's own failures.
inline constexpr std::string_view kWrongThread = "Shortcut registration requires the main application thread";
inline constexpr std::string_view kHandlerFailed = "macOS could not install the Appshots shortcut handler";
inline constexpr std::string_view kTaken =
    "Command\u2013Shift\u20132 is unavailable or already used by another application; choose a different shortcut";
inline constexpr std::string_view kNoModifiers =
    "macOS could not observe Command modifiers; check Accessibility access in Settings";

// What the shortcut reads of Computer Use, which lives beside it: the access
// preferences and the application an Appshot may capture now (its bundle
// identifier). The application's set-up registers it as a managed state;
// without one no preference can be read and nothing is in front.
struct AccessPreferences {
  bool appshots_enabled = false;
  bool all_apps = false;
  std::vector<std::string> allowed_apps;
  std::uint32_t consent_revision = 0;
};
struct ComputerAccess {
  std::function<support::Result<AccessPreferences>(host::App&)> preferences;
  std::function<support::Result<std::string>(host::App&)> target;
};
inline constexpr std::string_view kNoAccessSettings =
    "Application access settings could not be read; access is disabled";
inline constexpr std::string_view kNoForeground = "No foreground application is available";

// The process's one token state of the Appshots shortcut.
extern shortcuts::Guarded<state::ShortcutState> STATE;

// Applies the saved choice on the main thread (posted; a failure is the status's error).
void setup(host::App& app);
// The same, after Computer Use's access preferences were saved.
void refresh(host::App& app);
// Forgets the registration (the choice stays) and removes the key on the main thread.
void shutdown(host::App& app);

support::Result<AppshotsShortcutStatus> status();
// Whether `choice` can be installed now; the reason when not.
support::Status available(host::App& app, AppshotsShortcutChoice choice);
// Installs `choice` under a new generation; main thread only. A failure to
// install is the status's error, not a failure of the call. The file is not touched.
support::Result<AppshotsShortcutStatus> apply(host::App& app, AppshotsShortcutChoice choice);
void notify(host::App& app);
// The key fired under the registration of `generation`.
void trigger(host::App& app, std::uint32_t generation);

support::Result<std::filesystem::path> path(host::App& app);
support::Result<AppshotsShortcutChoice> read(host::App& app);
support::Status write(host::App& app, AppshotsShortcutChoice choice);
// The saved form of a choice, and a saved file's bytes read back.
std::string saved_text(AppshotsShortcutChoice choice);
support::Result<AppshotsShortcutChoice> parse_saved(std::string_view bytes);

// The steps of the update and status commands, on the main thread.
support::Result<AppshotsShortcutStatus> update_step(host::App& app, AppshotsShortcutChoice choice);
support::Result<AppshotsShortcutStatus> status_step(host::App& app);

// The commands.
runtime::Task<support::Result<AppshotsShortcutStatus>> appshots_shortcut_status(host::App& app, WebviewRef webview);
runtime::Task<support::Result<AppshotsShortcutStatus>> appshots_shortcut_update(host::App& app, WebviewRef webview,
                                                                                AppshotsShortcutChoice choice);
support::Result<bool> appshots_shortcut_take(host::App& app, WebviewRef webview, AppshotsShortcutRequest request);

// The key registration on the application's hot keys: Command-Shift-2 as
// "OVAS" id 1, fired on release, or a watch of both Command keys through the
// both-Command latch. Main thread only.
namespace keys {

inline constexpr platform::hotkeys::HotKeyId kAppshotsKey{platform::hotkeys::signature("OVAS"), 1};

using Registration = shortcuts::KeyRegistration;

// Installs the key of `choice` in place of the one installed (which goes only
// on success; a failure leaves nothing new behind). "none" installs nothing.
support::Status install(host::App& app, AppshotsShortcutChoice choice, std::uint32_t generation);
// Takes the installed key out and removes it.
void clear();
// The same from any thread: posted to the main thread when called elsewhere.
void shutdown(host::App& app);

}  // namespace keys

}  // namespace appshots_shortcut
