// A deadline for the I/O on one socket (and, while a name is looked up, one
// resolver): once it passes, the operations in progress there are cancelled
// and `fired` says why they ended.
//
// Moving the deadline later costs no system call: the timer stays armed for
// the nearer time and, when it fires before the deadline, waits again for the
// rest. So a connection keeps one armed timer across its requests instead of
// arming (and cancelling) one per read or write.
//
//   auto deadline = std::make_shared<IoDeadline>(executor);
//   deadline->socket = &socket;
//   deadline->set(Clock::now() + 10s);
//   auto [ec, n] = co_await socket.async_read_some(buffer, as_tuple(use_awaitable));
//   if (deadline->fired) ... timed out ...
//   deadline->stop();  // before the socket goes: lets go of the socket and the timer
//
// Lives on the executor that runs the socket's I/O; not for use across threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace support {

struct IoDeadline : std::enable_shared_from_this<IoDeadline> {
  using Clock = std::chrono::steady_clock;

  explicit IoDeadline(const boost::asio::any_io_executor& executor) : timer(executor) {}

  boost::asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  std::uint64_t generation = 0;
  bool armed = false;
  bool fired = false;  // the last deadline set has passed
  boost::asio::ip::tcp::socket* socket = nullptr;
  boost::asio::ip::tcp::resolver* resolver = nullptr;

  // Until `d` (max: none, until the next call). Clears `fired`.
  void set(Clock::time_point d) {
    deadline = d;
    fired = false;
    arm();
  }

  void expired(std::uint64_t g) {
    if (g != generation) return;  // replaced by a nearer time, or stopped
    armed = false;
    if (deadline == Clock::time_point::max()) return;
    if (Clock::now() < deadline) return arm();
    fired = true;
    boost::system::error_code ignored;
    if (socket) socket->cancel(ignored);
    if (resolver) resolver->cancel();
  }

  // No deadline any more, and nothing to cancel.
  void stop() {
    ++generation;
    deadline = Clock::time_point::max();
    socket = nullptr;
    resolver = nullptr;
    if (armed) timer.cancel();
    armed = false;
  }

 private:
  void arm() {
    if (deadline == Clock::time_point::max()) return;
    if (armed && timer.expiry() <= deadline) return;
    armed = true;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this(), g = ++generation](boost::system::error_code) { self->expired(g); });
  }
};

}  // namespace support
