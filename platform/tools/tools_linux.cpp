#include "platform/tools/tools_linux.hpp"

#include "support/fd.hpp"
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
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

using Fd = support::UniqueFd;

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

support::Result<Finished> LinuxTools::run(const Command& command, std::chrono::milliseconds limit) {
  // Found first, so that a missing tool reads as the system's own description.
  const auto program = TRY(resolve_program(command.program));
  support::process::Options options;
  options.executable = program;
  options.arguments = command.args;
  options.new_process_group = true;  // the time limit kills whatever the tool started too
  auto ran = support::process::run(std::move(options), limit, kMaxCaptured);
  if (!ran) {
    // "Failed to start <program>: <reason>": the reason is what the caller reports.
    const std::string prefix = "Failed to start " + program + ": ";
    auto error = std::move(ran).error();
    if (error.starts_with(prefix)) error.erase(0, prefix.size());
    return support::fail(std::move(error));
  }
  Finished finished;
  finished.exit_status = ran->status.code;
  finished.timed_out = ran->timed_out;
  finished.out = std::move(ran->stdout_text);
  finished.err = std::move(ran->stderr_text);
  return finished;
}

support::Status LinuxTools::spawn_detached(const Command& command) {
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
