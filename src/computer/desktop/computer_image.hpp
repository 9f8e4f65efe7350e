// Window images for Appshots: the rule that bounds an image's longer side, the
// redraw of a PNG at a smaller size, and the small PNG facts the snapshot
// command checks (the signature and the header's size fields).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"

namespace computer::desktop {

// The longest side an Appshot image keeps; a longer one is scaled down.
inline constexpr std::uint32_t kLongestSide = 1900;

inline constexpr std::string_view kNotDecoded = "The captured window could not be decoded";
inline constexpr std::string_view kNoScaledBuffer = "The scaled capture buffer could not be created";
inline constexpr std::string_view kScalerUnavailable = "The capture scaler is unavailable";
inline constexpr std::string_view kNotEncoded = "The scaled capture could not be encoded";

// The PNG signature and the shortest bytes that carry the header's size.
inline constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
inline constexpr std::size_t kPngSizeBytes = 24;

// Whether `bytes` start with the signature and are long enough for the size.
bool png_prefix(std::string_view bytes);
// The header's width and height (big-endian at bytes 16 and 20; the chunk type
// between is not examined). Needs png_prefix.
std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view bytes);

// No scaling (nullopt) when a side is 0 or the longer side is at most
// kLongestSide; else both sides times kLongestSide / longer side, rounded half
// away from zero and raised to 1 when they come out 0.
std::optional<std::pair<std::uint32_t, std::uint32_t>> snapshot_scale(std::uint32_t width, std::uint32_t height);

// Decodes the PNG `png` and redraws it as a new 8-bit RGBA PNG of exactly
// `width` × `height` pixels (each target pixel the average of the source area
// it covers). An image of more than kLargestDecoded pixels is not decoded.
inline constexpr std::uint64_t kLargestDecoded = 64ull * 1024 * 1024;
support::Result<std::string> downscale(std::string_view png, std::uint32_t width, std::uint32_t height);

// Encodes straight 8-bit RGBA rows (width × 4 bytes each) as a PNG.
support::Result<std::string> encode_rgba(std::string_view rgba, std::uint32_t width, std::uint32_t height);
// Decodes a PNG into straight 8-bit RGBA rows, with its size.
struct Rgba {
  std::string pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
support::Result<Rgba> decode_rgba(std::string_view png);

}  // namespace computer::desktop
