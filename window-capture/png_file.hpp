// Writing 8-bit RGBA rows as a new PNG file, for the small capture tools.
#pragma once

#include <cstdint>
#include <vector>

namespace capture_tools {

// Writes `rgba` (width × 4 bytes per row, top to bottom) to `path`, created new
// with mode 0600 (an existing file or link there is an error); a partly written
// file is removed. False on any failure.
bool write_png(const char* path, const std::vector<std::uint8_t>& rgba, unsigned width, unsigned height);

}  // namespace capture_tools
