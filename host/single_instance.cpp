/*
 * Decides whether a launch becomes the running instance or passes its arguments to the one already
 * there. claim takes a file lock: the winner gets an Instance with a listening socket, the loser
 * goes through hand_over, which sends one JSON message and waits for the acknowledgement. After
 * serve, a thread loops in Impl::run and gives each accepted connection to receive_one, one at a
 * time. The lock guards the socket path, so the path is unlinked and bound only while the lock is
 * held. Waits on a connection are measured against one deadline per exchange, not per call.
 */
#include "host/single_instance.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace host::single_instance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "ridavavoviz_lib::single_instance";
constexpr std::string_view kAck = "ok\n";
constexpr std::chrono::milliseconds kPeerLimit{2000};

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind, so the number is closed
// once, and not again after the system has reused it.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string os_error() { return std::strerror(errno); }

support::Result<sockaddr_un> address(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto text = socket.string();
  // The path must leave room for its terminating zero: with the 108 bytes Linux gives sun_path,
  // 107 characters pass and 108 fail.
  if (text.size() >= sizeof(addr.sun_path)) return support::fail("the instance socket path is too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Never negative, because poll would take a negative timeout as "wait for ever". Past the deadline
// it gives 0, so poll still checks once without waiting; 1.9 ms left become 1.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    // An error or hang-up also counts as ready: the send or recv that follows then reports it.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE could end the
    // process. A short send is normal, so the loop goes on with the rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer ends its side; nullopt on a limit or an error.
std::optional<std::string> read_all(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string out;
  char buffer[4096];
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    // Exactly `limit` bytes are accepted, one more is not: with the acknowledgement's limit of 3,
    // "ok\n" passes and a fourth byte gives nullopt.
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

support::Status hand_over(const fs::path& socket, const std::vector<std::string>& args, const std::string& cwd,
                          std::chrono::milliseconds limit) {
  const auto addr = TRY(address(socket));
  support::json::Json message{{"args", args}, {"cwd", cwd}};
  const auto text = TRY(support::json::dump(message));
  if (text.size() > kMaxHandOverBytes) return support::fail("the launch arguments are too long to hand over");
  const auto deadline = Clock::now() + limit;
  // The running instance may hold the lock a moment before it listens.
  for (;;) {
    // Each attempt gets a fresh socket, and the last one is closed at the end of the round.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.fd < 0) return support::fail("cannot create a socket: " + os_error());
    int rc = ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
      // Writable only means that the connection attempt has ended; SO_ERROR tells whether it
      // succeeded. On a timeout rc stays -1 and the deadline check below ends the loop.
      if (wait_ready(fd.fd, POLLOUT, deadline)) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
      }
    }
    if (rc == 0) {
      if (!write_all(fd.fd, text, deadline)) return support::fail("the running instance did not take the hand-over");
      ::shutdown(fd.fd, SHUT_WR);
      // The write side is shut down first, because the receiver reads to the end of the stream
      // before it answers.
      const auto ack = read_all(fd.fd, kAck.size(), deadline);
      if (!ack || *ack != kAck) return support::fail("the running instance did not acknowledge the hand-over");
      return support::ok();
    }
    // Checked after the attempt, so even a limit of zero tries once. With 5000 ms and 20 ms pauses
    // there is time for at most about 250 tries.
    if (Clock::now() >= deadline) return support::fail("the running instance does not answer on " + socket.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

struct Instance::Impl {
  fs::path socket_path;
  Fd lock;
  Fd listener;
  Fd wake_read, wake_write;
  std::thread thread;

  ~Impl() {
    // The thread uses the listener and the pipe, so it is woken and joined before either is
    // closed.
    if (thread.joinable()) {
      const char byte = 1;
      [[maybe_unused]] auto n = ::write(wake_write.fd, &byte, 1);
      thread.join();
    }
    // The socket file goes while the lock is still held. In the other order a new instance could
    // bind its own socket in between and have it removed here.
    listener.reset();
    ::unlink(socket_path.c_str());
    lock.reset();  // releases the lock
  }

  void receive_one(int fd, const HandOver& receive) {
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel recorded these credentials when the peer connected; they are not taken from the
    // message.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
      support::log::warn(kTarget, "Refused a hand-over from another user");
      return;
    }
    const auto deadline = Clock::now() + kPeerLimit;
    const auto text = read_all(fd, kMaxHandOverBytes, deadline);
    if (!text) return;
    auto message = support::json::parse_strict(*text);
    if (!message || !message->is_object()) return;
    std::vector<std::string> args;
    std::string cwd;
    // A missing key or a value of the wrong type throws; the message is then dropped without an
    // acknowledgement, and the sender reports a failure.
    try {
      args = message->at("args").get<std::vector<std::string>>();
      cwd = message->at("cwd").get<std::string>();
    } catch (const std::exception&) {
      return;
    }
    write_all(fd, kAck, deadline);
    support::log::info(kTarget, "Another launch handed over to the running instance");
    // Runs on the serving thread with the connection still open. hand_over reads until that
    // connection closes, so `receive` has to return within the launcher's limit.
    receive(std::move(args), std::move(cwd));
  }

  void run(const HandOver& receive) {
    for (;;) {
      pollfd fds[2] = {{listener.fd, POLLIN, 0}, {wake_read.fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener, so a shutdown wins over a connection that is waiting.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      Fd peer(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (peer.fd < 0) continue;
      receive_one(peer.fd, receive);
    }
  }
};

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Instance::~Instance() = default;

void Instance::serve(HandOver receive) {
  // A second call is ignored and its `receive` dropped.
  if (impl_->thread.joinable()) return;
  // The raw pointer stays valid because ~Impl joins the thread. For the same reason `receive` must
  // not destroy the Instance: the thread would be joining itself.
  impl_->thread = std::thread([impl = impl_.get(), receive = std::move(receive)] {
    ::pthread_setname_np(::pthread_self(), "single-instance");
    impl->run(receive);
  });
}

support::Result<std::variant<std::unique_ptr<Instance>, HandedOver>> claim(const fs::path& dir,
                                                                           const std::vector<std::string>& args,
                                                                           const std::string& cwd, Options options) {
  // A real folder of this user, nobody else's to enter.
  TRY_STATUS(support::files::create_private_dir(dir));
  const auto lock_path = dir / std::string(kLockFile);
  const auto socket_path = dir / std::string(kSocketFile);
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return support::fail("cannot open " + lock_path.string() + ": " + os_error());
  // The kernel drops this lock when the process ends, even after a crash, so a lock file left on
  // disk means nothing by itself.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return support::fail("cannot lock " + lock_path.string() + ": " + os_error());
    TRY_STATUS(hand_over(socket_path, args, cwd, options.hand_over_limit));
    return HandedOver{};
  }

  // From here Impl owns the lock, so an early return below cleans up through ~Impl. Only the lock
  // holder may unlink the path; otherwise it could remove a live instance's socket.
  auto impl = std::make_unique<Instance::Impl>();
  impl->socket_path = socket_path;
  impl->lock = std::move(lock);
  ::unlink(socket_path.c_str());  // left behind by an instance that ended abnormally
  const auto addr = TRY(address(socket_path));
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listener.fd < 0) return support::fail("cannot create the instance socket: " + os_error());
  if (::bind(impl->listener.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return support::fail("cannot bind " + socket_path.string() + ": " + os_error());
  }
  ::chmod(socket_path.c_str(), 0600);  // the folder is owner-only already
  // Launches can connect from now on, before serve is called; they wait in the queue until the
  // thread accepts them.
  if (::listen(impl->listener.fd, 8) != 0) return support::fail("cannot listen on the instance socket: " + os_error());
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return support::fail("cannot create a pipe: " + os_error());
  impl->wake_read = Fd(wake[0]);
  impl->wake_write = Fd(wake[1]);
  return std::unique_ptr<Instance>(new Instance(std::move(impl)));
}

}  // namespace host::single_instance
