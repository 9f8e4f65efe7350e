// Relaying to the upstreams: the model gateway with the gateway key (one
// renewal and retry on a 401), the JSON services and the image service with the
// account bearer (streamed back), and the archive (held whole). Every upstream
// exchange goes through the HTTP client the gateway was given (the
// application's), with the gateway's authorities, except that model requests
// with a held body may go over the pooled client (see `suits`).
//
// A model request body of at most `Limits::held_body` (1 MiB) is read whole
// and held once, so the retry sends the same bytes. A larger one streams
// upstream as it arrives through a `BodyPipe` of body_pipe_capacity bytes,
// with "Expect: 100-continue": a 401 on the head leaves every byte in the pipe
// for the retry; a 401 after the upstream took part of the body cannot be
// replayed, so the renewal runs but the 401 is passed on. The session is
// checked before each further piece goes on; a body that fails (too large,
// too slow, unreadable, session changed) aborts the upstream request.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "edu-gateway/src/proxy/answers.hpp"
#include "edu-gateway/src/proxy/state.hpp"

namespace edu_gateway::proxy::relay {

// A model request as it goes upstream.
struct Forward {
  // Held once: a retry after a renewal sends the same bytes, never a copy.
  std::shared_ptr<const std::string> body;
  std::string_view path;
  std::string method;
  std::optional<std::string> content_type;
  std::optional<std::string> accept;
  std::optional<std::string> traceparent;
  std::optional<std::string> anthropic_version;
  std::optional<std::string> anthropic_beta;
};

// To the model gateway with the session's key; a 401 renews the key once and
// tries again with the new one.
boost::asio::awaitable<Served> model(std::shared_ptr<Shared> s, Forward f, SessionKey key, Where where);

// A model request whose body is too large to hold streams upstream as it
// arrives, through a pipe of this many bytes.
inline constexpr std::size_t body_pipe_capacity = 256 * 1024;

// Writes the rest of the caller's body into the pipe and closes it: true once
// all of it is there (and the session is still the one admitted), false when
// the upstream took no more of it, or the refusal for the caller (the pipe is
// aborted then, so the upstream never gets a whole request).
using Feed = std::function<boost::asio::awaitable<std::expected<bool, Refusal>>(support::http::BodyPipe&)>;

// As `model`, with the body streamed from `pipe` (`f.body` is not used). The
// request goes again after a renewal only while the upstream has taken none
// of the body (it refused the head before its go-ahead); otherwise the first
// refusal is passed on.
boost::asio::awaitable<Served> model_streamed(std::shared_ptr<Shared> s, Forward f, SessionKey key, Where where,
                                              std::shared_ptr<support::http::BodyPipe> pipe, Feed feed);

// A request to a service with the account bearer.
struct ServiceCall {
  std::string method = "POST";
  std::string url;
  bool json = true;                        // sends "content-type: application/json"
  std::optional<std::string> passed_type;  // the caller's content type, passed on (the archive)
  HeaderList extra;                        // further headers passed on, after the standard ones
  std::string body;
};

// The LaTeX and citation services: a JSON answer streams back; anything else
// becomes an error in the route's shape.
boost::asio::awaitable<Served> json_service(Shared& s, Where where, ServiceCall call, const support::Secret& bearer);
// The image service: the answer streams back as JSON.
boost::asio::awaitable<Served> image(Shared& s, Where where, ServiceCall call, const support::Secret& bearer);
// The archive: the answer is read whole (bounded) before it is passed on.
boost::asio::awaitable<Served> archive(Shared& s, Where where, ServiceCall call, const support::Secret& bearer);

}  // namespace edu_gateway::proxy::relay
