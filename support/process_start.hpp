// When a process started, in wall-clock milliseconds since the Unix epoch: the
// boot time ("btime" of /proc/stat) plus the process's start in clock ticks
// after boot (field 22 of /proc/<pid>/stat) divided by the ticks per second.
// The application and the Computer Use helper both read launch times through
// this one formula, so the two agree on the same process.
//
// The boot time is read once and kept: the kernel gives it as the wall clock's
// offset from the boot clock, which only a setting of the wall clock moves. A
// `BootTime` notes that offset when it reads /proc/stat and reads the file
// again when the offset has moved since, so after a setting of the clock both
// processes read the boot time the kernel gives then, as they would reading it
// every time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "support/result.hpp"

namespace support::process_start {

// The formula on the texts of /proc/<pid>/stat and /proc/stat and the kernel's
// ticks per second; fails when either text lacks its field.
Result<std::int64_t> from_texts(std::string_view pid_stat, std::string_view proc_stat, long ticks_per_second);

// The formula with the boot time given in seconds.
Result<std::int64_t> from_boot(std::string_view pid_stat, std::uint64_t boot_seconds, long ticks_per_second);

// The "btime" of a /proc/stat text.
Result<std::uint64_t> boot_seconds(std::string_view proc_stat);

// The wall clock may be read this far apart from the boot clock (the two reads
// are not one instant) before the offset counts as moved.
inline constexpr std::int64_t kBootOffsetSlackNs = 1'000'000;

// The boot time, kept while the wall clock's offset from the boot clock stays
// where it was when /proc/stat was read. Any thread.
class BootTime {
 public:
  struct Sources {
    std::function<Result<std::string>()> proc_stat;  // the text of /proc/stat
    std::function<std::int64_t()> offset_ns;         // wall clock minus boot clock, in nanoseconds
  };
  explicit BootTime(Sources sources) : sources_(std::move(sources)) {}

  // The kept boot time, or /proc/stat read again when none is kept or the
  // offset moved by more than the slack; a failed read keeps nothing.
  Result<std::uint64_t> seconds();

 private:
  Sources sources_;
  std::mutex lock_;
  std::optional<std::uint64_t> seconds_;
  std::int64_t offset_ns_ = 0;
};

// This machine's: /proc/stat, CLOCK_REALTIME and CLOCK_BOOTTIME.
BootTime& boot_time();

// The start of process `pid` on this machine; fails when it is gone or unreadable.
Result<std::int64_t> of(pid_t pid);

}  // namespace support::process_start
