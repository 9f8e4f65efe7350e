#include "platform/window_system/png_image.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace platform::window_system {

namespace {

// libpng's error path: a jump back to the encoder, which then fails.
void png_failed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warned(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void png_no_flush(png_structp) {}

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

// Writes the rows in one pass; false when libpng refused. Nothing here owns a
// resource that the error jump would skip.
bool write_rows(PngWriter& writer, std::string& out, const std::vector<png_bytep>& rows, std::uint32_t width,
                std::uint32_t height, PixelOrder order, PngCompression compression, bool opaque) {
  if (setjmp(png_jmpbuf(writer.png))) return false;
  png_set_write_fn(writer.png, &out, png_append, png_no_flush);
  png_set_IHDR(writer.png, writer.info, width, height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (compression == PngCompression::fast) {
    // Screen content: unfiltered rows at zlib's fastest level stay small
    // (long runs of one colour) at a small part of the time.
    png_set_filter(writer.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(writer.png, Z_BEST_SPEED);
    // A smaller match table than zlib's default stays in the cache: faster
    // still, for a file a few percent larger.
    png_set_compression_mem_level(writer.png, 5);
  }
  png_write_info(writer.png, writer.info);
  if (order == PixelOrder::bgra) png_set_bgr(writer.png);
  // The alpha bytes of opaque pixels are left out (the decoded image is the same).
  if (opaque) png_set_filler(writer.png, 0, PNG_FILLER_AFTER);
  png_write_rows(writer.png, const_cast<png_bytepp>(rows.data()), height);
  png_write_end(writer.png, writer.info);
  return true;
}

// Whether every pixel's alpha byte is 255.
bool all_opaque(std::string_view pixels) {
  // Every pixel's four bytes ANDed together, a word at a time.
  std::uint32_t all = 0xffffffffu;
  for (std::size_t at = 0; at + 4 <= pixels.size(); at += 4) {
    std::uint32_t pixel;
    std::memcpy(&pixel, pixels.data() + at, 4);
    all &= pixel;
  }
  unsigned char bytes[4];
  std::memcpy(bytes, &all, 4);
  return bytes[3] == 255;
}

}  // namespace

support::Result<std::string> encode_png(std::string_view pixels, std::uint32_t width, std::uint32_t height,
                                        PixelOrder order, std::string_view failure, PngCompression compression) {
  if (width == 0 || height == 0 || width > PNG_USER_WIDTH_MAX || height > PNG_USER_HEIGHT_MAX ||
      pixels.size() != static_cast<std::size_t>(width) * height * 4)
    return support::fail(std::string(failure));
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y)
    rows[y] = reinterpret_cast<png_bytep>(const_cast<char*>(pixels.data())) + static_cast<std::size_t>(y) * width * 4;
  PngWriter writer;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
  if (writer.png == nullptr) return support::fail(std::string(failure));
  writer.info = png_create_info_struct(writer.png);
  if (writer.info == nullptr) return support::fail(std::string(failure));
  std::string out;
  out.reserve(pixels.size() / 4);
  // Fast: an opaque image is written without its alpha channel, a quarter
  // less to compress.
  const bool opaque = compression == PngCompression::fast && all_opaque(pixels);
  if (!write_rows(writer, out, rows, width, height, order, compression, opaque))
    return support::fail(std::string(failure));
  return out;
}

}  // namespace platform::window_system
