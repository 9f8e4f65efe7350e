// The Computer Use helper program as the application starts it: a private copy
// of the built bundle (fake facilities) that accepts this test program as its
// parent, launched, spoken to and stopped by the helper link.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/app/lib.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/link/helper_bundle.hpp"
#include "src/quit/task_shutdown.hpp"
#include "src/service/server.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/runtime.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The NUL-separated entries of a /proc file.
std::vector<std::string> proc_entries(pid_t pid, const char* name) {
  auto text = support::files::read_bounded(fs::path("/proc") / std::to_string(pid) / name, 1 << 20);
  std::vector<std::string> entries;
  if (!text) return entries;
  std::size_t start = 0;
  for (std::size_t end; (end = text->find('\0', start)) != std::string::npos; start = end + 1)
    entries.push_back(text->substr(start, end - start));
  return entries;
}

std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error))
    found[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path(), error).string();
  return found;
}

class RealHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    computer_helper::testing::reset();
    auto copy = helper_bundle::make_private_copy(
        scratch_.path(), helper_bundle::built_helper_next_to(test_support::bin_dir() / "OrvellaEdu"),
        {fs::read_symlink("/proc/self/exe")}, support::helper_info::Facilities::fake,
        {.screen_recording = true, .accessibility = false});
    ASSERT_TRUE(copy) << copy.error();
    helper_ = *copy;
    computer_helper::set_helper_path(helper_);
  }
  void TearDown() override { computer_helper::testing::reset(); }

  test_support::ScratchDir scratch_;
  fs::path helper_;
};

TEST_F(RealHelper, StartsUnderTheLaunchContractAndAnswersItsStatus) {
  auto status = runtime::block_on(computer_helper::request("permissions.status", Json::object(), 0));
  ASSERT_TRUE(status) << status.error();
  auto client = computer_helper::testing::current();
  ASSERT_TRUE(client);
  const pid_t pid = client->pid();
  EXPECT_EQ(*status, (Json{{"screenRecording", true},
                           {"accessibility", false},
                           {"paused", true},
                           {"epoch", 0},
                           {"processId", pid},
                           {"name", "Orvella Computer Use"},
                           {"protocol", 1}}))
      << "the replayed decision (paused at epoch 0) and the bundle's fake permissions";

  const auto arguments = proc_entries(pid, "cmdline");
  ASSERT_EQ(arguments.size(), 5u);
  EXPECT_EQ(arguments[0], helper_.string());
  EXPECT_EQ(arguments[1], "--control-fd");
  EXPECT_EQ(arguments[3], "--parent");
  EXPECT_EQ(arguments[4], std::to_string(::getpid()));
  const int control = std::stoi(arguments[2]);
  EXPECT_GT(control, 2);

  const std::set<std::string> allowed = {"PATH",        "TMPDIR",          "HOME",
                                         "DISPLAY",     "XAUTHORITY",      "WAYLAND_DISPLAY",
                                         "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
  bool path_seen = false;
  for (const auto& entry : proc_entries(pid, "environ")) {
    const auto name = entry.substr(0, entry.find('='));
    EXPECT_TRUE(allowed.contains(name)) << "the helper was given " << name;
    if (name == "PATH") path_seen = entry == "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  }
  EXPECT_TRUE(path_seen);
  std::error_code error;
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd", error), fs::path("/"));

  // Of what it was given: its two action-channel sockets, /dev/null and the
  // control socket. What the helper opened itself since (its event loop's
  // wake-up) is no file, pipe or socket.
  for (const auto& [fd, target] : open_descriptors(pid)) {
    if (fd == 0 || fd == 1) {
      EXPECT_TRUE(target.starts_with("socket:")) << fd << " -> " << target;
    } else if (fd == 2) {
      EXPECT_EQ(target, "/dev/null");
    } else if (fd == control) {
      EXPECT_TRUE(target.starts_with("socket:")) << target;
    } else {
      EXPECT_TRUE(target.starts_with("anon_inode:")) << "descriptor " << fd << " -> " << target;
    }
  }
}

TEST_F(RealHelper, FollowsTheDecisionAndTheScopeItIsGiven) {
  ASSERT_TRUE(runtime::block_on(computer_helper::synchronize(false, 5)));
  auto client = computer_helper::testing::current();
  ASSERT_TRUE(client) << "resuming started a helper";
  ASSERT_TRUE(runtime::block_on(computer_helper::set_preview_scope("project-1", 3)));
  auto status = runtime::block_on(computer_helper::request("permissions.status", Json::object(), 5));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->at("paused"), false);
  EXPECT_EQ(status->at("epoch"), 5);
  auto unknown = runtime::block_on(computer_helper::request("teleport", Json::object(), 5));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown Computer Use operation");
  ASSERT_TRUE(runtime::block_on(computer_helper::suspend(6)));
  status = runtime::block_on(computer_helper::request("permissions.status", Json::object(), 6));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->at("paused"), true);
  EXPECT_EQ(status->at("epoch"), 6);
  EXPECT_EQ(computer_helper::testing::current(), client) << "one helper all along";
}

