// The helper program as a process: a private copy of the built bundle whose
// Info.plist names this test program as the parent and uses the fake
// facilities, started the way the application starts it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/computer/link/helper_bundle.hpp"
#include "support/helper_protocol.hpp"
#include "support/process.hpp"
#include "tests/harness/fd_lines.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/test_paths.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

using Json = nlohmann::json;
using support::UniqueFd;
using namespace std::chrono_literals;
namespace helper_info = support::helper_info;

// Every wait is bounded; none of these is a timing goal.
const std::chrono::milliseconds kWait = waits::bound();

std::filesystem::path this_program() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Reads one line from a descriptor within the bound; nothing at the end of the
// stream or when the bound passes.
std::optional<std::string> read_line(int fd, std::string& pending) {
  return test_support::read_line_within(fd, pending, kWait);
}

// Whatever is left to read until the end of the stream (bounded).
std::string rest_of(int fd, std::string pending) {
  (void)waits::until([&] {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 0) <= 0) return false;
    char chunk[4096];
    const auto got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return true;
    pending.append(chunk, static_cast<std::size_t>(got));
    return false;
  });
  return pending;
}

std::string request(std::uint64_t id, std::string_view action, const Json& payload, std::uint64_t epoch = 0) {
  return support::helper_protocol::request_line(id, action, payload, epoch).value();
}

struct Started {
  support::process::Child child;
  UniqueFd in;       // the action channel, to the helper
  UniqueFd out;      // the action channel, from the helper
  UniqueFd control;  // our end of the control socket
  std::string out_pending;
  std::string control_pending;

  void send(int fd, std::string_view line) { ASSERT_TRUE(support::write_all(fd, line)); }
  void send_action(std::string_view line) { send(in.get(), line); }
  void send_control(std::string_view line) { send(control.get(), line); }
  // A write that may find the helper gone (it refused the start).
  void offer(int fd, std::string_view line) { (void)support::write_all(fd, line); }
  Json action_reply() {
    auto line = read_line(out.get(), out_pending);
    return line ? Json::parse(*line) : Json();
  }
  Json control_reply() {
    auto line = read_line(control.get(), control_pending);
    return line ? Json::parse(*line) : Json();
  }
  std::optional<int> exit_code() {
    auto status = child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
    if (!status || !*status) return std::nullopt;
    return (*status)->code;
  }
  // Ended with nothing written on either channel.
  bool wrote_nothing() { return rest_of(out.get(), out_pending).empty() && rest_of(control.get(), control_pending).empty(); }
};

class HelperProcess : public ::testing::Test {
 protected:
  // A write to a helper that has already ended fails (EPIPE) instead of ending
  // this process; children start with the default disposition again.
  HelperProcess() { std::signal(SIGPIPE, SIG_IGN); }

  // The application's launch: "--control-fd N --parent PID", sockets for the
  // action channel, the socket at its own number, standard error null, "/",
  // then the helper's challenge answered.
  struct Launch {
    std::optional<std::vector<std::string>> arguments;  // default: the application's
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "TMPDIR=/tmp", "HOME=/"};
    helper_info::Facilities facilities = helper_info::Facilities::fake;
    std::vector<std::filesystem::path> parents = {this_program()};
    std::vector<int> extra_fds;
    // Start this program with the arguments instead (a shell that starts the
    // helper), "HELPER" naming the helper, "FD" the helper's end of the
    // control socket and "APPFD" this process's end (which the program is
    // then given too).
    std::filesystem::path program;
    // This process answers the helper's challenge before start() returns.
    bool answer = true;
  };

  Started start() { return start(Launch()); }
  Started start(const Launch& launch) {
    const auto helper = helper_bundle::make_private_copy(
        scratch_.path(), helper_bundle::built_helper_next_to(test_support::bin_dir() / "OrvellaEdu"), launch.parents,
        launch.facilities, {.screen_recording = true, .accessibility = false});
    EXPECT_TRUE(helper) << helper.error();
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    support::process::Options options;
    options.executable = launch.program.empty() ? *helper : launch.program;
    options.arguments = launch.arguments.value_or(std::vector<std::string>{
        "--control-fd", std::to_string(pair[1]), "--parent", std::to_string(::getpid())});
    options.keep_fds = {pair[1]};
    for (auto& argument : options.arguments) {
      if (argument == "HELPER") argument = helper->string();
      if (argument == "FD") argument = std::to_string(pair[1]);
      if (argument == "APPFD") {
        argument = std::to_string(pair[0]);
        options.keep_fds.push_back(pair[0]);
      }
    }
    options.environment = launch.environment;
    options.working_directory = "/";
    options.stdin_ = support::process::Stdio::socket;
    options.stdout_ = support::process::Stdio::socket;
    options.stderr_ = support::process::Stdio::null;
    options.keep_fds.insert(options.keep_fds.end(), launch.extra_fds.begin(), launch.extra_fds.end());
    auto child = support::process::spawn(options);
    EXPECT_TRUE(child) << child.error();
    theirs.reset();
    if (launch.answer) {
      const auto clock = support::Clock::system();
      const auto answered = support::helper_protocol::answer_greeting(ours.get(), *clock, clock->now() + kWait);
      EXPECT_TRUE(answered) << answered.error();
    }
    Started started{std::move(*child), {}, {}, std::move(ours), {}, {}};
    started.in = started.child.take_stdin();
    started.out = started.child.take_stdout();
    return started;
  }

  std::vector<std::string> arguments_with(std::vector<std::string> arguments) {
    // The socket's number is known only at the start: "FD" stays as the
    // whole argument until then; "PID" is this process within an argument.
    for (auto& argument : arguments)
      if (const auto at = argument.find("PID"); at != std::string::npos)
        argument.replace(at, 3, std::to_string(::getpid()));
    return arguments;
  }

  test_support::ScratchDir scratch_;
};

