#include "edu-gateway/src/proxy/exchange.hpp"

#include <optional>

#include <boost/beast/http.hpp>

#include "edu-gateway/src/proxy/headers.hpp"

namespace edu_gateway::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// "100 Continue" when the caller waits for it; false when it could not be written.
asio::awaitable<bool> go_ahead(Exchange& x) {
  if (auto expect = headers::single(x.fields(), "expect"); expect && headers::iequals(*expect, "100-continue")) {
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await write_text(x.socket, x.deadline, go_on, x.shared->limits.write_limit)) {
      x.must_close = true;
      co_return false;
    }
  }
  co_return true;
}

// What ended a body read that did not come through: its deadline, or the
// read's error (the connection is closed after either).
std::optional<BodyError> read_failure(Exchange& x, boost::system::error_code ec) {
  if (!x.deadline.passed() && !ec) return std::nullopt;
  x.must_close = true;
  if (x.deadline.passed()) return BodyError::slow;
  return ec == http::error::body_limit ? BodyError::too_large : BodyError::unreadable;
}

}  // namespace

asio::awaitable<std::expected<std::string, BodyError>> read_body(Exchange& x, std::uint64_t limit,
                                                                 std::chrono::milliseconds time) {
  if (x.parser.is_done()) co_return std::string(std::move(x.parser.get().body()));
  if (!co_await go_ahead(x)) co_return std::unexpected(BodyError::unreadable);
  x.parser.body_limit(limit);
  x.deadline.set(std::chrono::steady_clock::now() + time);
  auto [ec, n] = co_await http::async_read(x.socket, x.buffer, x.parser, tuple_awaitable);
  if (auto failed = read_failure(x, ec)) co_return std::unexpected(*failed);
  co_return std::string(std::move(x.parser.get().body()));
}

asio::awaitable<std::expected<std::string, BodyError>> read_body_piece(Exchange& x,
                                                                       std::chrono::steady_clock::time_point deadline) {
  x.deadline.set(deadline);
  auto [ec, n] = co_await http::async_read_some(x.socket, x.buffer, x.parser, tuple_awaitable);
  if (auto failed = read_failure(x, ec)) co_return std::unexpected(*failed);
  std::string piece;
  piece.swap(x.parser.get().body());  // the parser appends to what is left there
  co_return piece;
}

asio::awaitable<std::expected<BodyStart, BodyError>> read_body_start(Exchange& x, std::uint64_t limit,
                                                                     std::chrono::milliseconds time,
                                                                     std::uint64_t hold) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  const auto declared = x.parser.content_length();
  if (x.parser.is_done() || (declared && *declared <= hold)) {
    auto whole = co_await read_body(x, limit, time);
    if (!whole) co_return std::unexpected(whole.error());
    co_return BodyStart{std::move(*whole), true, deadline};
  }
  if (!co_await go_ahead(x)) co_return std::unexpected(BodyError::unreadable);
  x.parser.body_limit(limit);
  BodyStart start{{}, false, deadline};
  // A chunked body is held while it stays small; a declared large one is not.
  while (!declared && !x.parser.is_done() && start.held.size() <= hold) {
    auto piece = co_await read_body_piece(x, deadline);
    if (!piece) co_return std::unexpected(piece.error());
    start.held += *piece;
  }
  start.complete = x.parser.is_done();
  co_return start;
}

Refusal body_refusal(BodyError e) {
  switch (e) {
    case BodyError::slow:
      return Refusal::too_slow;
    case BodyError::too_large:
      return Refusal::too_large;
    default:
      return Refusal::unreadable;
  }
}

}  // namespace edu_gateway::proxy
