// Small files written safely and read with a bound.
//
// `write_atomic` is the one writer of the application's small state files
// (settings, the control decision, the private profile's records, provider
// keys, dictation records): an exclusive, no-follow temporary file in the
// target's folder, 0600 unless the options say otherwise, written whole,
// flushed, renamed over the target, then the folder flushed. A failure before
// the rename removes the temporary and leaves the old file; by default a
// target that is a symbolic link or another user's file is refused.
// `write_atomic_steps` says which step failed, for owners whose texts differ
// per step; `replace_atomic` replaces a chosen file through a descriptor (the
// exports: a link at the target is replaced, never written through);
// `OrderedSaves` lets an owner take its bytes under its own lock and write
// after releasing it without an earlier save overtaking a later one.
//
// Every small file the application reads is opened one way (`open_small`):
// non-blocking, so that a named pipe or a device put in a file's place never
// holds the open; a symbolic link refused where none is meant; and only a
// regular file, checked with `fstat` on the open descriptor, is read, bounded,
// from that same descriptor (`read_small`, and over them `read_bounded` and
// `read_private`). Private folders are
// made and opened through a descriptor (`create_private_dir`,
// `open_private_dir`; `open_private_dir_steps` says where it failed, for
// owners whose texts differ), and `no_nul` refuses a path holding a NUL with
// "the path contains a NUL character". Any thread; nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "support/fd.hpp"
#include "support/result.hpp"

namespace support::files {

struct WriteOptions {
  mode_t mode = 0600;
  // Keep the mode of a file already at the path instead of `mode`.
  bool keep_existing_mode = false;
  // Refuse when the path is a symbolic link or a file of another user.
  bool private_file = true;
  // The temporary's file name in the target's folder, chosen by an owner whose
  // temporaries carry a name of their own (unique: it is created exclusively);
  // empty: ".<name>.<random>.tmp".
  std::string temporary_name = {};
};

// Writes to a fresh temporary file in the same folder (created exclusively, no
// link followed), flushes it to disk, renames it over `path` and flushes the
// folder. Something at `path` that is neither a regular file nor a link (a
// folder, a pipe, a device) is never replaced: "<path> is not a regular file".
// On any failure the temporary file is removed and the previous file stays as
// it was.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, WriteOptions options = {});

// Where an atomic replacement failed: before the rename (the temporary file
// could not be made, filled or flushed), at the rename (the target cannot be
// replaced, a target that is not a regular file included), or after it
// (flushing the folder).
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

// Whether a reader takes a symbolic link at the path it reads.
enum class Links { follow, refuse };

// Why a small file could not be had: it is not there (`missing`, ENOENT), it
// is a symbolic link where none is meant (`link`), something other than a
// regular file (`not_regular`: a folder, a named pipe, a socket, a device),
// larger than the reader's bound (`too_large`), or the system failed
// otherwise (`system`). `message` names the file:
//   "<path> is a symbolic link"
//   "<path> is a folder, not a regular file" (a named pipe, a socket, a device)
//   "<path> is larger than <n> bytes"
// and, for `missing` and `system`, the system's description.
enum class SmallFault { missing, link, not_regular, too_large, system };
struct SmallFailure {
  SmallFault fault = SmallFault::system;
  std::string message;
};

// Who a small file is, as `fstat` tells it on the open descriptor: equal
// identities are the same file with the same contents, as far as the file
// system can tell (a file replaced by a rename, or written again, differs).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint32_t owner = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct SmallFile {
  UniqueFd fd;
  FileIdentity identity;
};

// Opens `path` for reading without waiting at the open (O_NONBLOCK, no
// controlling terminal), refusing a link when `links` says so, and checks on
// the descriptor that it is a regular file.
std::expected<SmallFile, SmallFailure> open_small(const std::filesystem::path& path, Links links);

// The whole of a small file opened by `open_small`, at most `max_bytes` bytes
// (no more is read), and its identity.
struct SmallRead {
  std::string bytes;
  FileIdentity identity;
};
std::expected<SmallRead, SmallFailure> read_small(const std::filesystem::path& path, std::size_t max_bytes,
                                                  Links links);
// The first `max_bytes` bytes of a file opened by `open_small` (the rest left
// unread, never an error): a script's head, a /proc record.
std::expected<SmallRead, SmallFailure> read_head(const std::filesystem::path& path, std::size_t max_bytes,
                                                 Links links);

// The identity of the file at `path` (a link followed), or none when it cannot
// be inspected; nothing is opened.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// Reads a whole regular file of at most `max_bytes` bytes (`read_small`, a
// link followed). A larger file, or anything but a regular file, is an error.
Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// As read_bounded, but refuses a symbolic link or a file not owned by this user.
Result<std::string> read_private(const std::filesystem::path& path, std::size_t max_bytes);

// Creates a folder with owner-only permissions, its missing parents first
// (as the umask lets them be), and checks it as `open_private_dir` does: a
// link, something other than a folder or another user's folder is refused,
// and a folder of this user that others may enter is set to 0700.
Status create_private_dir(const std::filesystem::path& dir);

// Opens the folder `dir`, first creating it 0700 when it is missing (its
// parent must exist), and makes sure that nobody else can enter it: refused
// when it is a symbolic link ("<dir> is a symbolic link"), not a folder
// ("<dir> is not a folder") or another user's ("<dir> does not belong to this
// user"); a folder of this user that others may enter is set to 0700 through
// the descriptor, never through a name that may have been swapped.
Result<UniqueFd> open_private_dir(const std::filesystem::path& dir);

// Where `open_private_dir` failed, for owners whose texts differ: the path
// holds a NUL (`path`), the folder could not be made (`create`, with its
// errno: a missing parent is ENOENT), opened or inspected (`open`), it is a
// link, not a folder or another user's, or it could not be closed to others
// (`mode`). `message` is the text `open_private_dir` gives.
enum class PrivateDirFault { path, create, open, link, not_folder, not_owned, mode };
struct PrivateDirFailure {
  PrivateDirFault fault = PrivateDirFault::open;
  int error = 0;  // the errno of `create`, `open` and `mode`; 0 otherwise
  std::string message;
};
// `open_private_dir`, saying where it failed.
std::expected<UniqueFd, PrivateDirFailure> open_private_dir_steps(const std::filesystem::path& dir);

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
