// Percent-decoding of URL text: every "%" followed by two hexadecimal digits
// becomes that byte; anything else, a "%" without two digits after it included,
// stays as it is. The result may hold any byte (NUL, invalid UTF-8): callers
// check what they need.
#pragma once

#include <string>
#include <string_view>

namespace support::percent {

std::string decode(std::string_view text);

}  // namespace support::percent
