#include "src/pet/companion_png.hpp"

#include <csetjmp>
#include <cstring>
#include <vector>

#include <png.h>

namespace companion_png {

namespace {

struct Source {
  std::string_view bytes;
  std::size_t at = 0;
};

void read_from(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (source->bytes.size() - source->at < length) png_error(png, "the PNG ends early");
  std::memcpy(out, source->bytes.data() + source->at, length);
  source->at += length;
}

void quiet_warning(png_structp, png_const_charp) {}

enum class Outcome { decoded, undecodable, unsafe };

// libpng's errors long-jump back here; nothing with a destructor lives in
// this frame across the jump but the row buffer, which is allocated before.
Outcome decode_into(png_structp png, png_infop info, Source& source, std::vector<png_byte>& pixels,
                    std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return Outcome::undecodable;
  png_set_read_fn(png, &source, read_from);
  // A wrong CRC is accepted, in critical and ancillary chunks alike.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_read_info(png, info);
  const auto width = png_get_image_width(png, info);
  const auto height = png_get_image_height(png, info);
  if (width < 1 || width > 512 || height < 1 || height > 512) return Outcome::unsafe;
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const auto stride = png_get_rowbytes(png, info);
  if (stride != std::size_t(width) * 4) return Outcome::unsafe;
  pixels.resize(stride * height);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels.data() + y * stride;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return Outcome::decoded;
}

}  // namespace

support::Status trial_decode(std::string_view bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet_warning);
  if (!png) return support::fail("The pet PNG could not be decoded");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return support::fail("The pet PNG could not be decoded");
  }
  Source source{bytes};
  std::vector<png_byte> pixels;
  std::vector<png_bytep> rows;
  const auto outcome = decode_into(png, info, source, pixels, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  switch (outcome) {
    case Outcome::decoded:
      return {};
    case Outcome::unsafe:
      return support::fail("The pet PNG could not be decoded safely");
    case Outcome::undecodable:
      break;
  }
  return support::fail("The pet PNG could not be decoded");
}

}  // namespace companion_png
