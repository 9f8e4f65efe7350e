#include "support/cpus.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

namespace cpus = support::cpus;
namespace fs = std::filesystem;

// The quota files of this test process's own cgroup, as usable_processors()
// finds them.
std::vector<fs::path> own_quota_files() {
  auto group = support::files::read_bounded("/proc/self/cgroup", 64 * 1024);
  auto mounts = support::files::read_bounded("/proc/self/mountinfo", 4 * 1024 * 1024);
  if (!group || !mounts) return {};
  return cpus::quota_files(*group, *mounts);
}

// A thread pinned to the first `count` CPUs it may use counts those; a quota
// of this machine's cgroup, where one is set, may only lower it.
TEST(UsableProcessors, CountTheCpusOfTheCallingThreadsAffinity) {
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  const auto limits = own_quota_files();
  for (const int count : {1, 2}) {
    if (CPU_COUNT(&own) < count) {
      std::cerr << "left out: pinned to " << count << " CPUs (this process may use " << CPU_COUNT(&own) << ")\n";
      continue;
    }
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (!CPU_ISSET(cpu, &own)) continue;
      CPU_SET(cpu, &pinned);
      ++taken;
    }
    std::optional<unsigned> seen;
    std::thread pinned_thread([&] {
      if (::sched_setaffinity(0, sizeof pinned, &pinned) == 0) seen = cpus::usable_processors();
    });
    pinned_thread.join();
    ASSERT_TRUE(seen) << "could not pin a thread to " << count << " CPUs";
    EXPECT_EQ(*seen, cpus::usable_processors(count, limits)) << "pinned to " << count << " CPUs";
    EXPECT_LE(*seen, static_cast<unsigned>(count));
  }
}

// The quota in a cpu.max file caps the affinity (4 CPUs here), rounded up to
// whole processors; "max", a missing file and a text that is not a quota and a
// period leave the affinity alone.
TEST(UsableProcessors, QuotaFileCapsTheAffinity) {
  struct Case {
    std::optional<std::string> cpu_max;  // nothing: no file
    unsigned usable;
  };
  const Case cases[] = {
      {"max 100000\n", 4},
      {"150000 100000\n", 2},
      {"50000 100000\n", 1},
      {"1 100000", 1},
      {"300000 100000\n", 3},
      {"1000000 100000\n", 4},
      {std::nullopt, 4},
      {"", 4},
      {"\n", 4},
      {"150000\n", 4},
      {"150000 100000 1\n", 4},
      {"150000  100000\n", 4},
      {"-150000 100000\n", 4},
      {"1.5 100000\n", 4},
      {"150000 0\n", 4},
      {"0 100000\n", 4},
      {"150000 100000\n\n", 4},
      {"max\n", 4},
      {"lots 100000\n", 4},
      {"99999999999999999999 100000\n", 4},
  };
  for (const auto& c : cases) {
    test_support::ScratchDir dir;
    const fs::path file = dir / "cpu.max";
    if (c.cpu_max) std::ofstream(file) << *c.cpu_max;
    const fs::path files[] = {file};
    EXPECT_EQ(cpus::usable_processors(4, files), c.usable) << "cpu.max \"" << c.cpu_max.value_or("(none)") << "\"";
  }
}

// Every group on the way up bounds the process: the smallest quota wins, and
// an unlimited own group does not lift its parent's quota.
TEST(UsableProcessors, SmallestQuotaOfTheGroupsAboveWins) {
  test_support::ScratchDir dir;
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  const fs::path unlimited_own[] = {write("own", "max 100000\n"), write("parent", "200000 100000\n")};
  EXPECT_EQ(cpus::usable_processors(8, unlimited_own), 2u);
  const fs::path both[] = {write("a", "300000 100000\n"), write("b", "500000 100000\n"), write("c", "100000 50000")};
  EXPECT_EQ(cpus::usable_processors(8, both), 2u);
  EXPECT_EQ(cpus::usable_processors(0, {}), 1u);
}

// Where the cpu.max files are: the process's unified group under the cgroup2
// mount, and each group above it up to the mount's root.
TEST(QuotaFiles, WalkFromTheOwnGroupUpToTheMountsRoot) {
  const std::string v2_mount =
      "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
      "rw,nsdelegate,memory_recursiveprot\n";
  const std::string root_mount = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  struct Case {
    std::string what;
    std::string cgroup;
    std::string mountinfo;
    std::vector<fs::path> files;
  };
  const Case cases[] = {
      {"a group of the unified hierarchy",
       "0::/user.slice/user-1000.slice/session-2.scope\n",
       root_mount + v2_mount,
       {"/sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope/cpu.max",
        "/sys/fs/cgroup/user.slice/user-1000.slice/cpu.max", "/sys/fs/cgroup/user.slice/cpu.max",
        "/sys/fs/cgroup/cpu.max"}},
      {"a container's own namespace", "0::/\n", v2_mount, {"/sys/fs/cgroup/cpu.max"}},
      {"v1 controllers beside the unified mount",
       "12:cpu,cpuacct:/\n1:name=systemd:/init.scope\n0::/init.scope\n",
       "40 30 0:35 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
       "41 30 0:36 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {"/sys/fs/cgroup/unified/init.scope/cpu.max", "/sys/fs/cgroup/unified/cpu.max"}},
      {"a mount of a group below the root, at a point with a space",
       "0::/box/app\n",
       "50 1 0:40 /box /srv/my\\040groups rw - cgroup2 none rw\n",
       {"/srv/my groups/app/cpu.max", "/srv/my groups/cpu.max"}},
      {"a group outside the mount's root", "0::/other/app\n", "50 1 0:40 /box /mnt rw - cgroup2 none rw\n", {}},
      {"a group above the namespace's root", "0::/../../outer\n", v2_mount, {}},
      {"no unified group", "4:memory:/box\n", v2_mount, {}},
      {"no cgroup2 mount", "0::/box\n", root_mount, {}},
      {"a mount line cut short", "0::/box\n", "30 23 0:26 / - cgroup2\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cpus::quota_files(c.cgroup, c.mountinfo), c.files) << c.what;
}

}  // namespace
