// A PNG data URL that holds only the signature and header of an image of a
// size: what the previews read to lay a card out (there are no pixels to draw).
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

std::string png_header_url(std::uint32_t width, std::uint32_t height);

}  // namespace test_support
