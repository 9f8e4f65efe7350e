// PNG files made for the desktop pet's image checks: a real image that
// decodes, and chunk-by-chunk files for the checks that walk the chunks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

inline constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// One chunk: length, type, data and its CRC (a wrong one when `good_crc` is false).
std::string png_chunk(std::string_view type, std::string_view data, bool good_crc = true);
// The 13 bytes of an IHDR chunk's data: 8-bit RGBA, no interlace.
std::string png_ihdr_data(std::uint32_t width, std::uint32_t height);
// A decodable RGBA image of that size (every pixel one colour).
std::string png_image(std::uint32_t width, std::uint32_t height);
// A decodable image of these pixels: straight-alpha RGBA rows, the top row first.
std::string png_pixels(std::uint32_t width, std::uint32_t height, std::string_view rgba);
// "data:image/png;base64," and the bytes in Base64.
std::string png_url(std::string_view bytes);

}  // namespace test_support
