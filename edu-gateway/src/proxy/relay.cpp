/*
 * Carries an admitted request to its upstream and turns what comes back into a `Served`. Model
 * requests go through `send`; a first 401 leads to a key renewal, whose outcome
 * `after_refused_key` turns into either an answer or a second send, and `relay` shapes the final
 * answer. Service requests take the account bearer instead and go once, without a renewal.
 * Streamed answers own their upstream connection through a `StreamBody`, so the exchange goes on
 * after these coroutines have returned. Failures come back as values, either an empty optional or
 * a ready refusal.
 */
#include "edu-gateway/src/proxy/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "edu-gateway/src/proxy/headers.hpp"
#include "edu-gateway/src/proxy/renewal.hpp"
#include "support/json.hpp"

namespace edu_gateway::proxy::relay {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// "authorization: Bearer <key>" as the request's next header; false when that
// makes no valid header value ("Bearer " is one, so the key decides).
bool add_bearer(support::http::Request& r, const support::Secret& key) {
  // Checked before anything is added, so a refused key leaves the request without a half-built
  // header.
  if (!headers::valid_value(key.expose())) return false;
  r.headers.emplace_back("authorization", support::Secret::joined("Bearer ", key.expose()), true);
  return true;
}

// Only these three headers pass from the model gateway to the caller; everything else it sends is
// dropped. Names match without regard to case and keep the upstream's spelling, order and
// duplicates.
HeaderList response_headers(const support::http::Head& head) {
  HeaderList out;
  for (const auto& [name, value] : head.headers)
    if (headers::iequals(name, "content-type") || headers::iequals(name, "retry-after") ||
        headers::iequals(name, "x-request-id"))
      out.emplace_back(name, value);
  return out;
}

// Tells whether an answer is a server-sent event stream. A missing content type, or one with
// characters outside the visible ones and tab, counts as no stream.
bool event_stream(const support::http::Head& head) {
  auto type = head.first("content-type");
  if (!type || !headers::visible_or_tab(*type)) return false;
  std::string_view v = *type;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // "text/event-stream" is 17 characters long, so parameters after it play no part: "
  // Text/Event-Stream; charset=utf-8" loses its leading space, is cut to "Text/Event-Stream" and
  // folds to a match. A shorter value is taken whole and fails the comparison.
  std::string folded(v.substr(0, 17));
  std::transform(folded.begin(), folded.end(), folded.begin(), headers::lower);
  return folded == "text/event-stream";
}

// The refusal for a model gateway that gave no usable answer, with the number of sends made so
// far.
Served gateway_down(Where where, std::uint8_t attempts) {
  auto served = refused(where, Refusal::model_down);
  served.attempts = attempts;
  return served;
}

// Builds the model request from `f` and opens it. Nothing comes back both when the key makes no
// header value and when the exchange cannot be opened; the callers treat the two alike. `f` is
// only read, never moved from, because a retry builds its request from the same `Forward`.
asio::awaitable<std::optional<std::unique_ptr<support::http::Stream>>> send(
    Shared& s, const Forward& f, const Key& key, std::shared_ptr<support::http::BodyPipe> pipe = nullptr) {
  support::http::Request r;
  r.headers.reserve(7);  // at most the seven below
  if (!add_bearer(r, *key)) co_return std::nullopt;
  r.method = f.method;
  r.authorities = s.authorities;
  // Reserving the full length lets the two appends below run without a second allocation.
  r.url.reserve(s.gateway.size() + f.path.size());
  r.url.append(s.gateway).append(f.path);
  r.headers.emplace_back("user-agent", s.user_agent);
  if (f.content_type) r.headers.emplace_back("content-type", *f.content_type);
  if (f.accept) r.headers.emplace_back("accept", *f.accept);
  if (f.traceparent) r.headers.emplace_back("traceparent", *f.traceparent);
  if (f.anthropic_version) r.headers.emplace_back("anthropic-version", *f.anthropic_version);
  if (f.anthropic_beta) r.headers.emplace_back("anthropic-beta", *f.anthropic_beta);
  // Other methods go without a body. For a POST the pipe wins over the held body; the held one is
  // shared by pointer, so the second send costs no copy.
  if (f.method == "POST") {
    if (pipe)
      r.body_pipe = pipe;
    else
      r.shared_body = f.body;
  }
  support::http::Outcome<std::unique_ptr<support::http::Stream>> opened;
  // The pooled client is used only for requests without a pipe that it declares suitable; all
  // others, and gateways with no pooled client, take the plain one.
  if (s.pooled && !pipe && support::http::Upstream::suits(r))
    opened = co_await s.pooled->open(std::move(r), s.upstream_limit);
  else
    opened = co_await s.client->open(std::move(r), s.upstream_limit);
  if (!opened) co_return std::nullopt;
  co_return std::move(*opened);
}

// `send` with a streamed body; a request that cannot go leaves the pipe
// aborted, so that its writer stops.
asio::awaitable<std::optional<std::unique_ptr<support::http::Stream>>> send_piped(
    Shared& s, const Forward& f, const Key& key, std::shared_ptr<support::http::BodyPipe> pipe) {
  auto opened = co_await send(s, f, key, pipe);
  // Without the abort, `model_streamed` could wait forever: it needs both the send and the feed to
  // end, and the feed may be blocked on a full pipe that nobody drains.
  if (!opened) pipe->abort();
  co_return opened;
}

// The model gateway's answer: streamed back, except that a short 429 is read
// whole and becomes a 402 when it says the budget is spent.
asio::awaitable<Served> relay(Shared& s, std::unique_ptr<support::http::Stream> upstream, Where where,
                              std::uint8_t attempts) {
  const auto& head = upstream->head();
  const auto status = static_cast<std::uint16_t>(head.status);
  // A 401 that gets this far is final: the renewal did not help or a replay was impossible. The
  // caller sees a refusal of the gateway's own instead of the upstream's body, which is dropped
  // with the stream.
  if (status == 401) {
    auto served = refused(where, Refusal::gateway_unauthorized);
    served.upstream = status;
    served.attempts = attempts;
    co_return served;
  }
  // Taken from the head now, because `upstream` is moved into the answer further down and `head`
  // refers into it.
  auto headers = response_headers(head);
  // Only a 429 that is not an event stream has to be inspected; the rest is passed on unread,
  // whatever its status.
  if (status != 429 || event_stream(head)) {
    Answer a{status,
             std::move(headers),
             {},
             std::make_unique<StreamBody>(StreamBody{{}, std::move(upstream), s.upstream_limit})};
    co_return Served{std::move(a), where.label, status, attempts};
  }
  std::string collected;
  while (true) {
    // The result has two layers: an empty outer value is a failed or timed-out read, while an
    // empty inner one is the regular end of the body.
    auto chunk = co_await upstream->next(s.upstream_limit);
    if (!chunk) {
      auto served = gateway_down(where, attempts);
      served.upstream = status;
      co_return served;
    }
    if (!*chunk) break;
    collected += **chunk;
    // Tested after the append, so `collected` may pass 65536 bytes by part of one chunk. Such an
    // answer is too long to inspect: it stays a 429, and the bytes already read go out first,
    // followed by the rest of the stream, so nothing is lost.
    if (collected.size() > 65536) {
      Answer a{429,
               std::move(headers),
               {},
               std::make_unique<StreamBody>(StreamBody{std::move(collected), std::move(upstream), s.upstream_limit})};
      co_return Served{std::move(a), where.label, status, attempts};
    }
  }
  unsigned answer_status = 429;
  // With exceptions turned off, malformed JSON gives a discarded value, and the answer simply
  // stays a 429.
  auto parsed = nlohmann::json::parse(collected, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    auto e = parsed.find("error");
    if (e != parsed.end() && e->is_object()) {
      auto t = e->find("type");
      // For example, {"error":{"type":"budget_exceeded"}} turns 429 into 402. The body is passed
      // on unchanged, and `status`, kept beside the answer, still says 429.
      if (t != e->end() && t->is_string() && t->get_ref<const std::string&>() == "budget_exceeded") answer_status = 402;
    }
  }
  co_return Served{full(answer_status, std::move(headers), std::move(collected)), where.label, status, attempts};
}

// The service request with the bearer and the standard headers; nothing when
// the bearer cannot be a header value.
std::optional<support::http::Request> service_request(Shared& s, ServiceCall& call, const support::Secret& bearer) {
  // Moves the method, URL and body out of `call`, so a `ServiceCall` is good for one request only.
  support::http::Request r;
  if (!add_bearer(r, bearer)) return std::nullopt;
  r.method = std::move(call.method);
  r.url = std::move(call.url);
  r.authorities = s.authorities;
  r.headers.emplace_back("user-agent", s.user_agent);
  // A call that passes on the caller's content type has to set `json` to false, as the archive
  // handler does; otherwise two content types would go out.
  if (call.json) r.headers.emplace_back("content-type", "application/json");
  r.headers.emplace_back("content-length", std::to_string(call.body.size()));
  if (call.passed_type) r.headers.emplace_back("content-type", *call.passed_type);
  for (auto& [n, v] : call.extra) r.headers.emplace_back(n, v);
  r.body = std::move(call.body);
  return r;
}

// The service's answer head; the refusal when the bearer makes no header value
// or the service cannot be reached.
asio::awaitable<std::expected<std::unique_ptr<support::http::Stream>, Served>> open_service(
    Shared& s, Where where, ServiceCall& call, const support::Secret& bearer, Refusal unreachable) {
  auto request = service_request(s, call, bearer);
  // A bearer that cannot be sent is reported as an ended session, before any exchange and so
  // without an attempt counted.
  if (!request) co_return std::unexpected(refused(where, Refusal::session_ended));
  auto opened = co_await s.client->open(std::move(*request), s.upstream_limit);
  if (!opened) {
    // The caller chooses the refusal, so each service reports its own outage.
    auto served = refused(where, unreachable);
    served.attempts = 1;
    co_return std::unexpected(std::move(served));
  }
  co_return std::move(*opened);
}

}  // namespace

