// The per-user folders of the application, decided in one place. On Linux they
// follow the XDG base directories; the application's folders are named by its
// identifier, as the bundle identifier names them on macOS.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace paths
