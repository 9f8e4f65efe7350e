#include "edu-gateway/src/proxy/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "edu-gateway/src/proxy/admission.hpp"
#include "edu-gateway/src/proxy/headers.hpp"
#include "edu-gateway/src/proxy/routes.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace edu_gateway::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Every read and write on a caller's socket is bounded by the connection's one
// IoDeadline rather than by a timer raced per operation (or
// runtime::with_timeout): the deadline moves without a system call, so a
// kept-alive connection arms no timer per request on the hot path.

namespace {

constexpr std::string_view log_target = "edu_gateway::proxy";

void log_request(std::string_view method, const Served& served, std::uint64_t elapsed_ms) {
  if (!support::log::enabled(support::log::Level::info, log_target)) return;  // no fields built for nobody
  const std::string path(served.path);
  if (served.upstream) {
    support::log::info(log_target, "edu proxy request",
                       {{"method", method},
                        {"path", path},
                        {"status", served.response.status},
                        {"upstream", *served.upstream},
                        {"elapsed_ms", elapsed_ms},
                        {"attempts", served.attempts}});
  } else {
    support::log::info(log_target, "edu proxy request",
                       {{"method", method},
                        {"path", path},
                        {"status", served.response.status},
                        {"elapsed_ms", elapsed_ms},
                        {"attempts", served.attempts}});
  }
}

bool framing_error(boost::system::error_code ec) {
  return ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length ||
         ec == http::error::multiple_content_length;
}

struct ConnectionPermit {
  std::shared_ptr<PermitChannel> permits;
  ConnectionPermit(std::shared_ptr<PermitChannel> p) : permits(std::move(p)) {}
  ConnectionPermit(ConnectionPermit&& o) noexcept : permits(std::move(o.permits)) {}
  ~ConnectionPermit() {
    if (permits) permits->try_receive([](boost::system::error_code) {});
  }
};

asio::awaitable<void> connection(std::shared_ptr<Shared> shared, tcp::socket socket,
                                 [[maybe_unused]] ConnectionPermit permit) {
  auto executor = co_await asio::this_coro::executor;
  boost::beast::flat_buffer buffer;
  auto deadline = std::make_shared<support::IoDeadline>(executor);
  deadline->watch(&socket);
  struct Stop {  // before the socket goes
    support::IoDeadline& d;
    ~Stop() { d.stop(); }
  } stop{*deadline};
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // each route sets its own before reading
    deadline->set(std::chrono::steady_clock::now() + shared->limits.head_limit);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, tuple_awaitable);
    if (deadline->passed()) break;
    if (ec) {
      // A head whose body framing contradicts itself is answered, then the
      // connection ends; any other broken head just ends it.
      if (framing_error(ec)) {
        auto refusal = refused(unrouted, Refusal::unreadable);
        co_await write_answer(socket, *deadline, refusal.response, false, shared->limits.write_limit);
      }
      break;
    }
    // Timed only for a log that listens.
    const bool logged = support::log::enabled(support::log::Level::info, log_target);
    const auto started = logged ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const std::string method(parser.get().method_string());
    Exchange x{socket, *deadline, buffer, parser, shared};
    Served served;
    if (admission::framing_accepted(x.fields(), parser.get().version())) {
      served = co_await serve(x);
    } else {
      served = refused(unrouted, Refusal::unreadable);
      x.must_close = true;
    }
    if (logged) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      log_request(method, served, static_cast<std::uint64_t>(elapsed.count()));
    }
    const bool keep_alive = parser.get().keep_alive() && parser.is_done() && !x.must_close;
    if (!co_await write_answer(socket, *deadline, served.response, keep_alive, shared->limits.write_limit) ||
        !keep_alive)
      break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
  using Context = asio::io_context::executor_type;
  if (auto* strand = executor.target<asio::strand<Context>>()) return asio::make_strand(strand->get_inner_executor());
  if (auto* context = executor.target<Context>()) return asio::make_strand(*context);
  return asio::make_strand(executor);
}

asio::awaitable<void> accept(std::shared_ptr<Shared> shared, std::shared_ptr<tcp::acceptor> acceptor,
                             std::shared_ptr<PermitChannel> permits, std::shared_ptr<std::atomic<bool>> stopped) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  while (!*stopped) {
    auto [wait_error] = co_await permits->async_send(boost::system::error_code{}, tuple_awaitable);
    if (wait_error || *stopped) co_return;
    ConnectionPermit permit(permits);
    // The connection executors given are each run by one thread: a connection
    // there needs no strand.
    auto where = shared->connection_executors.empty() ? new_strand(shared->executor) : shared->connection_executor();
    auto [ec, socket] = co_await acceptor->async_accept(where, tuple_awaitable);
    if (*stopped || !acceptor->is_open()) co_return;
    if (ec) {
      pause.expires_after(shared->limits.accept_pause);
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // heads and chunks go out at once, not after the peer's ACK
    socket.non_blocking(true, ignored);  // writes take what fits at once; asynchronous operations are unchanged
    auto connection_executor = socket.get_executor();
    runtime::spawn_on(connection_executor, connection(shared, std::move(socket), std::move(permit)),
                      "edu-gateway connection");
  }
}

}  // namespace edu_gateway::proxy
