// Short-lived tools under a time limit: what a tool leaves running when its time
// is up is ended with it, and the answer comes at the limit, not when the
// tool's children would have finished.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tools/tools_linux.hpp"
#include "tests/harness/waits.hpp"

namespace {

using namespace std::chrono_literals;

// True once the process has ended: gone, or a zombie waiting for its new parent
// to reap it.
bool ends(pid_t pid) {
  return waits::until([&] {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');  // "pid (name) state ..."
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  });
}

TEST(Tools, ATimedOutToolIsEndedWithWhatItStarted) {
  platform::tools::LinuxTools tools;
  // The background sleep keeps the output pipe open; only the group kill ends it.
  const auto started = std::chrono::steady_clock::now();
  const auto ran = tools.run({"/bin/sh", {"-c", "sleep 30 & echo $!; wait"}}, 200ms);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->exit_status, std::nullopt);
  const pid_t background = std::stoi(ran->out);
  EXPECT_TRUE(ends(background)) << background;
}

TEST(Tools, StatusOutputsAndStartFailures) {
  platform::tools::LinuxTools tools;
  const auto ran = tools.run({"sh", {"-c", "echo out; echo err >&2; exit 4"}}, 5s);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->exit_status, 4);
  EXPECT_FALSE(ran->timed_out);
  EXPECT_EQ(ran->out, "out\n");
  EXPECT_EQ(ran->err, "err\n");

  EXPECT_EQ(tools.run({"no-such-tool-xyz", {}}, 5s).error(), "No such file or directory");
  EXPECT_EQ(tools.run({"/etc", {}}, 5s).error(), "Permission denied");
}

}  // namespace
