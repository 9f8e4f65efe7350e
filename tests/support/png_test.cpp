// PNG encoding of four-channel rows: every compression gives back, decoded by
// libpng, exactly the pixels it was given, in either byte order, opaque or
// not; rows that do not fit the size are refused with the caller's text. The
// decoder keeps to its limits and says why it failed; the chunk reader walks a
// file and stops at one that runs past the end.
#include <png.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/png.hpp"
#include "tests/harness/pet_png.hpp"

namespace {

namespace ws = support::png;

// An image as libpng reads it, used as a measure independent of the decoder under test.
struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

std::optional<Decoded> decode_rgba(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // Set between the two libpng calls: the first fills in the size, and both PNG_IMAGE_SIZE and the
  // second call go by this format. Asking for RGBA gives a file without alpha the value 255 in
  // that channel.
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
  // Widened before multiplying, so the product is not computed in 32 bits.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* pixel = &out[(static_cast<std::size_t>(y) * width + x) * 4];
      // The channels wrap at 256 by the cast. For x = 6, y = 4 the first three are 6 * 37 + 4 =
      // 226, 4 * 53 = 212 and (6 ^ 4) * 11 = 22.
      pixel[0] = static_cast<std::uint8_t>(x * 37 + y);
      pixel[1] = static_cast<std::uint8_t>(y * 53);
      pixel[2] = static_cast<std::uint8_t>((x ^ y) * 11);
      // The remainder is taken before the multiplication, so the alpha cycles through 255, 155 and
      // 55 along a row.
      pixel[3] = opaque ? 255 : static_cast<std::uint8_t>(255 - (x + y) % 3 * 100);
    }
  return out;
}

TEST(PngImage, EveryCompressionDecodesToTheSamePixels) {
  struct Case {
    const char* what;
    ws::PixelOrder order;
    ws::Compression compression;
    bool opaque;
    std::uint32_t width, height;
    bool last_translucent = false;  // the last pixel alone is not opaque
  };
  const Case cases[] = {
      {"standard, RGBA, translucent", ws::PixelOrder::rgba, ws::Compression::standard, false, 7, 5},
      {"standard, BGRA, opaque", ws::PixelOrder::bgra, ws::Compression::standard, true, 7, 5},
      {"fast, RGBA, translucent", ws::PixelOrder::rgba, ws::Compression::fast, false, 7, 5},
      {"fast, BGRA, translucent", ws::PixelOrder::bgra, ws::Compression::fast, false, 7, 5},
      {"fast, BGRA, opaque (written without alpha)", ws::PixelOrder::bgra, ws::Compression::fast, true, 7, 5},
      {"fast, RGBA, opaque, one pixel", ws::PixelOrder::rgba, ws::Compression::fast, true, 1, 1},
      {"fast, BGRA, opaque, one row", ws::PixelOrder::bgra, ws::Compression::fast, true, 300, 1},
      {"fast, BGRA, opaque but for the last pixel", ws::PixelOrder::bgra, ws::Compression::fast, true, 7, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pixels = pattern(c.width, c.height, c.opaque);
    // The last byte is the alpha of the last pixel in both byte orders. An encoder that looked
    // only at the first pixels would drop the alpha here and lose this 7.
    if (c.last_translucent) pixels.back() = 7;
    const auto png = ws::encode(std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size()), c.width,
                                c.height, c.order, "not encoded", c.compression);
    ASSERT_TRUE(png) << png.error();
    // The header's colour type: RGB (2) exactly for a fast opaque image, else RGBA (6).
    ASSERT_GT(png->size(), 25u);
    const bool rgb = c.compression == ws::Compression::fast && c.opaque && !c.last_translucent;
    // Byte 25 follows the 8 of the signature, 4 of length, 4 of type, 4 each of width and height,
    // and 1 of bit depth.
    EXPECT_EQ(static_cast<int>((*png)[25]), rgb ? 2 : 6);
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
  // The text holds 16 bytes, four pixels: 3 x 2 would need 24 and 1 x 3 only 12. A zero side needs
  // none, and is refused as well.
  const Case cases[] = {
      {"fewer bytes than the size", 3, 2}, {"more bytes", 1, 3}, {"no width", 0, 4}, {"no height", 4, 0}};
  for (const auto& c : cases)
    for (const auto compression : {ws::Compression::standard, ws::Compression::fast}) {
      SCOPED_TRACE(c.what);
      const auto png = ws::encode(four_pixels, c.width, c.height, ws::PixelOrder::rgba, "the frame", compression);
      ASSERT_FALSE(png);
      EXPECT_EQ(png.error(), "the frame");
    }
}

TEST(PngDecode, GivesStraightRgbaWithAnOpaqueAlphaAdded) {
  // The fast encoder writes this opaque image as RGB: the decode adds the alpha.
  const auto pixels = pattern(6, 4, true);
  const auto png = ws::encode(std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size()), 6, 4,
                              ws::PixelOrder::rgba, "not encoded", ws::Compression::fast);
  ASSERT_TRUE(png);
  const auto decoded = ws::decode(*png, {});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 6u);
  EXPECT_EQ(decoded->height, 4u);
  // The pattern is already RGBA with alpha 255, so it can be compared directly, without a swap.
  EXPECT_EQ(decoded->rgba, std::string(pixels.begin(), pixels.end()));
}

