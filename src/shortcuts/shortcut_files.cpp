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

std::string event_script(std::string_view name, const support::json::Json& detail) {
  std::string script = "window.dispatchEvent(new CustomEvent(";
  script += support::json::Json(std::string(name)).dump();
  script += ",{detail:";
  script += support::json::script_safe(detail);
  script += "}));";
  return script;
}

support::Status caller(const host::Webview& webview) { return commands::computer_access_caller(webview); }

support::Result<std::shared_ptr<host::Webview>> main_page(host::App& app) {
  const auto window = app.window("main");
  auto webview = window ? window->webview() : nullptr;
  if (!webview) return support::fail(std::string(kNoMainWindow));
  if (auto checked = caller(*webview); !checked) return support::fail(checked.error());
  return webview;
}

void announce(host::App& app, std::string_view event, std::uint32_t generation) {
  const auto page = main_page(app);
  if (!page) return;
  (void)(*page)->eval(event_script(event, support::json::Json{{"generation", generation}}));
}

}  // namespace shortcuts
