/*
 * Encodes the signature and one IHDR chunk, with width and height big-endian and zeros in the
 * checksum's place.
 */
#include "tests/harness/png_header.hpp"

#include "support/crypto.hpp"

namespace test_support {

std::string png_header_url(std::uint32_t width, std::uint32_t height) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // The explicit length keeps the zero bytes, at which a bare literal would end.
  bytes += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (const auto value : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xff);
  bytes += std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');
  return "data:image/png;base64," + support::crypto::base64_encode(bytes);
}

}  // namespace test_support
