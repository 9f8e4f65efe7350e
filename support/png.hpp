// PNG images: the encoder of 8-bit, four-channel pixel rows (the window
// images, the captures, the artwork), the decoder to 8-bit straight RGBA with
// limits on the size, and the reading of the signature, the header's size and
// the chunks, for the checks that look at the bytes without decoding them.
// Any thread; nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace support::png {

inline constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};

// ---- encoding ----

enum class PixelOrder { rgba, bgra };

// `standard`: libpng's own choice of filters and zlib's default level (the
// smaller file); `fast`: one filter and zlib's fastest level, and an opaque
// image written as RGB, for frames that are encoded again and again.
enum class Compression { standard, fast };

// Encodes straight 8-bit rows (width × 4 bytes each, top to bottom) as an
// RGBA PNG (RGB for an opaque one when fast); fails with `failure` when the
// size does not fit the bytes or the encoder refuses.
Result<std::string> encode(std::string_view pixels, std::uint32_t width, std::uint32_t height, PixelOrder order,
                           std::string_view failure, Compression compression = Compression::standard);

// ---- decoding ----

struct Limits {
  std::uint32_t max_width = 0;  // 0: any width libpng accepts
  std::uint32_t max_height = 0;
  std::uint64_t max_pixels = 0;  // width × height; 0: any
  bool check_crc = true;         // false: a wrong chunk CRC is accepted, critical or not
};

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;  // width × 4 bytes per row, top to bottom
};

// Why a decode failed: the signature or the header could not be read; the
// size is 0 or past the limits (nothing is allocated for it); the pixel data
// could not be decoded.
enum class DecodeFailure { header, size, pixels };

// Any PNG (palette, grey, 16-bit, interlaced, with or without alpha) as 8-bit
// straight RGBA: palettes and grey expanded, 16-bit samples cut to their high
// byte, an opaque alpha added where the image has none. The stored samples are
// kept as they are (no gamma or colour-space conversion).
std::expected<Image, DecodeFailure> decode(std::string_view png, const Limits& limits);

// ---- the bytes ----

// The header's width and height fields (big-endian at bytes 16 and 20) of
// bytes that start with the signature and hold at least 24 bytes; the chunk
// type between is not examined. Nothing for shorter bytes or another signature.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<Size> size_field(std::string_view bytes);

// One chunk of a PNG: its type and data and the whole of it (length, type,
// data and CRC) as views into the walked bytes. The CRC is not checked.
struct Chunk {
  std::string_view type;
  std::string_view data;
  std::string_view whole;
};

// The chunk that starts at `at` in `bytes`, or nothing when fewer than 12
// bytes remain there or its length runs past the end. The next chunk starts at
// `at + chunk.whole.size()`; the first at kSignature.size().
std::optional<Chunk> chunk_at(std::string_view bytes, std::size_t at);

// A big-endian 32-bit number at `at`; the caller has made sure 4 bytes are there.
std::uint32_t be32(std::string_view bytes, std::size_t at);

}  // namespace support::png