// After the first answer was a 401 and the renewal gave `renewal`: the answer,
// or nothing when the request is to go again with the fresh key (only when
// `can_retry`; else the first answer is passed on).
asio::awaitable<std::optional<Served>> after_refused_key(Shared& s, const Renewal& renewal,
                                                         std::unique_ptr<support::http::Stream>& first, Where where,
                                                         bool can_retry) {
  switch (renewal.kind) {
    case Renewal::Kind::fresh:
      if (can_retry) {
        // The first answer is let go before the retry, so two exchanges for one request are not
        // open at once.
        first.reset();
        co_return std::nullopt;
      }
      // The key was renewed but the body cannot be sent again. Relaying the 401 turns it into the
      // `gateway_unauthorized` refusal; the fresh key serves later requests.
      co_return co_await relay(s, std::move(first), where, 1);
    // The last renewal succeeded moments ago and the gateway still answers 401, so another key is
    // not asked for.
    case Renewal::Kind::recent:
      co_return co_await relay(s, std::move(first), where, 1);
    case Renewal::Kind::ended: {
      auto served = refused(where, Refusal::session_ended);
      served.upstream = 401;
      co_return served;
    }
    default: {
      auto served = refused(where, Refusal::renew_failed);
      // Tells the caller when a renewal may be tried again, in the seconds that `renew` worked
      // out.
      served.response.headers.emplace_back("retry-after", std::to_string(renewal.seconds));
      served.upstream = 401;
      co_return served;
    }
  }
}

