// How many processors this process may use, for the thread pools that are
// sized by the machine (the gateway's connection threads).
//
// The answer is the smaller of two limits: the CPUs in the calling thread's
// affinity mask (sched_getaffinity; a thread inherits its creator's mask, so
// `taskset` and a container's cpuset show here), and the CPU quota of the
// process's cgroup v2 group or of any group above it (`cpu.max`: "QUOTA PERIOD"
// in microseconds, or "max PERIOD" for none), the quota counted in whole
// processors rounded up (150000 per 100000 counts 2). The groups are found
// from /proc/self/cgroup and the cgroup2 mount in /proc/self/mountinfo. A file
// that cannot be read or does not parse sets no limit; the answer is at least 1.
// Any thread; nothing here logs. Every file is read bounded.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace support::cpus {

// The processors the process may use now: the affinity of the calling thread
// and the quotas of its cgroup, whichever is smaller.
unsigned usable_processors();

// The same from its parts: `affinity` CPUs (0 counts as 1) and the `cpu.max`
// files that bound the process (each one read; one that cannot be read or does
// not parse is left out).
unsigned usable_processors(unsigned affinity, std::span<const std::filesystem::path> quota_files);

// The processors one `cpu.max` text allows, its quota over its period rounded
// up; nothing for "max" (no quota) or a text that is not two positive whole
// numbers (a trailing line end is allowed).
std::optional<unsigned> quota_processors(std::string_view cpu_max);

// The `cpu.max` files that bound a process, its own group's first, then each
// group above it up to the root of the cgroup2 mount, from the texts of its
// /proc/<pid>/cgroup and /proc/<pid>/mountinfo. None when the process has no
// cgroup2 group or no cgroup2 mount shows it.
std::vector<std::filesystem::path> quota_files(std::string_view proc_cgroup, std::string_view mountinfo);

}  // namespace support::cpus
