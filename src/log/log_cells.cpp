/*
 * Defines the two process-wide log cells and their locking getters, which return copies so that no
 * reference outlives the lock.
 */
#include "src/log/log_cells.hpp"

namespace logging {

PathCell LOG_PATH;
FileCell WRITER;

std::optional<std::filesystem::path> PathCell::current() const {
  std::lock_guard lock(mutex_);
  return path_;
}

bool FileCell::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool FileCell::has_file() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

}  // namespace logging
