/*
 * Starts the helper as a child process and exchanges JSON lines with it on two channels.
 * start_fake_helper copies the bundle, spawns the program and settles the greeting before it hands
 * out a FakeHelper. Both channels draw identifiers from one counter but keep separate pending
 * text. Replies are not matched to requests: a caller gets the next line of the channel, whichever
 * request it belongs to.
 */
#include "tests/harness/fake_helper.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/computer/link/helper_bundle.hpp"
#include "support/helper_protocol.hpp"
#include "tests/harness/fd_lines.hpp"
#include "tests/harness/test_paths.hpp"

namespace test_support {

using Json = nlohmann::json;

namespace {

// A wait that runs out gives a null Json, while a line that is not JSON throws from parse.
Json line_or_null(int fd, std::string& pending, std::chrono::milliseconds wait) {
  const auto line = read_line_within(fd, pending, wait);
  return line ? Json::parse(*line) : Json();
}

}  // namespace

std::uint64_t FakeHelper::send(std::string_view action, const Json& payload, std::optional<std::uint64_t> at) {
  const auto id = next_id++;
  // `at` wins over the envelope epoch for this one request: with epoch 3 and at 2, the line
  // carries 2 and epoch stays 3.
  EXPECT_TRUE(support::write_all(in.get(), support::helper_protocol::request_line(id, action, payload, at.value_or(epoch)).value()));
  return id;
}

Json FakeHelper::reply() { return line_or_null(out.get(), out_pending, wait); }

// After an earlier send whose reply was not read, this gives that older reply first.
Json FakeHelper::ask(std::string_view action, const Json& payload, std::optional<std::uint64_t> at) {
  send(action, payload, at);
  return reply();
}

Json FakeHelper::control_ask(std::string_view action, const Json& payload, std::optional<std::uint64_t> at) {
  const auto id = next_id++;
  // The control channel is one socket for both directions, so the request is written to the
  // descriptor the answer is read from.
  EXPECT_TRUE(
      support::write_all(control.get(), support::helper_protocol::request_line(id, action, payload, at.value_or(epoch)).value()));
  return control_line();
}

Json FakeHelper::control_line() { return line_or_null(control.get(), control_pending, wait); }

FakeHelper start_fake_helper(const std::filesystem::path& scratch, const Json& world,
                             const support::helper_info::FakePermissions& permissions) {
  const auto program = std::filesystem::read_symlink("/proc/self/exe");
  const auto executable = helper_bundle::make_private_copy(
      scratch, helper_bundle::built_helper_next_to(bin_dir() / "OrvellaEdu"), {program},
      support::helper_info::Facilities::fake, permissions, {.fake_world = world.dump()});
  EXPECT_TRUE(executable) << executable.error();
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  support::UniqueFd ours(pair[0]);
  support::UniqueFd theirs(pair[1]);
  support::process::Options options;
  options.executable = *executable;
  options.arguments = {"--control-fd", std::to_string(pair[1]), "--parent", std::to_string(::getpid())};
  options.environment = {"PATH=/usr/bin:/bin", "TMPDIR=/tmp", "HOME=/"};
  options.working_directory = "/";
  options.stdin_ = support::process::Stdio::socket;
  options.stdout_ = support::process::Stdio::socket;
  options.stderr_ = support::process::Stdio::null;
  // The pair was made with SOCK_CLOEXEC, so the helper's end must be named here to survive the
  // exec under the number given in --control-fd.
  options.keep_fds = {pair[1]};
  auto child = support::process::spawn(options);
  EXPECT_TRUE(child) << child.error();
  // Once the parent's copy is closed, `ours` can report end of file when the helper goes away.
  theirs.reset();
  // This process is the helper's parent: it answers the helper's challenge.
  const auto clock = support::Clock::system();
  const auto greeted = support::helper_protocol::answer_greeting(
      ours.get(), *clock, clock->now() + support::helper_protocol::kGreetingWait);
  EXPECT_TRUE(greeted) << greeted.error();
  // The streams are taken before the child is moved into the result, whose first initializer
  // empties *child. Members without an initializer keep their defaults, so the first request has
  // identifier 1.
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  return FakeHelper{std::move(*child), std::move(in), std::move(out), std::move(ours), {}, {}};
}

}  // namespace test_support
