// The checks on a custom pet image: the PNG data URL check (its chunk walk
// and size limits), and the trial decode that proves that libpng turns the
// bytes into pixels of a safe size, then drops them. Chunk CRCs are not
// checked by either. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace companion_png {

// A PNG data URL's decoded bytes, or the refusal message.
support::Result<std::string> png(std::string_view image);
// Width and height from the header of a PNG that png() accepted.
struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
PngSize png_size(std::string_view bytes);

// Nothing when `png` decodes to 1 to 512 pixels a side; else "The pet PNG
// could not be decoded" (libpng refused it) or "The pet PNG could not be
// decoded safely" (a side out of range, or no pixel data).
support::Status trial_decode(std::string_view png);

}  // namespace companion_png
