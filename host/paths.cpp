#include "host/paths.hpp"

#include <cstdlib>

namespace paths {

namespace fs = std::filesystem;

namespace {

// An XDG variable counts only when it holds an absolute path.
fs::path xdg(const char* name, const fs::path& fallback) {
  const char* value = std::getenv(name);
  if (value != nullptr && value[0] == '/') return value;
  return fallback;
}

}  // namespace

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
  d.runtime = (runtime != nullptr && runtime[0] == '/') ? fs::path(runtime) / identifier : d.app_cache / "run";
  return d;
}

}  // namespace paths
