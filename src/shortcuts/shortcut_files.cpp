#include "src/shortcuts/shortcut_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/app.hpp"
#include "host/window.hpp"
#include "src/commands/caller.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"

namespace shortcuts {

std::expected<std::optional<std::string>, ReadFailure> read_settings(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(ReadFailure::unreadable);
  }
  std::string out;
  char buffer[1024];
  bool failed = false;
  while (out.size() <= kMaxSettingsFile) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (failed) return std::unexpected(ReadFailure::unreadable);
  if (out.size() > kMaxSettingsFile) return std::unexpected(ReadFailure::too_large);
  return std::optional<std::string>{std::move(out)};
}

std::expected<void, WriteFailure> write_settings(const std::filesystem::path& path, std::string_view prefix,
                                                 std::string_view bytes) {
  const auto folder = path.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error)) return std::unexpected(WriteFailure::folder);
  const auto temporary = folder / (std::string(prefix) + support::crypto::uuid_v4() + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(WriteFailure::file);
  bool ok = true;
  std::size_t written = 0;
  while (ok && written < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) ok = false;
    else written += static_cast<std::size_t>(put);
  }
  ok = ok && ::fsync(fd) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(temporary.c_str());
    return std::unexpected(WriteFailure::file);
  }
  return {};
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
