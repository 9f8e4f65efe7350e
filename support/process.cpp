#include "support/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace support::process {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

// Milliseconds left until `deadline`, rounded up so a poll never returns early;
// -1 (wait forever) without a deadline.
int poll_timeout(std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

bool deadline_passed(std::optional<SteadyClock::time_point> deadline) {
  return deadline && SteadyClock::now() >= *deadline;
}

ExitStatus status_from_wait(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// Moves a descriptor to 3 or above so that setting up 0, 1 and 2 in the child
// never overwrites it.
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() >= 3) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail("cannot move a descriptor: " + errno_text(errno));
  return UniqueFd(moved);
}

std::optional<std::string> lookup_in(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> resolve_executable(const Options& options) {
  const std::string given = options.executable.string();
  if (given.empty()) return fail("no executable given");
  if (given.find('/') != std::string::npos) return given;
  std::optional<std::string> path_var;
  if (options.environment) {
    path_var = lookup_in(*options.environment, "PATH");
  } else if (const char* p = std::getenv("PATH")) {
    path_var = p;
  }
  const std::string search = path_var.value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= search.size()) {
    const std::size_t end = std::min(search.find(':', start), search.size());
    std::string dir = search.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + given;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return fail("not found in PATH");
}

// What the child reports through the error pipe when it cannot exec.
struct ChildFailure {
  int stage;
  int err;
};
enum Stage : int { stage_group = 1, stage_parent_gone, stage_stdio, stage_keep, stage_chdir, stage_exec };

const char* stage_text(int stage) {
  switch (stage) {
    case stage_group:
      return "cannot create a process group";
    case stage_parent_gone:
      return "the parent ended before the child started";
    case stage_stdio:
      return "cannot set up standard streams";
    case stage_keep:
      return "cannot pass a descriptor";
    case stage_chdir:
      return "cannot enter the working directory";
    default:
      return "";
  }
}

// The child runs in this process's memory, on a stack of its own, until it
// execs (see spawn): only async-signal-safe calls from here to exec, nothing
// written to memory the parent uses, and no sanitizer bookkeeping (its shadow
// memory is the parent's too).
#define ORVELLA_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] ORVELLA_CHILD_CODE void child_fail(int error_fd, int stage, int err) {
  const ChildFailure failure{stage, err};
  [[maybe_unused]] const auto written = ::write(error_fd, &failure, sizeof failure);
  ::_exit(127);
}

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* working_directory;  // may be null
  int stdio[3];                   // source descriptor for 0, 1, 2; -1: inherit
  const int* keep;
  std::size_t keep_count;
  bool new_group;
  bool die_with_parent;
  pid_t parent;
  int error_fd;
};

[[noreturn]] ORVELLA_CHILD_CODE void run_child(const ChildPlan& plan) {
  // Default dispositions first, then an empty mask: nothing of the parent's
  // signal handling reaches the program (its handlers are never run here).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  if (plan.new_group && ::setpgid(0, 0) != 0) child_fail(plan.error_fd, stage_group, errno);
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan.error_fd, stage_parent_gone, errno);
    if (::getppid() != plan.parent) child_fail(plan.error_fd, stage_parent_gone, ESRCH);
  }
  for (int target = 0; target < 3; ++target) {
    if (plan.stdio[target] >= 0) {
      if (::dup2(plan.stdio[target], target) < 0) child_fail(plan.error_fd, stage_stdio, errno);
    } else {
      ::fcntl(target, F_SETFD, 0);  // an inherited stream stays open across exec
    }
  }
  // Every descriptor from 3 up closes at exec (the error pipe with them, so the
  // parent sees EOF on success); then the kept ones are let through.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit limit {};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) top = limit.rlim_cur;
    for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  for (std::size_t i = 0; i < plan.keep_count; ++i) {
    if (::fcntl(plan.keep[i], F_SETFD, 0) != 0) child_fail(plan.error_fd, stage_keep, errno);
  }
  if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) {
    child_fail(plan.error_fd, stage_chdir, errno);
  }
  ::execve(plan.path, plan.argv, plan.envp);
  child_fail(plan.error_fd, stage_exec, errno);
}

ORVELLA_CHILD_CODE int child_entry(void* plan) { run_child(*static_cast<const ChildPlan*>(plan)); }

// Enough for run_child and the C library calls it makes, sanitizer
// interceptors included; only the pages touched are ever backed.
constexpr std::size_t kChildStack = 256 * 1024;

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + errno_text(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  read_end = TRY(above_stdio(std::move(read_end)));
  write_end = TRY(above_stdio(std::move(write_end)));
  return std::pair{std::move(read_end), std::move(write_end)};
}