// `s`, `f` and `key` are taken by value, so the coroutine frame keeps them alive across its waits,
// and the second send finds the same `f`.
asio::awaitable<Served> model(std::shared_ptr<Shared> s, Forward f, SessionKey key, Where where) {
  auto first = co_await send(*s, f, key.key);
  if (!first) co_return gateway_down(where, 1);
  if ((*first)->head().status != 401) co_return co_await relay(*s, std::move(*first), where, 1);
  // Generation and epoch name the key that was refused. If another request has renewed it
  // meanwhile, `renew` hands over that key without a new exchange.
  auto renewal = co_await renew(s, key.generation, key.epoch);
  if (auto answer = co_await after_refused_key(*s, renewal, *first, where, true)) co_return std::move(*answer);
  auto second = co_await send(*s, f, renewal.key);
  if (!second) co_return gateway_down(where, 2);
  // No third round: a 401 on the second answer becomes a refusal in `relay`.
  co_return co_await relay(*s, std::move(*second), where, 2);
}

asio::awaitable<Served> model_streamed(std::shared_ptr<Shared> s, Forward f, SessionKey key, Where where,
                                       std::shared_ptr<support::http::BodyPipe> pipe, Feed feed) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  Key current = key.key;
  for (std::uint8_t attempt = 1;; ++attempt) {
    // The upstream exchange and the caller's body go on side by side; both end
    // once the body is written, refused, or no longer taken.
    auto [opened, fed] = co_await (send_piped(*s, f, current, pipe) && feed(*pipe));
    // The feed's refusal comes first: when the caller's body fails, the feed aborts the pipe,
    // which can make the send fail as well, and the cause is what the caller should hear. A feed
    // that gives false is no error here, since the upstream may have answered early.
    if (!fed) co_return refused(where, fed.error());
    if (!opened) co_return gateway_down(where, attempt);
    auto& upstream = *opened;
    if (upstream->head().status != 401 || attempt == 2)
      co_return co_await relay(*s, std::move(upstream), where, attempt);
    auto renewal = co_await renew(s, key.generation, key.epoch);
    // Sent again only when the upstream refused the head before taking any of
    // the body: then every byte written so far is still in the pipe.
    const bool replayable = pipe->taken() == 0;
    if (auto answer = co_await after_refused_key(*s, renewal, upstream, where, replayable))
      co_return std::move(*answer);
    // The old pipe belongs to the finished exchange. The new one starts with its unsent bytes and
    // the same declared size, and the next call of `feed` adds what the caller has yet to deliver.
    pipe = support::http::BodyPipe::create(executor, body_pipe_capacity, pipe->size(), pipe->unsent());
    current = renewal.key;
  }
}

