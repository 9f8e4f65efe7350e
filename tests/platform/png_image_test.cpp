// PNG encoding of four-channel rows: every compression gives back, decoded by
// libpng, exactly the pixels it was given, in either byte order, opaque or
// not; rows that do not fit the size are refused with the caller's text.
#include <png.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/window_system/png_image.hpp"

namespace {

namespace ws = platform::window_system;

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

std::optional<Decoded> decode_rgba(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Decoded out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// A small image with varied colours: rows differ, neighbours differ, and the
// alpha is 255 everywhere or varies.
std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height, bool opaque) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* pixel = &out[(static_cast<std::size_t>(y) * width + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(x * 37 + y);
      pixel[1] = static_cast<std::uint8_t>(y * 53);
      pixel[2] = static_cast<std::uint8_t>((x ^ y) * 11);
      pixel[3] = opaque ? 255 : static_cast<std::uint8_t>(255 - (x + y) % 3 * 100);
    }
  return out;
}

TEST(PngImage, EveryCompressionDecodesToTheSamePixels) {
  struct Case {
    const char* what;
    ws::PixelOrder order;
    ws::PngCompression compression;
    bool opaque;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {"standard, RGBA, translucent", ws::PixelOrder::rgba, ws::PngCompression::standard, false, 7, 5},
      {"standard, BGRA, opaque", ws::PixelOrder::bgra, ws::PngCompression::standard, true, 7, 5},
      {"fast, RGBA, translucent", ws::PixelOrder::rgba, ws::PngCompression::fast, false, 7, 5},
      {"fast, BGRA, translucent", ws::PixelOrder::bgra, ws::PngCompression::fast, false, 7, 5},
      {"fast, BGRA, opaque (written without alpha)", ws::PixelOrder::bgra, ws::PngCompression::fast, true, 7, 5},
      {"fast, RGBA, opaque, one pixel", ws::PixelOrder::rgba, ws::PngCompression::fast, true, 1, 1},
      {"fast, BGRA, opaque, one row", ws::PixelOrder::bgra, ws::PngCompression::fast, true, 300, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pixels = pattern(c.width, c.height, c.opaque);
    const auto png = ws::encode_png(std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size()),
                                    c.width, c.height, c.order, "not encoded", c.compression);
    ASSERT_TRUE(png) << png.error();
    const auto decoded = decode_rgba(*png);
    ASSERT_TRUE(decoded) << "libpng cannot read the PNG";
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
    auto expected = pixels;
    if (c.order == ws::PixelOrder::bgra)
      for (std::size_t at = 0; at < expected.size(); at += 4) std::swap(expected[at], expected[at + 2]);
    EXPECT_EQ(decoded->rgba, expected);
  }
}

TEST(PngImage, RowsThatDoNotFitTheSizeAreRefused) {
  const std::string four_pixels(16, '\x7f');
  struct Case {
    const char* what;
    std::uint32_t width, height;
  };
  const Case cases[] = {{"fewer bytes than the size", 3, 2}, {"more bytes", 1, 3}, {"no width", 0, 4},
                        {"no height", 4, 0}};
  for (const auto& c : cases)
    for (const auto compression : {ws::PngCompression::standard, ws::PngCompression::fast}) {
      SCOPED_TRACE(c.what);
      const auto png = ws::encode_png(four_pixels, c.width, c.height, ws::PixelOrder::rgba, "the frame", compression);
      ASSERT_FALSE(png);
      EXPECT_EQ(png.error(), "the frame");
    }
}

}  // namespace
