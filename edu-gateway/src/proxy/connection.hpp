// Connections: the listener with its connection permits, and one coroutine per
// connection on a strand of its own (a time limit on every request head, the
// request log, keep-alive); the request in flight and the reading of its body
// are exchange.hpp's.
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

#include "edu-gateway/src/proxy/exchange.hpp"
#include "edu-gateway/src/proxy/state.hpp"

namespace edu_gateway::proxy {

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
