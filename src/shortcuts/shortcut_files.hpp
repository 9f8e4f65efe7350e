// The small settings files of the global shortcuts: read whole with a size
// limit, written whole through a temporary file of their own in the same folder.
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
// written, flushed and renamed over `path`. A failed write leaves no temporary.
std::expected<void, WriteFailure> write_settings(const std::filesystem::path& path, std::string_view prefix,
                                                 std::string_view bytes);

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
// The choice saved in `file`: the first value when there is no file; a file that
// cannot be read is `unreadable`, one too large or not a choice `invalid`.
template <class Choice>
support::Result<Choice> read_choice(const std::filesystem::path& file, std::string_view unreadable,
                                    std::string_view invalid) {
  const auto bytes = read_settings(file);
  if (!bytes) return support::fail(std::string(bytes.error() == ReadFailure::too_large ? invalid : unreadable));
  if (!*bytes) return Choice{};
  return parse_choice<Choice>(**bytes, invalid);
}

// The dispatch script of a DOM event in the main page: the detail's JSON is
// made safe to stand in a script.
std::string event_script(std::string_view name, const support::json::Json& detail);

inline constexpr std::string_view kUnverifiedCaller = commands::kUnverifiedCaller;
inline constexpr std::string_view kMainAppOnly = commands::kComputerAccessOnly;
inline constexpr std::string_view kNoMainWindow = "The main Orvella window is unavailable";

// The calling-window check of the shortcuts' commands and events: the web view
// shows the application's own page.
support::Status caller(const host::Webview& webview);

// The web view of the window labelled "main" when it passes `caller`, else why not
// (kNoMainWindow when there is none).
support::Result<std::shared_ptr<host::Webview>> main_page(host::App& app);

// Dispatches `event` with {"generation": generation} into the main page when
// it passes `caller`; every failure is ignored.
void announce(host::App& app, std::string_view event, std::uint32_t generation);

}  // namespace shortcuts