TEST(PngDecode, KeepsToItsLimitsAndSaysWhyItFailed) {
  const std::string image = test_support::png_image(8, 4);
  // The same image with its pixel data's CRC broken.
  std::string bad_crc = image;
  // The header chunk takes 25 bytes: 4 of length, 4 of type, 13 of data and 4 of CRC. The next
  // chunk starts right after it, and the assertion below makes sure that it is the pixel data.
  const auto data = ws::chunk_at(bad_crc, ws::kSignature.size() + 25);
  ASSERT_TRUE(data && data->type == "IDAT");
  // The CRC is the last part of a chunk, so flipping a bit in the final byte leaves the compressed
  // pixels whole. That is why the same bytes still decode when the CRC is not checked.
  bad_crc[ws::kSignature.size() + 25 + data->whole.size() - 1] ^= 0x01;
  struct Case {
    const char* what;
    std::string bytes;
    ws::Limits limits;
    std::optional<ws::DecodeFailure> failure;  // none: decoded
  };
  // The limits are width, height, pixel count and whether CRCs are checked; a zero sets no limit.
  // The image is 8 x 4, so 32 pixels just fit and 31 do not. Cutting 20 bytes removes the 12 of
  // the closing chunk and 8 more before it.
  const Case cases[] = {
      {"within every limit", image, {8, 4, 32, true}, std::nullopt},
      {"wider than allowed", image, {7, 0, 0, true}, ws::DecodeFailure::size},
      {"taller than allowed", image, {0, 3, 0, true}, ws::DecodeFailure::size},
      {"more pixels than allowed", image, {0, 0, 31, true}, ws::DecodeFailure::size},
      {"no PNG", "GIF89a", {}, ws::DecodeFailure::header},
      {"only the signature", std::string(ws::kSignature), {}, ws::DecodeFailure::header},
      {"cut in its pixel data", image.substr(0, image.size() - 20), {}, ws::DecodeFailure::pixels},
      {"a wrong CRC, checked", bad_crc, {}, ws::DecodeFailure::pixels},
      {"a wrong CRC, not checked", bad_crc, {0, 0, 0, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto decoded = ws::decode(c.bytes, c.limits);
    if (!c.failure) {
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->rgba.size(), 8u * 4 * 4);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), *c.failure);
    }
  }
}

TEST(PngBytes, TheChunksAreWalkedInOrderAndACutOneEndsTheWalk) {
  const std::string file = std::string(ws::kSignature) +
                           test_support::png_chunk("IHDR", test_support::png_ihdr_data(3, 2)) +
                           test_support::png_chunk("tEXt", "a=b") + test_support::png_chunk("IEND", "");
  std::vector<std::string> seen;
  std::size_t at = ws::kSignature.size();
  // The walk advances by the whole chunk, which is its data plus 12 bytes: 25, 15 and 12 here.
  // From 8 that leads to 60, the end of the file, where no chunk is found and the loop stops.
  while (const auto chunk = ws::chunk_at(file, at)) {
    seen.push_back(std::string(chunk->type) + ":" + std::string(chunk->data));
    at += chunk->whole.size();
  }
  EXPECT_EQ(at, file.size());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], "tEXt:a=b");
  EXPECT_EQ(seen[2], "IEND:");
  const auto size = ws::size_field(file);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 3u);
  EXPECT_EQ(size->height, 2u);

  // A length that runs one byte past the end, fewer than 12 bytes, a start past the end.
  std::string cut = file.substr(0, file.size() - 1);
  // The last chunk starts 12 bytes before the full end, but the shortened text has only 11 of them
  // left.
  EXPECT_FALSE(ws::chunk_at(cut, file.size() - 12));
  EXPECT_FALSE(ws::chunk_at(file, file.size() - 11));
  EXPECT_FALSE(ws::chunk_at(file, file.size() + 1));
  // Width and height fill bytes 16 to 23, so 24 bytes are the least that hold both.
  EXPECT_FALSE(ws::size_field(file.substr(0, 23)));
  // The size bytes are intact here, but the first six of the signature are replaced, and that
  // alone must refuse the file.
  EXPECT_FALSE(ws::size_field("GIF89a" + file.substr(6)));
}

}  // namespace
