// The per-user folders of the application, decided in one place. On Linux they
// follow the XDG base directories; the application's folders are named by its
// identifier, as the bundle identifier names them on macOS.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace paths {

struct Dirs {
  std::filesystem::path home;
  // The application data folder is also its configuration and local-data folder.
  std::filesystem::path app_data;   // $XDG_DATA_HOME/<identifier>
  std::filesystem::path app_cache;  // $XDG_CACHE_HOME/<identifier>
  std::filesystem::path app_log;    // $XDG_STATE_HOME/<identifier>/logs
  std::filesystem::path desktop;    // $XDG_DESKTOP_DIR or ~/Desktop
  std::filesystem::path runtime;    // $XDG_RUNTIME_DIR/<identifier>, else the cache folder
};

// Resolves the folders from the current environment; fails when HOME is unset
// or not absolute. Nothing is created.
support::Result<Dirs> resolve(const std::string& identifier);

// The desktop's folder `name` ("XDG_DOWNLOAD_DIR", "XDG_DESKTOP_DIR", ...): the
// environment variable of that name when it holds an absolute path, else its
// line in the desktop's user-dirs.dirs ($XDG_CONFIG_HOME, else ~/.config), whose
// quoted value is "$HOME/..." (under `home`) or an absolute path; none when
// neither names one. The file is read up to 64 KiB; nothing is created.
std::optional<std::filesystem::path> user_dir(std::string_view name, const std::filesystem::path& home);

}  // namespace paths
