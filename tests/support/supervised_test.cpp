// A supervised child on the runtime: asynchronous pipes, the exit awaited on a
// pidfd, line reading and line channels, and what its owner's stop leaves.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/write.hpp>

#include "support/process_supervised.hpp"
#include "tests/harness/waits.hpp"

namespace supervised_test {
namespace {

using namespace std::chrono_literals;
using support::process::Line;
using support::process::LineChannel;
using support::process::LongLine;
using support::process::Pipe;
using support::process::PipeLines;
using support::process::Supervised;

const std::chrono::milliseconds kLimit = waits::bound();

// The script travels as one argument after -c, so it needs no quoting beyond the shell's own.
// Standard streams stay at the defaults of Options; a test that reads the output asks for a pipe
// itself.
support::process::Options shell(std::string script) {
  support::process::Options options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", std::move(script)};
  return options;
}

// Runs `task` on the runtime within the limit; fails the test when it takes longer.
template <class T>
T finish(runtime::Task<T> task) {
  // An empty result means the limit passed first. The throw below is how that fails the test,
  // since a function returning T cannot use a fatal assertion.
  auto limited = runtime::block_on(runtime::with_timeout(support::Clock::system(), kLimit, std::move(task)));
  if (!limited) throw std::runtime_error("the task did not end in time");
  return std::move(*limited);
}

// Every line until the end, or the error that ended them.
runtime::Task<std::vector<support::Result<Line>>> every_line(PipeLines& lines) {
  // The task keeps a reference to the reader, so the caller's PipeLines must outlive it.
  std::vector<support::Result<Line>> out;
  for (;;) {
    auto next = lines.next();
    auto line = co_await std::move(next);
    // Two layers are told apart here: a failed result is an error, while a good result holding an
    // empty optional is the end of the stream.
    if (line && !*line) break;
    // The error is stored as the last element before the loop stops, so a caller sees the lines
    // that came before it as well.
    out.push_back(line ? support::Result<Line>(std::move(**line)) : support::Result<Line>(support::fail(line.error())));
    if (!line) break;
  }
  co_return out;
}

// A zombie keeps its /proc entry until its parent waits for it, so a missing entry shows that the
// child was collected and not merely that it died.
bool reaped(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Neither gone nor a zombie (an orphan's zombie is its new parent's to collect).
bool runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may itself hold spaces or parentheses, so the last ')' is the one that
  // ends it, and the state letter stands two characters further on. In "42 (sh) Z 1" the ')' is at
  // index 6 and the 'Z' at index 8.
  const auto close = line.rfind(')');
  // A line without a readable state counts as running, so an odd stat line cannot make a check for
  // a dead process pass.
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// This process's threads by id, each with its name.
std::map<std::string, std::string> threads_now() {
  std::map<std::string, std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and this read. Its name is then left empty, but its id
    // is still recorded.
    std::getline(comm, name);
    out.emplace(task.path().filename().string(), name);
  }
  return out;
}

// The threads of `now` that `before` did not have, as "id (name)".
std::string started_since(const std::map<std::string, std::string>& before) {
  // Threads are compared by id alone; the name is there to make a failed test's message useful.
  std::string out;
  for (const auto& [id, name] : threads_now())
    if (!before.contains(id)) out += (out.empty() ? "" : ", ") + id + " (" + name + ")";
  return out;
}

// Bytes written into a pipe that the reader has not taken yet.
int unread(int fd) {
  int bytes = 0;
  // A failed call gives -1, which cannot be mistaken for the 0 of an emptied pipe.
  return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

TEST(SupervisedLines, LinesComeWholeHoweverTheBytesArrive) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    bool last_cut_off = false;  // the stream ended before the last line's line feed
  };
  // In the third case "abc" is held over, "d\nef" completes "abcd" and leaves "ef", and "\ng\n"
  // then ends "ef" and brings "g" whole.
  const Case cases[] = {
      {"one line in three reads", {"hel", "lo wor", "ld\n"}, {"hello world"}},
      {"two lines and a half in one read", {"a\nb\nc", "\n"}, {"a", "b", "c"}},
      {"a line feed after a long start, then two lines in one read", {"abc", "d\nef", "\ng\n"}, {"abcd", "ef", "g"}},
      {"empty lines and a last line without its line feed", {"\n", "\nx", "yz"}, {"", "", "xyz"}, true},
      {"a carriage return is kept for the owner", {"dos\r", "\n"}, {"dos\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    // A child that inherited the write end would hold the stream open after the reset below, and
    // the reader would not see its end.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    support::UniqueFd write_end(fds[1]);
    auto executor = runtime::executor();
    PipeLines lines(Pipe(executor, fds[0]), 64);
    auto [done_tx, done_rx] = runtime::oneshot<std::vector<support::Result<Line>>>();
    // The reader runs on the runtime while this thread writes the pieces, and hands back all its
    // lines at once through the oneshot.
    runtime::spawn(
        [&lines, done = std::move(done_tx)]() mutable -> runtime::Task<void> {
          auto all = every_line(lines);
          done.send(co_await std::move(all));
        },
        "read lines");
    // Each piece is taken by the reader before the next is written.
    for (const auto& piece : c.pieces) {
      // If two pieces lay in the pipe together, one read could take both and the split under test
      // would be lost. The wait's own result is dropped because the assertion after it checks the
      // same condition.
      ASSERT_TRUE(support::write_all(write_end.get(), piece).has_value());
      (void)waits::until([&] { return unread(write_end.get()) == 0; });
      ASSERT_EQ(unread(write_end.get()), 0);
    }
    // Closing the write end gives the reader its end of stream; every_line does not finish without
    // it.
    write_end.reset();
    const auto got = finish(done_rx.recv());
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> texts;
    for (const auto& line : *got) {
      ASSERT_TRUE(line.has_value()) << line.error();
      EXPECT_FALSE(line->cut);
      // Taken before the push, so size plus one is this line's position. In the "xyz" case two
      // texts are stored when the third of three lines is reached, and that line must be
      // unterminated.
      const bool last = texts.size() + 1 == got->size();
      EXPECT_EQ(line->terminated, !(last && c.last_cut_off)) << line->text;
      texts.push_back(line->text);
    }
    EXPECT_EQ(texts, c.lines);
  }
}

TEST(SupervisedLines, AnOverlongLineIsAnErrorOrCutNeverHeldWhole) {
  // 100 KiB without a line feed, then a short line: the reader never holds
  // more than its limit and one read.
  auto options = shell("head -c 102400 /dev/zero | tr '\\0' x; echo; echo after");
  options.stdout_ = support::process::Stdio::pipe;
  for (const auto mode : {LongLine::fail, LongLine::cut}) {
    SCOPED_TRACE(mode == LongLine::fail ? "fail" : "cut");
    auto child = Supervised::start(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    // Held in an optional so that the reader, and the pipe end it owns, can be destroyed before
    // the child is awaited.
    std::optional<PipeLines> lines(std::in_place, child->take_stdout(), 1000, mode);
    const auto got = finish(every_line(*lines));
    if (mode == LongLine::fail) {
      // every_line stops at the first error, so the overlong line leaves a single element and
      // "after" is not delivered.
      ASSERT_EQ(got.size(), 1u);
      ASSERT_FALSE(got[0].has_value());
      EXPECT_EQ(got[0].error(), "line longer than 1000 bytes");
      auto after = lines->next();
      const auto end = finish(std::move(after));
      ASSERT_TRUE(end.has_value());
      EXPECT_FALSE(end->has_value()) << "the reader is at its end after the error";
    } else {
      // The first 1000 bytes are kept and the other 101400 are dropped up to the line feed, so the
      // next line starts cleanly at "after".
      ASSERT_EQ(got.size(), 2u);
      ASSERT_TRUE(got[0].has_value() && got[1].has_value());
      EXPECT_TRUE(got[0]->cut);
      EXPECT_EQ(got[0]->text, std::string(1000, 'x'));
      EXPECT_EQ(got[1]->text, "after");
      EXPECT_FALSE(got[1]->cut);
    }
    lines.reset();  // a writer still writing meets a closed pipe
    // Checks that the child could be awaited, not how it ended: in the fail mode its writer may
    // have been cut short by the closed pipe.
    EXPECT_TRUE(finish(child->wait()).has_value());
  }
}

TEST(SupervisedExit, OutputWrittenBeforeTheExitIsAllThereAfterIt) {
  // About 40 KiB: it fits the pipe, so the child ends before anything is read.
  auto options = shell("seq 1 8000");
  options.stdout_ = support::process::Stdio::pipe;
  auto child = Supervised::start(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  PipeLines lines(child->take_stdout(), 64);
  // The output is 18 + 270 + 3600 + 35005 = 38893 bytes, and a Linux pipe holds 65536 by default,
  // so the child can exit with nobody reading. This awaits the exit without collecting the status,
  // which is why reap can still return it at the end.
  const auto exited = finish(child->exited());
  ASSERT_TRUE(exited.has_value()) << exited.error();
  const auto got = finish(every_line(lines));
  ASSERT_EQ(got.size(), 8000u);
  EXPECT_EQ(got.front()->text, "1");
  EXPECT_EQ(got.back()->text, "8000");
  const auto status = child->reap();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

TEST(SupervisedExit, TheStatusSaysHowTheChildEnded) {
  struct Case {
    const char* script;
    std::optional<int> kill;  // a signal sent by the owner
    std::optional<int> code;
    std::optional<int> signal;
  };
  // Each ending fills either code or signal and leaves the other empty. The last script uses exec
  // so that sleep takes the shell's place: the signal then hits sleep itself, and no sleeping
  // process is left behind.
  const Case cases[] = {
      {"exit 0", std::nullopt, 0, std::nullopt},
      {"exit 3", std::nullopt, 3, std::nullopt},
      {"kill -TERM $$", std::nullopt, std::nullopt, SIGTERM},
      {"exec sleep 60", SIGKILL, std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = Supervised::start(shell(c.script));
    ASSERT_TRUE(child.has_value()) << child.error();
    if (c.kill) {
      ASSERT_TRUE(child->child().kill(*c.kill).has_value());
    }
    const auto status = finish(child->wait());
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->signal, c.signal);
    EXPECT_TRUE(reaped(child->pid()));
    // Asked after the wait above has already collected the child, so there is no exit left to
    // happen and the call has to return from what is known.
    const auto again = finish(child->exited());
    EXPECT_TRUE(again.has_value()) << "a reaped child's exit is awaited at once";
  }
}

TEST(SupervisedChannel, ASocketPairCarriesLinesBothWays) {
  auto pair = support::process::socket_pair();
  ASSERT_TRUE(pair.has_value()) << pair.error();
  auto& [mine, theirs] = *pair;
  // The number is written into the script, so the child must have the socket under the same
  // number; keep_fds below carries it across.
  const auto fd = std::to_string(theirs.get());
  // The child answers every line on its descriptor, and ends when the input does.
  auto options = shell("while read -r line <&" + fd + "; do echo \"got $line\" >&" + fd + "; done");
  options.keep_fds = {theirs.get()};
  auto child = Supervised::start(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  // While this process held its copy of the child's end, the child's exit would not close that
  // end, and the last receive would wait until the limit.
  theirs.reset();
  LineChannel channel(Pipe(child->executor(), mine.release()), {.max_line = 100, .capacity = 2});

  // The lambda is called at once, and its temporary lives until finish returns. The coroutine
  // needs that, since it reaches channel through the lambda's captures.
  const auto answers = finish([&]() -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    // All three lines are sent before the first receive, one more than the capacity of 2.
    for (const auto* text : {"one", "two", "three"}) {
      auto send = channel.send(text);
      EXPECT_TRUE((co_await std::move(send)).has_value());
    }
    for (int i = 0; i < 3; ++i) {
      auto next = channel.receive();
      auto line = co_await std::move(next);
      EXPECT_TRUE(line.has_value() && line->has_value());
      if (line && *line) out.push_back(**line);
    }
    // Ends the child's input: its read fails, the loop and the shell end, and with them the last
    // copy of the far end. The receive that follows sees that as an empty optional.
    channel.close_output();
    auto next = channel.receive();
    auto end = co_await std::move(next);
    EXPECT_TRUE(end.has_value() && !end->has_value()) << "the child's end closes the way in";
    co_return out;
  }());
  EXPECT_EQ(answers, (std::vector<std::string>{"got one", "got two", "got three"}));
  const auto status = finish(child->wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);

  // The output is already closed here, yet the first two texts are refused for their content, so
  // the content is checked before the closed state. The second is 101 bytes against a limit of
  // 100.
  const auto refused = finish([&]() -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& text : {std::string("two\nlines"), std::string(101, 'x'), std::string("after the close")}) {
      auto send = channel.send(text);
      auto sent = co_await std::move(send);
      out.push_back(sent ? "sent" : sent.error());
    }
    co_return out;
  }());
  EXPECT_EQ(refused, (std::vector<std::string>{"a line cannot hold a line feed", "line longer than 100 bytes",
                                               "the output is closed"}));
}

TEST(SupervisedChannel, AnOverlongLineFromThePeerReachesTheOwnerAsAnError) {
  auto options = shell("echo short; head -c 5000 /dev/zero | tr '\\0' y; echo; echo never");
  options.stdout_ = support::process::Stdio::pipe;
  auto child = Supervised::start(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  // Input and output are separate pipes here. The one for output is built from the executor alone,
  // as this test sends nothing.
  LineChannel channel(child->take_stdout(), Pipe(child->executor()), {.max_line = 100, .capacity = 4});
  const auto got = finish([&]() -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto next = channel.receive();
      auto line = co_await std::move(next);
      if (!line) {
        out.push_back("error: " + line.error());
        // Receives again on purpose, to show that the end follows the error. If the error came
        // back each time, the loop would run until the limit in finish.
        continue;
      }
      if (!*line) break;
      out.push_back(**line);
    }
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"short", "error: line longer than 100 bytes"}));
  EXPECT_TRUE(finish(child->wait()).has_value());
}

TEST(SupervisedStop, AStoppedOwnerLeavesNoZombieNoThreadAndNoTask) {
  // Started before the snapshot, so that the runtime's own threads belong to the baseline and do
  // not count as new.
  runtime::start();
  const auto threads = threads_now();
  auto options = shell("sleep 60 & echo $!; wait");
  options.stdout_ = support::process::Stdio::pipe;
  // The shell starts sleep in the background and prints its id. A group of their own lets the stop
  // reach both processes, not just the shell.
  options.new_process_group = true;
  auto child = Supervised::start(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  const pid_t pid = child->pid();

  // An attached reader that only ends when it is stopped: its sender goes with it.
  auto [alive_tx, alive_rx] = runtime::watch<int>(0);
  auto [first_tx, first_rx] = runtime::oneshot<std::string>();
  // The lambda captures nothing and takes what it needs as parameters. These are moved into the
  // coroutine's frame and live as long as the task, even after the lambda itself is gone.
  child->attach(
      [](Pipe out, runtime::OneshotSender<std::string> first, runtime::WatchSender<int>) -> runtime::Task<void> {
        PipeLines lines(std::move(out), 64);
        auto next = lines.next();
        auto line = co_await std::move(next);
        // "none" stands for an error or an early end, and fails the digits check below before stoi
        // can throw on it.
        first.send(line && *line ? (*line)->text : "none");
        auto rest = lines.next();  // waits for as long as the group lives
        co_await std::move(rest);
      }(child->take_stdout(), std::move(first_tx), std::move(alive_tx)),
      "test reader");
  const auto first = finish(first_rx.recv());
  ASSERT_TRUE(first.has_value() && !first->empty() && first->find_first_not_of("0123456789") == std::string::npos);
  const auto grandchild = static_cast<pid_t>(std::stoi(*first));

  child->stop();
  // Checked with no wait in between, so stop must have collected the shell by the time it returns.
  EXPECT_TRUE(reaped(pid)) << "the leader is collected at the stop";
  // changed gives false once the sender is destroyed. The sender lives in the attached task's
  // frame, so this shows that the frame is gone.
  EXPECT_FALSE(finish(alive_rx.changed())) << "the attached task ended with the stop";
  (void)waits::until([&] { return !runs(grandchild); });
  // The shell was the parent of sleep, not this process, so stop cannot collect it here. That is
  // why its end is polled for, and why a zombie is accepted as ended.
  EXPECT_FALSE(runs(grandchild)) << "what it started goes with its group";
  // A short-lived thread started elsewhere in the process ends; one the
  // supervision started would stay.
  (void)waits::until([&] { return started_since(threads).empty(); });
  EXPECT_EQ(started_since(threads), "") << "a supervised child starts no thread";
}

}  // namespace
}  // namespace supervised_test
