// The Computer Use access preferences as stored: the record, its pure rules
// (identifiers, the update and narrowing rules, the JSON form) and the file
// "computer-access.json" in the application data folder that holds it. The
// decisions taken under them are computer_policy's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace host {
class App;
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

// The JSON form, read by the rules after the namespace: an object of the six
// camelCase keys (each optional, no other key, no null) or an array of up to
// six values in field order, refused in these words.
std::string preferences_words(const support::json::Refusal& refusal);
// One compact object, all six keys in field order.
std::string encode(const ComputerPreferences& value);

}  // namespace computer::policy

namespace computer {

inline constexpr std::string_view kPreferencesFile = "computer-access.json";
inline constexpr std::size_t kMaxPreferencesFile = 65536;

inline constexpr std::string_view kNoSettingsDirectory = "Application settings directory is unavailable";
inline constexpr std::string_view kUnreadable = "Application access settings could not be read; access is disabled";
inline constexpr std::string_view kInvalid = "Application access settings are invalid";

// The application data folder (not created here).
support::Result<std::filesystem::path> storage_root(host::App& app);
// "computer-access.json" in it.
support::Result<std::filesystem::path> store(host::App& app);
// The stored preferences; the defaults when there is no file.
support::Result<policy::ComputerPreferences> read(const std::filesystem::path& file);
// Saves the preferences (owner-only, replaced in one step), creating the folder.
support::Status write(const std::filesystem::path& file, const policy::ComputerPreferences& value);
// The current preferences for internal callers: no caller check, no lock.
support::Result<policy::ComputerPreferences> preferences_for_app(host::App& app);

}  // namespace computer

template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::policy::ComputerPreferences> = {
    .name = "ComputerPreferences",
    .refuse_unknown = true,
    .walk = support::json::Walk::input,
    .sequence = true,
    .all_omissible = true,
    .wording = computer::policy::preferences_words};
