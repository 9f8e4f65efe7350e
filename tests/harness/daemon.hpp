// Starting the desktop daemons the real-desktop tests share (a display, a
// session bus): each is found on PATH, started once per test process, told to
// write its address on a pipe, and kept until the process ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/result.hpp"

namespace test_support {

// The first executable called `name` on PATH (/usr/bin:/bin without one).
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Spawns `options` with `arguments(fd)` as its arguments, where fd is the
// write end of a pipe on which the daemon writes one line (at most
// `line_limit` bytes) once it is ready; answers that line. The daemon dies with
// the process. `silent` is the refusal when it writes no line.
support::Result<std::string> start_daemon(support::process::Options options,
                                          const std::function<std::vector<std::string>(int fd)>& arguments,
                                          std::size_t line_limit, std::string_view silent);

}  // namespace test_support
