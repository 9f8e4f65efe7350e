// Per-application Computer Use access preferences: which applications the
// agent may touch and with which feature, kept in "computer-access.json" in the
// application data folder. Nothing is cached: every decision reads the file
// again, so a saved change governs the very next operation. Without a file
// everything is off; an unreadable or invalid file refuses every decision.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/computer/computer.hpp"
#include "src/computer/computer_control.hpp"
#include "src/computer/computer_desktop.hpp"
#include "src/guards/account_revision.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace computer::policy {

struct ComputerPreferences {
  bool control_enabled = false;
  bool locked_use_enabled = false;
  bool appshots_enabled = false;
  std::vector<std::string> allowed_apps;
  bool all_apps = false;
  std::uint32_t consent_revision = 0;
  bool operator==(const ComputerPreferences&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComputerPreferences, (),
                      (control_enabled, locked_use_enabled, appshots_enabled, allowed_apps, all_apps, consent_revision))

// The one revision of the access review that authorizes access.
inline constexpr std::uint32_t kConsentRevision = 1;
inline constexpr std::size_t kMaxAllowedApps = 128;
inline constexpr std::size_t kMaxIdentifier = 200;

// Whether `text` can be a bundle identifier: 1 to 200 bytes, at least one dot,
// dot-separated segments that are non-empty and hold only ASCII letters,
// digits, "_" and "-".
bool identifier(std::string_view text);

// Whether `bundle_id` names the application itself: its own identifier, or its
// own desktop entry (the identifier followed by ".desktop").
bool own_application(std::string_view bundle_id, std::string_view own);

// The preferences to store for `requested`, or why the change is refused.
// `current` matters only for switching Locked use on. The list comes back
// sorted in byte order without duplicates.
support::Result<ComputerPreferences> update(const ComputerPreferences& current, ComputerPreferences requested,
                                            std::string_view own);

// Whether going from `current` to `next` takes control access away from any
// application (so actions admitted under the old preferences must stop).
bool narrows_control(const ComputerPreferences& current, const ComputerPreferences& next);

// The JSON form: an object of the six camelCase keys (each optional, no other
// key, no null) or an array of up to six values in field order.
void read_preferences(const support::json::Json& j, ComputerPreferences& value);
// One compact object, all six keys in field order.
std::string encode(const ComputerPreferences& value);

}  // namespace computer::policy

namespace computer {

inline constexpr std::string_view kPreferencesFile = "computer-access.json";
inline constexpr std::size_t kMaxPreferencesFile = 65536;

inline constexpr std::string_view kNoSettingsDirectory = "Application settings directory is unavailable";
inline constexpr std::string_view kUnreadable = "Application access settings could not be read; access is disabled";
inline constexpr std::string_view kInvalid = "Application access settings are invalid";
inline constexpr std::string_view kCannotAccess = "This application cannot be accessed";
inline constexpr std::string_view kNotAuthorized = "Application access has not been authorized";
inline constexpr std::string_view kFeatureOff = "This computer feature is turned off";
inline constexpr std::string_view kNotAllowed = "This application is not in your allowed applications";
inline constexpr std::string_view kSettingsBusy = "Application settings are temporarily unavailable";

// The feature whose switch an access decision checks.
enum class AccessFeature { Control, Appshots };

// Serializes updates of the preferences; taken before the control gate's lock.
// Poisoned for good by an update that ends abnormally while holding it.
extern license::PoisonMutex PREFERENCES;
// Held by the one Computer Use action, inspection, observation or snapshot in
// progress. Poisoned for good by one that ends abnormally while holding it.
extern license::PoisonMutex ACTION;
inline constexpr std::string_view kActionBusy = "Another computer action is still in progress";

// Runs `work` (giving a support::Result) holding ACTION, which is only ever
// tried: held by another operation, or poisoned, the answer is kActionBusy.
template <class F>
auto with_action(F&& work) -> decltype(work()) {
  auto held = ACTION.try_lock();
  if (!held) return support::fail(std::string(kActionBusy));
  return work();
}

// The application data folder (not created here).
support::Result<std::filesystem::path> storage_root(host::App& app);
// "computer-access.json" in it.
support::Result<std::filesystem::path> store(host::App& app);
// The stored preferences; the defaults when there is no file.
support::Result<policy::ComputerPreferences> read(const std::filesystem::path& file);
// Saves the preferences (owner-only, replaced in one step), creating the folder.
support::Status write(const std::filesystem::path& file, const policy::ComputerPreferences& value);
// Nothing when `bundle_id` may be used with `feature` under the preferences
// stored in `file`, else the refusal.
support::Status access(const std::filesystem::path& file, std::string_view own, std::string_view bundle_id,
                       AccessFeature feature);
// What an action, inspection or observation was admitted with: its control
// ticket, the access file and the target application.
struct Admission {
  control::Ticket ticket;
  std::filesystem::path access_file;
  std::string bundle_id;

