/*
 * Replaces files through a temporary and a rename, and reads small files and opens private folders
 * through descriptors checked after the open. The write functions meet in `replace_in_steps`,
 * which tags a failure with its step; wrappers such as `write_atomic` drop the tag and keep the
 * message. Readers go through `open_small`, which yields a descriptor with its identity, and
 * `read_from`, which drains that same descriptor. Checks that decide what is read use `fstat`
 * rather than a second lookup of the name. The only state kept between calls is the pair of
 * counters in `OrderedSaves`.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "support/crypto.hpp"
#include "support/fd.hpp"

namespace support::files {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::strerror(err); }

namespace {

// Takes a stat the caller already has, so it judges exactly what that caller looked at. The link
// test matters for `lstat` results, as in `write_atomic_steps`; `fstat` on a folder opened with
// O_NOFOLLOW can never show a link, so there the owner test decides.
Status check_private_stat(const struct stat& st, const fs::path& path) {
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("{} is a symbolic link", path.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} does not belong to this user", path.string()));
  return {};
}


}  // namespace

Status sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno));
  // Some file systems cannot flush a folder; their renames are as durable as they get.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(os_error(errno));
  return {};
}

// `path.native()` carries its full length, but system calls take `c_str()` and stop at the first
// NUL: "a\0b" would open "a".
Status no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail("the path contains a NUL character");
  return {};
}

namespace {

// `AtomicStep::prepare` and `AtomicStep::rename` mean the target still has its old contents;
// `AtomicStep::after` means the new contents are already in place and only the folder flush
// failed.
std::expected<void, AtomicFailure> replace_in_steps(const fs::path& path, mode_t mode,
                                                    const std::function<Status(int fd)>& fill,
                                                    std::string_view temporary_name = {}) {
  auto failed = [](AtomicStep step, std::string message) {
    return std::unexpected(AtomicFailure{step, std::move(message)});
  };
  if (auto valid = no_nul(path.native()); !valid) return failed(AtomicStep::prepare, valid.error());
  // A bare name such as "notes.json" has no parent, so "." stands in. The temporary has to share
  // the target's folder, since a rename cannot cross file systems, and this is also the folder
  // flushed at the end.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path temp;
  if (!temporary_name.empty()) {
    temp = dir / temporary_name;
  } else {
    // Six random bytes become twelve hex digits, so "a.json" gets a temporary like
    // ".a.json.0123456789ab.tmp".
    const auto suffix = crypto::random_bytes(6);
    if (!suffix) return failed(AtomicStep::prepare, suffix.error());
    temp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), crypto::hex_encode(*suffix));
  }

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Returns through `failed`, not `cleanup`: when O_EXCL finds the name taken, that file belongs
  // to someone else and must not be unlinked.
  if (fd.get() < 0) return failed(AtomicStep::prepare, os_error(errno));
  // Callers build the message from errno as an argument, so it is read before `unlink` can
  // overwrite it.
  auto cleanup = [&](AtomicStep step, std::string message) {
    ::unlink(temp.c_str());
    return failed(step, std::move(message));
  };
  if (auto filled = fill(fd.get()); !filled) return cleanup(AtomicStep::prepare, filled.error());
  // The mode is set on the descriptor because a mode given to `open` would be narrowed by the
  // umask. It comes after the fill, so a wider mode never applies to a half-written file, and
  // before the flush.
  if (::fchmod(fd.get(), mode) != 0) return cleanup(AtomicStep::prepare, os_error(errno));
  // The contents must reach the disk before the rename does; otherwise a crash could leave the new
  // name pointing at an empty or partial file.
  if (::fsync(fd.get()) != 0) return cleanup(AtomicStep::prepare, os_error(errno));
  // `release` gives up ownership first, so the destructor does not close the same number again.
  // The result is checked because some file systems report a late write error only at close.
  if (::close(fd.release()) != 0) return cleanup(AtomicStep::prepare, os_error(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return cleanup(AtomicStep::rename, os_error(errno));
  // No cleanup here: after the rename the temporary name no longer exists.
  if (auto synced = sync_dir(dir); !synced) return failed(AtomicStep::after, synced.error());
  return {};
}

Status without_step(std::expected<void, AtomicFailure> outcome) {
  if (!outcome) return fail(std::move(outcome.error().message));
  return {};
}

}  // namespace

Status replace_atomic(const fs::path& path, mode_t mode, const std::function<Status(int fd)>& fill) {
  return without_step(replace_in_steps(path, mode, fill));
}

std::expected<void, AtomicFailure> write_atomic_steps(const fs::path& path, std::string_view bytes,
                                                      WriteOptions options) {
  mode_t mode = options.mode;
  struct stat existing {};
  // A failed `lstat`, most often because nothing is there yet, is no error here: the write goes on
  // with `options.mode`, and a real problem with the path shows up in a later step.
  if (::lstat(path.c_str(), &existing) == 0) {
    // Ownership is tested before the file type, so another user's folder is reported as not
    // belonging to this user, at `prepare`, rather than as not a regular file, at `rename`.
    if (options.private_file) {
      if (auto owned = check_private_stat(existing, path); !owned)
        return std::unexpected(AtomicFailure{AtomicStep::prepare, owned.error()});
    }
    // A folder, a pipe or a device in the file's place is left alone: as a
    // folder, it is what the rename could not replace.
    if (!S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode))
      return std::unexpected(AtomicFailure{AtomicStep::rename, fmt::format("{} is not a regular file", path.string())});
    if (options.keep_existing_mode) mode = existing.st_mode & 07777;
  }
  return replace_in_steps(
      path, mode, [&](int fd) { return write_all(fd, bytes); }, options.temporary_name);
}

Status write_atomic(const fs::path& path, std::string_view bytes, WriteOptions options) {
  return without_step(write_atomic_steps(path, bytes, options));
}

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "something";
}

std::unexpected<SmallFailure> small_failure(SmallFault fault, std::string message) {
  return std::unexpected(SmallFailure{fault, std::move(message)});
}

std::unexpected<SmallFailure> not_regular(const fs::path& path, mode_t mode) {
  return small_failure(SmallFault::not_regular, fmt::format("{} is {}, not a regular file", path.string(), kind_of(mode)));
}

// Seconds and nanoseconds fold into one count: 3 s and 5 ns become 3000000005. Two writes that
// leave the same size are told apart only by this time.
FileIdentity identity_from(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      static_cast<std::uint32_t>(st.st_uid)};
}

}  // namespace

std::expected<SmallFile, SmallFailure> open_small(const fs::path& path, Links links) {
  if (auto valid = no_nul(path.native()); !valid) return small_failure(SmallFault::system, valid.error());
  // O_NONBLOCK lets a named pipe without a writer open at once, so it reaches the `fstat` check
  // and is refused there. O_NOCTTY keeps a terminal at the path from becoming the process's
  // controlling terminal.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    // Saved at once, because the `stat` below may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return small_failure(SmallFault::missing, os_error(err));
    // With `Links::follow`, ELOOP means a chain of links that never ends, so it falls through to
    // `system`.
    if (err == ELOOP && links == Links::refuse)
      return small_failure(SmallFault::link, fmt::format("{} is a symbolic link", path.string()));
    // A socket cannot be opened at all: say what is there.
    struct stat there {};
    if (err == ENXIO && ::stat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode))
      return not_regular(path, there.st_mode);
    return small_failure(SmallFault::system, os_error(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return small_failure(SmallFault::system, os_error(errno));
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  return SmallFile{std::move(fd), identity_from(st)};
}

namespace {

// The rest of an open small file, read from its own descriptor: past
// `max_bytes` an error, or with `cut` the first `max_bytes` alone.
std::expected<SmallRead, SmallFailure> read_from(SmallFile file, const fs::path& path, std::size_t max_bytes,
                                                 bool cut = false) {
  std::string out;
  char buffer[16384];
  // Without `cut`, one byte beyond the bound is requested to tell a full file from an oversized
  // one. With `max_bytes` 20000, `most` is 20001: reads ask for at most 16384, then 3617 bytes,
  // and reaching 20001 is `too_large`. With `cut`, the loop stops at 20000 and the size test
  // cannot fire.
  const std::size_t most = cut ? max_bytes : max_bytes + 1;
  while (out.size() < most) {
    const std::size_t want = std::min(sizeof buffer, most - out.size());
    const ssize_t got = ::read(file.fd.get(), buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return small_failure(SmallFault::system, os_error(errno));
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  if (out.size() > max_bytes)
    return small_failure(SmallFault::too_large, fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  // The identity dates from the open, before the first read, so a file changed during the read is
  // reported with its earlier identity.
  return SmallRead{std::move(out), file.identity};
}

}  // namespace

std::expected<SmallRead, SmallFailure> read_small(const fs::path& path, std::size_t max_bytes, Links links) {
  auto file = open_small(path, links);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_from(std::move(*file), path, max_bytes);
}

std::expected<SmallRead, SmallFailure> read_head(const fs::path& path, std::size_t max_bytes, Links links) {
  auto file = open_small(path, links);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_from(std::move(*file), path, max_bytes, true);
}

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_from(st);
}

Result<std::string> read_bounded(const fs::path& path, std::size_t max_bytes) {
  auto read = read_small(path, max_bytes, Links::follow);
  if (!read) return fail(std::move(read.error().message));
  return std::move(read->bytes);
}

Result<std::string> read_private(const fs::path& path, std::size_t max_bytes) {
  auto file = open_small(path, Links::refuse);
  if (!file) return fail(std::move(file.error().message));
  // The owner comes from the open descriptor, so it describes the very file read next; another
  // user's file is turned away before a byte is read.
  if (file->identity.owner != ::geteuid()) return fail(fmt::format("{} does not belong to this user", path.string()));
  auto read = read_from(std::move(*file), path, max_bytes);
  if (!read) return fail(std::move(read.error().message));
  return std::move(read->bytes);
}

Status create_private_dir(const fs::path& dir) {
  TRY_STATUS(no_nul(dir.native()));
  // The root folder is its own parent, hence the second test. Only parents are made here; the last
  // folder is left to `open_private_dir`, which creates it with 0700.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  if (auto opened = open_private_dir(dir); !opened) return fail(std::move(opened.error()));
  return {};
}

std::expected<UniqueFd, PrivateDirFailure> open_private_dir_steps(const fs::path& dir) {
  auto failed = [](PrivateDirFault fault, int err, std::string message) {
    return std::unexpected(PrivateDirFailure{fault, err, std::move(message)});
  };
  if (auto valid = no_nul(dir.native()); !valid) return failed(PrivateDirFault::path, 0, valid.error());
  auto os_failure = [&](PrivateDirFault fault) {
    const int err = errno;
    return failed(fault, err, os_error(err));
  };
  // EEXIST is accepted whatever is at the name; the open and the checks after it decide whether it
  // will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(PrivateDirFault::create);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    // A link refused with O_DIRECTORY is reported as no folder: tell the two apart.
    struct stat link {};
    if (err == ELOOP || (err == ENOTDIR && ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)))
      return failed(PrivateDirFault::link, 0, fmt::format("{} is a symbolic link", dir.string()));
    if (err == ENOTDIR) return failed(PrivateDirFault::not_folder, 0, fmt::format("{} is not a folder", dir.string()));
    return failed(PrivateDirFault::open, err, os_error(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure(PrivateDirFault::open);
  // Ownership comes before the mode change, so a folder of another user is reported as `not_owned`
  // and its mode is never touched.
  if (auto owned = check_private_stat(st, dir); !owned) return failed(PrivateDirFault::not_owned, 0, owned.error());
  // Only group and other bits count: 0750 & 077 is 050, so the folder becomes 0700, while 0700
  // gives 0 and needs no change.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return os_failure(PrivateDirFault::mode);
  return fd;
}

Result<UniqueFd> open_private_dir(const fs::path& dir) {
  auto opened = open_private_dir_steps(dir);
  if (!opened) return fail(std::move(opened.error().message));
  return std::move(*opened);
}

// Tickets start at 1, so the first is above the initial `written_` of 0. The increment has no lock
// of its own and relies on the owner's.
std::uint64_t OrderedSaves::ticket() { return ++issued_; }

Status OrderedSaves::write(std::uint64_t ticket, const std::filesystem::path& path, std::string_view bytes,
                           WriteOptions options) {
  std::lock_guard lock(writing_);
  // If ticket 2 is written before ticket 1, `written_` is 2 and the save with ticket 1 returns
  // success without touching the file. Paths are not compared, so one object must serve one file.
  if (ticket <= written_) return {};
  TRY_STATUS(write_atomic(path, bytes, options));
  // Set only after a successful write: when ticket 2 fails, a waiting ticket 1 may still write its
  // bytes.
  written_ = ticket;
  return {};
}

}  // namespace support::files
