// A deadline for the I/O on one socket (and, while a name is looked up, one
// resolver): once it passes, the operations in progress there are cancelled
// and `passed()` says why they ended.
//
// Moving the deadline later costs no system call: the timer stays armed for
// the nearer time and, when it fires before the deadline, waits again for the
// rest. So a connection keeps one armed timer across its requests instead of
// arming (and cancelling) one per read or write.
//
//   auto deadline = std::make_shared<IoDeadline>(executor);
//   deadline->watch(&socket);
//   deadline->set(Clock::now() + 10s);
//   auto [ec, n] = co_await socket.async_read_some(buffer, as_tuple(use_awaitable));
//   if (deadline->passed()) ... timed out ...
//   deadline->stop();  // before the socket goes: lets go of the socket and the timer
//
// Lives on the executor given, the one that runs the socket's I/O: every call
// but `retire` is made there. Elsewhere (a pooled connection dropped by a
// caller on another strand) `retire` hands the stop to that executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace support {

class IoDeadline : public std::enable_shared_from_this<IoDeadline> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IoDeadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  boost::asio::any_io_executor executor() { return timer_.get_executor(); }

  // What a passing deadline cancels (null: nothing).
  void watch(boost::asio::ip::tcp::socket* socket) { socket_ = socket; }
  void watch(boost::asio::ip::tcp::resolver* resolver) { resolver_ = resolver; }

  // Until `d` (max: none, until the next call). Clears `passed()`.
  void set(Clock::time_point d) {
    deadline_ = d;
    fired_ = false;
    arm();
  }

  // Whether the last deadline set has passed (and cancelled what was watched).
  bool passed() const { return fired_; }

  // No deadline any more, and nothing to cancel.
  void stop() {
    ++generation_;
    deadline_ = Clock::time_point::max();
    socket_ = nullptr;
    resolver_ = nullptr;
    if (armed_) timer_.cancel();
    armed_ = false;
  }

  // `stop`, from another thread than the executor's, for a deadline that is
  // set to none (so that, should its timer fire first, it touches nothing).
  static void retire(std::shared_ptr<IoDeadline> d) {
    auto executor = d->executor();
    boost::asio::post(executor, [d = std::move(d)] { d->stop(); });
  }

 private:
  void expired(std::uint64_t g) {
    if (g != generation_) return;  // replaced by a nearer time, or stopped
    armed_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return arm();
    fired_ = true;
    boost::system::error_code ignored;
    if (socket_) socket_->cancel(ignored);
    if (resolver_) resolver_->cancel();
  }

  void arm() {
    if (deadline_ == Clock::time_point::max()) return;
    if (armed_ && timer_.expiry() <= deadline_) return;
    armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait(
        [self = shared_from_this(), g = ++generation_](boost::system::error_code) { self->expired(g); });
  }

  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::uint64_t generation_ = 0;
  bool armed_ = false;
  bool fired_ = false;
  boost::asio::ip::tcp::socket* socket_ = nullptr;
  boost::asio::ip::tcp::resolver* resolver_ = nullptr;
};

}  // namespace support
