// The trial decode of a custom pet image: proves that libpng turns the bytes
// into pixels of a safe size, then drops them. Chunk CRCs are not checked (the
// pet's PNG check never tests them either). Any thread.
#pragma once

#include <string_view>

#include "support/result.hpp"

namespace companion_png {

// Nothing when `png` decodes to 1 to 512 pixels a side; else "The pet PNG
// could not be decoded" (libpng refused it) or "The pet PNG could not be
// decoded safely" (a side out of range, or no pixel data).
support::Status trial_decode(std::string_view png);

}  // namespace companion_png
