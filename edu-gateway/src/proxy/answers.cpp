#include "edu-gateway/src/proxy/answers.hpp"

#include <array>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http.hpp>

#include "support/ascii.hpp"
#include "support/json.hpp"

namespace edu_gateway::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {


// An upstream answer that declares at most this many bytes is collected and
// written with its length in one write, not streamed chunk by chunk.
constexpr std::uint64_t small_answer = 64 * 1024;

std::optional<std::uint64_t> small_length(const support::http::Head& head) {
  auto declared = head.first("content-length");
  if (!declared || declared->empty() || declared->size() > 6) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *declared) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > small_answer) return std::nullopt;
  return n;
}

}  // namespace

Answer full(unsigned status, HeaderList headers, std::string body) {
  return Answer{status, std::move(headers), std::move(body), nullptr};
}

Answer error(Shape shape, unsigned status, std::string_view code, std::string_view message) {
  nlohmann::json body;  // keys in ascending byte order
  switch (shape) {
    case Shape::anthropic:
      body = {{"error", {{"message", message}, {"type", code}}}, {"type", "error"}};
      break;
    case Shape::latex:
      body = {{"code", code}, {"compilationTime", 0}, {"compiler", "latexmk"}, {"error", message}, {"final", true},
              {"log", ""},    {"message", message},   {"success", false}};
      break;
    case Shape::openai:
      body = {{"error", {{"code", code}, {"message", message}, {"type", code}}}};
      break;
  }
  return full(status, {{"content-type", "application/json"}}, body.dump());
}

Served refused(Where where, Refusal refusal, std::optional<unsigned> status) {
  const auto& r = row(refusal);
  return Served{error(where.shape, status.value_or(r.status), r.code, r.message), where.label, std::nullopt, 0};
}

std::optional<std::string> whole_head(const Answer& a, bool keep_alive) {
  // Left to Beast: statuses whose body must be empty, and answers that carry
  // their own framing or connection fields.
  const auto result = http::int_to_status(a.status);
  if (a.status < 200 || a.status > 999 || result == http::status::no_content ||
      result == http::status::not_modified)
    return std::nullopt;
  for (const auto& [name, value] : a.headers)
    if (support::ascii::iequals(name, "connection") || support::ascii::iequals(name, "content-length") ||
        support::ascii::iequals(name, "transfer-encoding"))
      return std::nullopt;
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(a.status));
  char length[20];
  const auto length_size = static_cast<std::size_t>(std::to_chars(length, length + sizeof length, a.body.size()).ptr - length);
  static constexpr std::string_view close = "Connection: close\r\n";
  static constexpr std::string_view length_name = "Content-Length: ";
  // Measured first: the head is built in one allocation.
  std::size_t size = 13 + reason.size() + 2 + (keep_alive ? 0 : close.size()) + length_name.size() + length_size + 4;
  for (const auto& [name, value] : a.headers) size += name.size() + 2 + value.size() + 2;
  std::string head;
  head.reserve(size);
  const char code[] = {' ', static_cast<char>('0' + a.status / 100), static_cast<char>('0' + a.status / 10 % 10),
                       static_cast<char>('0' + a.status % 10), ' '};
  head.append("HTTP/1.1").append(code, sizeof code).append(reason).append("\r\n");
  for (const auto& [name, value] : a.headers) head.append(name).append(": ").append(value).append("\r\n");
  if (!keep_alive) head.append(close);
  head.append(length_name).append(length, length_size).append("\r\n\r\n");
  return head;
}

