// Small files written safely and read with a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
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

// Where an atomic replacement failed: before the rename (the temporary file
// could not be made, filled or flushed), at the rename, or after it (flushing
// the folder).
enum class AtomicStep { prepare, rename, after };
struct AtomicFailure {
  AtomicStep step = AtomicStep::prepare;
  std::string message;
};
// `write_atomic`, saying which step failed.
std::expected<void, AtomicFailure> write_atomic_steps(const std::filesystem::path& path, std::string_view bytes,
                                                      WriteOptions options = {});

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

// The saves of one file whose owner keeps its data under a lock of its own:
// each save takes its bytes and a ticket under that lock, and writes after
// releasing it, so nobody waits for the disk to read or change the data. The
// writes go one at a time, and a save whose bytes are older than those a later
// save has already written leaves the file alone: a later save is never
// overtaken by an earlier one.
//
//   std::uint64_t ticket;
//   { std::lock_guard lock(mutex_); bytes = data_.dump(); ticket = saves_.ticket(); }
//   return saves_.write(ticket, path_, bytes);
class OrderedSaves {
 public:
  // Under the owner's lock, with the bytes just taken from the data.
  std::uint64_t ticket();
  // Outside the owner's lock: `write_atomic` of `bytes`, unless a later ticket
  // has been written already (then nothing, and success).
  Status write(std::uint64_t ticket, const std::filesystem::path& path, std::string_view bytes,
               WriteOptions options = {});

 private:
  std::mutex writing_;
  std::uint64_t issued_ = 0;   // under the owner's lock
  std::uint64_t written_ = 0;  // under `writing_`
};

}  // namespace support::files
