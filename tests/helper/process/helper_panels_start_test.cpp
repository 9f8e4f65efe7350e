// A helper started on a display with the desktop's facilities serves its
// first requests without GTK in the process: the panels module, and GTK with
// it, is opened only when a panel is first shown.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "src/computer/link/helper_bundle.hpp"
#include "support/helper_protocol.hpp"
#include "support/process.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/test_paths.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

using namespace std::chrono_literals;

// One line of the helper's action channel within the bound, or nothing.
std::string first_line_of(int fd) {
  std::string pending;
  (void)waits::until([&] {
    if (pending.find('\n') != std::string::npos) return true;
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 0) <= 0) return false;
    char chunk[4096];
    const auto got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return true;
    pending.append(chunk, static_cast<std::size_t>(got));
    return false;
  });
  return pending.substr(0, pending.find('\n'));
}

bool maps_name(pid_t process, std::string_view library) {
  std::ifstream maps("/proc/" + std::to_string(process) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(library) != std::string::npos) return true;
  return false;
}

TEST(HelperPanelsStart, ADesktopHelperServesWithoutLoadingGtk) {
  const auto xvfb = test_support::find_xvfb();
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  const auto display = test_support::shared_display(*xvfb);
  ASSERT_TRUE(display) << display.error();

  test_support::ScratchDir scratch;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto helper = helper_bundle::make_private_copy(
      scratch.path(), helper_bundle::built_helper_next_to(test_support::bin_dir() / "OrvellaEdu"), {self},
      support::helper_info::Facilities::desktop);
  ASSERT_TRUE(helper) << helper.error();
  // The copy carries the panels module, which its first panel opens.
  EXPECT_TRUE(std::filesystem::is_regular_file(helper->parent_path().parent_path() / "Frameworks" /
                                               "libOrvellaPanels.so"));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  support::UniqueFd ours(pair[0]);
  support::UniqueFd theirs(pair[1]);
  support::process::Options options;
  options.executable = *helper;
  options.arguments = {"--control-fd", std::to_string(pair[1]), "--parent", std::to_string(::getpid())};
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "TMPDIR=/tmp", "HOME=/", "DISPLAY=" + *display};
  options.working_directory = "/";
  options.stdin_ = support::process::Stdio::socket;
  options.stdout_ = support::process::Stdio::socket;
  options.stderr_ = support::process::Stdio::null;
  options.keep_fds = {pair[1]};
  auto child = support::process::spawn(options);
  ASSERT_TRUE(child) << child.error();
  theirs.reset();
  const auto clock = support::Clock::system();
  ASSERT_TRUE(support::helper_protocol::answer_greeting(ours.get(), *clock,
                                                        clock->now() + support::helper_protocol::kGreetingWait));
  const auto in = child->take_stdin();
  const auto out = child->take_stdout();

  ASSERT_TRUE(support::write_all(
      in.get(), support::helper_protocol::request_line(1, "permissions.status", nlohmann::json::object(), 0).value()));
  const auto reply = first_line_of(out.get());
  ASSERT_FALSE(reply.empty()) << "the helper did not answer";
  EXPECT_TRUE(maps_name(child->pid(), "libglib-2.0")) << "the maps were not read";
  EXPECT_FALSE(maps_name(child->pid(), "libgtk-3")) << "GTK was loaded before any panel was shown";
  EXPECT_FALSE(maps_name(child->pid(), "libOrvellaPanels"));

  ASSERT_TRUE(support::write_all(
      ours.get(), support::helper_protocol::request_line(2, "shutdown", nlohmann::json::object(), 0).value()));
  const auto status = child->wait_for(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 0);
}

}  // namespace
