/*
 * Turns environment variables and the desktop's user-dirs.dirs file into folder paths. `resolve`
 * insists on an absolute HOME and derives a default from it for each folder whose variable is
 * unusable. `user_dir` asks the variable first and reads the file only when that fails. Nothing is
 * cached, so each call sees the environment as it is then.
 */
#include "host/paths.hpp"

#include <cstdlib>

#include "support/files.hpp"

namespace paths {

namespace fs = std::filesystem;

namespace {

// An XDG variable counts only when it holds an absolute path.
fs::path xdg(const char* name, const fs::path& fallback) {
  const char* value = std::getenv(name);
  // An empty value fails the '/' test too, so it falls back just as an unset one does.
  if (value != nullptr && value[0] == '/') return value;
  return fallback;
}

constexpr std::size_t kUserDirsLimit = 64 * 1024;

// The value of a user-dirs.dirs line `NAME="value"` for `name`: the text between
// the quotes, a backslash taking the character after it as it is.
std::optional<std::string> quoted_value(std::string_view line, std::string_view name) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  if (!line.starts_with(name)) return std::nullopt;
  line.remove_prefix(name.size());
  // Requiring `="` right after the name rejects longer names that merely begin with it.
  if (!line.starts_with("=\"")) return std::nullopt;
  line.remove_prefix(2);
  std::string value;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line[at] == '"') return value;
    // Stepping over the backslash takes the next character past the quote test: `a\"b"` yields
    // a"b.
    if (line[at] == '\\' && at + 1 < line.size()) ++at;
    value.push_back(line[at]);
  }
  return std::nullopt;  // no closing quote
}

std::optional<fs::path> from_user_dirs(std::string_view name, const fs::path& home) {
  const auto file = xdg("XDG_CONFIG_HOME", home / ".config") / "user-dirs.dirs";
  const auto text = support::files::read_bounded(file, kUserDirsLimit);
  if (!text) return std::nullopt;
  // The last usable line wins; a later one with an unusable value leaves the earlier find in
  // place.
  std::optional<fs::path> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto value = quoted_value(line, name);
    if (!value) continue;
    constexpr std::string_view kHome = "$HOME";
    if (value->starts_with('/')) {
      found = fs::path(*value);
    } else if (*value == kHome) {
      found = home;
    } else if (value->starts_with("$HOME/")) {
      // The slash is cut off with the prefix, since joining an absolute path would discard `home`:
      // "$HOME/Music" appends "Music".
      found = home / value->substr(kHome.size() + 1);
    }
  }
  return found;
}

}  // namespace

std::optional<fs::path> user_dir(std::string_view name, const fs::path& home) {
  const std::string variable(name);
  if (const char* value = std::getenv(variable.c_str()); value != nullptr && value[0] == '/') return fs::path(value);
  if (home.empty()) return std::nullopt;
  return from_user_dirs(name, home);
}

support::Result<Dirs> resolve(const std::string& identifier) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return support::fail("HOME is not set to an absolute path");
  Dirs d;
  d.home = home;
  d.app_data = xdg("XDG_DATA_HOME", d.home / ".local/share") / identifier;
  d.app_cache = xdg("XDG_CACHE_HOME", d.home / ".cache") / identifier;
  d.app_log = xdg("XDG_STATE_HOME", d.home / ".local/state") / identifier / "logs";
  d.desktop = xdg("XDG_DESKTOP_DIR", d.home / "Desktop");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // `app_cache` already ends in the identifier, so the fallback adds only "run".
  d.runtime = (runtime != nullptr && runtime[0] == '/') ? fs::path(runtime) / identifier : d.app_cache / "run";
  return d;
}

}  // namespace paths
