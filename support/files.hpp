// Small files written safely and read with a bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "support/result.hpp"

namespace support::files {

struct WriteOptions {
  mode_t mode = 0600;
  // Keep the mode of a file already at the path instead of `mode`.
  bool keep_existing_mode = false;
  // Refuse when the path is a symbolic link or a file of another user.
  bool private_file = true;
};

// Writes to a fresh temporary file in the same folder (created exclusively, no
// link followed), flushes it to disk, and renames it over `path`. On any failure
// the temporary file is removed and the previous file stays as it was.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, WriteOptions options = {});

// Fills a fresh temporary file beside `path` through `fill` (created
// exclusively, no link followed, 0600 until filled), gives it `mode`, flushes
// it, renames it over `path` (whatever is there, a link included, is replaced,
// never written through) and flushes the folder. On any failure before the
// rename the temporary file is removed and `path` stays as it was.
Status replace_atomic(const std::filesystem::path& path, mode_t mode, const std::function<Status(int fd)>& fill);

// Flushes a folder's entries (a rename into it) to disk.
Status sync_dir(const std::filesystem::path& dir);

// Refuses a path that holds a NUL character, which the system would silently
// take as its end: "the path contains a NUL character".
Status no_nul(std::string_view path);

// Reads a whole file of at most `max_bytes` bytes. A larger file is an error.
Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// As read_bounded, but refuses a symbolic link or a file not owned by this user.
Result<std::string> read_private(const std::filesystem::path& path, std::size_t max_bytes);

// Creates a folder (and its parents) with owner-only permissions.
Status create_private_dir(const std::filesystem::path& dir);

// The system's description of errno, as the file commands append it.
std::string os_error(int err);

}  // namespace support::files
