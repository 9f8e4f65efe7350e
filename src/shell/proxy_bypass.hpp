// The proxy bypass list: loopback and the hosts of our own services never go
// through a configured proxy, in this process or in any child it starts.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace proxy_bypass {

// The seven entries, in the order they are appended.
const std::array<std::string_view, 7>& entries();

// The new value of a bypass variable from its previous value (unset: nullopt).
// A value that is not valid UTF-8 is dropped. The pieces between commas are
// trimmed of white space and empty ones dropped; every entry of the list that
// is not already present (ASCII letters compared without case) is appended.
std::string merge(std::optional<std::string_view> previous);

// Merges the list into NO_PROXY and then into no_proxy of this process's
// environment. Changing the environment is unsafe while other threads run:
// call this first thing in main.
void apply_to_environment();

}  // namespace proxy_bypass