TEST_F(RealHelper, ShutdownEndsTheHelperWithStatusZeroOnItsOwn) {
  // The link's half-second grace before the kill runs on a clock that stands
  // still, so a loaded machine cannot turn the helper's own exit into a kill.
  computer_helper::testing::set_clock(std::make_shared<support::ManualClock>());
  ASSERT_TRUE(runtime::block_on(computer_helper::request("permissions.status", Json::object(), 0)));
  auto client = computer_helper::testing::current();
  ASSERT_TRUE(client);
  ASSERT_TRUE(runtime::block_on(computer_helper::shutdown()));
  auto status = client->process().try_wait();
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->has_value()) << "reaped by the close";
  EXPECT_EQ((*status)->describe(), "exit status 0") << "it exited by itself, not killed by the close";
  auto after = runtime::block_on(computer_helper::request("permissions.status", Json::object(), 0));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Computer Use is shutting down");
}

TEST_F(RealHelper, AQuitEndsARunningHelperBeforeStorageCloses) {
  ASSERT_TRUE(runtime::block_on(computer_helper::request("permissions.status", Json::object(), 0)));
  const pid_t pid = computer_helper::testing::current()->pid();

  std::mutex mutex;
  std::vector<std::string> order;
  task_shutdown::Hooks hooks;
  const auto stop_helper = lib::real_neighbours().computer.stop_helper;
  ASSERT_TRUE(stop_helper) << "the application binds the quit's helper stop";
  hooks.stop_helper = [&, stop_helper] {
    auto stopped = stop_helper();
    std::lock_guard lock(mutex);
    order.push_back(stopped ? "helper stopped" : "helper stop failed: " + stopped.error());
    return stopped;
  };
  hooks.close_work = [&](std::shared_ptr<host::App>) -> runtime::Task<support::Status> {
    std::lock_guard lock(mutex);
    order.push_back(::kill(pid, 0) == 0 ? "storage closed, helper alive" : "storage closed");
    co_return support::ok();
  };
  test_support::FakeApp fake;
  auto shutdown = std::make_shared<task_shutdown::Shutdown>(support::Clock::system(), hooks);
  task_shutdown::manage(fake.app(), shutdown);
  // A committed quit under a permit taken while no local service ran.
  fake.app().manage(server::ServerState(runtime::shared_future<server::ServerReady>().second));
  {
    auto lock = shutdown->state_lock();
    shutdown->state(lock).phase =
        task_shutdown::Ready{task_shutdown::Permit{}, std::make_shared<task_shutdown::Attempt>("quit", 1)};
  }

  auto killed = task_shutdown::kill_ready(fake.app());
  ASSERT_TRUE(killed) << killed.error();
  ASSERT_TRUE(runtime::block_on(task_shutdown::close_storage(fake.app())));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"helper stopped", "storage closed"}));
}

}  // namespace
