/*
 * Draws the icon artwork in code and converts between pixels and PNG bytes. `png` samples
 * `colour_at` through `draw`, encodes the result on its first call and hands out a view of the
 * same bytes from then on. `colour_at` layers plain shapes, from the tile up to the lines on the
 * front sheet, in a space of one unit per pixel. `decode` and `encode` keep no state and exchange
 * straight-alpha `Pixels`, so a caller can decode the artwork, change its colours and encode it
 * again.
 */
#include "src/menubar/dock_artwork.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "support/png.hpp"

namespace dock_artwork {

namespace {

struct Colour {
  double r, g, b;
};

// The artwork's colours: a deep ink tile (red at most 13), a mid-tone sheet
// behind a white one, and ink lines on the white sheet.
constexpr Colour kInk{12, 18, 38};
constexpr Colour kBackSheet{124, 140, 176};
constexpr Colour kSheet{255, 255, 255};

// Inside the rounded square of the tile, corners of radius `radius`.
bool in_rounded(double x, double y, double left, double top, double right, double bottom, double radius) {
  if (x < left || x >= right || y < top || y >= bottom) return false;
  // The point is pulled to the inner rectangle, `radius` in from each side, and its distance from
  // there decides. With the tile's numbers, (20, 128) goes to (72, 128), 52 away and inside; (20,
  // 20) goes to (72, 72), about 73.5 away and outside the 56.
  const double cx = std::clamp(x, left + radius, right - radius);
  const double cy = std::clamp(y, top + radius, bottom - radius);
  const double dx = x - cx;
  const double dy = y - cy;
  return dx * dx + dy * dy <= radius * radius;
}

// What covers the point (x, y) of the artwork: nothing (transparent) or a colour.
const Colour* colour_at(double x, double y) {
  if (!in_rounded(x, y, 16, 16, 240, 240, 56)) return nullptr;
  // The white sheet, its top-right corner folded.
  const bool sheet = x >= 78 && x < 178 && y >= 62 && y < 198 && (x - 150) <= (y - 62);
  if (sheet) {
    const bool fold = x >= 150 && y < 90 && (x - 150) > (y - 62) - 28 && (x - 150) <= (y - 62);
    if (fold) return &kBackSheet;
    for (const double line : {104.0, 128.0, 152.0}) {
      if (y >= line && y < line + 8 && x >= 96 && x < (line == 152.0 ? 138 : 160)) return &kInk;
    }
    return &kSheet;
  }
  // The box of the front sheet is left out, so its cut-off corner shows ink: (175, 82) fails the
  // diagonal test above, since 25 > 20, and ends as ink.
  if (x >= 96 && x < 196 && y >= 80 && y < 214 && !(x < 178 && y < 198)) return &kBackSheet;
  return &kInk;
}

// Each pixel is the average of 4 × 4 samples, so the edges are smooth.
Pixels draw() {
  Pixels out{kSide, kSide, std::vector<std::uint8_t>(std::size_t(kSide) * kSide * 4, 0)};
  constexpr int kSamples = 4;
  for (std::uint32_t py = 0; py < kSide; ++py) {
    for (std::uint32_t px = 0; px < kSide; ++px) {
      double r = 0, g = 0, b = 0;
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Colour* c = colour_at(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples);
          if (!c) continue;
          ++covered;
          r += c->r;
          g += c->g;
          b += c->b;
        }
      }
      if (covered == 0) continue;
      auto* pixel = out.rgba.data() + (std::size_t(py) * kSide + px) * 4;
      // Dividing by the covered samples, not by 16, keeps the colour straight: 4 ink samples give
      // full ink with alpha 64, not a darkened edge.
      pixel[0] = static_cast<std::uint8_t>(std::lround(r / covered));
      pixel[1] = static_cast<std::uint8_t>(std::lround(g / covered));
      pixel[2] = static_cast<std::uint8_t>(std::lround(b / covered));
      pixel[3] = static_cast<std::uint8_t>(std::lround(255.0 * covered / (kSamples * kSamples)));
    }
  }
  return out;
}

}  // namespace

std::string_view png() {
  // When encoding fails, the empty string is what stays for the rest of the process.
  static const std::string bytes = [] {
    auto encoded = encode(draw());
    return encoded ? std::move(*encoded) : std::string();
  }();
  return bytes;
}

support::Result<Pixels> decode(std::string_view bytes) {
  support::png::Limits limits;
  limits.max_width = 4096;
  limits.max_height = 4096;
  auto image = support::png::decode(bytes, limits);
  if (!image) {
    switch (image.error()) {
      case support::png::DecodeFailure::header:
        return support::fail("the PNG could not be read");
      case support::png::DecodeFailure::size:
        return support::fail("the PNG has an unsupported size");
      case support::png::DecodeFailure::pixels:
        break;
    }
    return support::fail("the PNG could not be decoded");
  }
  return Pixels{image->width, image->height, std::vector<std::uint8_t>(image->rgba.begin(), image->rgba.end())};
}

support::Result<std::string> encode(const Pixels& pixels) {
  if (pixels.width == 0 || pixels.height == 0 || pixels.rgba.size() != std::size_t(pixels.width) * pixels.height * 4)
    return support::fail("the pixels do not fit their size");
  return support::png::encode(std::string_view(reinterpret_cast<const char*>(pixels.rgba.data()), pixels.rgba.size()),
                              pixels.width, pixels.height, support::png::PixelOrder::rgba,
                              "the PNG could not be encoded");
}

}  // namespace dock_artwork
