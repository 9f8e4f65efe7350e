/*
 * Drives one external tool from start to exit on the calling thread, and separately checks a
 * header file on disk. `run` starts the tool, attaches a reader to its output, writes the input
 * and then runs a private event loop, on which `finish` turns the exit and the captured bytes into
 * one result. The reader hands its bytes to `finish` through a one-shot channel. Failures come
 * back as the fixed messages of the header, not as the tool's own error text.
 */
#include "platform/volume/volume.hpp"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <array>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/process_supervised.hpp"

namespace platform::volume {

namespace {

using support::fail;

// What the output reader hands back.
struct Output {
  std::string bytes;
  bool read_error = false;
  // Once set, `bytes` is incomplete and `finish` refuses it, so a truncated answer is never
  // returned as a whole one.
  bool too_long = false;
};

runtime::Task<void> read_to_end(support::process::Pipe pipe, runtime::OneshotSender<Output> done,
                                std::size_t max_bytes) {
  Output output;
  std::array<char, 16384> buffer;
  for (;;) {
    boost::system::error_code ec;
    const auto n = co_await pipe.async_read_some(boost::asio::buffer(buffer),
                                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::eof) break;
    if (ec == boost::asio::error::operation_aborted) co_return;  // stopped: the sender goes unsent
    if (ec) {
      output.read_error = true;
      break;
    }
    // Checked before appending, so `bytes` never grows past the limit. With a limit of 10 and 8
    // bytes held, a read of 4 is dropped because 12 > 10; a read of 2 still fits.
    if (output.bytes.size() + n > max_bytes) {
      output.too_long = true;
      continue;  // keep draining so the tool never blocks on a full pipe
    }
    output.bytes.append(buffer.data(), n);
  }
  done.send(std::move(output));
}

// Writes the input with SIGPIPE held back for this thread only, so a tool that
// closed its input early is a write error, never the end of this process.
bool write_input(int fd, std::string_view bytes) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const bool written = support::write_all(fd, bytes).has_value();
  if (!written) {
    // The failed write may have left a SIGPIPE pending on this thread. It is taken here, with a
    // zero timeout so that nothing waits, because restoring the mask would otherwise deliver it.
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  // Restores the caller's mask rather than unblocking SIGPIPE, which the caller may have had
  // blocked already.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return written;
}

// Both results are ignored: the callers are already returning an error. The wait is bounded at
// five seconds.
void kill_and_reap(support::process::Child& child) {
  (void)child.kill(SIGKILL);
  (void)child.wait_for(std::chrono::seconds(5));
}

// The tool after its input was written: its exit within the limit, then its output.
runtime::Task<support::Result<std::string>> finish(const Run& spec, support::process::Supervised& tool,
                                                   std::optional<runtime::OneshotReceiver<Output>> output) {
  auto exit = runtime::with_timeout(support::Clock::system(), spec.limit, tool.exited());
  const auto exited = co_await std::move(exit);
  // No value means the limit ran out first; a value that tests false means that waiting for the
  // exit itself failed.
  if (!exited) {
    kill_and_reap(tool.child());
    co_return fail(std::string(kTimedOut));
  }
  if (!*exited) co_return fail(std::string(kCannotCheck));
  const auto status = tool.reap();
  if (!status) co_return fail(std::string(kCannotCheck));
  // Neither an exit code nor a signal: the tool's end is unknown, which is reported apart from a
  // plain failure.
  if (!status->code && !status->signal) co_return fail(std::string(kDidNotComplete));
  if (!status->success()) co_return fail(std::string(kFailed));
  // Without capture there is no reader to wait for, and success is an empty string.
  if (!output) co_return std::string();
  auto read = output->recv();
  auto bytes = co_await std::move(read);
  // The reader went away without sending, as it does when its read is cancelled.
  if (!bytes) co_return fail(std::string(kInterrupted));
  if (bytes->read_error || bytes->too_long) co_return fail(std::string(kCannotRead));
  co_return std::move(bytes->bytes);
}

}  // namespace

support::Result<std::string> run(const Run& spec) {
  // The tool is read and awaited on this thread's own event loop: no thread
  // of its own, and nothing left behind once the run is over.
  boost::asio::io_context loop;
  support::process::Options options;
  options.executable = spec.executable;
  options.arguments = spec.arguments;
  // Presence decides, not length: an input that is present but empty still gets a pipe, which the
  // tool sees closed at once.
  options.stdin_ = spec.input ? support::process::Stdio::pipe : support::process::Stdio::null;
  options.stdout_ = spec.capture_output ? support::process::Stdio::pipe : support::process::Stdio::null;
  options.stderr_ = support::process::Stdio::null;
  auto started = support::process::Supervised::start(options, loop.get_executor());
  if (!started) return fail(std::string(kCannotStart));
  auto& tool = *started;

  std::optional<runtime::OneshotReceiver<Output>> output;
  if (spec.capture_output) {
    auto out = tool.take_stdout();
    if (!out.is_open()) {
      // The tool is already running here, so it is ended before the error is returned.
      kill_and_reap(tool.child());
      return fail(std::string(kOutputUnavailable));
    }
    auto [done, result] = runtime::oneshot<Output>();
    output.emplace(std::move(result));
    tool.attach(read_to_end(std::move(out), std::move(done), spec.max_output), "volume tool output");
  }

  // `in` lives only in this block. Leaving it closes the pipe, which gives the tool its end of
  // input before the wait for its exit begins.
  if (spec.input) {
    auto in = tool.take_stdin();
    if (!in.is_open()) {
      kill_and_reap(tool.child());
      return fail(std::string(kInputUnavailable));
    }
    if (!write_input(in.native_handle(), spec.input->expose())) {
      kill_and_reap(tool.child());
      return fail(std::string(kCannotUnlock));
    }
  }

  // Stands as the answer unless the coroutine below replaces it.
  support::Result<std::string> result = fail(std::string(kInterrupted));
  boost::asio::co_spawn(
      loop,
      [&]() -> runtime::Task<void> {
        auto finished = finish(spec, tool, std::move(output));
        result = co_await std::move(finished);
        tool.stop();  // the reader, if it is still reading, ends here
      },
      boost::asio::detached);
  // Returns once no work is left on the loop. The coroutine's references to this frame stay valid
  // because the loop runs to its end here.
  loop.run();
  return result;
}

support::Secret terminated(const support::Secret& key, char end) {
  std::string bytes;
  // Room for the key and the end byte up front, so the appends never reallocate and leave a copy
  // of the key in a freed buffer.
  bytes.reserve(key.size() + 1);
  bytes.append(key.expose());
  bytes.push_back(end);
  support::Secret out(bytes);
  std::fill(bytes.begin(), bytes.end(), '\0');
  return out;
}

support::Status check_header(const fs::path& dir, std::string_view name, std::size_t max_bytes, bool exact,
                             const std::function<bool(std::string_view)>& valid) {
  const auto path = dir / std::string(name);
  // O_NOFOLLOW refuses a link only in the last component; links within `dir` are followed.
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO, which the type
  // check then rejects.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::string(kHeaderUnverified));
  support::UniqueFd file(fd);
  struct stat st {};
  // Inspects the open descriptor, not the path, so the checks and the reads concern the same file
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(std::string(kHeaderUninspectable));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) return fail(std::string(kHeaderUnsafe));
  std::string bytes(max_bytes, '\0');
  std::size_t have = 0;
  // A read may return less than asked, so it repeats until the buffer is full or the file ends.
  // Bytes beyond `max_bytes` are never looked at.
  while (have < max_bytes) {
    const ssize_t n = ::read(fd, bytes.data() + have, max_bytes - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(kHeaderUnverified));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // With `max_bytes` 16, a 10-byte file fails when `exact` is set, while a 20-byte file passes on
  // its first 16.
  if (exact && have != max_bytes) return fail(std::string(kHeaderUnverified));
  // Drops the zero padding, so `valid` sees only bytes that came from the file.
  bytes.resize(have);
  if (!valid(bytes)) return fail(std::string(kHeaderNotEncrypted));
  return support::ok();
}

}  // namespace platform::volume
