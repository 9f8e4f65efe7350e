// Connections: the listener with its connection permits, one coroutine per
// connection on a strand of its own (a time limit on every request head, the
// request log, keep-alive), and reading a request's body within its limits.
//
// The permits are a channel's slots (`Limits::connections`, 64): a connection
// holds one for its life. Every read and write on a caller's socket is bounded
// by the connection's one `support::IoDeadline`, set before each operation, so
// a kept-alive connection arms no timer per request. The framing of RFC 9112
// is enforced before a route is chosen: a transfer-encoding other than a lone
// "chunked" on HTTP/1.1, or one beside a content-length, is answered 400 and
// the connection closed. With `ProxyConfig::connection_executors` the
// connections take those single-threaded executors in turn instead of strands
// (what `gateway-serve` does), so a connection's work never changes thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "edu-gateway/src/proxy/answers.hpp"
#include "edu-gateway/src/proxy/state.hpp"
#include "support/net/io_deadline.hpp"

namespace edu_gateway::proxy {

// A request in flight: its head is read, its body not yet.
struct Exchange {
  boost::asio::ip::tcp::socket& socket;
  support::IoDeadline& deadline;  // every read and write on `socket` sets it first
  boost::beast::flat_buffer& buffer;
  boost::beast::http::request_parser<boost::beast::http::string_body>& parser;
  std::shared_ptr<Shared> shared;
  bool must_close = false;

  const boost::beast::http::request<boost::beast::http::string_body>& request() const { return parser.get(); }
  const boost::beast::http::fields& fields() const { return parser.get().base(); }
};

enum class BodyError { slow, too_large, unreadable };

// The body, at most `limit` bytes within `time` ("100 Continue" first when the
// caller expects it). A failure leaves the connection to be closed.
boost::asio::awaitable<std::expected<std::string, BodyError>> read_body(Exchange& x, std::uint64_t limit,
                                                                        std::chrono::milliseconds time);
Refusal body_refusal(BodyError e);

// The start of a body that may be too large to hold: the whole body when it
// declares at most `hold` bytes or ends within about that many, else the bytes
// read so far (none when the declared length is larger) with the rest still
// to read before `deadline`.
struct BodyStart {
  std::string held;
  bool complete = false;
  std::chrono::steady_clock::time_point deadline;
};
boost::asio::awaitable<std::expected<BodyStart, BodyError>> read_body_start(Exchange& x, std::uint64_t limit,
                                                                            std::chrono::milliseconds time,
                                                                            std::uint64_t hold);
// Reads the next bytes of a body that `read_body_start` left unfinished,
// before `deadline` (the parser's body is taken out each time).
boost::asio::awaitable<std::expected<std::string, BodyError>> read_body_piece(
    Exchange& x, std::chrono::steady_clock::time_point deadline);

// The runtime has no counting semaphore: the permits are the slots of a
// channel (a send takes one, a receive gives one back), which the handle
// cancels to stop the listener.
using PermitChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A new strand of the executor's own context (never a strand of a strand, which
// would put every connection in one line).
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

// Accepts connections while permits last, each served on a strand of its own,
// or on the next of the connection executors given, which need none.
boost::asio::awaitable<void> accept(std::shared_ptr<Shared> shared,
                                    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                    std::shared_ptr<PermitChannel> permits, std::shared_ptr<std::atomic<bool>> stopped);

}  // namespace edu_gateway::proxy
