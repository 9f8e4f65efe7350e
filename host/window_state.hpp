// The window-state plug-in: restores and saves, per window label, the size and
// position of the application's windows (not their visibility). Windows whose
// label is excluded never get a saved state restored or saved.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"

namespace host::window_state {

inline constexpr std::string_view kFileName = ".window-state.json";
inline constexpr std::string_view kPluginName = "window-state";

class Store {
 public:
  Store(std::filesystem::path file, std::vector<std::string> excluded);
  // The plug-in: restores a window's saved state when its web view appears
  // and saves it when the window is destroyed.
  Plugin plugin();
  // Saves the state of every open window that is not excluded.
  support::Status save_all(const App& app);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace host::window_state
