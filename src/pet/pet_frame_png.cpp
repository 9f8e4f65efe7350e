// The pet frame's PNG decode: any PNG of 1 to kFrameSideLimit pixels a side
// as 8-bit RGBA, chunk CRCs not checked.
#include "src/pet/pet_surface_model.hpp"
#include "support/png.hpp"

namespace pet_surface_model {

std::expected<Frame, DecodeFailure> decode_frame(std::string_view bytes) {
  support::png::Limits limits;
  limits.max_width = kFrameSideLimit;
  limits.max_height = kFrameSideLimit;
  limits.check_crc = false;
  auto image = support::png::decode(bytes, limits);
  if (!image) {
    if (image.error() == support::png::DecodeFailure::size) return std::unexpected(DecodeFailure::unsafe);
    return std::unexpected(DecodeFailure::undecodable);
  }
  Frame frame;
  frame.width = static_cast<int>(image->width);
  frame.height = static_cast<int>(image->height);
  frame.rgba.assign(image->rgba.begin(), image->rgba.end());
  return frame;
}

}  // namespace pet_surface_model
