/*
 * Shrinks a captured PNG in three steps: snapshot_scale decides whether and to what size,
 * downscale decodes the image and averages it into a new RGBA buffer, and encode_rgba writes that
 * buffer as a PNG. png_prefix and png_size read the size field alone, so a caller can pick the
 * target size before any pixels are decoded. Nothing is kept between calls, and decoding or buffer
 * failures come back as the fixed messages of the header.
 */
#include "src/computer/desktop/computer_image.hpp"

#include "support/png.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <vector>

namespace computer::desktop {

namespace {

// The clamps come before the cast because converting a double outside the range of uint32 is
// undefined. The floor of 1 keeps a very thin image drawable: a side of 1 at factor 0.475 rounds
// to 0 and becomes 1.
std::uint32_t scaled_side(std::uint32_t side, double factor) {
  double value = std::round(static_cast<double>(side) * factor);  // halves away from zero
  if (value < 0) value = 0;
  if (value > 4294967295.0) value = 4294967295.0;
  const auto out = static_cast<std::uint32_t>(value);
  return out == 0 ? 1 : out;
}

}  // namespace

bool png_prefix(std::string_view bytes) { return support::png::size_field(bytes).has_value(); }

// Bytes without a readable size give 0 × 0, which snapshot_scale takes as no scaling.
std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view bytes) {
  const auto size = support::png::size_field(bytes).value_or(support::png::Size{});
  return {size.width, size.height};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> snapshot_scale(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  const std::uint32_t longest = width > height ? width : height;
  if (longest <= kLongestSide) return std::nullopt;
  // One factor for both sides keeps the proportions: 3800 × 1000 gives 0.5, hence 1900 × 500.
  const double factor = static_cast<double>(kLongestSide) / static_cast<double>(longest);
  return std::pair{scaled_side(width, factor), scaled_side(height, factor)};
}

support::Result<Rgba> decode_rgba(std::string_view png) {
  support::png::Limits limits;
  limits.max_pixels = kLargestDecoded;
  auto decoded = support::png::decode(png, limits);
  if (!decoded) return support::fail(std::string(kNotDecoded));
  return Rgba{std::move(decoded->rgba), decoded->width, decoded->height};
}

support::Result<std::string> encode_rgba(std::string_view rgba, std::uint32_t width, std::uint32_t height) {
  return support::png::encode(rgba, width, height, support::png::PixelOrder::rgba, kNotEncoded);
}

support::Result<std::string> downscale(std::string_view png, std::uint32_t width, std::uint32_t height) {
  const auto source = TRY(decode_rgba(png));
  // Widened before multiplying: 65536 × 65536 would wrap to 0 in 32 bits. The cap below also keeps
  // the byte count at 256 MiB or less.
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (pixels == 0 || pixels > kLargestDecoded) return support::fail(std::string(kNoScaledBuffer));
  std::string target;
  try {
    target.resize(static_cast<std::size_t>(pixels) * 4);
  } catch (const std::bad_alloc&) {
    return support::fail(std::string(kNoScaledBuffer));
  }
  // Each target pixel averages the source pixels whose centres fall in the
  // area it covers (at least one), alpha-weighted so transparent pixels do not
  // darken their neighbours.
  const double fx = static_cast<double>(source.width) / width;
  const double fy = static_cast<double>(source.height) / height;
  auto span = [](std::uint32_t index, double factor, std::uint32_t limit) {
    // The range is half open and takes in every source pixel the area touches. From 5 columns to 2
    // the factor is 2.5, so the ranges are 0 to 3 and 2 to 5, and column 2 counts in both.
    auto from = static_cast<std::uint32_t>(std::floor(index * factor));
    auto to = static_cast<std::uint32_t>(std::ceil((index + 1) * factor));
    if (from >= limit) from = limit - 1;
    if (to > limit) to = limit;
    if (to <= from) to = from + 1;
    return std::pair{from, to};
  };
  const auto* in = reinterpret_cast<const unsigned char*>(source.pixels.data());
  auto* out = reinterpret_cast<unsigned char*>(target.data());
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto [y0, y1] = span(y, fy, source.height);
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto [x0, x1] = span(x, fx, source.width);
      double r = 0, g = 0, b = 0, a = 0;
      std::uint64_t count = 0;
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        const unsigned char* row = in + (static_cast<std::size_t>(sy) * source.width + x0) * 4;
        for (std::uint32_t sx = x0; sx < x1; ++sx, row += 4) {
          const double alpha = row[3];
          // An opaque pixel of red 255 beside a transparent black one sums to 65025 over alpha
          // 255, so red stays 255 while alpha averages to 128.
          r += row[0] * alpha;
          g += row[1] * alpha;
          b += row[2] * alpha;
          a += alpha;
          ++count;
        }
      }
      unsigned char* pixel = out + (static_cast<std::size_t>(y) * width + x) * 4;
      if (a > 0) {
        pixel[0] = static_cast<unsigned char>(std::lround(r / a));
        pixel[1] = static_cast<unsigned char>(std::lround(g / a));
        pixel[2] = static_cast<unsigned char>(std::lround(b / a));
      } else {
        pixel[0] = pixel[1] = pixel[2] = 0;
      }
      // Alpha is the plain mean over the pixels read; count is at least 1 because span never
      // returns an empty range.
      pixel[3] = static_cast<unsigned char>(std::lround(a / static_cast<double>(count)));
    }
  }
  return encode_rgba(target, width, height);
}

}  // namespace computer::desktop
