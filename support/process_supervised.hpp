// A child process supervised on an executor (a strand of the runtime unless
// the caller gives another): its pipes as asynchronous descriptors, its exit
// awaited on a pidfd in the event loop, and bounded line channels.
//
//   auto child = TRY(support::process::Supervised::start(options));   // stdout_ = Stdio::pipe
//   support::process::PipeLines lines(child.take_stdout(), 64 * 1024);
//   while (auto line = co_await lines.next()) { ... }                 // Result<optional<Line>>
//   auto status = co_await child.wait();
//
// Nothing here starts a thread. The tasks a child's owner attaches (readers,
// writers) run on the child's executor and end when the owner stops: `stop`
// (or the destructor) cancels them, kills the child (its whole group when it
// has one of its own) unless it has ended, and reaps it.
//
// Every descriptor made here is close-on-exec: no other child inherits one. A
// descriptor meant for the child (a socket pair end) goes through
// Options::keep_fds.
//
// Writes to a pipe whose reader has gone raise SIGPIPE unless the process
// ignores it (the application does); line channels over sockets never do.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "support/channel.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace support::process {

using Pipe = boost::asio::posix::stream_descriptor;

class Supervised {
 public:
  // Starts the child as `spawn` does and watches it on `executor`; fails as
  // spawn does, or with "Failed to start <executable>: cannot watch the
  // process: <reason>" when the kernel gives no pidfd (the child is then
  // killed and reaped).
  static Result<Supervised> start(const Options& options, boost::asio::any_io_executor executor);
  // The same on a new strand of the runtime.
  static Result<Supervised> start(const Options& options);

  Supervised(Supervised&&) noexcept;
  Supervised& operator=(Supervised&&) noexcept;
  Supervised(const Supervised&) = delete;
  Supervised& operator=(const Supervised&) = delete;
  ~Supervised();  // stop()

  pid_t pid() const;
  // The synchronous handle: signals, try_wait, wait_for.
  Child& child();
  const boost::asio::any_io_executor& executor() const;

  // The parent ends of the pipes asked for, bound to the executor; not open
  // after the first take or when that stream was not a pipe.
  Pipe take_stdin();
  Pipe take_stdout();
  Pipe take_stderr();

  // Completes once the child has ended. It is not reaped yet: its id and its
  // process group stay reserved, so the rest of the group can still be
  // signalled before `reap`. Completes at once when it was reaped already.
  runtime::Task<Status> exited();
  // The status of a child that has ended (after `exited`), reaping it.
  Result<ExitStatus> reap();
  // exited, then reap.
  runtime::Task<Result<ExitStatus>> wait();

  // Runs `task` on the child's executor until it ends or the owner stops; an
  // exception that leaves it (other than the stop) is logged as runtime::spawn
  // logs one.
  void attach(runtime::Task<void> task, std::string name);
  // Cancels the attached tasks, kills a child that has not ended (its group
  // when it has one of its own) and reaps it. Later calls do nothing.
  void stop();

 private:
  struct State;
  explicit Supervised(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// ---- lines --------------------------------------------------------------------

struct Line {
  std::string text;        // without its line feed
  bool cut = false;        // the line was longer than the limit: these are its first bytes
  bool terminated = true;  // false: the stream ended before its line feed
};

// What an over-long line does.
enum class LongLine {
  fail,  // the error "line longer than N bytes"; the reader is at its end afterwards
  cut,   // its first N bytes come as a Line with `cut` set; the rest is skipped
};

// Reads lines from an asynchronous descriptor; holds at most the limit and one
// read's bytes (8 KiB) of an unfinished line.
class PipeLines {
 public:
  PipeLines(Pipe pipe, std::size_t max_line, LongLine long_line = LongLine::fail);

  // The next line; nullopt at the end of the stream (a last line without a
  // line feed still comes first). A read failure is the error "cannot read:
  // <reason>" and the end. Cancelling the wait keeps what was read.
  runtime::Task<Result<std::optional<Line>>> next();

 private:
  Pipe pipe_;
  LineBuffer lines_;
  LongLine long_line_;
  bool eof_ = false;
  bool finished_ = false;
};

struct LineLimits {
  std::size_t max_line = 64 * 1024;  // bytes, line feed not counted
  std::size_t capacity = 64;         // lines waiting each way
};

// Lines both ways: what arrives on `input` waits in a queue of `capacity` lines
// (reading pauses while it is full, so the peer waits; an over-long line is an
// error the owner receives, then the end), and lines sent go out on `output` in
// order, at most `capacity` of them waiting. A pipe that is not open leaves its
// way unused. Both tasks run on the pipes' executor and end with the channel.
class LineChannel {
 public:
  LineChannel(Pipe input, Pipe output, LineLimits limits);
  // Both ways over one socket (a socket pair end).
  LineChannel(Pipe socket, LineLimits limits);
  LineChannel(LineChannel&&) noexcept;
  LineChannel& operator=(LineChannel&&) noexcept;
  ~LineChannel();  // stops both tasks; lines not yet written are dropped

  // The next line; nullopt at the end; an error for an over-long line or a
  // failed read (the end follows).
  runtime::Task<Result<std::optional<std::string>>> receive();
  // Queues one line (without a line feed, at most max_line bytes), waiting
  // while `capacity` lines wait; an error once the output has failed or closed.
  runtime::Task<Status> send(std::string line);
  // Ends the output once the lines sent are written: the peer reads its end.
  void close_output();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A connected pair of stream sockets, both close-on-exec: one end for this
// process, one to pass to a child through Options::keep_fds.
Result<std::pair<UniqueFd, UniqueFd>> socket_pair();

}  // namespace support::process
