// The desktop log's own access to the guarded members of its cells
// (`LOG_PATH`, `WRITER`), shared by the log's sources and no one else.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "src/log/log_cells.hpp"

namespace logging {

// The module's own access to the cells' guarded members.
struct CellAccess {
  static std::mutex& mutex(PathCell& cell) { return cell.mutex_; }
  static std::optional<std::filesystem::path>& path(PathCell& cell) { return cell.path_; }
  static std::mutex& mutex(FileCell& cell) { return cell.mutex_; }
  static int& fd(FileCell& cell) { return cell.fd_; }
  static bool& set(FileCell& cell) { return cell.set_; }
};

}  // namespace logging