// A connected pair of stream sockets standing in for a pipe: the first end for
// the child, the second for this process.
Result<std::pair<UniqueFd, UniqueFd>> make_socket_ends() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return fail("cannot create a socket pair: " + errno_text(errno));
  UniqueFd child_end(fds[0]);
  UniqueFd parent_end(fds[1]);
  child_end = TRY(above_stdio(std::move(child_end)));
  parent_end = TRY(above_stdio(std::move(parent_end)));
  return std::pair{std::move(child_end), std::move(parent_end)};
}

}  // namespace

// ---------------------------------------------------------------------------

std::string ExitStatus::describe() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal) return "killed by signal " + std::to_string(*signal);
  return "unknown status";
}

struct Child::State {
  pid_t pid = -1;
  UniqueFd pidfd;  // empty when the kernel offers none; waits then poll waitpid
  bool own_group = false;
  UniqueFd in, out, err;
  std::mutex mutex;                  // guards `status` and every reap and signal
  std::optional<ExitStatus> status;  // set once reaped
  bool lost = false;                 // reaped by someone else: the status is unknown

  std::string lost_text() const {
    return "the exit status of process " + std::to_string(pid) +
           " is unknown: it was reaped elsewhere (SIGCHLD may be ignored)";
  }

  // Reaps without waiting; true when the status is known.
  Result<bool> reap_now() {
    std::lock_guard lock(mutex);
    if (status) return true;
    if (lost) return fail(lost_text());
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && errno == ECHILD) {
      // Reaped elsewhere (by the kernel while SIGCHLD is ignored): gone, and
      // how it ended can no longer be known. Never taken for a success.
      lost = true;
      return fail(lost_text());
    }
    if (got < 0) return fail("cannot wait for process " + std::to_string(pid) + ": " + errno_text(errno));
    if (got == 0) return false;
    // The pidfd stays open until the Child goes: another thread may be polling it.
    status = status_from_wait(raw);
    return true;
  }

  bool ended_now() {
    std::lock_guard lock(mutex);
    if (status || lost) return true;
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    // Reaped elsewhere, or not ours to wait for: nothing is left to wait for either way.
    if (rc < 0) return true;
    return info.si_pid == pid;
  }

  Result<std::optional<ExitStatus>> wait_until(std::optional<SteadyClock::time_point> deadline) {
    for (;;) {
      if (TRY(reap_now())) {
        std::lock_guard lock(mutex);
        return status;
      }
      if (deadline_passed(deadline)) return std::optional<ExitStatus>{};
      const int fd = pidfd.get();  // set once at spawn, closed only with the State
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, poll_timeout(deadline));
        if (rc < 0 && errno != EINTR) return fail("cannot wait for process: " + errno_text(errno));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  Status signal_child(int sig) {
    std::lock_guard lock(mutex);
    if (status || lost) return ok();  // reaped: the pid may belong to someone else now
    const int rc =
        pidfd ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0U)) : ::kill(pid, sig);
    if (rc != 0 && errno != ESRCH)
      return fail("cannot signal process " + std::to_string(pid) + ": " + errno_text(errno));
    return ok();
  }

  Status signal_group(int sig) {
    if (!own_group) return fail("the process has no group of its own");
    if (::killpg(pid, sig) != 0 && errno != ESRCH) {
      return fail("cannot signal process group " + std::to_string(pid) + ": " + errno_text(errno));
    }
    return ok();
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child doomed(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  auto reaped = state_->reap_now();
  if (reaped && *reaped) return;
  if (state_->lost) return;  // gone already: the pid may belong to someone else now
  if (state_->own_group) {
    (void)state_->signal_group(SIGKILL);
  } else {
    (void)state_->signal_child(SIGKILL);
  }
  std::lock_guard lock(state_->mutex);
  if (state_->status) return;
  int raw = 0;
  while (::waitpid(state_->pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

pid_t Child::pid() const { return state_->pid; }
bool Child::has_own_group() const { return state_->own_group; }
UniqueFd Child::take_stdin() { return std::move(state_->in); }
UniqueFd Child::take_stdout() { return std::move(state_->out); }
UniqueFd Child::take_stderr() { return std::move(state_->err); }

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  return state_->wait_until(SteadyClock::now() + timeout);
}

Result<ExitStatus> Child::wait() {
  auto status = TRY(state_->wait_until(std::nullopt));
  if (!status) return fail("process " + std::to_string(state_->pid) + " did not end");
  return *status;
}

std::optional<ExitStatus> Child::try_wait() {
  auto reaped = state_->reap_now();
  if (!reaped || !*reaped) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

bool Child::ended() { return state_->ended_now(); }

Status Child::kill(int signal) { return state_->signal_child(signal); }
Status Child::kill_group(int signal) { return state_->signal_group(signal); }

void reset_child_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
}

Result<Child> spawn(const Options& options) {
  const std::string shown = options.executable.string();
  auto failed = [&](const std::string& why) { return fail("Failed to start " + shown + ": " + why); };

  auto path = resolve_executable(options);
  if (!path) return failed(path.error());
  for (const int fd : options.keep_fds) {
    if (fd < 3 || ::fcntl(fd, F_GETFD) < 0) return failed("descriptor " + std::to_string(fd) + " cannot be kept");
  }

  // Everything the child needs is built here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> arg_store;
  arg_store.reserve(options.arguments.size() + 1);
  arg_store.push_back(shown);
  arg_store.insert(arg_store.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = options.environment ? *options.environment : current_environment();
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.working_directory ? options.working_directory->string() : std::string();

  auto state = std::make_unique<Child::State>();
  state->own_group = options.new_process_group;
  UniqueFd child_ends[3];
  UniqueFd* parent_ends[3] = {&state->in, &state->out, &state->err};
  const Stdio modes[3] = {options.stdin_, options.stdout_, options.stderr_};
  UniqueFd dev_null;
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::pipe) {
      auto ends = make_pipe();
      if (!ends) return failed(ends.error());
      // stdin: the child reads, the parent writes; stdout/stderr the reverse.
      if (i == 0) {
        child_ends[i] = std::move(ends->first);
        *parent_ends[i] = std::move(ends->second);
      } else {
        child_ends[i] = std::move(ends->second);
        *parent_ends[i] = std::move(ends->first);
      }
    } else if (modes[i] == Stdio::socket) {
      auto ends = make_socket_ends();
      if (!ends) return failed(ends.error());
      child_ends[i] = std::move(ends->first);
      *parent_ends[i] = std::move(ends->second);
    } else if (modes[i] == Stdio::null) {
      if (!dev_null) {
        auto opened = above_stdio(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
        if (!opened || !*opened) return failed("cannot open /dev/null");
        dev_null = std::move(*opened);
      }
    }
  }
  auto error_pipe = make_pipe();
  if (!error_pipe) return failed(error_pipe.error());

  ChildPlan plan{};
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_directory = options.working_directory ? cwd.c_str() : nullptr;
  for (int i = 0; i < 3; ++i) {
    plan.stdio[i] = child_ends[i] ? child_ends[i].get() : modes[i] == Stdio::null ? dev_null.get() : -1;
  }
  plan.keep = options.keep_fds.data();
  plan.keep_count = options.keep_fds.size();
  plan.new_group = options.new_process_group;
  plan.die_with_parent = options.die_with_parent;
  plan.parent = ::getpid();
  plan.error_fd = error_pipe->second.get();

  // The child shares this process's memory until it execs, as posix_spawn's
  // does, while this thread waits (CLONE_VFORK): no page tables are copied,
  // and no page of a large parent with many threads turns copy-on-write under
  // them. It has its own copy of the signal handlers (no CLONE_SIGHAND).
  // Signals stay blocked across the clone so that no handler of this process
  // runs in the child before it has reset them.
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return failed("cannot fork: " + errno_text(errno));
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid =
      ::clone(&child_entry, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0) return failed("cannot fork: " + errno_text(fork_errno));

  state->pid = pid;
  if (options.new_process_group) ::setpgid(pid, pid);  // the child does it too; whoever comes first
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
  if (pidfd >= 0) state->pidfd.reset(pidfd);
  for (auto& end : child_ends) end.reset();
  dev_null.reset();
  error_pipe->second.reset();

  // EOF means exec succeeded; a record means the child gave up and exits.
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(error_pipe->first.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  Child child(std::move(state));
  if (got == static_cast<ssize_t>(sizeof failure)) {
    (void)child.wait();
    if (failure.stage == stage_exec) return failed(errno_text(failure.err));
    return failed(std::string(stage_text(failure.stage)) + ": " + errno_text(failure.err));
  }
  return child;
}

// ---------------------------------------------------------------------------

std::optional<LineBuffer::Taken> LineBuffer::take() {
  // A long line arrives a read at a time: only the bytes appended since the
  // last look are searched for its line feed.
  const auto find_feed = [&] {
    const auto nl = buffer_.find('\n', scanned_);
    scanned_ = nl == std::string::npos ? buffer_.size() : 0;
    return nl;
  };
  if (skipping_) {
    const auto nl = find_feed();
    if (nl == std::string::npos) {
      buffer_.clear();
      scanned_ = 0;
      return std::nullopt;
    }
    buffer_.erase(0, nl + 1);
    skipping_ = false;
  }
  const auto nl = find_feed();
  if (nl == std::string::npos ? buffer_.size() > max_line_ : nl > max_line_) {
    Taken start{buffer_.substr(0, max_line_), true};
    if (nl == std::string::npos) {
      buffer_.clear();
      skipping_ = true;
    } else {
      buffer_.erase(0, nl + 1);
    }
    scanned_ = 0;
    return start;
  }
  if (nl == std::string::npos) return std::nullopt;
  Taken line{buffer_.substr(0, nl), false};
  buffer_.erase(0, nl + 1);
  return line;
}

std::optional<std::string> LineBuffer::finish() {
  scanned_ = 0;
  const bool skipped = std::exchange(skipping_, false);
  if (skipped || buffer_.empty()) {
    buffer_.clear();
    return std::nullopt;
  }
  return std::exchange(buffer_, {});
}

LineReader::LineReader(UniqueFd fd, std::size_t max_line, Overlong overlong)
    : fd_(std::move(fd)), lines_(max_line), overlong_(overlong) {}

Result<LineReader::Read> LineReader::next(std::optional<std::chrono::milliseconds> timeout) {
  const std::optional<SteadyClock::time_point> deadline =
      timeout ? std::optional(SteadyClock::now() + *timeout) : std::nullopt;
  for (;;) {
    if (finished_) return Read{Kind::end, {}};
    if (auto taken = lines_.take()) {
      if (!taken->over) return Read{Kind::line, std::move(taken->text)};
      if (overlong_ == Overlong::end) {
        finished_ = true;
        (void)lines_.finish();
      }
      return fail("line longer than " + std::to_string(lines_.max_line()) + " bytes");
    }
    if (eof_) {
      finished_ = true;
      if (auto last = lines_.finish()) return Read{Kind::line, std::move(*last)};
      return Read{Kind::end, {}};
    }

    if (deadline) {
      pollfd p{fd_.get(), POLLIN, 0};
      const int rc = ::poll(&p, 1, poll_timeout(deadline));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return fail("cannot read: " + errno_text(errno));
      }
      if (rc == 0) return Read{Kind::timed_out, {}};
    }
    char chunk[4096];
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) continue;
      return fail("cannot read: " + errno_text(errno));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      lines_.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
  }
}

// ---------------------------------------------------------------------------

Result<Output> run(Options options, std::chrono::milliseconds timeout, std::size_t max_output) {
  const auto deadline = SteadyClock::now() + timeout;
  options.stdin_ = Stdio::null;
  options.stdout_ = Stdio::pipe;
  options.stderr_ = Stdio::pipe;
  Child child = TRY(spawn(options));
  Output output;
  UniqueFd streams[2] = {child.take_stdout(), child.take_stderr()};
  std::string* texts[2] = {&output.stdout_text, &output.stderr_text};
  bool* truncated[2] = {&output.stdout_truncated, &output.stderr_truncated};

  auto kill_for_timeout = [&]() -> Status {
    output.timed_out = true;
    return child.has_own_group() ? child.kill_group(SIGKILL) : child.kill(SIGKILL);
  };

  while (streams[0] || streams[1]) {
    if (deadline_passed(deadline)) {
      TRY_STATUS(kill_for_timeout());
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (streams[i]) {
        fds[count] = pollfd{streams[i].get(), POLLIN, 0};
        which[count++] = i;
      }
    }
    const int rc = ::poll(fds, count, poll_timeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read the output of " + options.executable.string() + ": " + errno_text(errno));
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      const int i = which[k];
      char chunk[65536];
      const ssize_t n = ::read(streams[i].get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        streams[i].reset();
        continue;
      }
      const std::size_t room = max_output - std::min(max_output, texts[i]->size());
      const std::size_t take = std::min(room, static_cast<std::size_t>(n));
      texts[i]->append(chunk, take);
      if (take < static_cast<std::size_t>(n)) *truncated[i] = true;
    }
  }
  for (auto& s : streams) s.reset();

  if (!output.timed_out) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    auto status = TRY(child.wait_for(std::max(left, std::chrono::milliseconds(0))));
    if (status) {
      output.status = *status;
      return output;
    }
    TRY_STATUS(kill_for_timeout());
  }
  output.status = TRY(child.wait());
  return output;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

void set_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value) {
  auto names_it = [name](const std::string& entry) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
  };
  // Every earlier entry of the name goes, so no program sees an old duplicate.
  std::erase_if(environment, names_it);
  environment.push_back(std::string(name) + "=" + std::string(value));
}

std::optional<std::string> get_variable(const std::vector<std::string>& environment, std::string_view name) {
  return lookup_in(environment, name);
}

}  // namespace support::process
