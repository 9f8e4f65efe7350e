// The application icon's built-in artwork and the PNG codec its variants are
// made with. The artwork is drawn here once, in code, and kept as the PNG bytes
// it is stored as: a 256 × 256 RGBA image whose red channel carries the
// lightness the recolouring reads (red 13 and below in its darkest parts, 255
// where it is white). Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace dock_artwork {

inline constexpr std::uint32_t kSide = 256;

// 8-bit RGBA pixels, rows top to bottom, alpha straight.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The artwork's PNG bytes, the same on every call.
std::string_view png();

// The pixels of a PNG, converted to 8-bit straight RGBA; fails when libpng
// refuses the bytes or a side is 0 or over 4,096.
support::Result<Pixels> decode(std::string_view png);

// The pixels as an 8-bit RGBA PNG; fails when the size does not fit the bytes
// or libpng refuses.
support::Result<std::string> encode(const Pixels& pixels);

}  // namespace dock_artwork
