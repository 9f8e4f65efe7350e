// Requests to the application's own local service on its loopback address:
// which endpoint a base URL may give, how a request to it is set up and how
// its small JSON reply is read. Every caller brings its own texts.
//
//   auto url = TRY(support::loopback::endpoint(base, "/global/shutdown", texts));
//   auto request = support::loopback::json_post(url, "ridavavoviz", password, body, 5s, 4096);
//   auto stream = co_await client->open(std::move(request), 5s);
//   auto text = co_await support::loopback::read_reply(**stream, 4096, deadline);
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/net/http_client.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"

namespace support::loopback {

// What a caller reports when a base URL gives no endpoint.
struct EndpointTexts {
  std::string_view unparsable;     // the base is not an absolute URL
  std::string_view not_loopback;   // not plain http on 127.0.0.1, or with user information or a fragment
  std::string_view no_endpoint;    // the path cannot be put on it (its port is no port number)
};

// `path` (absolute) on a base URL that must be plain http on the address
// 127.0.0.1 (no host name, no IPv6 address) without user information or
// fragment. The base's port stays; its path and query are replaced.
Result<std::string> endpoint(std::string_view base_url, std::string_view path, const EndpointTexts& texts);

// The value of an "Authorization" header with HTTP Basic credentials. No
// other copy of the credentials outlives the call.
Secret basic_authorization(std::string_view username, const Secret& password);

// A POST of the JSON text `json` to `url` with HTTP Basic credentials in a
// sensitive header (never logged): never through a proxy, redirects not
// followed, on a connection of its own, `limit` for the connection and for
// the whole exchange, and an answer body of at most `reply_limit` bytes kept
// (one more is seen, so that a longer one is told apart).
http::Request json_post(std::string url, std::string_view username, const Secret& password, std::string json,
                        std::chrono::milliseconds limit, std::size_t reply_limit);

// The whole body of an opened answer as it arrives, until `deadline`. An
// error of kind too_large once it holds more than `limit` bytes in all,
// timed_out at the deadline, the transport's error otherwise.
boost::asio::awaitable<http::Outcome<std::string>> read_reply(http::Stream& stream, std::size_t limit,
                                                              std::chrono::steady_clock::time_point deadline);

}  // namespace support::loopback
