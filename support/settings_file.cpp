#include "support/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/crypto.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"

namespace support::settings_file {

std::expected<std::optional<std::string>, ReadFailure> read(const std::filesystem::path& path, std::size_t max_bytes) {
  // Never through a link, and never waiting at the open for the other end of
  // a pipe (or for a device) put in the file's place: only a regular file is read.
  const support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(ReadFailure::unreadable);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(ReadFailure::unreadable);
  std::string out;
  char buffer[1024];
  bool failed = false;
  while (out.size() <= max_bytes) {
    const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - out.size());
    const ssize_t got = ::read(fd.get(), buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  if (failed) return std::unexpected(ReadFailure::unreadable);
  if (out.size() > max_bytes) return std::unexpected(ReadFailure::too_large);
  return std::optional<std::string>{std::move(out)};
}

std::expected<void, WriteFailure> write(const std::filesystem::path& path, std::string_view prefix,
                                        std::string_view bytes) {
  const auto folder = path.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error)) return std::unexpected(WriteFailure::folder);
  files::WriteOptions options;
  options.temporary_name = std::string(prefix) + support::crypto::uuid_v4() + ".tmp";
  if (!files::write_atomic(path, bytes, options)) return std::unexpected(WriteFailure::file);
  return {};
}

}  // namespace support::settings_file
