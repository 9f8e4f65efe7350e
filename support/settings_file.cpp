#include "support/settings_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/crypto.hpp"

namespace support::settings_file {

std::expected<std::optional<std::string>, ReadFailure> read(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(ReadFailure::unreadable);
  }
  std::string out;
  char buffer[1024];
  bool failed = false;
  while (out.size() <= max_bytes) {
    const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - out.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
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
  const auto temporary = folder / (std::string(prefix) + support::crypto::uuid_v4() + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(WriteFailure::file);
  bool ok = true;
  std::size_t written = 0;
  while (ok && written < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) ok = false;
    else written += static_cast<std::size_t>(put);
  }
  ok = ok && ::fsync(fd) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(temporary.c_str());
    return std::unexpected(WriteFailure::file);
  }
  return {};
}

}  // namespace support::settings_file
