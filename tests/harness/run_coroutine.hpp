// An io_context for tests that run coroutines to completion. Declare it before
// any client whose coroutines it runs, so that it outlives them.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace test_support {

class Runtime {
 public:
  template <class T>
  T run(boost::asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds{20}) {
    io_.restart();
    auto future = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    while (future.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
      if (io_.run_one_for(limit) == 0) throw std::runtime_error("the coroutine did not finish in time");
    }
    return future.get();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
};

}  // namespace test_support
