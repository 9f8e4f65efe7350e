/*
 * Closes, writes and reads raw descriptors, turning system errors into a Status or Result.
 */
#include "support/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace support {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // `other` gives up its descriptor first, so two objects never own the same one.
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    // A short write leaves the rest for the next turn.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::optional<std::string>> read_all(int fd, std::size_t max_bytes) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) return out;
    // Tested before appending, so `out` never outgrows the limit; exactly `max_bytes` is accepted.
    // The empty optional is a success, distinct from a read error.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::optional<std::string>();
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace support
