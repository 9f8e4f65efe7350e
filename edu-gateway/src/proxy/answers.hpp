// What the gateway answers: plain and streamed answers, the refusals as one
// table (name, status, code, message) in the three error shapes, and writing an
// answer onto the caller's connection.
//
// A streamed answer passes an idle guard: a stream that stalls longer than its
// idle limit is cut off, never ended cleanly, so the caller cannot take a cut
// answer for a whole one. An upstream answer that declares at most 64 KiB is
// collected under the same rule and written whole with its length in one
// write; longer or undeclared answers go out chunked as they arrive. Each
// write to the caller is bounded by `Limits::write_limit`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/net/http_client.hpp"
#include "support/net/io_deadline.hpp"

namespace edu_gateway::proxy {

// Awaits an operation and answers its error code beside its result instead of throwing.
inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct StreamBody {
  std::string prefix;  // bytes already read from upstream, sent first
  std::unique_ptr<support::http::Stream> upstream;
  std::chrono::milliseconds idle{};  // the longest quiet spell between two chunks
};

struct Answer {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  std::unique_ptr<StreamBody> stream;  // when set, the body streams from upstream
};

// The shape of an error body, chosen by the route.
enum class Shape : std::uint8_t {
  openai,     // {"error":{"code","message","type"}}
  anthropic,  // {"error":{"message","type"},"type":"error"}
  latex,      // the LaTeX service's failed compilation
};

// A route as the log names it, with the shape of its error bodies.
struct Where {
  std::string_view label;
  Shape shape;
};
inline constexpr Where unrouted{"-", Shape::openai};

// An answer with what the request log says of it.
struct Served {
  Answer response;
  std::string_view path;
  std::optional<std::uint16_t> upstream;
  std::uint8_t attempts = 0;
};

enum class Refusal : std::uint8_t {
  not_served,
  browser,
  no_route,
  no_method,
  query,
  local_auth,
  session_ended,
  not_json,
  version,
  too_large,
  too_slow,
  unreadable,
  gateway_unauthorized,
  renew_failed,
  model_down,
  image_down,
  archive_down,
  service_down,
  service_odd,
  resolution_busy,
  destination,
  route_unavailable,
  route_timeout,
  route_unsupported,
  route_busy,
};

struct RefusalRow {
  Refusal name;
  unsigned status;
  std::string_view code;
  std::string_view message;
};

// Every refusal the gateway gives, in the order of `Refusal`.
inline constexpr std::array refusals = {
    RefusalRow{Refusal::not_served, 403, "edu_route_not_allowed", "This address is not served here"},
    RefusalRow{Refusal::browser, 403, "edu_route_not_allowed", "Browser requests are not served here"},
    RefusalRow{Refusal::no_route, 404, "edu_route_not_allowed", "This route is not available"},
    RefusalRow{Refusal::no_method, 405, "edu_route_not_allowed", "This method is not available"},
    RefusalRow{Refusal::query, 400, "edu_invalid_request", "Query strings are not accepted"},
    RefusalRow{Refusal::local_auth, 401, "edu_local_auth", "Invalid local credentials"},
    RefusalRow{Refusal::session_ended, 401, "edu_session_expired", "Your session has ended. Sign in again."},
    RefusalRow{Refusal::not_json, 415, "edu_invalid_request", "Requests must be JSON"},
    RefusalRow{Refusal::version, 400, "edu_invalid_request", "This anthropic-version is not supported"},
    RefusalRow{Refusal::too_large, 413, "edu_request_too_large", "The request is too large"},
    RefusalRow{Refusal::too_slow, 408, "edu_invalid_request", "The request body was too slow"},
    RefusalRow{Refusal::unreadable, 400, "edu_invalid_request", "The request body could not be read"},
    RefusalRow{Refusal::gateway_unauthorized, 401, "edu_gateway_unauthorized",
               "The model gateway did not accept this request."},
    RefusalRow{Refusal::renew_failed, 503, "edu_credential_unavailable",
               "The account service could not renew access. Try again shortly."},
    RefusalRow{Refusal::model_down, 502, "edu_upstream_unreachable", "The model gateway could not be reached"},
    RefusalRow{Refusal::image_down, 502, "edu_upstream_unreachable", "The image service could not be reached"},
    RefusalRow{Refusal::archive_down, 502, "edu_upstream_unreachable", "The archive service could not be reached"},
    RefusalRow{Refusal::service_down, 502, "edu_upstream_unreachable", "The service could not be reached"},
    // The status becomes the service's own when it is an error status.
    RefusalRow{Refusal::service_odd, 502, "edu_upstream_error", "The service did not answer as expected"},
    RefusalRow{Refusal::resolution_busy, 429, "system_proxy_busy", "System network resolution is busy"},
    RefusalRow{Refusal::destination, 400, "edu_route_not_allowed", "This destination is not available"},
    RefusalRow{Refusal::route_unavailable, 502, "system_proxy_unavailable",
               "The system network route could not be resolved"},
    RefusalRow{Refusal::route_timeout, 504, "system_proxy_timeout", "The system network route could not be resolved"},
    RefusalRow{Refusal::route_unsupported, 502, "system_proxy_unsupported",
               "The system network route could not be resolved"},
    RefusalRow{Refusal::route_busy, 429, "system_proxy_busy", "The system network route could not be resolved"},
};

constexpr bool refusals_in_order() {
  for (std::size_t i = 0; i < refusals.size(); ++i)
    if (static_cast<std::size_t>(refusals[i].name) != i) return false;
  return static_cast<std::size_t>(Refusal::route_busy) + 1 == refusals.size();
}
static_assert(refusals_in_order(), "one row per refusal, in the order of the enumeration");

constexpr const RefusalRow& row(Refusal r) { return refusals[static_cast<std::size_t>(r)]; }

Answer full(unsigned status, HeaderList headers, std::string body);
// An error body in `shape`, keys in ascending byte order.
Answer error(Shape shape, unsigned status, std::string_view code, std::string_view message);

// The refusal's answer at `where`, with the table's status or `status`.
Served refused(Where where, Refusal refusal, std::optional<unsigned> status = std::nullopt);

// The head of an answer held whole, byte for byte as Beast's serializer writes
// it after `keep_alive` and `prepare_payload` (the caller's fields in order,
// then "Connection: close" when the connection ends, then the length), for one
// direct write with the body; nothing for what is left to Beast (a status
// whose body must be empty, or an answer with its own connection, length or
// transfer-encoding field).
std::optional<std::string> whole_head(const Answer& a, bool keep_alive);

// Writes the answer; false when the connection must end (a broken stream, or a
// caller that took nothing of a write within `limit`). `deadline` is the
// connection's, on `socket`, which does not block: what it takes at once goes
// without a wait.
// A streamed answer goes out chunked as upstream gives it; a stream that went
// quiet or failed is cut off, never ended cleanly.
boost::asio::awaitable<bool> write_answer(boost::asio::ip::tcp::socket& socket, support::IoDeadline& deadline,
                                          Answer& a, bool keep_alive, std::chrono::milliseconds limit);
// Writes `text` as it is within `limit`; false when it failed or timed out.
boost::asio::awaitable<bool> write_text(boost::asio::ip::tcp::socket& socket, support::IoDeadline& deadline,
                                        std::string_view text, std::chrono::milliseconds limit);

}  // namespace edu_gateway::proxy
