#include "platform/tools/tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace platform::tools {

namespace {

// Output kept per stream; the rest is read and dropped so the tool never blocks.
constexpr std::size_t kMaxCaptured = 16u << 20;

std::string describe(int err) { return std::strerror(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The file that exec would run for `program`, looked up in PATH like execvp.
support::Result<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return support::fail(describe(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = colon == 0 ? std::string_view(".") : dirs.substr(0, colon);
    const std::string candidate = (std::filesystem::path(dir) / program).string();
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return support::fail(describe(ENOENT));
}

}  // namespace

support::Result<Finished> run(const Command& command, std::chrono::milliseconds limit) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return support::fail(describe(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return support::fail(describe(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  auto argv = make_argv(command.program, command.args);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return support::fail(describe(spawned));
  out_write.reset();
  err_write.reset();

  Finished finished;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Fd* streams[2] = {&out_read, &err_read};
  std::string* sinks[2] = {&finished.out, &finished.err};
  while (out_read.get() >= 0 || err_read.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      finished.timed_out = true;
      break;
    }
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = {streams[i]->get(), POLLIN, 0};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      finished.timed_out = true;  // cannot wait any more: treat as past the limit
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (streams[i]->get() < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(streams[i]->get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        streams[i]->reset();
        continue;
      }
      if (sinks[i]->size() < kMaxCaptured)
        sinks[i]->append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxCaptured - sinks[i]->size()));
    }
  }

  int status = 0;
  if (finished.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  } else {
    // Both outputs are closed; the tool is ending. Wait out the rest of the limit.
    while (true) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        finished.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        break;
      }
      ::usleep(1000);
    }
    if (!finished.timed_out) {
      if (WIFEXITED(status)) finished.exit_status = WEXITSTATUS(status);
      return finished;
    }
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return finished;
}

support::Status spawn_detached(const Command& command) {
  const auto program = TRY(resolve_program(command.program));
  auto argv = make_argv(command.program, command.args);
  // Reports an exec failure of the grandchild; closed by a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return support::fail(describe(errno));
  Fd report_read(report[0]), report_write(report[1]);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return support::fail(describe(errno));
  Fd null_dev(null_fd);

  // Only async-signal-safe calls between fork and exec: everything is prepared above.
  const pid_t child = ::fork();
  if (child < 0) return support::fail(describe(errno));
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null_dev.get(), 0);
    ::dup2(null_dev.get(), 1);
    ::dup2(null_dev.get(), 2);
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(program.c_str(), argv.data(), environ);
    const int err = errno;
    [[maybe_unused]] auto written = ::write(report_write.get(), &err, sizeof err);
    ::_exit(127);
  }
  report_write.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return support::fail(describe(EAGAIN));
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) return support::fail(describe(err));
  return support::ok();
}

}  // namespace platform::tools
