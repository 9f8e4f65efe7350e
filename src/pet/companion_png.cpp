#include "src/pet/companion_png.hpp"

#include "host/pet_surface_model.hpp"

namespace companion_png {

support::Status trial_decode(std::string_view bytes) {
  const auto frame = host::pet::decode_frame(bytes);
  if (frame) return {};
  if (frame.error() == host::pet::DecodeFailure::unsafe) return support::fail("The pet PNG could not be decoded safely");
  return support::fail("The pet PNG could not be decoded");
}

}  // namespace companion_png
