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
                                                    const std::function<Status(int fd)>& fill) {
  auto failed = [](AtomicStep step, std::string message) {
    return std::unexpected(AtomicFailure{step, std::move(message)});
  };
  if (auto valid = no_nul(path.native()); !valid) return failed(AtomicStep::prepare, valid.error());
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const auto suffix = crypto::random_bytes(6);
  if (!suffix) return failed(AtomicStep::prepare, suffix.error());
  const fs::path temp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), crypto::hex_encode(*suffix));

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
    if (options.keep_existing_mode) mode = existing.st_mode & 07777;
  }
  return replace_in_steps(path, mode, [&](int fd) { return write_all(fd, bytes); });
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
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno));
  return {};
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
