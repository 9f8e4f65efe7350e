// Lines read from a descriptor a process writes to, within a bound.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace test_support {

// The next line (without its line feed) from `fd`, given what was read before
// and not yet taken (`pending`, which keeps what follows the line); nothing at
// the end of the stream or once `wait` has passed.
std::optional<std::string> read_line_within(int fd, std::string& pending, std::chrono::milliseconds wait);

}  // namespace test_support