asio::awaitable<Served> json_service(Shared& s, Where where, ServiceCall call, const support::Secret& bearer) {
  auto opened = co_await open_service(s, where, call, bearer, Refusal::service_down);
  if (!opened) co_return std::move(opened.error());
  auto& upstream = *opened;
  const auto status = static_cast<std::uint16_t>(upstream->head().status);
  std::optional<std::string> retry_after;
  // Copied out, because the stream that holds the head is moved into the answer below.
  if (auto v = upstream->head().first("retry-after")) retry_after = std::string(*v);
  if (!json(upstream->head().first("content-type"))) {
    // An error status is kept, but a success or redirect without JSON would mislead the caller:
    // 404 stays 404, while 200 with an HTML page becomes 502.
    const unsigned answer_status = (status >= 400 && status <= 599) ? status : 502;
    auto served = refused(where, Refusal::service_odd, answer_status);
    served.upstream = status;
    served.attempts = 1;
    if (retry_after) served.response.headers.emplace_back("retry-after", *retry_after);
    co_return served;
  }
  // The content type is written anew, so parameters the service put on it are not passed on.
  HeaderList headers{{"content-type", "application/json"}};
  if (retry_after) headers.emplace_back("retry-after", *retry_after);
  Answer a{status,
           std::move(headers),
           {},
           std::make_unique<StreamBody>(StreamBody{{}, std::move(upstream), s.upstream_limit})};
  co_return Served{std::move(a), where.label, status, 1};
}

asio::awaitable<Served> image(Shared& s, Where where, ServiceCall call, const support::Secret& bearer) {
  auto opened = co_await open_service(s, where, call, bearer, Refusal::image_down);
  if (!opened) co_return std::move(opened.error());
  const auto status = static_cast<std::uint16_t>((*opened)->head().status);
  // The status is passed on as it came, and the body is labelled JSON without a look at the
  // upstream's content type.
  Answer a{status,
           {{"content-type", "application/json"}},
           {},
           std::make_unique<StreamBody>(StreamBody{{}, std::move(*opened), s.upstream_limit})};
  co_return Served{std::move(a), where.label, status, 1};
}

asio::awaitable<Served> archive(Shared& s, Where where, ServiceCall call, const support::Secret& bearer) {
  auto request = service_request(s, call, bearer);
  if (!request) co_return refused(where, Refusal::session_ended);
  // `fetch` returns the whole answer at once, so the time and size bounds are set on the request
  // before it goes.
  request->total_limit = s.upstream_limit;
  request->max_body = s.limits.archive_answer_limit;
  // Any failure, the body included, is the same answer: never a success with a body we failed to read.
  auto answer = co_await s.client->fetch(std::move(*request));
  if (!answer) {
    auto served = refused(where, Refusal::archive_down);
    served.attempts = 1;
    co_return served;
  }
  const auto status = static_cast<std::uint16_t>(answer->head.status);
  co_return Served{full(status, {{"content-type", "application/json; charset=utf-8"}}, std::move(answer->body)),
                   where.label, status, 1};
}

}  // namespace edu_gateway::proxy::relay
