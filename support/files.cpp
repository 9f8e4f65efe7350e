#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "support/crypto.hpp"
#include "support/fd.hpp"

namespace support::files {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::strerror(err); }

namespace {

Status check_private_stat(const struct stat& st, const fs::path& path) {
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("{} is a symbolic link", path.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} does not belong to this user", path.string()));
  return {};
}

Result<std::string> read_fd(int fd, const fs::path& path, std::size_t max_bytes) {
  auto bytes = TRY(read_all(fd, max_bytes));
  if (!bytes) return fail(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  return std::move(*bytes);
}

}  // namespace

Status sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno));
  // Some file systems cannot flush a folder; their renames are as durable as they get.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(os_error(errno));
  return {};
}

Status no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail("the path contains a NUL character");
  return {};
}

namespace {

std::expected<void, AtomicFailure> replace_in_steps(const fs::path& path, mode_t mode,
                                                    const std::function<Status(int fd)>& fill,
                                                    std::string_view temporary_name = {}) {
  auto failed = [](AtomicStep step, std::string message) {
    return std::unexpected(AtomicFailure{step, std::move(message)});
  };
  if (auto valid = no_nul(path.native()); !valid) return failed(AtomicStep::prepare, valid.error());
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path temp;
  if (!temporary_name.empty()) {
    temp = dir / temporary_name;
  } else {
    const auto suffix = crypto::random_bytes(6);
    if (!suffix) return failed(AtomicStep::prepare, suffix.error());
    temp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), crypto::hex_encode(*suffix));
  }

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failed(AtomicStep::prepare, os_error(errno));
  auto cleanup = [&](AtomicStep step, std::string message) {
    ::unlink(temp.c_str());
    return failed(step, std::move(message));
  };
  if (auto filled = fill(fd.get()); !filled) return cleanup(AtomicStep::prepare, filled.error());
  if (::fchmod(fd.get(), mode) != 0) return cleanup(AtomicStep::prepare, os_error(errno));
  if (::fsync(fd.get()) != 0) return cleanup(AtomicStep::prepare, os_error(errno));
  if (::close(fd.release()) != 0) return cleanup(AtomicStep::prepare, os_error(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return cleanup(AtomicStep::rename, os_error(errno));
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
  if (::lstat(path.c_str(), &existing) == 0) {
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

Result<std::string> read_bounded(const fs::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno));
  return read_fd(fd.get(), path, max_bytes);
}

Result<std::string> read_private(const fs::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ELOOP) return fail(fmt::format("{} is a symbolic link", path.string()));
    return fail(os_error(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  TRY_STATUS(check_private_stat(st, path));
  return read_fd(fd.get(), path, max_bytes);
}

Status create_private_dir(const fs::path& dir) {
  TRY_STATUS(no_nul(dir.native()));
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
  if (auto owned = check_private_stat(st, dir); !owned) return failed(PrivateDirFault::not_owned, 0, owned.error());
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return os_failure(PrivateDirFault::mode);
  return fd;
}

Result<UniqueFd> open_private_dir(const fs::path& dir) {
  auto opened = open_private_dir_steps(dir);
  if (!opened) return fail(std::move(opened.error().message));
  return std::move(*opened);
}

std::uint64_t OrderedSaves::ticket() { return ++issued_; }

Status OrderedSaves::write(std::uint64_t ticket, const std::filesystem::path& path, std::string_view bytes,
                           WriteOptions options) {
  std::lock_guard lock(writing_);
  if (ticket <= written_) return {};
  TRY_STATUS(write_atomic(path, bytes, options));
  written_ = ticket;
  return {};
}

}  // namespace support::files
