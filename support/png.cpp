#include "support/png.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

namespace support::png {

namespace {

// ---- encoding ----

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

enum class Written { done, refused, not_opaque };

// One row of four-byte pixels as R, G, B (the alpha left out), in one pass;
// false when a pixel is not opaque.
bool pack_opaque_row(const std::uint8_t* in, png_bytep out, std::uint32_t width, PixelOrder order) {
  const int red = order == PixelOrder::bgra ? 2 : 0;
  const int blue = 2 - red;
  std::uint8_t alpha = 0xff;
  for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    out[0] = in[red];
    out[1] = in[1];
    out[2] = in[blue];
    alpha &= in[3];
  }
  return alpha == 0xff;
}

// Writes the rows in one pass; `packed` (width × 3 bytes, or null) asks for an
// RGB image of opaque pixels, packed here row by row, which ends as
// not_opaque at the first row that is not. Nothing here owns a resource that
// the error jump would skip.
Written write_rows(PngWriter& writer, std::string& out, std::string_view pixels, std::uint32_t width,
                   std::uint32_t height, PixelOrder order, Compression compression, png_bytep packed) {
  if (setjmp(png_jmpbuf(writer.png))) return Written::refused;
  png_set_write_fn(writer.png, &out, png_append, png_no_flush);
  png_set_IHDR(writer.png, writer.info, width, height, 8, packed ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (compression == Compression::fast) {
    // Screen content: unfiltered rows at zlib's fastest level stay small
    // (long runs of one colour) at a small part of the time.
    png_set_filter(writer.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(writer.png, Z_BEST_SPEED);
    // A smaller match table than zlib's default stays in the cache: faster
    // still, for a file a few percent larger.
    png_set_compression_mem_level(writer.png, 5);
  }
  png_write_info(writer.png, writer.info);
  const auto* rows = reinterpret_cast<const std::uint8_t*>(pixels.data());
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  if (packed != nullptr) {
    for (std::uint32_t y = 0; y < height; ++y) {
      if (!pack_opaque_row(rows + y * stride, packed, width, order)) return Written::not_opaque;
      png_write_row(writer.png, packed);
    }
  } else {
    if (order == PixelOrder::bgra) png_set_bgr(writer.png);
    for (std::uint32_t y = 0; y < height; ++y) png_write_row(writer.png, const_cast<png_bytep>(rows + y * stride));
  }
  png_write_end(writer.png, writer.info);
  return Written::done;
}

// One encoding into `out`, with the writer's whole life inside.
Written encode_once(std::string& out, std::string_view pixels, std::uint32_t width, std::uint32_t height,
                    PixelOrder order, Compression compression, png_bytep packed) {
  PngWriter writer;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
  if (writer.png == nullptr) return Written::refused;
  writer.info = png_create_info_struct(writer.png);
  if (writer.info == nullptr) return Written::refused;
  out.clear();
  return write_rows(writer, out, pixels, width, height, order, compression, packed);
}

// ---- decoding ----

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

// libpng's error: back to the decoder's jump point, without a line on standard error.
[[noreturn]] void read_failed(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

bool within(const Limits& limits, png_uint_32 width, png_uint_32 height) {
  if (width == 0 || height == 0) return false;
  if (limits.max_width != 0 && width > limits.max_width) return false;
  if (limits.max_height != 0 && height > limits.max_height) return false;
  return limits.max_pixels == 0 || static_cast<std::uint64_t>(width) * height <= limits.max_pixels;
}

// Whether the image was read whole; else `failure` says at which stage.
// libpng's errors long-jump back here; what lives across the jump (the image,
// the row pointers and the failure) is owned by the caller.
bool read_image(PngReader& reader, Source& source, const Limits& limits, Image& image, std::vector<png_bytep>& rows,
                DecodeFailure& failure) {
  failure = DecodeFailure::header;
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_set_read_fn(reader.png, &source, read_from);
  if (!limits.check_crc) png_set_crc_action(reader.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_read_info(reader.png, reader.info);
  const auto width = png_get_image_width(reader.png, reader.info);
  const auto height = png_get_image_height(reader.png, reader.info);
  failure = DecodeFailure::size;
  if (!within(limits, width, height)) return false;
  png_set_expand(reader.png);
  png_set_strip_16(reader.png);
  png_set_gray_to_rgb(reader.png);
  png_set_add_alpha(reader.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(reader.png);
  png_read_update_info(reader.png, reader.info);
  const auto stride = png_get_rowbytes(reader.png, reader.info);
  if (stride != std::size_t(width) * 4) return false;
  try {
    image.rgba.resize(stride * height);
    rows.resize(height);
  } catch (const std::bad_alloc&) {
    return false;
  }
  auto* pixels = reinterpret_cast<png_bytep>(image.rgba.data());
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels + y * stride;
  failure = DecodeFailure::pixels;
  png_read_image(reader.png, rows.data());
  png_read_end(reader.png, nullptr);
  image.width = width;
  image.height = height;
  return true;
}

}  // namespace

Result<std::string> encode(std::string_view pixels, std::uint32_t width, std::uint32_t height, PixelOrder order,
                           std::string_view failure, Compression compression) {
  if (width == 0 || height == 0 || width > PNG_USER_WIDTH_MAX || height > PNG_USER_HEIGHT_MAX ||
      pixels.size() != static_cast<std::size_t>(width) * height * 4)
    return fail(std::string(failure));
  std::string out;
  out.reserve(pixels.size() / 4);
  // Fast: an opaque image is written without its alpha channel, a quarter
  // less to compress; one with a pixel that is not opaque is written again
  // with it.
  Written written = Written::not_opaque;
  if (compression == Compression::fast) {
    std::vector<png_byte> packed(static_cast<std::size_t>(width) * 3);
    written = encode_once(out, pixels, width, height, order, compression, packed.data());
  }
  if (written == Written::not_opaque) written = encode_once(out, pixels, width, height, order, compression, nullptr);
  if (written != Written::done) return fail(std::string(failure));
  return out;
}

std::expected<Image, DecodeFailure> decode(std::string_view bytes, const Limits& limits) {
  if (!bytes.starts_with(kSignature)) return std::unexpected(DecodeFailure::header);
  PngReader reader;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, read_failed, png_warned);
  if (reader.png == nullptr) return std::unexpected(DecodeFailure::header);
  reader.info = png_create_info_struct(reader.png);
  if (reader.info == nullptr) return std::unexpected(DecodeFailure::header);
  Source source{bytes};
  Image image;
  std::vector<png_bytep> rows;
  DecodeFailure failure{};
  if (!read_image(reader, source, limits, image, rows, failure)) return std::unexpected(failure);
  return image;
}

// ---- the bytes ----

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::optional<Size> size_field(std::string_view bytes) {
  if (bytes.size() < 24 || !bytes.starts_with(kSignature)) return std::nullopt;
  return Size{be32(bytes, 16), be32(bytes, 20)};
}

std::optional<Chunk> chunk_at(std::string_view bytes, std::size_t at) {
  if (at > bytes.size() || bytes.size() - at < 12) return std::nullopt;
  const std::uint32_t length = be32(bytes, at);
  if (length > bytes.size() - at - 12) return std::nullopt;
  return Chunk{bytes.substr(at + 4, 4), bytes.substr(at + 8, length), bytes.substr(at, std::size_t(length) + 12)};
}

}  // namespace support::png
