// When a process started, in wall-clock milliseconds since the Unix epoch: the
// boot time ("btime" of /proc/stat) plus the process's start in clock ticks
// after boot (field 22 of /proc/<pid>/stat) divided by the ticks per second.
// The application and the Computer Use helper both read launch times through
// this one formula, so the two agree on the same process.
#pragma once

#include <cstdint>
#include <string_view>
#include <sys/types.h>

#include "support/result.hpp"

namespace support::process_start {

// The formula on the texts of /proc/<pid>/stat and /proc/stat and the kernel's
// ticks per second; fails when either text lacks its field.
Result<std::int64_t> from_texts(std::string_view pid_stat, std::string_view proc_stat, long ticks_per_second);

// The start of process `pid` on this machine; fails when it is gone or unreadable.
Result<std::int64_t> of(pid_t pid);

}  // namespace support::process_start
