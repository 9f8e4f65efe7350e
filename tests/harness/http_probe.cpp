/*
 * Sends request text byte for byte over a loopback TCP connection and parses the answer step by
 * step under a time limit. A ProbeConnection must send before it reads an answer, since send
 * creates the parser that the reading methods feed. Those methods drive a private io_context from
 * the caller's thread, so nothing is parsed between calls.
 */
#include "tests/harness/http_probe.hpp"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> ProbeAnswer::header(std::string_view name) const { return find_header(headers, name); }

std::size_t ProbeAnswer::count(std::string_view name) const { return count_header(headers, name); }

std::string http_request(std::string_view method, std::string_view target, const HeaderList& headers,
                         std::string_view body) {
  // Headers go out as given, so repeats survive. A three-byte body adds "content-length: 3"; an
  // empty one adds nothing.
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  if (!body.empty()) out += "content-length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

struct ProbeConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  // Keeps bytes read past the part being parsed, so it must outlive the parser that send replaces.
  boost::beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  bool failed = false;

  // Runs one read step; false on error or time-out.
  bool step(std::chrono::milliseconds limit, bool header_only) {
    bool done = false;
    boost::system::error_code result;
    auto handler = [&](boost::system::error_code ec, std::size_t) {
      result = ec;
      done = true;
    };
    if (header_only)
      http::async_read_header(socket, buffer, *parser, handler);
    else
      http::async_read_some(socket, buffer, *parser, handler);
    // The context stops when it runs out of work, and run_for would return at once without this
    // restart.
    io.restart();
    io.run_for(limit);
    if (!done) {
      // The handler refers to this call's locals, so the cancelled read must complete before they
      // go out of scope; the second run waits for that.
      socket.cancel();
      io.restart();
      io.run();
      failed = true;
      return false;
    }
    if (result) {
      failed = true;
      return false;
    }
    return true;
  }

  ProbeAnswer answer() {
    ProbeAnswer a;
    if (!parser) return a;
    auto& res = parser->get();
    a.status = res.result_int();
    for (const auto& f : res) a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    a.body = res.body();
    // A time-out or read error leaves the partial status, headers and body readable but not
    // complete.
    a.complete = parser->is_done() && !failed;
    return a;
  }
};

ProbeConnection::ProbeConnection(std::uint16_t port, int receive_buffer) : impl_(std::make_unique<Impl>()) {
  impl_->socket.open(tcp::v4());
  // Set before connecting, because TCP settles its window scaling in the handshake.
  if (receive_buffer > 0) impl_->socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

ProbeConnection::~ProbeConnection() = default;

bool ProbeConnection::send(std::string_view raw) {
  boost::system::error_code ec;
  asio::write(impl_->socket, asio::buffer(raw), ec);
  impl_->parser.emplace();
  impl_->parser->body_limit(boost::none);
  impl_->failed = false;
  return !ec;
}

bool ProbeConnection::read_head(std::chrono::milliseconds limit) {
  if (impl_->parser->is_header_done()) return true;
  return impl_->step(limit, true);
}

std::string ProbeConnection::read_until(std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The search covers the whole body so far, so a needle split between two reads is still found.
  while (impl_->parser->get().body().find(needle) == std::string::npos && !impl_->parser->is_done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !impl_->step(left, false)) break;
  }
  return impl_->parser->get().body();
}

ProbeAnswer ProbeConnection::finish(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!impl_->parser->is_done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !impl_->step(left, false)) break;
  }
  return impl_->answer();
}

ProbeAnswer ProbeConnection::read(std::chrono::milliseconds limit) {
  // The limit applies to the head and to the rest separately, so the call can take nearly twice as
  // long.
  if (!read_head(limit)) return impl_->answer();
  return finish(limit);
}

bool ProbeConnection::closed_by_server(std::chrono::milliseconds limit) {
  char byte;
  bool done = false;
  boost::system::error_code result;
  // Takes one byte off the socket: if data arrives the result is false and that byte is lost to
  // later reads.
  impl_->socket.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  impl_->io.restart();
  impl_->io.run_for(limit);
  if (!done) {
    impl_->socket.cancel();
    impl_->io.restart();
    impl_->io.run();
    return false;
  }
  return result == asio::error::eof || result == asio::error::connection_reset;
}

ProbeAnswer exchange(std::uint16_t port, std::string_view raw, std::chrono::milliseconds limit) {
  ProbeConnection connection(port);
  connection.send(raw);
  return connection.read(limit);
}

}  // namespace test_support
