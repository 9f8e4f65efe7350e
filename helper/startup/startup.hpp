// The helper's process entry: it accepts its parent or exits with status 2
// (nothing written, nothing printed), makes sure with a one-time challenge on
// the control socket that the parent itself speaks there (exit 2 otherwise),
// then connects the core, starts the parent watchdog and the channel readers,
// and runs the GLib main loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>

#include "support/helper_info.hpp"
#include "support/result.hpp"

namespace computer_use_helper::startup {

inline constexpr int kRefused = 2;

// The decimal text of a 32-bit signed integer: an optional "+" or "-", then
// one or more ASCII digits, nothing else.
std::optional<std::int32_t> decimal_value(std::string_view text);

// The value after the first argument exactly equal to `option`; nothing when
// there is none or it is the last argument.
std::optional<std::string_view> option_value(std::span<const char* const> arguments, std::string_view option);

// The helper's bundle, found from the executable's place:
// .../X.app/Contents/MacOS/<executable>.
struct Bundle {
  std::filesystem::path app_folder;
  support::helper_info::Info info;
};
support::Result<Bundle> own_bundle();

// Whether the process runs one of the bundle's parent programs (the executable
// the kernel records for it: same device and inode) as this process's user.
bool parent_accepted(pid_t parent, const Bundle& bundle);

// The whole start-up; returns the process's exit status.
int main(int argc, char** argv);

}  // namespace computer_use_helper::startup
