#include "platform/volume/volume.hpp"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/process.hpp"

namespace platform::volume {

namespace {

using support::fail;

// What the reader thread hands back; shared, because after a failure the
// reader is left to finish on its own.
struct ReaderState {
  std::mutex mutex;
  bool done = false;
  bool read_error = false;
  bool too_long = false;
  std::string bytes;
};

void read_to_end(support::UniqueFd fd, std::shared_ptr<ReaderState> state, std::size_t max_bytes) {
  std::string bytes;
  bool error = false;
  bool too_long = false;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = true;
      break;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      too_long = true;
      continue;  // keep draining so the tool never blocks on a full pipe
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  std::lock_guard lock(state->mutex);
  state->bytes = std::move(bytes);
  state->read_error = error;
  state->too_long = too_long;
  state->done = true;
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
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return written;
}

void kill_and_reap(support::process::Child& child) {
  (void)child.kill(SIGKILL);
  (void)child.wait_for(std::chrono::seconds(5));
}

}  // namespace

support::Result<std::string> run(const Run& spec) {
  support::process::Options options;
  options.executable = spec.executable;
  options.arguments = spec.arguments;
  options.stdin_ = spec.input ? support::process::Stdio::pipe : support::process::Stdio::null;
  options.stdout_ = spec.capture_output ? support::process::Stdio::pipe : support::process::Stdio::null;
  options.stderr_ = support::process::Stdio::null;
  auto started = support::process::spawn(options);
  if (!started) return fail(std::string(kCannotStart));
  auto& child = *started;

  std::shared_ptr<ReaderState> reader;
  std::thread reader_thread;
  if (spec.capture_output) {
    auto out = child.take_stdout();
    if (!out) {
      kill_and_reap(child);
      return fail(std::string(kOutputUnavailable));
    }
    reader = std::make_shared<ReaderState>();
    reader_thread = std::thread(read_to_end, std::move(out), reader, spec.max_output);
  }
  // After a failure the reader is not waited for: it ends when the pipe closes.
  struct Detach {
    std::thread& thread;
    ~Detach() {
      if (thread.joinable()) thread.detach();
    }
  } detach_reader{reader_thread};

  if (spec.input) {
    auto in = child.take_stdin();
    if (!in) {
      kill_and_reap(child);
      return fail(std::string(kInputUnavailable));
    }
    if (!write_input(in.get(), spec.input->expose())) {
      kill_and_reap(child);
      return fail(std::string(kCannotUnlock));
    }
  }

  const auto started_at = std::chrono::steady_clock::now();
  std::optional<support::process::ExitStatus> status;
  for (;;) {
    auto waited = child.wait_for(spec.poll);
    if (!waited) return fail(std::string(kCannotCheck));
    if (*waited) {
      status = **waited;
      break;
    }
    if (std::chrono::steady_clock::now() - started_at > spec.limit) {
      kill_and_reap(child);
      return fail(std::string(kTimedOut));
    }
  }
  if (!status->code && !status->signal) return fail(std::string(kDidNotComplete));
  if (!status->success()) return fail(std::string(kFailed));
  if (!spec.capture_output) return std::string();

  reader_thread.join();
  std::lock_guard lock(reader->mutex);
  if (!reader->done) return fail(std::string(kInterrupted));
  if (reader->read_error || reader->too_long) return fail(std::string(kCannotRead));
  return std::move(reader->bytes);
}

support::Secret terminated(const support::Secret& key, char end) {
  std::string bytes;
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(std::string(kHeaderUnverified));
  support::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::string(kHeaderUninspectable));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) return fail(std::string(kHeaderUnsafe));
  std::string bytes(max_bytes, '\0');
  std::size_t have = 0;
  while (have < max_bytes) {
    const ssize_t n = ::read(fd, bytes.data() + have, max_bytes - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(kHeaderUnverified));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (exact && have != max_bytes) return fail(std::string(kHeaderUnverified));
  bytes.resize(have);
  if (!valid(bytes)) return fail(std::string(kHeaderNotEncrypted));
  return support::ok();
}

}  // namespace platform::volume
