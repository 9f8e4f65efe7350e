/*
 * Starts real programs through the process layer and checks what the kernel and the child make of
 * it: environment, descriptors, signals, exit statuses, pipes and time limits. A test fills an
 * Options, hands it to spawn() for a Child it steers by hand, or to run() for the collected
 * output, and compares the outcome. Two helpers look at processes through /proc, which leaves a
 * status in place for the Child to collect. Tests that change signal handling, the signal mask or
 * the environment alter the whole test process, so they put the old state back before the first
 * assertion that could leave the test.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/process.hpp"
#include "tests/harness/test_paths.hpp"
#include "tests/harness/waits.hpp"

namespace {
using namespace std::chrono_literals;
using namespace support::process;

// Sets the program and its arguments and leaves each other option at its default, so a test shows
// just the settings it is about.
Options command(std::string exe, std::vector<std::string> args = {}) {
  Options o;
  o.executable = std::move(exe);
  o.arguments = std::move(args);
  return o;
}

// Allows ten seconds and 1 << 20 = 1048576 bytes of output. A run that fails is recorded as a test
// failure, and an empty Output comes back so the caller's comparisons still have something to
// read. A nonzero exit is no failure here: the caller checks the status itself.
Output run_ok(Options o) {
  auto out = run(std::move(o), 10s, 1 << 20);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
  return out.value_or(Output{});
}

// Reads whitespace-separated integers up to the end or the first word that is no number. The set
// drops order and repeats, so a comparison asks just which descriptors were open.
std::set<int> numbers(const std::string& text) {
  std::set<int> fds;
  std::istringstream in(text);
  for (int fd; in >> fd;) fds.insert(fd);
  return fds;
}

// A process that is gone or a zombie no longer runs anything.
bool gone(pid_t pid) {
  // Once a process has been reaped its /proc entry is missing, so the read fails and that failure
  // is the answer.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end. In "42 (a) b) Z 1" the last ')' is at index 8 and the state letter at 10. A line
  // too short to hold a state counts as still running.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls, because a process ends some time after the signal or the end of input that causes it.
// Looking does not reap, so a child seen as gone here can still give its status to its Child.
bool becomes_gone(pid_t pid) {
  return waits::until([&] { return gone(pid); });
}

TEST(Spawn, ChildSeesExactlyTheGivenEnvironment) {
  auto o = command("/usr/bin/env");
  // Setting the vector replaces the inherited environment as a whole: one more variable in the
  // child, or another order, would change the text compared below.
  o.environment = std::vector<std::string>{"A=1", "B=two words"};
  EXPECT_EQ(run_ok(o).stdout_text, "A=1\nB=two words\n");
}

TEST(Spawn, InheritsTheEnvironmentWhenNoneIsGiven) {
  ::setenv("ORVELLA_PROCESS_TEST", "inherited value", 1);
  // The name has no slash, so this start also goes through the PATH search. The line breaks on
  // both sides of the searched text make it match a whole line, not the tail of a longer name or
  // the start of a longer value.
  const auto out = run_ok(command("env"));
  ::unsetenv("ORVELLA_PROCESS_TEST");
  EXPECT_NE(out.stdout_text.find("\nORVELLA_PROCESS_TEST=inherited value\n"), std::string::npos);
}

TEST(Spawn, ReportsHowTheChildEnded) {
  // One of code and signal is set and the other empty, since a process either exits or is killed.
  // Comparing both catches a signal death reported as an exit code.
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    // In the kill scripts $$ is the shell's own pid, so the direct child dies of the signal itself
    // and does not exit with a code that stands for one.
    auto child = spawn(command("/bin/sh", {"-c", c.script}));
    ASSERT_TRUE(child.has_value()) << child.error();
    const auto status = child->wait();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
    // The kernel hands out a status once, so this second answer has to come from what the Child
    // kept.
    EXPECT_EQ(child->try_wait()->code, c.code) << "the status stays after reaping: " << c.script;
  }
}

// ended() looks without reaping: the status of a child that ended stays for
// try_wait, whatever looked first.
TEST(Spawn, EndedTellsOfTheEndWithoutTakingTheStatus) {
  auto options = command("/bin/sh", {"-c", "read -r line; exit 5"});
  // The pipe holds the child in its read for as long as the test keeps the write end, which makes
  // "still running" certain and not a matter of timing.
  options.stdin_ = Stdio::pipe;
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  auto input = child->take_stdin();
  EXPECT_FALSE(child->ended()) << "the child waits for its input";
  // Closing the write end gives the shell's read an end of input, and the script goes on to exit
  // 5.
  input.reset();
  // Waits until the child is a zombie, so the checks that follow cannot run ahead of its end.
  ASSERT_TRUE(becomes_gone(child->pid()));
  EXPECT_TRUE(child->ended());
  EXPECT_TRUE(child->ended()) << "looking twice takes nothing";
  const auto status = child->try_wait();
  ASSERT_TRUE(status.has_value()) << "ended() reaped the child";
  EXPECT_EQ(status->code, 5);
  EXPECT_TRUE(child->ended()) << "a reaped child has ended";
}

TEST(Spawn, FailuresToStartAreErrorsNotChildren) {
  struct Case {
    Options options;
    std::string error;
  };
  // The program itself exists, so the working directory is the one thing that can fail in this
  // case.
  auto missing_dir = command("/bin/true");
  missing_dir.working_directory = "/nonexistent-dir";
  // Each way to fail has its own text: a path with a slash is tried as it stands, a bare name is
  // searched for, a directory cannot be executed, and a bad working directory is told apart from a
  // bad program.
  const Case cases[] = {
      {command("/nonexistent/program"), "Failed to start /nonexistent/program: No such file or directory"},
      {command("no-such-program-anywhere"), "Failed to start no-such-program-anywhere: not found in PATH"},
      {command("/usr"), "Failed to start /usr: Permission denied"},
      {missing_dir, "Failed to start /bin/true: cannot enter the working directory: No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto child = spawn(c.options);
    ASSERT_FALSE(child.has_value()) << c.error;
    EXPECT_EQ(child.error(), c.error);
  }
  // waitpid gives -1 here when this process has no child at all; 0 would mean one still runs, and
  // a pid one that was just reaped. The check therefore needs earlier tests in the same process to
  // have reaped theirs.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a failed start leaves no child behind";
}

TEST(Spawn, RunsInTheWorkingDirectory) {
  auto o = command("/bin/pwd");
  o.working_directory = "/usr";
  EXPECT_EQ(run_ok(o).stdout_text, "/usr\n");
}

TEST(Spawn, ChildGetsOnlyStandardStreamsAndKeptDescriptors) {
  const int kept = ::open("/dev/null", O_RDONLY);      // no close-on-exec
  const int not_kept = ::open("/dev/null", O_RDONLY);  // no close-on-exec either
  // The expected set below names 0, 1 and 2 as the standard streams. If one of them were closed in
  // the test process, open would hand out its number and the set would mean something else.
  ASSERT_GE(kept, 3);
  ASSERT_GE(not_kept, 3);
  // Both descriptors would survive a plain exec, so the one missing from the helper's list shows
  // that starting a child closes whatever keep_fds does not name.
  auto o = command((test_support::bin_dir() / "list_fds").string());
  o.keep_fds = {kept};
  const auto out = run_ok(o);
  EXPECT_EQ(numbers(out.stdout_text), (std::set<int>{0, 1, 2, kept}));
  ::close(kept);
  ::close(not_kept);

  Options bad = command("/bin/true");
  bad.keep_fds = {1};
  EXPECT_FALSE(spawn(bad).has_value()) << "standard streams are set by Stdio, not kept";
}

TEST(Spawn, ChildDoesNotInheritBlockedOrIgnoredSignals) {
  // The application blocks SIGTERM on its main thread and ignores SIGPIPE; a
  // child must still die of both.
  sigset_t term, previous;
  // A blocked signal and an ignored one both stay so across exec, unless they are reset for the
  // child. Both sleeps are started while the two settings are in force.
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto terminated = spawn(command("/bin/sleep", {"30"}));
  auto piped = spawn(command("/bin/sleep", {"30"}));
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::signal(SIGPIPE, old_pipe);
  // The assertions wait until the mask and the SIGPIPE handler are back, because a failed one
  // returns at once and would leave them changed for later tests.
  ASSERT_TRUE(terminated.has_value()) << terminated.error();
  ASSERT_TRUE(piped.has_value()) << piped.error();
  ASSERT_TRUE(terminated->kill(SIGTERM).has_value());
  ASSERT_TRUE(piped->kill(SIGPIPE).has_value());
  EXPECT_EQ(terminated->wait()->signal, SIGTERM);
  EXPECT_EQ(piped->wait()->signal, SIGPIPE);
}

TEST(Wait, TimeLimitReportsStillRunningThenKillEndsIt) {
  auto child = spawn(command("/bin/sleep", {"30"}));
  ASSERT_TRUE(child.has_value()) << child.error();
  // The result has two layers: the outer one fails when waiting itself fails, the inner one is
  // empty when the time ran out with the child still running.
  const auto first = child->wait_for(20ms);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->has_value()) << "still running";
  EXPECT_FALSE(child->try_wait().has_value());
  ASSERT_TRUE(child->kill(SIGKILL).has_value());
  const auto second = child->wait_for(10s);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->signal, SIGKILL);
  // After reaping, the kernel may give the pid to another process, so a late kill has to succeed
  // without sending anything.
  EXPECT_TRUE(child->kill(SIGKILL).has_value()) << "signalling a reaped child does nothing";
}

TEST(Wait, OneThreadWaitsWhileAnotherKills) {
  auto child = spawn(command("/bin/sleep", {"30"}));
  ASSERT_TRUE(child.has_value()) << child.error();
  // Starts as an error, so the test cannot pass unless the waiter stores a result. The waiter
  // writes it and this thread reads it after the join.
  support::Result<ExitStatus> waited = support::fail("not waited");
  std::thread waiter([&] { waited = child->wait(); });
  // Two threads wait for one child, of which the kernel reports the end once. Both must return,
  // and neither may hold back the kill. A lost wakeup in the second would show as a join lasting
  // up to 30 seconds.
  std::thread second_waiter([&] { (void)child->wait_for(30s); });
  ASSERT_TRUE(child->kill(SIGTERM).has_value());
  waiter.join();
  second_waiter.join();
  ASSERT_TRUE(waited.has_value()) << waited.error();
  EXPECT_EQ(waited->signal, SIGTERM);
}

TEST(Wait, DestroyingARunningChildKillsAndReapsIt) {
  // Kept outside the block because the Child, and with it pid(), is gone when the check is made.
  pid_t pid = 0;
  {
    auto child = spawn(command("/bin/sleep", {"30"}));
    ASSERT_TRUE(child.has_value()) << child.error();
    pid = child->pid();
  }
  // Cleared so that the ECHILD below is known to come from this waitpid. A child killed but not
  // reaped would give its pid or 0 instead.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "already reaped";
}

TEST(Wait, AChildReapedElsewhereHasAnUnknownStatusNeverASuccess) {
  // With SIGCHLD ignored the kernel reaps children itself: waiting finds no
  // child (ECHILD). How it ended is lost, so the wait fails (a failing child
  // must never pass for a successful one) and ends instead of failing for ever.
  auto old = ::signal(SIGCHLD, SIG_IGN);
  // This program exits with a failure, so a lost status reported as success would be a plain lie.
  auto child = spawn(command("/bin/false"));
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto unknown = "the exit status of process " + std::to_string(child->pid()) +
                       " is unknown: it was reaped elsewhere (SIGCHLD may be ignored)";
  // The first wait meets ECHILD; the second must repeat the same error at once, since its limit is
  // 0 ms. run() is tried as well because it has to pass the error on and not return an Output.
  auto waited = child->wait();
  auto again = child->wait_for(0ms);
  auto ran = run(command("/bin/false"), 10s, 1024);
  ::signal(SIGCHLD, old);
  ASSERT_FALSE(waited.has_value()) << "ended with " << waited->describe();
  EXPECT_EQ(waited.error(), unknown);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), unknown);
  // An empty try_wait alone would read as "still running"; together with ended() being true it
  // means that the end is known and the status is not.
  EXPECT_FALSE(child->try_wait());
  EXPECT_TRUE(child->ended());
  EXPECT_TRUE(child->kill(SIGKILL).has_value()) << "no signal to a pid that is no longer the child's";
  ASSERT_FALSE(ran.has_value()) << "ran with " << ran->status.describe();
  EXPECT_NE(ran.error().find("is unknown: it was reaped elsewhere"), std::string::npos) << ran.error();
}

TEST(Wait, TheResetAtAProgramsStartGivesChildrenTheirStatusesBack) {
  auto old = ::signal(SIGCHLD, SIG_IGN);
  reset_child_signal();
  auto child = spawn(command("/bin/sh", {"-c", "exit 3"}));
  // A failed start is turned into the error of the wait, so SIGCHLD is restored on both paths
  // before anything is asserted.
  auto waited = child ? child->wait() : support::Result<ExitStatus>(support::fail(child.error()));
  ::signal(SIGCHLD, old);
  ASSERT_TRUE(waited.has_value()) << waited.error();
  EXPECT_EQ(waited->code, 3);
}

TEST(Wait, KillGroupReachesGrandchildren) {
  // The shell prints the pid of its background sleep and then waits, which keeps the group leader
  // alive while the test looks at the group.
  auto o = command("/bin/sh", {"-c", "sleep 30 & echo $!; wait"});
  o.new_process_group = true;
  o.stdout_ = Stdio::pipe;
  auto child = spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  LineReader lines(child->take_stdout(), 64);
  const auto line = lines.next(10s);
  ASSERT_TRUE(line.has_value() && line->kind == LineReader::Kind::line);
  const pid_t grandchild = std::stoi(line->text);
  EXPECT_EQ(::getpgid(grandchild), child->pid());

  ASSERT_TRUE(child->kill_group(SIGKILL).has_value());
  EXPECT_EQ(child->wait()->signal, SIGKILL);
  // The grandchild is not a child of this process, so waitpid cannot tell of its end and /proc is
  // asked. A zombie is enough, as whoever inherits it may reap it later.
  EXPECT_TRUE(becomes_gone(grandchild));

  // This child shares the group of the test process, so a group signal sent for it would hit the
  // test too; it has to be refused.
  auto plain = spawn(command("/bin/true"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->kill_group(SIGKILL).has_value()) << "no group of its own";
}

TEST(Wait, DieWithParentEndsTheChildWithTheSpawningThread) {
  // The Child is moved out of the thread, because its destructor kills as well. Left inside, it
  // would end the sleep by itself and the option would go untested.
  std::optional<Child> child;
  std::thread spawner([&] {
    auto o = command("/bin/sleep", {"30"});
    o.die_with_parent = true;
    auto spawned = spawn(o);
    if (spawned) child.emplace(std::move(*spawned));
  });
  spawner.join();
  ASSERT_TRUE(child.has_value());
  // The sleep lasts 30 seconds and the limit is 10, so an end within it comes from the signal tied
  // to the spawning thread.
  const auto status = child->wait_for(10s);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->signal, SIGKILL);
}

TEST(Pipes, StdinAndStdoutPipesCarryData) {
  auto o = command("/bin/cat");
  o.stdin_ = Stdio::pipe;
  o.stdout_ = Stdio::pipe;
  auto child = spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error();
  {
    // The test owns the end it takes. Unless it is closed, cat sees no end of input and the third
    // next() below has nothing to return. The last word has no line feed and still counts as a
    // line.
    auto in = child->take_stdin();
    ASSERT_TRUE(write_all(in.get(), "hello\nworld").has_value());
  }  // closing stdin ends cat
  LineReader lines(child->take_stdout(), 100);
  EXPECT_EQ(lines.next()->text, "hello");
  EXPECT_EQ(lines.next()->text, "world");
  EXPECT_EQ(lines.next()->kind, LineReader::Kind::end);
  EXPECT_TRUE(child->wait()->success());
  EXPECT_FALSE(child->take_stdin()) << "a pipe end is handed out once";
}

// Sockets in place of pipes carry the same bytes, but no other process can
// open them again through /proc/<pid>/fd (anyone of the user can a pipe).
TEST(Pipes, SocketStdioCarriesDataAndCannotBeReopenedThroughProc) {
  struct Case {
    const char* name;
    Stdio mode;
    bool reopenable;
  };
  for (const Case c : {Case{"pipe", Stdio::pipe, true}, Case{"socket", Stdio::socket, false}}) {
    SCOPED_TRACE(c.name);
    auto o = command("/bin/cat");
    o.stdin_ = c.mode;
    o.stdout_ = c.mode;
    auto child = spawn(o);
    ASSERT_TRUE(child.has_value()) << child.error();
    const auto fd_path = [&](int fd) { return "/proc/" + std::to_string(child->pid()) + "/fd/" + std::to_string(fd); };
    // Non-blocking, so that an open which would wait for the other side returns at once. Linux
    // refuses to open a socket through this path, which is the difference the case table expects.
    UniqueFd reopened_in(::open(fd_path(0).c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
    UniqueFd reopened_out(::open(fd_path(1).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    EXPECT_EQ(static_cast<bool>(reopened_in), c.reopenable);
    EXPECT_EQ(static_cast<bool>(reopened_out), c.reopenable);
    // For a pipe this is a second write end: as long as it stays open, closing the child's stdin
    // further down would not end cat.
    reopened_in.reset();
    reopened_out.reset();
    {
      auto in = child->take_stdin();
      ASSERT_TRUE(write_all(in.get(), "hello\n").has_value());
    }  // closing stdin ends cat
    LineReader lines(child->take_stdout(), 100);
    EXPECT_EQ(lines.next()->text, "hello");
    EXPECT_EQ(lines.next()->kind, LineReader::Kind::end);
    EXPECT_TRUE(child->wait()->success());
  }
}

// Feeds bytes through a pipe and collects what the reader makes of them.
std::vector<std::string> read_all(const std::string& bytes, std::size_t cap, LineReader::Overlong overlong) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Writes from its own thread, so input larger than the pipe holds can wait for the reader and
  // not block the test. Closing the descriptor is what tells the reader that the input is over.
  std::thread writer([&] {
    (void)write_all(fds[1], bytes);
    ::close(fds[1]);
  });
  LineReader reader(UniqueFd(fds[0]), cap, overlong);
  std::vector<std::string> seen;
  // Reading goes on after an error, which shows whether the reader finds the next line again. The
  // limit of 20 keeps a reader that fails each time from looping without end.
  for (int i = 0; i < 20; ++i) {
    const auto r = reader.next();
    if (!r) {
      seen.push_back("<error>");
      continue;
    }
    if (r->kind == LineReader::Kind::end) break;
    seen.push_back(r->text);
  }
  writer.join();
  return seen;
}

TEST(Pipes, LineReaderCapsLineLength) {
  using O = LineReader::Overlong;
  const std::string huge(20000, 'x');  // longer than one read
  struct Case {
    std::string bytes;
    std::size_t cap;
    O overlong;
    std::vector<std::string> seen;
  };
  // The cap counts the text without its line feed: with 4, "abcd" passes and "abcde" does not.
  // Under fail an overlong line costs one error and "ij" still follows; under end nothing comes
  // after the error. Empty lines count as lines, and empty input gives none.
  const Case cases[] = {
      {"ab\ncd\n", 4, O::fail, {"ab", "cd"}},
      {"abcd\n", 4, O::fail, {"abcd"}},
      {"last without feed", 40, O::fail, {"last without feed"}},
      {"\n\nx\n", 4, O::fail, {"", "", "x"}},
      {"ab\nabcde\nij", 4, O::fail, {"ab", "<error>", "ij"}},
      {"ab\nabcde\nij", 4, O::end, {"ab", "<error>"}},
      {"a\n" + huge + "\nb\n", 100, O::fail, {"a", "<error>", "b"}},
      {"a\n" + huge, 100, O::fail, {"a", "<error>"}},
      {"a\n" + huge + "\nb\n", 100, O::end, {"a", "<error>"}},
      {"", 4, O::fail, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(c.bytes, c.cap, c.overlong), c.seen) << c.bytes.substr(0, 20);
  }
}

TEST(Pipes, LineReaderTimesOutAndKeepsPartialLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Held open for the whole test, so silence means a time-out and not the end of input.
  UniqueFd write_end(fds[1]);
  LineReader reader(UniqueFd(fds[0]), 100);
  EXPECT_EQ(reader.next(10ms)->kind, LineReader::Kind::timed_out);
  ASSERT_TRUE(write_all(write_end.get(), "par").has_value());
  // The three bytes already read have to stay in the reader across this time-out; a reader that
  // dropped them would return "tial" below.
  EXPECT_EQ(reader.next(10ms)->kind, LineReader::Kind::timed_out);
  ASSERT_TRUE(write_all(write_end.get(), "tial\n").has_value());
  const auto line = reader.next(10s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->kind, LineReader::Kind::line);
  EXPECT_EQ(line->text, "partial");
}

TEST(Run, CapturesBothStreamsAndTheStatus) {
  const auto out = run_ok(command("/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}));
  EXPECT_EQ(out.stdout_text, "out\n");
  EXPECT_EQ(out.stderr_text, "err\n");
  EXPECT_EQ(out.status.code, 4);
  EXPECT_FALSE(out.timed_out);
}

TEST(Run, OutputIsBounded) {
  // 300000 bytes exceed both the cap and what a pipe holds by default, so run() has to go on
  // reading and discarding after byte 1000. Otherwise head would block and the shell would not get
  // to its last echo. The cap holds for each stream by itself.
  const auto out = run(command("/bin/sh", {"-c", "head -c 300000 /dev/zero; echo done >&2"}), 10s, 1000);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text.size(), 1000u);
  EXPECT_TRUE(out->stdout_truncated);
  EXPECT_EQ(out->stderr_text, "done\n");
  EXPECT_FALSE(out->stderr_truncated);
  EXPECT_TRUE(out->status.success());
}

TEST(Run, TimeLimitKillsTheChildAndSaysSo) {
  struct Case {
    const char* script;
    bool own_group;
  };
  // The second child closes its output but stays; the third leaves a
  // grandchild holding the pipe, which only a group kill ends.
  const Case cases[] = {
      {"echo started; exec sleep 30", false},
      {"exec >&- 2>&-; sleep 30", false},
      {"sleep 30 & wait", true},
  };
  for (const auto& c : cases) {
    auto o = command("/bin/sh", {"-c", c.script});
    o.new_process_group = c.own_group;
    // Running out of time is a result and not an error: the Output comes back with timed_out set
    // and the status of the killed shell.
    const auto out = run(o, 100ms, 1000);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(out->timed_out) << c.script;
    EXPECT_EQ(out->status.signal, SIGKILL) << c.script;
  }
}

TEST(Environment, SetVariableReplacesEveryEarlierEntry) {
  // AB is there to show that whole names are compared and not prefixes. Both A entries go, the
  // rest keep their order, and the new value is appended.
  std::vector<std::string> env{"A=1", "PATH=/bin", "A=2", "AB=3"};
  set_variable(env, "A", "new");
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "AB=3", "A=new"}));
  EXPECT_EQ(get_variable(env, "A"), "new");
  EXPECT_EQ(get_variable(env, "AB"), "3");
  EXPECT_FALSE(get_variable(env, "B").has_value());
}

}  // namespace
