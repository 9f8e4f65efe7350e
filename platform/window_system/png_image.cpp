#include "platform/window_system/png_image.hpp"

#include <png.h>

namespace platform::window_system {

namespace {

struct PngWriteHolder {
  png_image image{};
  PngWriteHolder() { image.version = PNG_IMAGE_VERSION; }
  ~PngWriteHolder() { png_image_free(&image); }
};

}  // namespace

support::Result<std::string> encode_png(std::string_view pixels, std::uint32_t width, std::uint32_t height,
                                        PixelOrder order, std::string_view failure) {
  if (width == 0 || height == 0 || pixels.size() != static_cast<std::size_t>(width) * height * 4)
    return support::fail(std::string(failure));
  PngWriteHolder holder;
  holder.image.width = width;
  holder.image.height = height;
  holder.image.format = order == PixelOrder::rgba ? PNG_FORMAT_RGBA : PNG_FORMAT_BGRA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&holder.image, nullptr, &size, 0, pixels.data(), 0, nullptr) || size == 0)
    return support::fail(std::string(failure));
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&holder.image, out.data(), &size, 0, pixels.data(), 0, nullptr))
    return support::fail(std::string(failure));
  out.resize(size);
  return out;
}

}  // namespace platform::window_system
