/*
 * Connects the shortcuts to their settings files and to the main page. File access goes through
 * the shared settings library, whose failures are narrowed here to the kinds that select one of a
 * shortcut's own texts in `SettingsFile`. Events go the other way: the main web view is looked up
 * and checked, then a script carrying the JSON detail is run in it. No state is kept, so folder
 * and page are looked up afresh on each call.
 */
#include "src/shortcuts/shortcut_files.hpp"

#include "host/app.hpp"
#include "host/window.hpp"
#include "src/commands/caller.hpp"
#include "support/settings_file.hpp"
#include "support/json.hpp"

namespace shortcuts {

std::expected<std::optional<std::string>, ReadFailure> read_settings(const std::filesystem::path& path) {
  auto read = support::settings_file::read(path, kMaxSettingsFile);
  if (read) return std::move(*read);
  // Only the size limit is kept apart, because `read_choice` words it as `invalid` and everything
  // else as `unreadable`.
  return std::unexpected(read.error() == support::settings_file::ReadFailure::too_large ? ReadFailure::too_large
                                                                                         : ReadFailure::unreadable);
}

std::expected<void, WriteFailure> write_settings(const std::filesystem::path& path, std::string_view prefix,
                                                 std::string_view bytes) {
  auto written = support::settings_file::write(path, prefix, bytes);
  if (written) return {};
  return std::unexpected(written.error() == support::settings_file::WriteFailure::folder ? WriteFailure::folder
                                                                                         : WriteFailure::file);
}

support::Result<std::filesystem::path> settings_path(host::App& app, const SettingsFile& file) {
  const auto folder = app.dirs().app_data;
  // Joining onto an empty folder would give the bare file name, a path relative to the working
  // directory.
  if (folder.empty()) return support::fail(std::string(file.no_directory));
  return folder / file.file_name;
}

support::Status write_choice_text(host::App& app, const SettingsFile& file, std::string_view text) {
  const auto path = TRY(settings_path(app, file));
  const auto written = write_settings(path, file.temporary_prefix, text);
  if (!written)
    return support::fail(std::string(written.error() == WriteFailure::folder ? file.folder_failed : file.write_failed));
  return support::ok();
}

std::string event_script(std::string_view name, const support::json::Json& detail) {
  std::string script = "window.dispatchEvent(new CustomEvent(";
  // Dumping the name as JSON yields a quoted, escaped string literal, so it needs no quotes of its
  // own here.
  script += support::json::Json(std::string(name)).dump();
  script += ",{detail:";
  script += support::json::script_safe(detail);
  script += "}));";
  return script;
}

support::Result<std::shared_ptr<host::Webview>> main_page(host::App& app) {
  const auto window = app.window("main");
  auto webview = window ? window->webview() : nullptr;
  if (!webview) return support::fail(std::string(kNoMainWindow));
  // Checked at each call, because the window may show another page than it did last time.
  if (auto checked = commands::check(commands::computer_access, *webview); !checked)
    return support::fail(checked.error());
  return webview;
}

void announce(host::App& app, std::string_view event, std::uint32_t generation) {
  const auto page = main_page(app);
  // The event carries the generation alone; a page that wants the choice or the error has to ask
  // for the status.
  if (!page) return;
  (void)(*page)->eval(event_script(event, support::json::Json{{"generation", generation}}));
}

std::string request_refusal_words(const support::json::Refusal& refusal, std::string_view record,
                                  std::string_view needs) {
  using support::json::Fault;
  using support::json::fault_text;
  using Kind = support::json::Refusal::Kind;
  switch (refusal.kind) {
    case Kind::not_record:
      return support::json::library_wording(refusal);
    case Kind::missing_key:
      return fault_text(Fault::missing_key, needs);
    // Covers an unknown key and a value of the wrong kind alike; both are reported by the key's
    // name.
    default:
      return fault_text(Fault::other_error, "unknown or ill-typed key '" + refusal.key + "' in " + std::string(record));
  }
}

}  // namespace shortcuts