TEST_F(HelperProcess, RefusesEveryDoubtWithStatus2AndSilence) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  UniqueFd regular(::open((scratch_ / "plain").c_str(), O_RDWR | O_CREAT, 0600));
  const auto pipe_fd = std::to_string(pipe_read.get());
  const auto file_fd = std::to_string(regular.get());

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::filesystem::path> parents = {this_program()};
  };
  const Case cases[] = {
      {"no --parent", {"--control-fd", "FD"}},
      {"--parent joined with =", {"--control-fd", "FD", "--parent=PID"}},
      {"--parent as the last argument", {"--control-fd", "FD", "--parent"}},
      {"--parent 1", {"--control-fd", "FD", "--parent", "1"}},
      {"--parent with a leading space", {"--control-fd", "FD", "--parent", " PID"}},
      {"--parent with a trailing letter", {"--control-fd", "FD", "--parent", "PIDx"}},
      {"--parent naming another process", {"--control-fd", "FD", "--parent", "2"}},
      {"the first --parent is wrong", {"--control-fd", "FD", "--parent", "2", "--parent", "PID"}},
      {"a foreign parent program", {"--control-fd", "FD", "--parent", "PID"}, {"/bin/true"}},
      {"no parent program at all", {"--control-fd", "FD", "--parent", "PID"}, {}},
      {"no --control-fd", {"--parent", "PID"}},
      {"--control-fd 2", {"--control-fd", "2", "--parent", "PID"}},
      {"--control-fd naming a pipe", {"--control-fd", pipe_fd, "--parent", "PID"}},
      {"--control-fd naming a regular file", {"--control-fd", file_fd, "--parent", "PID"}},
      {"--control-fd naming a closed descriptor", {"--control-fd", "999", "--parent", "PID"}},
      {"--control-fd in hexadecimal", {"--control-fd", "0x10", "--parent", "PID"}},
      {"--help among other arguments", {"--help", "--control-fd", "FD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch;
    launch.arguments = arguments_with(c.arguments);
    launch.parents = c.parents;
    launch.extra_fds = {pipe_read.get(), regular.get()};
    launch.answer = false;
    auto helper = start(launch);
    EXPECT_EQ(helper.exit_code(), 2);
    EXPECT_TRUE(helper.wrote_nothing());
  }
}

TEST_F(HelperProcess, HelpAloneSaysWhatItIs) {
  Launch launch;
  launch.arguments = std::vector<std::string>{"--help"};
  launch.parents = {};
  launch.answer = false;
  auto helper = start(launch);
  const auto text = rest_of(helper.out.get(), "");
  EXPECT_EQ(helper.exit_code(), 0);
  EXPECT_EQ(text.rfind("Orvella Edu Computer Use: ", 0), 0u) << text;
  EXPECT_NE(text.find("not meant to be started by people"), std::string::npos);
}

TEST_F(HelperProcess, AcceptsItsParentWithAPlusSignAndTheFirstOfTwoOptions) {
  const std::vector<std::string> accepted[] = {
      {"--control-fd", "FD", "--parent", "+PID"},
      {"--parent", "PID", "--control-fd", "FD", "--parent", "2", "--control-fd", "2"},
  };
  for (const auto& arguments : accepted) {
    Launch launch;
    launch.arguments = arguments_with(arguments);
    auto helper = start(launch);
    helper.send_action(request(1, "permissions.status", Json::object()));
    EXPECT_EQ(helper.action_reply().at("id"), 1) << arguments[3];
    helper.in.reset();
    EXPECT_EQ(helper.exit_code(), 0);
  }
}

TEST_F(HelperProcess, AnswersStatusUnknownActionsAndControlOnItsOwnChannel) {
  auto helper = start();
  helper.send_action(request(1, "permissions.status", Json::object()));
  EXPECT_EQ(helper.action_reply(),
            Json({{"id", 1},
                  {"ok", true},
                  {"result",
                   {{"screenRecording", true}, {"accessibility", false}, {"paused", true}, {"epoch", 0},
                    {"processId", helper.child.pid()}, {"name", "Orvella Computer Use"}, {"protocol", 1}}}}));
  helper.send_action(request(2, "capture.teleport", {{"action", "status"}}));
  EXPECT_EQ(helper.action_reply(), Json({{"id", 2}, {"ok", false}, {"error", "Unknown Computer Use operation"}}));
  helper.send_control(request(3, "control.sync", {{"paused", false}}, 5));
  EXPECT_EQ(helper.control_reply(), Json({{"id", 3}, {"ok", true}, {"result", {{"paused", false}, {"epoch", 5}}}}));
  helper.send_control(request(4, "preview.scope", {{"owner", "p"}, {"revision", 1}}));
  EXPECT_EQ(helper.control_reply(), Json({{"id", 4}, {"ok", true}, {"result", {{"owner", "p"}, {"revision", 1}}}}));
  helper.send_control(request(5, "shutdown", Json::object()));
  EXPECT_EQ(helper.control_reply(), Json({{"id", 5}, {"ok", true}, {"result", Json::object()}}));
  EXPECT_EQ(helper.exit_code(), 0);
}

TEST_F(HelperProcess, FramingFaultsStopItWithoutAReply) {
  struct Case {
    const char* name;
    bool control;
    std::string line;
  };
  const Case cases[] = {
      {"an empty line", false, "\n"},
      {"an array", false, "[]\n"},
      {"two values on a line", false, "{} {}\n"},
      {"an epoch of 2^53", false, R"({"action":"permissions.status","epoch":9007199254740992,"id":1,"payload":{}})" "\n"},
      {"a null payload", false, R"({"action":"permissions.status","epoch":0,"id":1,"payload":null})" "\n"},
      {"no id", false, R"({"action":"permissions.status","epoch":0,"payload":{}})" "\n"},
      {"a NUL after the JSON", false,
       std::string(R"({"action":"permissions.status","epoch":0,"id":1,"payload":{}})") + '\0' + "x\n"},
      {"a NUL after the JSON on the control channel", true,
       std::string(R"({"action":"shutdown","epoch":0,"id":1,"payload":{}})") + '\0' + "\n"},
      {"control.sync on the action channel", false, request(1, "control.sync", {{"paused", false}}, 5)},
      {"shutdown on the action channel", false, request(1, "shutdown", Json::object())},
      {"permissions.status on the control channel", true, request(1, "permissions.status", Json::object())},
      {"an empty line on the control channel", true, "\n"},
      {"more than 131,072 bytes unread on the control channel", true, std::string(131'073, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto helper = start();
    if (c.control)
      helper.send_control(c.line);
    else
      helper.send_action(c.line);
    EXPECT_EQ(helper.exit_code(), 0);
    EXPECT_TRUE(helper.wrote_nothing());
  }
}

// The program that passed the parent check must itself answer the challenge
// that the helper sends after the check. A shell stands for a parent program
// that does not speak the protocol (as a process that has just become the
// application does not) while this process, which holds the channels, tries
// the application's own start: the helper ends with status 2 and serves
// nothing. A shell that answers as the application does is served.
TEST_F(HelperProcess, OnlyItsParentCanAnswerTheChallenge) {
  struct Case {
    const char* name;
    const char* parent_answers;  // the shell's part after starting the helper
    bool this_process_answers;
    std::optional<int> status;
  };
  const Case cases[] = {
      {"a process that is not the parent answers", "", true, 2},
      {"the parent answers another challenge",
       R"(read -r greeting <&"$2" && printf '%s\n' '{"challenge":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}' >&"$2")",
       false, 2},
      {"the parent answers its challenge", R"(read -r greeting <&"$2" && printf '%s\n' "$greeting" >&"$2")", false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell starts the helper on its own standard input (an asynchronous
    // command would get /dev/null), keeps no end of the helper's socket, does
    // its part, says so and ends with the helper's status.
    const std::string script = std::string(R"(exec 9<&0
"$0" --control-fd "$1" --parent $$ 0<&9 &
helper=$!
exec 9<&-
eval "exec $1>&-"
)") + c.parent_answers + "\necho done\nwait $helper\n";
    Launch launch;
    launch.program = "/bin/sh";
    launch.arguments = std::vector<std::string>{"-c", script, "HELPER", "FD", "APPFD"};
    launch.parents = {"/bin/sh"};
    launch.answer = c.this_process_answers;
    auto shell = start(launch);
    EXPECT_EQ(read_line(shell.out.get(), shell.out_pending).value_or("(nothing)"), "done");
    if (c.status == 0) {
      shell.send_action(request(1, "permissions.status", Json::object()));
      shell.send_control(request(2, "control.sync", {{"paused", false}}, 1));
    } else {
      shell.offer(shell.in.get(), request(1, "permissions.status", Json::object()));
      shell.offer(shell.control.get(), request(2, "control.sync", {{"paused", false}}, 1));
    }
    if (c.status == 0) {
      EXPECT_EQ(shell.action_reply().at("id"), 1);
      EXPECT_EQ(shell.control_reply().at("id"), 2);
      shell.in.reset();
    } else {
      EXPECT_TRUE(shell.wrote_nothing());
    }
    EXPECT_EQ(shell.exit_code(), c.status);
  }
}

TEST_F(HelperProcess, ClosingEitherChannelStopsIt) {
  {
    auto helper = start();
    helper.in.reset();
    EXPECT_EQ(helper.exit_code(), 0);
  }
  {
    auto helper = start();
    helper.control.reset();
    EXPECT_EQ(helper.exit_code(), 0);
  }
}

// The parent dies: the helper is adopted by this process (a child subreaper)
// and its watchdog stops it.
TEST_F(HelperProcess, StopsWhenItsParentDies) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  UniqueFd input_read(input[0]), input_write(input[1]);
  // The shell starts the helper with its own pid as the parent and the pipe as
  // the action channel's input, prints the helper's pid, answers the helper's
  // challenge, and ends when told.
  const std::string script = R"("$0" --control-fd "$1" --parent $$ 0<&"$2" &
echo $!
read -r greeting <&"$3" && printf '%s\n' "$greeting" >&"$3"
echo answered
read line
)";
  Launch launch;
  launch.arguments = arguments_with({"-c", script, "HELPER", "FD", std::to_string(input[0]), "APPFD"});
  launch.parents = {this_program(), "/bin/sh"};
  launch.extra_fds = {input[0]};
  launch.program = "/bin/sh";
  launch.answer = false;
  Started shell = start(launch);
  input_read.reset();
  const auto pid_line = read_line(shell.out.get(), shell.out_pending);
  ASSERT_TRUE(pid_line);
  const pid_t helper = std::stoi(*pid_line);
  ASSERT_EQ(read_line(shell.out.get(), shell.out_pending).value_or("(nothing)"), "answered");
  // The helper accepted the shell as its parent and serves.
  shell.send_control(request(1, "control.sync", {{"paused", true}}, 1));
  EXPECT_EQ(shell.control_reply().at("id"), 1);

  shell.send_action("\n");
  EXPECT_EQ(shell.exit_code(), 0);
  // Adopted by this process: reap it here.
  int status = 0;
  pid_t reaped = 0;
  (void)waits::until([&] { return (reaped = ::waitpid(helper, &status, WNOHANG)) != 0; });
  ASSERT_EQ(reaped, helper);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The parent must run as the helper's own user: a parent shell whose real
// user is another one is refused, the same chain with the same user accepted.
TEST_F(HelperProcess, RefusesAParentOfAnotherUser) {
  if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run the parent as another real user";
  // The shell (privileged mode keeps its effective root) runs the helper with
  // the real user 0, answers its challenge and ends with its status.
  const std::string script = R"(exec 9<&0
setpriv --ruid=0 "$0" --control-fd "$1" --parent $$ 0<&9 &
helper=$!
exec 9<&-
eval "exec $1>&-"
read -r greeting <&"$2" && printf '%s\n' "$greeting" >&"$2"
wait $helper
)";
  struct Case {
    const char* parent_user;
    std::optional<int> status;
  };
  for (const auto& c : {Case{"65534", 2}, Case{"0", 0}}) {
    SCOPED_TRACE(c.parent_user);
    Launch launch;
    launch.program = "/usr/bin/setpriv";
    launch.arguments = std::vector<std::string>{
        std::string("--ruid=") + c.parent_user, "/bin/sh", "-p", "-c", script, "HELPER", "FD", "APPFD"};
    launch.parents = {"/bin/sh"};
    launch.answer = false;
    auto shell = start(launch);
    if (c.status == 0) {
      shell.send_action(request(1, "permissions.status", Json::object()));
      EXPECT_EQ(shell.action_reply().at("id"), 1);
      shell.in.reset();
    }
    EXPECT_EQ(shell.exit_code(), c.status);
  }
}

// The desktop facilities: Screen Recording when an image of the X display can
// be read; without a display (or an accessibility bus) the answers are false
// and the helper goes on serving.
TEST_F(HelperProcess, DesktopProbesReadTheDisplayAndStayUpWithoutOne) {
  const auto xvfb = test_support::find_xvfb();
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
  const auto display = test_support::shared_display(*xvfb);
  ASSERT_TRUE(display) << display.error();

  struct Case {
    const char* name;
    std::vector<std::string> environment;
    bool screen_recording;
  };
  const Case cases[] = {
      {"with the display", {"PATH=/usr/bin:/bin", "TMPDIR=/tmp", "HOME=/", "DISPLAY=" + *display}, true},
      {"without a display", {"PATH=/usr/bin:/bin", "TMPDIR=/tmp", "HOME=/"}, false},
      {"with a display nobody serves", {"PATH=/usr/bin:/bin", "TMPDIR=/tmp", "HOME=/", "DISPLAY=:4242"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch;
    launch.environment = c.environment;
    launch.facilities = helper_info::Facilities::desktop;
    auto helper = start(launch);
    helper.send_action(request(1, "permissions.status", Json::object()));
    const auto status = helper.action_reply();
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.at("result").at("screenRecording"), c.screen_recording);
    EXPECT_EQ(status.at("result").at("accessibility"), false);
    // A request probes again; the helper still serves afterwards.
    helper.send_action(request(2, "permissions.request", {{"kind", "screenRecording"}}));
    EXPECT_EQ(helper.action_reply().at("result").at("screenRecording"), c.screen_recording);
    helper.send_control(request(3, "shutdown", Json::object()));
    EXPECT_EQ(helper.control_reply().at("id"), 3);
    EXPECT_EQ(helper.exit_code(), 0);
  }
}

// Accessibility: the bus named by AT_SPI_BUS_ADDRESS answers a ping.
TEST_F(HelperProcess, AccessibilityIsTheBusAnswering) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  support::process::Options bus;
  bus.executable = "/usr/bin/dbus-daemon";
  bus.arguments = {"--session", "--nofork", "--print-address=1", "--address=unix:tmpdir=" + scratch_.path().string()};
  bus.stdout_ = support::process::Stdio::pipe;
  bus.stderr_ = support::process::Stdio::null;
  auto daemon = support::process::spawn(bus);
  ASSERT_TRUE(daemon) << daemon.error();
  const auto out = daemon->take_stdout();
  std::string pending;
  const auto address = read_line(out.get(), pending);
  ASSERT_TRUE(address);

  Launch launch;
  launch.environment = {"PATH=/usr/bin:/bin", "TMPDIR=/tmp", "HOME=/", "AT_SPI_BUS_ADDRESS=" + *address};
  launch.facilities = helper_info::Facilities::desktop;
  auto helper = start(launch);
  helper.send_action(request(1, "permissions.status", Json::object()));
  const auto status = helper.action_reply();
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status.at("result").at("accessibility"), true);
  EXPECT_EQ(status.at("result").at("screenRecording"), false);
}

}  // namespace
