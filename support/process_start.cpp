#include "support/process_start.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <time.h>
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

// A process's status line: a few hundred bytes, read into `buffer`.
Result<std::string_view> read_status(pid_t pid, char (&buffer)[4096]) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return fail("cannot read " + path);
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const auto got = ::read(file, buffer + size, sizeof buffer - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(file);
      return fail("cannot read " + path);
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(file);
  return std::string_view(buffer, size);
}

std::int64_t clock_ns(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

Result<std::uint64_t> boot_seconds(std::string_view proc_stat) {
  std::uint64_t boot = 0;
  bool booted = false;
  for (std::size_t at = 0; at < proc_stat.size();) {
    const auto end = std::min(proc_stat.find('\n', at), proc_stat.size());
    const auto line = proc_stat.substr(at, end - at);
    if (line.starts_with("btime ")) booted = read_unsigned(line.substr(6), boot);
    at = end + 1;
  }
  if (!booted) return fail("the system status has no boot time");
  return boot;
}

Result<std::int64_t> from_boot(std::string_view pid_stat, std::uint64_t boot, long ticks_per_second) {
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

  const auto tps = static_cast<std::uint64_t>(ticks_per_second);
  constexpr std::uint64_t seconds_limit = 1'000'000'000'000;  // far beyond any real clock; keeps the sum in range
  if (boot > seconds_limit || ticks / tps > seconds_limit) return fail("the process start time is out of range");
  const std::uint64_t ms = boot * 1000 + (ticks / tps) * 1000 + (ticks % tps) * 1000 / tps;
  return static_cast<std::int64_t>(ms);
}

Result<std::int64_t> from_texts(std::string_view pid_stat, std::string_view proc_stat, long ticks_per_second) {
  if (ticks_per_second <= 0) return fail("the clock ticks per second are unknown");
  // The process's own text is judged first, as it always was.
  if (auto checked = from_boot(pid_stat, 0, ticks_per_second); !checked) return fail(checked.error());
  const auto boot = TRY(boot_seconds(proc_stat));
  return from_boot(pid_stat, boot, ticks_per_second);
}

Result<std::uint64_t> BootTime::seconds() {
  std::lock_guard hold(lock_);
  const auto offset = sources_.offset_ns();
  if (seconds_ && offset - offset_ns_ <= kBootOffsetSlackNs && offset_ns_ - offset <= kBootOffsetSlackNs)
    return *seconds_;
  seconds_.reset();
  const auto text = TRY(sources_.proc_stat());
  const auto boot = TRY(boot_seconds(text));
  seconds_ = boot;
  offset_ns_ = offset;
  return boot;
}

BootTime& boot_time() {
  static BootTime kept({[] { return read_proc_file("/proc/stat"); },
                        [] { return clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_BOOTTIME); }});
  return kept;
}

Result<std::int64_t> of(pid_t pid) {
  if (pid <= 0) return fail("no such process");
  char buffer[4096];
  const auto own = TRY(read_status(pid, buffer));
  const auto boot = TRY(boot_time().seconds());
  static const long ticks_per_second = sysconf(_SC_CLK_TCK);
  return from_boot(own, boot, ticks_per_second);
}

}  // namespace support::process_start
