// Child processes, started through one options struct and always reaped.
//
//   support::process::Options options;
//   options.executable = "/usr/bin/env";
//   options.environment = {"A=1"};
//   options.stdout_ = support::process::Stdio::pipe;
//   auto child = TRY(support::process::spawn(options));
//   support::process::LineReader lines(child.take_stdout(), 4096);
//
// A child receives descriptors 0, 1 and 2 (as pipes, sockets, /dev/null or
// this process's own) and the descriptors listed in `keep_fds`, at the same numbers;
// every other descriptor is closed before the program starts. Its signal mask
// is cleared and every signal disposition reset to the default, so a child never
// inherits the blocked or ignored signals of this process.
//
// A Child that is destroyed while its process still runs kills it (its whole
// group when it has one of its own) and reaps it; no zombie is left behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/fd.hpp"
#include "support/result.hpp"

namespace support::process {

using support::UniqueFd;
using support::write_all;

enum class Stdio {
  inherit,  // the child shares this process's descriptor
  null,     // /dev/null
  pipe,     // a pipe whose other end the Child hands out (take_stdin/stdout/stderr)
  socket,   // the same with a connected stream socket pair, which no other process
            // can open again through /proc/<pid>/fd (a pipe it can)
};

struct Options {
  // A path, or a bare name looked up in the PATH of the child's environment
  // (this process's PATH when the environment is inherited).
  std::filesystem::path executable;
  // argv[1..]; argv[0] is the executable as given.
  std::vector<std::string> arguments;
  // The child's whole environment as "NAME=value" entries; unset: inherit this
  // process's environment as it is when spawn is called.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::filesystem::path> working_directory;
  Stdio stdin_ = Stdio::null;
  Stdio stdout_ = Stdio::inherit;
  Stdio stderr_ = Stdio::inherit;
  // Descriptors (3 and above) passed on to the child at the same numbers.
  std::vector<int> keep_fds;
  // Start the child in a process group of its own (it becomes the leader).
  bool new_process_group = false;
  // Ask the kernel to SIGKILL the child when the thread that spawned it ends.
  // Spawn from a thread that lives as long as the child should (the kernel
  // watches the spawning thread, not the whole process).
  bool die_with_parent = false;
};

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
  std::string describe() const;  // "exit status 3", "killed by signal 9"
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills a still-running child (its group when it has its own) and reaps it.
  ~Child();

  pid_t pid() const;
  bool has_own_group() const;

  // The parent ends of the pipes (or sockets) asked for; empty after the first
  // take or when that stream was neither.
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Waits at most `timeout` for the child to end; nullopt: still running.
  // A child that has ended is reaped here; later calls give the same status.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Waits without a time limit (for children that are known to end).
  Result<ExitStatus> wait();
  // A child reaped by someone else (the kernel does so while SIGCHLD is
  // ignored) has no status to give: wait and wait_for fail with "the exit
  // status of process <pid> is unknown: it was reaped elsewhere (SIGCHLD may be
  // ignored)", it counts as ended, and nothing is sent to its pid again.
  // Every program of ours resets SIGCHLD to its default at its start
  // (`reset_child_signal`).
  //
  // The status when the child has ended already, without waiting (none too
  // when it is unknown).
  std::optional<ExitStatus> try_wait();
  // Whether the child has ended: reaped already, or ready to be (it is left
  // for try_wait or wait to reap), without waiting.
  bool ended();

  // Sends a signal to the child; nothing happens once it has been reaped.
  Status kill(int signal);
  // Sends a signal to the child's process group (only with new_process_group);
  // the group may outlive its leader, so this works after the leader is reaped.
  Status kill_group(int signal);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  friend Result<Child> spawn(const Options& options);
  std::unique_ptr<State> state_;
};

// Gives SIGCHLD its default disposition, as the start of every program of
// ours does: a program started with SIGCHLD ignored (a parent may leave it so
// across exec) would have its children reaped by the kernel, their statuses lost.
void reset_child_signal();

// Starts the child. Fails with "Failed to start <executable>: <reason>" when
// the program cannot be found or executed (the failed child is reaped).
Result<Child> spawn(const Options& options);

// The lines in the bytes read so far, shared by the line readers: it holds at
// most the limit and the last read of an unfinished line.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line) : max_line_(max_line) {}

  struct Taken {
    std::string text;   // the line without its line feed; its first max_line bytes when over
    bool over = false;  // longer than the limit: the rest of it is skipped
  };
  void append(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole line, or the start of an over-long one; nullopt: more bytes are needed.
  std::optional<Taken> take();
  // At the end of the stream: the last line when it had no line feed.
  std::optional<std::string> finish();
  std::size_t max_line() const { return max_line_; }

 private:
  std::size_t max_line_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // the bytes before this hold no line feed
  bool skipping_ = false;    // inside the rest of an over-long line
};

// Reads lines from a descriptor, each at most `max_line` bytes (line feed not
// counted). What an over-long line does is the caller's choice.
class LineReader {
 public:
  enum class Overlong {
    fail,  // report it as an error, skip the rest of it, go on with the next line
    end,   // report it as an error, then the reader is at its end
  };
  enum class Kind { line, end, timed_out };
  struct Read {
    Kind kind;
    std::string text;  // the line without its line feed (Kind::line)
  };

  LineReader(UniqueFd fd, std::size_t max_line, Overlong overlong = Overlong::fail);

  // The next line; Kind::end at the end of the stream (a last line without a
  // line feed is still returned first). With a timeout, Kind::timed_out when
  // no whole line came in time; the bytes read so far are kept for the next call.
  Result<Read> next(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  UniqueFd fd_;
  LineBuffer lines_;
  Overlong overlong_;
  bool eof_ = false;
  bool finished_ = false;
};

struct Output {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;  // more than max_output bytes came; the rest was dropped
  bool stderr_truncated = false;
  bool timed_out = false;  // killed at the time limit
};

// Runs a short-lived child to its end with its standard output and error
// captured (each kept up to `max_output` bytes) and standard input from
// /dev/null. At the time limit the child (its group when it has one) is killed,
// reaped, and the result says timed_out.
Result<Output> run(Options options, std::chrono::milliseconds timeout, std::size_t max_output);

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();
// Sets NAME to value in an environment list, replacing an earlier entry.
void set_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value);
// The value of NAME in an environment list.
std::optional<std::string> get_variable(const std::vector<std::string>& environment, std::string_view name);

}  // namespace support::process
