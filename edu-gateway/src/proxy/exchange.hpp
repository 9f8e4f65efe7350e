// A request in flight on a caller's connection (its head read, its body not
// yet) and reading that body within its limits: whole, or a start held and the
// rest in pieces. Every read and write sets the connection's one
// `support::IoDeadline` first.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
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

}  // namespace edu_gateway::proxy
