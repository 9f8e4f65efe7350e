// The pet frame's PNG decoder (libpng's macros stay in this one source).
#include <csetjmp>
#include <cstring>
#include <vector>

#include <png.h>

#include "host/pet_surface_model.hpp"

namespace host::pet {

namespace {

struct PngSource {
  std::string_view bytes;
  std::size_t at = 0;
};

void read_png_from(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->bytes.size() - source->at < length) png_error(png, "the PNG ends early");
  std::memcpy(out, source->bytes.data() + source->at, length);
  source->at += length;
}

void quiet_png_warning(png_structp, png_const_charp) {}
// libpng's error: back to the decoder's jump point, without a line on standard error.
[[noreturn]] void quiet_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

enum class Outcome { decoded, undecodable, unsafe };

// libpng's errors long-jump back here; nothing with a destructor lives in
// this frame across the jump but the buffers, which the caller owns.
Outcome decode_png_into(png_structp png, png_infop info, PngSource& source, Frame& frame, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return Outcome::undecodable;
  png_set_read_fn(png, &source, read_png_from);
  // A wrong CRC is accepted, in critical and ancillary chunks alike.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_read_info(png, info);
  const auto width = png_get_image_width(png, info);
  const auto height = png_get_image_height(png, info);
  if (width < 1 || width > kFrameSideLimit || height < 1 || height > kFrameSideLimit) return Outcome::unsafe;
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const auto stride = png_get_rowbytes(png, info);
  if (stride != std::size_t(width) * 4) return Outcome::unsafe;
  frame.rgba.resize(stride * height);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = frame.rgba.data() + y * stride;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  frame.width = static_cast<int>(width);
  frame.height = static_cast<int>(height);
  return Outcome::decoded;
}

}  // namespace

std::expected<Frame, DecodeFailure> decode_frame(std::string_view bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_png_error, quiet_png_warning);
  if (!png) return std::unexpected(DecodeFailure::undecodable);
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(DecodeFailure::undecodable);
  }
  PngSource source{bytes};
  Frame frame;
  std::vector<png_bytep> rows;
  const auto outcome = decode_png_into(png, info, source, frame, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  switch (outcome) {
    case Outcome::decoded:
      return frame;
    case Outcome::unsafe:
      return std::unexpected(DecodeFailure::unsafe);
    case Outcome::undecodable:
      break;
  }
  return std::unexpected(DecodeFailure::undecodable);
}

}  // namespace host::pet
