// A request head as the gateway reads it from a caller, in process: the HTTP
// parser with the gateway's limits, the framing rule, the gate, every route's
// admission steps and the header rules, against a live session.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "edu-gateway/src/proxy/admission.hpp"
#include "edu-gateway/src/proxy/connection.hpp"
#include "edu-gateway/src/proxy/routes.hpp"
#include "edu-gateway/src/proxy/state.hpp"

namespace {

namespace http = boost::beast::http;
using namespace edu_gateway::proxy;

// Fills in a session by hand, without any server behind it. The expiry times are taken from the
// same manual clock that the session holds, so they stay one and two hours ahead unless something
// advances that clock.
std::shared_ptr<Shared> session(boost::asio::io_context& context) {
  auto s = std::make_shared<Shared>(context.get_executor());
  auto clock = std::make_shared<support::ManualClock>();
  s->clock = clock;
  s->host = "127.0.0.1:4000";
  s->gateway = "https://gateway.example.edu";
  s->archive_origin = s->image_origin = s->latex_origin = s->citation_origin = "https://services.example.edu";
  s->local_key = support::Secret("local-key");
  s->local_bearer = support::Secret("Bearer local-key");
  // The limits are in bytes: 64, 512 and 48 MiB, then 256 KiB for citations.
  s->body_limit = 64ull << 20;
  s->archive_body_limit = 512ull << 20;
  s->latex_body_limit = 48ull << 20;
  s->citation_body_limit = 256ull << 10;
  s->live.gateway_key = std::make_shared<const support::Secret>("gateway-key");
  s->live.archive_bearer = std::make_shared<const support::Secret>("archive-bearer");
  s->live.expires_at = clock->wall_now() + std::chrono::hours(1);
  s->live.session_expires_at = clock->wall_now() + std::chrono::hours(2);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and reused for later ones. The context comes first because the others
  // are made from it, and it is destroyed after them. The socket is not connected here.
  static boost::asio::io_context context;
  static const auto shared = session(context);
  static boost::asio::ip::tcp::socket socket(context);
  static const auto deadline = std::make_shared<support::IoDeadline>(context.get_executor());

  http::request_parser<http::string_body> parser;
  parser.header_limit(16 << 10);
  // Without this the parser would apply its own default body limit and refuse a large
  // Content-Length itself, before the admission steps saw it.
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  // The error code is not consulted: a complete head goes on even if the bytes after it fail to
  // parse, while a cut-off, malformed or over-long head ends here.
  if (!parser.is_header_done()) return 0;

  boost::beast::flat_buffer buffer;
  Exchange x{socket, *deadline, buffer, parser, shared};
  const auto& fields = x.fields();
  (void)admission::framing_accepted(fields, parser.get().version());
  const std::string_view target = parser.get().target();
  (void)admission::gate(*shared, fields, target);
  // For "/a?b=1" the path is "/a" and the query flag is true. Without a "?" find gives npos, and
  // substr then keeps the whole target.
  const auto query_at = target.find('?');
  const std::string_view path = target.substr(0, query_at);
  // Each route is tried whatever the path, so one input reaches the refusals as well as a possible
  // match.
  for (const auto& route : routes()) (void)admission::admit(x, route, path, query_at != std::string_view::npos);
  (void)admission::anthropic_version(fields);
  (void)admission::anthropic_beta(fields);
  (void)admission::traceparent(fields);
  return 0;
}
