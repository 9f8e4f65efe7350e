// An HTTPS/1.1 client that runs on the caller's own executor: no worker thread,
// no hand-off. Connections to each origin are kept alive in a bounded pool and
// taken again by later requests, so a warm request does no TLS handshake.
//
// It offers the same exchanges, answers and errors as `Client` (`fetch`,
// `open` with a streamed body) for the requests it `suits`: https, a held
// body (no BodyPipe), no redirects, and no proxy in the environment for the
// URL. Everything else goes through `Client`, which speaks to proxies.
//
// Trust is the given `Client`'s: the same certificate store (the system's
// authorities and the extra CA file), peer verification, and the host name
// checked against the certificate (SNI sent for names).
//
//   auto curl = TRY(support::http::Client::create({.extra_ca_file = ca}));
//   auto pooled = TRY(support::http::Upstream::create(*curl));
//   if (pooled->suits(request)) stream = co_await pooled->open(std::move(request), 600s);
//
// A pooled connection is taken again only when the exchange before it ended
// cleanly (the whole answer read, keep-alive, nothing left over) and its peer
// sent nothing while it sat idle (the event loop watches idle connections);
// an answer abandoned half-way closes its connection. A request that fails on a reused
// connection before any byte of its answer arrived goes once more on a new one.
// Pools belong to the io_context they were made on and close with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "support/net/http_client.hpp"
#include "support/net/https_upstream_options.hpp"
#include "support/result.hpp"

namespace support::http {

namespace detail {
// The state an upstream's exchanges share (support/net/https_upstream_pool.hpp).
struct UpstreamState;
}  // namespace detail

class Upstream {
 public:
  // Trusts exactly what `trust` trusts for requests with `options.authorities`
  // (one of its certificate stores).
  static Result<std::shared_ptr<Upstream>> create(const Client& trust, UpstreamOptions options = {});
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // Whether this client can carry the request as `Client` would: an https URL,
  // no streamed body, no redirects, no fresh connection, and no proxy from https_proxy,
  // HTTPS_PROXY, all_proxy or ALL_PROXY unless the request asks for none or
  // no_proxy (else NO_PROXY) names the host (or a domain above it) or is "*".
  // The environment is read afresh at each call, as `Client` reads it.
  static bool suits(const Request& request);

  // The whole answer, its body capped at request.max_body, within
  // request.total_limit.
  boost::asio::awaitable<Outcome<Response>> fetch(Request request);

  // The answer head within `head_limit`; the body follows through the Stream,
  // each chunk within the idle limit given to `Stream::next`.
  boost::asio::awaitable<Outcome<std::unique_ptr<Stream>>> open(Request request, std::chrono::milliseconds head_limit);

  UpstreamCounts counts() const;

 private:
  explicit Upstream(std::shared_ptr<detail::UpstreamState> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::UpstreamState> impl_;
};

}  // namespace support::http
