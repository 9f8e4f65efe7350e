/*
 * Builds PNG files in memory: pixel rows are prefixed with a filter byte, deflated by zlib and
 * wrapped in chunks after the signature.
 */
#include "tests/harness/pet_png.hpp"

#include <vector>

#include <zlib.h>

#include "support/crypto.hpp"

namespace test_support {

namespace {

// Most significant byte first, as PNG wants: 13 becomes 00 00 00 0D.
std::string png_be32(std::uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

}  // namespace

std::string png_chunk(std::string_view type, std::string_view data, bool good_crc) {
  // The CRC covers type and data, while the length counts the data alone: for IHDR, 17 bytes and
  // 13.
  std::string body = std::string(type) + std::string(data);
  auto crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  if (!good_crc) crc ^= 0xFFFFFFFFu;
  return png_be32(static_cast<std::uint32_t>(data.size())) + body + png_be32(static_cast<std::uint32_t>(crc));
}

std::string png_ihdr_data(std::uint32_t width, std::uint32_t height) {
  return png_be32(width) + png_be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
}

std::string png_image(std::uint32_t width, std::uint32_t height) {
  std::string rgba;
  for (std::uint32_t i = 0; i < width * height; ++i) rgba += std::string("\x20\x80\xC0\xFF", 4);
  return png_pixels(width, height, rgba);
}

// `rgba` must hold width * height * 4 bytes. A 2 by 2 image takes 16 and gives 18 raw bytes, one
// filter byte for each row.
std::string png_pixels(std::uint32_t width, std::uint32_t height, std::string_view rgba) {
  std::string raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    raw += rgba.substr(std::size_t(y) * width * 4, std::size_t(width) * 4);
  }
  // First the worst-case size for the buffer; compress2 then replaces it with the real length,
  // which bounds the IDAT data.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<Bytef> packed(size);
  compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
  return std::string(kPngSignature) + png_chunk("IHDR", png_ihdr_data(width, height)) +
         png_chunk("IDAT", std::string_view(reinterpret_cast<const char*>(packed.data()), size)) +
         png_chunk("IEND", "");
}

std::string png_url(std::string_view bytes) { return "data:image/png;base64," + support::crypto::base64_encode(bytes); }

}  // namespace test_support
