/*
 * Encodes the whole image in memory before touching the disk, so a failed encoding creates no
 * file, then writes it through a raw descriptor.
 */
#include "window-capture/png_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "support/png.hpp"

namespace capture_tools {

bool write_png(const char* path, const std::vector<std::uint8_t>& rgba, unsigned width, unsigned height) {
  const auto png = support::png::encode(std::string_view(reinterpret_cast<const char*>(rgba.data()), rgba.size()),
                                        width, height, support::png::PixelOrder::rgba, "not encoded");
  if (!png) return false;
  // A failure here returns before the unlink below, so a file that already existed is left alone.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < png->size()) {
    const ssize_t put = ::write(fd, png->data() + written, png->size() - written);
    // An interrupted write stored nothing and is repeated.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    written += static_cast<std::size_t>(put);
  }
  // Closing can report a delayed write error, so it counts as failure too.
  const bool closed = ::close(fd) == 0;
  if (written != png->size() || !closed) {
    ::unlink(path);
    return false;
  }
  return true;
}

}  // namespace capture_tools