namespace {

using Clock = std::chrono::steady_clock;

bool would_block(boost::system::error_code ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// One write towards the caller within `limit`: false when it failed or the
// caller read nothing in time (the connection's deadline cancels it then).
template <class Write>
asio::awaitable<bool> within(support::IoDeadline& deadline, std::chrono::milliseconds limit, Write write) {
  deadline.set(Clock::now() + limit);
  auto [ec, n] = co_await write();
  co_return !ec && !deadline.passed();
}

// `buffers` whole: what the socket takes at once goes at once, the rest within
// `limit`. (Taken by value: the coroutine outlives a temporary sequence.)
template <class Buffers>
asio::awaitable<bool> send(asio::ip::tcp::socket& socket, support::IoDeadline& deadline,
                           std::chrono::milliseconds limit, Buffers buffers) {
  boost::system::error_code ec;
  const std::size_t n = asio::write(socket, buffers, ec);
  if (!ec) co_return true;
  if (!would_block(ec)) co_return false;
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(n);
  co_return co_await within(deadline, limit, [&] { return asio::async_write(socket, rest, tuple_awaitable); });
}

// The whole message through `serializer`: what the socket takes at once goes
// at once; the rest a piece at a time, the limit holding for each piece the
// caller takes, so a slow reader of a large answer is not cut off.
template <class Serializer>
asio::awaitable<bool> write_pieces(asio::ip::tcp::socket& socket, support::IoDeadline& deadline,
                                   std::chrono::milliseconds limit, Serializer& serializer, bool header_only) {
  auto done = [&] { return header_only ? serializer.is_header_done() : serializer.is_done(); };
  boost::system::error_code ec;
  while (!done()) {
    header_only ? http::write_header(socket, serializer, ec) : http::write_some(socket, serializer, ec);
    if (would_block(ec)) break;
    if (ec) co_return false;
  }
  while (!done()) {
    const bool written = co_await within(deadline, limit, [&] {
      return header_only ? http::async_write_header(socket, serializer, tuple_awaitable)
                         : http::async_write_some(socket, serializer, tuple_awaitable);
    });
    if (!written) co_return false;
  }
  co_return true;
}

// The answer held whole, written with its length.
asio::awaitable<bool> write_whole(asio::ip::tcp::socket& socket, support::IoDeadline& deadline,
                                  std::chrono::milliseconds limit, Answer& a, bool keep_alive) {
  if (auto head = whole_head(a, keep_alive)) {
    // Head and body in one write of two pieces; what the socket does not take
    // at once goes on a piece at a time, each within the limit.
    std::array<asio::const_buffer, 2> both{asio::buffer(*head), asio::buffer(a.body)};
    boost::beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(both);
    boost::system::error_code ec;
    rest.consume(asio::write(socket, both, ec));
    if (ec && !would_block(ec)) co_return false;
    while (boost::beast::buffer_bytes(rest) != 0) {
      deadline.set(Clock::now() + limit);
      auto [write_error, n] = co_await socket.async_write_some(rest, tuple_awaitable);
      if (write_error || deadline.passed()) co_return false;
      rest.consume(n);
    }
    co_return true;
  }
  http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
  for (auto& [n, v] : a.headers) res.insert(n, v);
  res.body() = std::move(a.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  http::response_serializer<http::string_body> serializer(res);
  co_return co_await write_pieces(socket, deadline, limit, serializer, false);
}

}  // namespace

asio::awaitable<bool> write_text(asio::ip::tcp::socket& socket, support::IoDeadline& deadline, std::string_view text,
                                 std::chrono::milliseconds limit) {
  co_return co_await send(socket, deadline, limit, asio::buffer(text));
}

namespace {

// A streamed answer, chunked as upstream gives it, after what was collected
// of it (`broken`: the stream failed after that).
asio::awaitable<bool> write_chunked(asio::ip::tcp::socket& socket, support::IoDeadline& deadline, Answer& a,
                                    bool keep_alive, std::chrono::milliseconds limit, bool broken) {
  auto& body = *a.stream;
  http::response<http::empty_body> res{static_cast<http::status>(a.status), 11};
  for (auto& [n, v] : a.headers) res.insert(n, v);
  res.keep_alive(keep_alive);
  res.chunked(true);
  http::response_serializer<http::empty_body> serializer(res);
  if (!co_await write_pieces(socket, deadline, limit, serializer, true)) co_return false;
  auto write_chunk = [&](std::string_view bytes) {
    return send(socket, deadline, limit, http::make_chunk(asio::buffer(bytes)));
  };
  if (!body.prefix.empty()) {
    if (!co_await write_chunk(body.prefix)) co_return false;
    body.prefix.clear();
  }
  if (broken) co_return false;  // went quiet or failed: cut off after what arrived
  while (true) {
    auto chunk = co_await body.upstream->next(body.idle);
    if (!chunk) co_return false;  // went quiet or failed: the answer is cut off, never ended cleanly
    if (!*chunk) break;
    if ((*chunk)->empty()) continue;
    if (!co_await write_chunk(**chunk)) co_return false;
  }
  co_return co_await send(socket, deadline, limit, http::make_chunk_last());
}

}  // namespace

// The chunked writing is a coroutine of its own, so that this one, which every
// answer passes, keeps a small frame.
asio::awaitable<bool> write_answer(asio::ip::tcp::socket& socket, support::IoDeadline& deadline, Answer& a,
                                   bool keep_alive, std::chrono::milliseconds limit) {
  if (!a.stream) co_return co_await write_whole(socket, deadline, limit, a, keep_alive);
  auto& body = *a.stream;
  bool broken = false;
  if (body.prefix.empty() && small_length(body.upstream->head())) {
    // Collected under the same idle rule as a stream; when it ends cleanly it
    // goes out whole, with its length.
    while (body.prefix.size() <= small_answer) {
      auto chunk = co_await body.upstream->next(body.idle);
      if (!chunk) {
        broken = true;
        break;
      }
      if (*chunk) {
        if (body.prefix.empty())
          body.prefix = std::move(**chunk);  // most answers come in one piece
        else
          body.prefix += **chunk;
        // An end already read with the last piece needs no further call.
        if (!body.upstream->ended() || body.prefix.size() > small_answer) continue;
      }
      // Its connection went back to the pool as its end was read; the
      // stream goes with the answer, after the write.
      a.body = std::move(body.prefix);
      co_return co_await write_whole(socket, deadline, limit, a, keep_alive);
    }
  }
  co_return co_await write_chunked(socket, deadline, a, keep_alive, limit, broken);
}

}  // namespace edu_gateway::proxy
