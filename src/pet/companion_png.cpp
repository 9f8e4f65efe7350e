/*
 * Turns a pet's data URL into PNG bytes through checks ordered from cheap to costly, each ending
 * the call with its own message. The chunk walk comes last and needs the signature already
 * matched, since it starts right after it. Reading the size relies on bytes that passed this walk.
 * The trial decode stands apart and asks the surface model for real pixels.
 */
#include "src/pet/companion_png.hpp"

#include "src/pet/pet_surface_model.hpp"
#include "support/crypto.hpp"
#include "support/png.hpp"

namespace companion_png {

namespace {

constexpr std::string_view kDataPrefix = "data:image/png;base64,";
// Leaves room for the largest PNG: 262144 bytes are 349528 base64 characters, 349550 with the
// prefix.
constexpr std::size_t kMaxImageText = 360'000;
// The least the walk can accept: signature 8, IHDR 25, an empty IDAT 12, IEND 12.
constexpr std::size_t kMinPng = 57;
constexpr std::size_t kMaxPng = 262'144;
constexpr std::uint32_t kMaxSide = 512;

}  // namespace

support::Result<std::string> png(std::string_view image) {
  if (image.size() > kMaxImageText) return support::fail("Use a static PNG smaller than 256 KiB");
  if (!image.starts_with(kDataPrefix)) return support::fail("Custom pets must be local PNG data");
  auto decoded = support::crypto::base64_decode(image.substr(kDataPrefix.size()));
  if (!decoded) return support::fail("The pet PNG is invalid");
  const std::string_view bytes = *decoded;
  const std::size_t n = bytes.size();
  if (n < kMinPng || n > kMaxPng || !bytes.starts_with(support::png::kSignature))
    return support::fail("The pet PNG is invalid or too large");
  bool data_seen = false;
  for (std::size_t p = support::png::kSignature.size();;) {
    const auto chunk = support::png::chunk_at(bytes, p);
    if (!chunk) return support::fail("The pet PNG is incomplete");
    const auto type = chunk->type;
    const auto length = chunk->data.size();
    if (p == support::png::kSignature.size()) {
      if (length != 13 || type != "IHDR") return support::fail("The pet PNG has no valid image header");
      // The first chunk's data starts at 16, after signature, length and type (8 + 4 + 4).
      const auto width = support::png::be32(bytes, 16);
      const auto height = support::png::be32(bytes, 20);
      if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide)
        return support::fail("Use a pet image up to 512 \u00d7 512 pixels");
    } else if (type == "IHDR") {
      return support::fail("The pet PNG has an invalid image header");
    } else if (type != "PLTE" && type != "tRNS" && type != "IDAT" && type != "IEND") {
      return support::fail("Import the static PNG again to remove unsupported metadata");
    }
    if (type == "IDAT") data_seen = true;
    if (type == "IEND") {
      // IEND must end the input, so trailing bytes are refused. In a 57-byte file it sits at 45,
      // and 45 + 12 = 57.
      if (length == 0 && data_seen && p + 12 == n) return std::move(*decoded);
      return support::fail("The pet PNG is incomplete");
    }
    // Length, type and CRC take 4 bytes each; from IHDR at 8 the next chunk is at 8 + 12 + 13 =
    // 33.
    p += 12 + length;
  }
}

PngSize png_size(std::string_view bytes) {
  // The height field ends at byte 24; anything shorter gives 0 by 0.
  if (bytes.size() < 24) return {};
  return PngSize{support::png::be32(bytes, 16), support::png::be32(bytes, 20)};
}

support::Status trial_decode(std::string_view bytes) {
  const auto frame = pet_surface_model::decode_frame(bytes);
  if (frame) return {};
  if (frame.error() == pet_surface_model::DecodeFailure::unsafe) return support::fail("The pet PNG could not be decoded safely");
  return support::fail("The pet PNG could not be decoded");
}

}  // namespace companion_png
