// The small settings files of the global shortcuts: read whole with a size
// limit, written whole through a temporary file of their own in the same folder.
//
// Also what the voice and Appshots shortcuts share beside their files: the
// saved {"choice": NAME} read strictly with each shortcut's own messages, the
// "...-changed" event carrying the generation, the script that dispatches an
// event into the main page (the detail through `support::json::script_safe`),
// and the main page the events go to, which must show the application's own
// page (`commands::computer_access`, Computer Use's rule and words). Files:
// "voice-shortcut.json" and "appshots-shortcut.json" in the application data
// folder, at most kMaxSettingsFile bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <expected>

#include "support/json.hpp"
#include "src/commands/caller.hpp"
#include "support/result.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace shortcuts {

inline constexpr std::size_t kMaxSettingsFile = 4096;

enum class ReadFailure { unreadable, too_large };

// The file's bytes, none when it does not exist, or why it cannot be had.
std::expected<std::optional<std::string>, ReadFailure> read_settings(const std::filesystem::path& path);

enum class WriteFailure { folder, file };

// Writes `bytes` to `path`: its folder made with the missing ones above it,
// then "<prefix><uuid>.tmp" created there (owner-only, never an existing one),
// written, flushed and renamed over `path`, and the folder flushed. A failed
// write leaves no temporary.
std::expected<void, WriteFailure> write_settings(const std::filesystem::path& path, std::string_view prefix,
                                                 std::string_view bytes);

// One shortcut's settings file: its name in the application data folder, the
// prefix of its temporary files, and the shortcut's own failure texts.
struct SettingsFile {
  std::string_view file_name;
  std::string_view temporary_prefix;
  std::string_view no_directory;   // the application data folder is unknown
  std::string_view unreadable;     // the file exists but cannot be read
  std::string_view invalid;        // too large, or not a saved choice
  std::string_view folder_failed;  // the folder could not be made
  std::string_view write_failed;   // the temporary could not be made, filled, flushed or renamed
};

// The file in the application data folder, or `no_directory`.
support::Result<std::filesystem::path> settings_path(host::App& app, const SettingsFile& file);

// A saved choice: {"choice": NAME} written compactly. Read back strictly: one
// object whose only key "choice" names a value of `Choice` ({} is its first
// value); anything else is `invalid`.
template <class Choice>
std::string choice_text(Choice choice) {
  return support::json::Json{{"choice", support::json::enum_name(choice)}}.dump();
}
template <class Choice>
support::Result<Choice> parse_choice(std::string_view bytes, std::string_view invalid) {
  const auto parsed = support::json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return support::fail(std::string(invalid));
  Choice out{};
  for (const auto& [key, value] : parsed->items()) {
    if (key != "choice" || !value.is_string()) return support::fail(std::string(invalid));
    const auto choice = support::json::enum_from_name<Choice>(value.template get<std::string>());
    if (!choice) return support::fail(std::string(invalid));
    out = *choice;
  }
  return out;
}

// The choice saved in the shortcut's file: the first value when there is no
// file; a file that cannot be read is `unreadable`, one too large or not a
// choice `invalid`.
template <class Choice>
support::Result<Choice> read_choice(host::App& app, const SettingsFile& file) {
  const auto path = TRY(settings_path(app, file));
  const auto bytes = read_settings(path);
  if (!bytes)
    return support::fail(std::string(bytes.error() == ReadFailure::too_large ? file.invalid : file.unreadable));
  if (!*bytes) return Choice{};
  return parse_choice<Choice>(**bytes, file.invalid);
}

// Saves `text` (a choice_text) as the shortcut's file: `folder_failed` when its
// folder cannot be made, `write_failed` when the file cannot be written (the
// previous file stays).
support::Status write_choice_text(host::App& app, const SettingsFile& file, std::string_view text);
template <class Choice>
support::Status write_choice(host::App& app, const SettingsFile& file, Choice choice) {
  return write_choice_text(app, file, choice_text(choice));
}

// The dispatch script of a DOM event in the main page: the detail's JSON is
// made safe to stand in a script.
std::string event_script(std::string_view name, const support::json::Json& detail);

inline constexpr std::string_view kUnverifiedCaller = commands::kUnverifiedCaller;
inline constexpr std::string_view kMainAppOnly = commands::kComputerAccessOnly;
inline constexpr std::string_view kNoMainWindow = "The main Orvella window is unavailable";

// The web view of the window labelled "main" when it passes
// commands::computer_access, else why not (kNoMainWindow when there is none).
support::Result<std::shared_ptr<host::Webview>> main_page(host::App& app);

// Dispatches `event` with {"generation": generation} into the main page when
// it passes commands::computer_access; every failure is ignored.
void announce(host::App& app, std::string_view event, std::uint32_t generation);

// A shortcut request's refusal in the words both shortcuts use: the JSON
// library's wording for what is not an object, `needs` for a missing key, and
// "unknown or ill-typed key 'KEY' in `record`" for any other.
std::string request_refusal_words(const support::json::Refusal& refusal, std::string_view record,
                                  std::string_view needs);

}  // namespace shortcuts
