// Hashes, randomness, identifiers and the strict base64 forms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace support::crypto {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Bytes from the operating system's CSPRNG; fails rather than returning weak bytes.
Result<std::string> random_bytes(std::size_t count);

// A random (version 4) UUID in its lower-case hyphenated form.
std::string uuid_v4();

// Constant-time comparison of two byte strings (length differences included).
bool constant_time_equal(std::string_view a, std::string_view b);

std::string base64_encode(std::string_view bytes);
// Standard alphabet with exact "=" padding; unused trailing bits must be zero.
Result<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);  // no padding
// URL-safe alphabet, no padding accepted; unused trailing bits must be zero.
Result<std::string> base64url_decode(std::string_view text);

std::string hex_encode(std::string_view bytes);

}  // namespace support::crypto
