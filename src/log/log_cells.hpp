// The desktop log's two cells: the recorded path of the current log file
// (`LOG_PATH`) and the open log file (`WRITER`). The log's sources reach their
// guarded members through `CellAccess` (cell_access.hpp); everyone else sees
// what the cells answer.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

namespace logging {

// The recorded path of the current log file (LOG_PATH): set once by init, moved
// by make_private.
class PathCell {
 public:
  // Calls `read(path)` while holding the path lock, so the log is never seen
  // half-moved; false (read not called) before init.
  template <class F>
  bool with_path(F&& read) const {
    std::lock_guard lock(mutex_);
    if (!path_) return false;
    std::forward<F>(read)(*path_);
    return true;
  }
  std::optional<std::filesystem::path> current() const;

 private:
  friend struct CellAccess;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
};
extern PathCell LOG_PATH;

// The open log file (WRITER), shared by the writer thread, make_private, lock
// and the panic hook. Replacing or closing the file here redirects or silences
// the writer at once.
class FileCell {
 public:
  bool is_set() const;
  bool has_file() const;

 private:
  friend struct CellAccess;
  friend class Writer;
  mutable std::mutex mutex_;
  int fd_ = -1;
  bool set_ = false;
};
extern FileCell WRITER;

}  // namespace logging
