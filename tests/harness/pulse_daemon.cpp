/*
 * Runs a private pulseaudio as a child process and feeds it sound through a named pipe. The
 * constructor spawns it, then polls until the pipe exists and the socket accepts; only then does
 * it set ready_ and PULSE_SERVER. Each other way out leaves a reason in refusal_ and ready_ false,
 * on which play() fails at once.
 */
#include "tests/harness/pulse_daemon.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "support/fd.hpp"
#include "tests/harness/daemon.hpp"
#include "tests/harness/waits.hpp"

namespace test_support {

namespace {

// Whether a client can connect to the socket at `path` now.
bool pulse_accepts(const std::filesystem::path& path) {
  support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto text = path.string();
  // The terminating zero needs a place too, so a text of exactly sun_path's size is refused.
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

}  // namespace

PulseDaemon::PulseDaemon(const std::filesystem::path& folder)
    : socket_(folder / "native"), pipe_(folder / "source.fifo") {
  const auto executable = find_on_path("pulseaudio");
  if (!executable) {
    refusal_ = "no pulseaudio on PATH (scripts/bootstrap installs it)";
    return;
  }
  // The bound is the one in pulse_accepts. Checked before the spawn, it gives its own reason
  // instead of a wait that could not succeed.
  if (socket_.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
    refusal_ = "the test folder's path is too long for a socket: " + socket_.string();
    return;
  }
  const auto home = folder / "pulse-home";
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  support::process::Options options;
  options.executable = *executable;
  options.arguments = {"-n",
                       "--daemonize=no",
                       "--use-pid-file=no",
                       "--exit-idle-time=-1",
                       "--disable-shm=yes",
                       "--log-target=file:" + (folder / "pulseaudio.log").string(),
                       "-L",
                       "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1",
                       "-L",
                       "module-null-sink",
                       "-L",
                       "module-pipe-source source_name=dictation file=" + pipe_.string() +
                           " format=s16le rate=16000 channels=1"};
  // Home, runtime and configuration folders all lie in the test's folder.
  std::vector<std::string> environment = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(),
                                          "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin"};
  options.environment = environment;
  options.stdout_ = support::process::Stdio::null;
  options.stderr_ = support::process::Stdio::null;
  auto spawned = support::process::spawn(options);
  if (!spawned) {
    refusal_ = spawned.error();
    return;
  }
  child_.emplace(std::move(*spawned));
  if (::geteuid() == 0)
    std::fprintf(stderr, "note: the private pulseaudio runs as root and warns that it is not meant to\n");
  // A child that has ended also stops the wait, so `ended` tells that case from a daemon that is
  // up.
  bool ended = false;
  const bool up = waits::until([&] {
    if (child_->try_wait()) return ended = true;
    return std::filesystem::exists(pipe_, ec) && pulse_accepts(socket_);
  });
  if (up && !ended) {
    ready_ = true;
    server_env_.emplace("PULSE_SERVER", server());
    return;
  }
  refusal_ = "pulseaudio did not come up (see " + (folder / "pulseaudio.log").string() + ")";
  child_.reset();
}

PulseDaemon::~PulseDaemon() {
  // The variable gets its old value back before the daemon it names is killed.
  server_env_.reset();
  child_.reset();  // killed and reaped
}

bool PulseDaemon::play(std::string_view bytes) const {
  if (!ready_) return false;
  // Opening for writing waits for the source, which holds the pipe open for reading.
  support::UniqueFd fd(::open(pipe_.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  // A write to a pipe may take only part of the bytes and blocks while the pipe is full, so the
  // loop drops what was taken and goes on with the rest.
  while (!bytes.empty()) {
    const auto n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace test_support
