// PNG encoding of 8-bit, four-channel pixel rows, shared by the application's
// window images and the helper's window capture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace platform::window_system {

enum class PixelOrder { rgba, bgra };

// `standard`: libpng's own choice of filters and zlib's default level (the
// smaller file); `fast`: one filter and zlib's fastest level, and an opaque
// image written as RGB, for frames that are encoded again and again.
enum class PngCompression { standard, fast };

// Encodes straight 8-bit rows (width × 4 bytes each, top to bottom) as an
// RGBA PNG (RGB for an opaque one when fast); fails with `failure` when the size does not fit the bytes or the
// encoder refuses.
support::Result<std::string> encode_png(std::string_view pixels, std::uint32_t width, std::uint32_t height,
                                        PixelOrder order, std::string_view failure,
                                        PngCompression compression = PngCompression::standard);

}  // namespace platform::window_system
