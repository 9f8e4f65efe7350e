#include "support/process_start.hpp"

#include <charconv>
#include <fstream>
#include <algorithm>
#include <string>
#include <unistd.h>

namespace support::process_start {
namespace {

bool read_unsigned(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A small file of /proc, at most 64 KiB of it.
Result<std::string> read_proc_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

Result<std::int64_t> from_texts(std::string_view pid_stat, std::string_view proc_stat, long ticks_per_second) {
  if (ticks_per_second <= 0) return fail("the clock ticks per second are unknown");
  // The command name (field 2) is in parentheses and may hold spaces and ")":
  // the fields after it start after the last ")".
  const auto close = pid_stat.rfind(')');
  if (close == std::string_view::npos) return fail("the process status has no command name");
  std::string_view rest = pid_stat.substr(close + 1);
  std::uint64_t ticks = 0;
  bool found = false;
  // Field 3 is the first after the name; field 22 the twentieth.
  for (int field = 3; field <= 22 && !rest.empty(); ++field) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    if (field == 22) found = read_unsigned(rest.substr(0, end), ticks);
    rest.remove_prefix(end);
  }
  if (!found) return fail("the process status has no start time");

  std::uint64_t boot = 0;
  bool booted = false;
  for (std::size_t at = 0; at < proc_stat.size();) {
    const auto end = std::min(proc_stat.find('\n', at), proc_stat.size());
    const auto line = proc_stat.substr(at, end - at);
    if (line.starts_with("btime ")) booted = read_unsigned(line.substr(6), boot);
    at = end + 1;
  }
  if (!booted) return fail("the system status has no boot time");
  const auto tps = static_cast<std::uint64_t>(ticks_per_second);
  constexpr std::uint64_t seconds_limit = 1'000'000'000'000;  // far beyond any real clock; keeps the sum in range
  if (boot > seconds_limit || ticks / tps > seconds_limit) return fail("the process start time is out of range");
  const std::uint64_t ms = boot * 1000 + (ticks / tps) * 1000 + (ticks % tps) * 1000 / tps;
  return static_cast<std::int64_t>(ms);
}

Result<std::int64_t> of(pid_t pid) {
  if (pid <= 0) return fail("no such process");
  auto own = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!own) return fail(own.error());
  auto system = read_proc_file("/proc/stat");
  if (!system) return fail(system.error());
  return from_texts(*own, *system, sysconf(_SC_CLK_TCK));
}

}  // namespace support::process_start