  // The ticket's check, then the access decision for control: repeated
  // before every step that reads or changes the target.
  support::Status check() const;
  // The check, then the ticket's commit: the held control gate.
  support::Result<control::Permit> commit() const;
};

// Admits an operation on `bundle_id`: the ticket of `expected_epoch` (the
// current epoch when none), the access file, and the access decision for
// control; the first refusal is the answer.
support::Result<Admission> admit(host::App& app, std::string bundle_id,
                                 const std::optional<control::ComputerControlEpoch>& expected_epoch);

// The current preferences for internal callers: no caller check, no lock.
support::Result<policy::ComputerPreferences> preferences_for_app(host::App& app);

inline constexpr std::string_view kAppshotsNeedScreenRecording =
    "Allow Screen Recording in macOS settings before using Appshots";

// The application an Appshot would capture: the one in front, read twice
// around the check that the desktop session is the active, unlocked one, when
// Appshots may use it under the preferences stored in `file` and the
// application may read the screen. Accessibility is not required.
support::Result<ComputerApplication> appshots_target(desktop::WindowSystem& system, const std::filesystem::path& file,
                                                     std::string_view own);
// The same over the application's window system and preferences.
support::Result<ComputerApplication> appshots_target(host::App& app);

// What a saved change of the preferences sets off beside Computer Use (the
// Appshots shortcut applies its key again): a managed state that the
// application's set-up registers; called on the thread that saved.
struct AccessSaved {
  std::function<void(host::App&)> after;
};

// The update of the preferences under PREFERENCES: read, validate against the
// stored ones, start a new control epoch when control access narrowed, save,
// then tell AccessSaved. Answers the preferences as stored.
support::Result<policy::ComputerPreferences> update_preferences(host::App& app,
                                                                const policy::ComputerPreferences& requested);

}  // namespace computer

template <>
struct nlohmann::adl_serializer<computer::policy::ComputerPreferences> {
  template <class J>
  static void to_json(J& j, const computer::policy::ComputerPreferences& value) {
    j = J::object();
    j["controlEnabled"] = value.control_enabled;
    j["lockedUseEnabled"] = value.locked_use_enabled;
    j["appshotsEnabled"] = value.appshots_enabled;
    j["allowedApps"] = value.allowed_apps;
    j["allApps"] = value.all_apps;
    j["consentRevision"] = value.consent_revision;
  }
  template <class J>
  static void from_json(const J& j, computer::policy::ComputerPreferences& value) {
    computer::policy::read_preferences(support::json::Json(j), value);
  }
};

namespace computer {

// Command `computer_preferences`: the stored preferences, for the main window's
// own page.
support::Result<policy::ComputerPreferences> computer_preferences(host::App& app,
                                                                  std::shared_ptr<host::Webview> webview);
// Command `computer_update_preferences`: update_preferences on the blocking
// pool, for the main window's own page.
runtime::Task<support::Result<policy::ComputerPreferences>> computer_update_preferences(
    host::App& app, std::shared_ptr<host::Webview> webview, policy::ComputerPreferences input);

}  // namespace computer
