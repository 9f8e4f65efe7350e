#include "window-capture/png_file.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>

namespace capture_tools {

bool write_png(const char* path, const std::vector<std::uint8_t>& rgba, unsigned width, unsigned height) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    ::unlink(path);
    return false;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  const bool written = png_image_write_to_stdio(&image, file, 0, rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    ::unlink(path);
    return false;
  }
  return true;
}

}  // namespace capture_tools
