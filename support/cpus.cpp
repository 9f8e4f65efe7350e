/*
 * Works out how many processors the process may use by starting from the affinity count and
 * letting each quota lower it, never below 1. The two /proc texts go through quota_files, which
 * joins the process's group to a cgroup2 mount and lists `cpu.max` paths; usable_processors reads
 * each path and quota_processors turns its text into a count. The parsers take text and open no
 * files, so they can be run on made-up input. A source that cannot be used simply drops out of the
 * minimum.
 */
#include "support/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "support/files.hpp"

namespace support::cpus {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxCgroupText = 64 * 1024;
constexpr std::size_t kMaxMountinfo = 4 * 1024 * 1024;
constexpr std::size_t kMaxCpuMax = 256;

// The CPUs in the calling thread's affinity mask; the mask is asked for with a
// larger set while the kernel's is larger than the one offered.
unsigned affinity_count() {
  struct Free {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
  };
  // EINVAL is how the kernel reports a mask too small for it, so the set doubles from 1024 up to
  // 1048576 CPUs. Another error would not be cured by more room and ends the search.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    std::unique_ptr<cpu_set_t, Free> set(CPU_ALLOC(cpus));
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, size, set.get()) == 0) return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
    if (errno != EINVAL) break;
  }
  // This may be 0 when the count is unknown; usable_processors raises that to 1.
  return std::thread::hardware_concurrency();
}

std::optional<std::uint64_t> positive_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // The whole text must be the number: "100x" stops before the end, and a value beyond 64 bits
  // sets the error.
  if (error != std::errc{} || stop != end || value == 0) return std::nullopt;
  return value;
}

// The fields of a line split at single spaces.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const auto space = line.find(' ');
    // Without a space left, substr takes the rest of the line. Adjacent spaces give an empty
    // field, so positions still count.
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return out;
    line.remove_prefix(space + 1);
  }
}

// A path field of mountinfo, its octal escapes (\040 for a space) undone.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<unsigned> quota_processors(std::string_view cpu_max) {
  if (cpu_max.ends_with('\n')) cpu_max.remove_suffix(1);
  const auto parts = fields(cpu_max);
  if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
  const auto quota = positive_number(parts[0]);
  const auto period = positive_number(parts[1]);
  if (!quota || !period) return std::nullopt;
  // Rounds up by the remainder, since adding the period first could overflow: 150000 / 100000 is 1
  // with a remainder, giving 2.
  const std::uint64_t whole = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<std::uint64_t>(whole, std::numeric_limits<unsigned>::max()));
}

std::vector<fs::path> quota_files(std::string_view proc_cgroup, std::string_view mountinfo) {
  // The unified hierarchy's line is "0::<path>".
  std::optional<std::string_view> group;
  for_each_line(proc_cgroup, [&](std::string_view line) {
    if (!group && line.starts_with("0::/")) group = line.substr(3);
  });
  if (!group) return {};
  std::optional<fs::path> dir, mount;
  for_each_line(mountinfo, [&](std::string_view line) {
    if (dir) return;
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    const auto f = fields(line);
    // The number of optional fields varies, so TYPE is found from the lone "-", which comes after
    // at least six fields.
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 2 || dash[1] != "cgroup2") return;
    // The mount may show only part of the hierarchy. With root "/a", the group "/a/b" lies at "/b"
    // below the mount point, while "/ab" is outside it because no slash follows the root.
    const std::string root = unescape(f[3]);
    const std::string_view path = *group;
    std::string_view below;
    if (root == "/")
      below = path;
    else if (path == root || (path.starts_with(root) && path[root.size()] == '/'))
      below = path.substr(root.size());
    else
      return;
    while (below.starts_with('/')) below.remove_prefix(1);
    // The leading slashes had to go first: joining an absolute path to the mount point would
    // replace it.
    const fs::path relative(below);
    // A ".." could climb past the mount point, and the walk below would then never meet `top`.
    if (std::find(relative.begin(), relative.end(), "..") != relative.end()) return;
    mount = fs::path(unescape(f[4]));
    dir = relative.empty() ? *mount : *mount / relative;
  });
  if (!dir) return {};
  std::vector<fs::path> out;
  const fs::path top = mount->lexically_normal();
  // For the mount /sys/fs/cgroup and the group /a/b this lists the files in a/b, in a and in the
  // mount itself. The root_path test also ends the walk, as the parent of "/" is "/".
  for (fs::path at = dir->lexically_normal();; at = at.parent_path()) {
    out.push_back(at / "cpu.max");
    if (at == top || at == at.root_path()) break;
  }
  return out;
}

unsigned usable_processors(unsigned affinity, std::span<const fs::path> quota_files) {
  unsigned usable = std::max(affinity, 1u);
  for (const auto& file : quota_files) {
    auto text = files::read_bounded(file, kMaxCpuMax);
    if (!text) continue;
    if (auto quota = quota_processors(*text)) usable = std::min(usable, std::max(*quota, 1u));
  }
  return usable;
}

unsigned usable_processors() {
  std::vector<fs::path> limits;
  auto group = files::read_bounded("/proc/self/cgroup", kMaxCgroupText);
  // A failed first read is copied into `mounts`, which skips the second read and leaves `limits`
  // empty.
  auto mounts = group ? files::read_bounded("/proc/self/mountinfo", kMaxMountinfo) : group;
  if (group && mounts) limits = quota_files(*group, *mounts);
  return usable_processors(affinity_count(), limits);
}

}  // namespace support::cpus
