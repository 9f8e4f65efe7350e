#include "support/net/https_upstream.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <iterator>
#include <tuple>

#include <boost/asio/ssl/verify_mode.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "support/net/https_upstream_pool.hpp"
#include "support/net/https_upstream_proxy.hpp"
#include "support/net/https_upstream_request.hpp"

namespace support::http {

namespace asio = boost::asio;

namespace detail {

namespace bhttp = boost::beast::http;

namespace {

// The most one `next` hands over.
constexpr std::size_t chunk_bytes = 32 * 1024;
// Room kept in a connection's read buffer: one whole TLS record. (Beast reads
// only as much as the buffer has room for, at least 512 bytes.)
constexpr std::size_t read_room = 16 * 1024 + 512;
// A request on a kept connection up to this size is written without waiting.
constexpr std::size_t quick_write = 8 * 1024;

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// One exchange's answer on its connection: the head has been read; the body
// is read on demand. The connection goes back to the pool once the body has
// ended cleanly; an exchange dropped before that closes it.
class Exchange final : public Stream::Source {
 public:
  Exchange(std::shared_ptr<UpstreamState> impl, Pool& pool, SharedTarget target, std::unique_ptr<Connection> c,
           std::unique_ptr<Parser> parser, std::shared_ptr<Watchdog> watchdog)
      : impl_(std::move(impl)),
        pool_(pool),
        target_(std::move(target)),
        conn_(std::move(c)),
        parser_(std::move(parser)),
        watchdog_(std::move(watchdog)) {}

  // An exchange dropped before its body ended closes its connection (and so
  // stops the watchdog); one whose body has ended has given it back, keeping
  // its watchdog. Its watch starts here, once the caller is done with the
  // last piece, so that it is not on that piece's way.
  ~Exchange() override {
    if (conn_ && !error_ && parser_->is_done()) finish();
    if (kept_in_) pool_.watch(*kept_in_, kept_);
  }

  const Parser& parser() const { return *parser_; }

  bool ended() const override { return !error_ && (!conn_ || parser_->is_done()); }

  asio::awaitable<Outcome<std::optional<std::string>>> next(std::chrono::milliseconds idle) override {
    return read(Clock::now() + idle, "no data in time");
  }

  // The next piece of the body by `deadline`; nothing at its end.
  asio::awaitable<Outcome<std::optional<std::string>>> read(Clock::time_point deadline, const char* late) {
    if (error_) co_return std::unexpected(*error_);
    if (!conn_) co_return std::optional<std::string>();
    if (parser_->is_done()) {
      finish();
      co_return std::optional<std::string>();
    }
    watchdog_->set(deadline);
    auto remaining = parser_->content_length_remaining();
    const std::size_t want = remaining ? std::clamp<std::uint64_t>(*remaining, 1, chunk_bytes) : chunk_bytes;
    // Read straight into the piece handed over (its bytes are all written
    // before it goes): no copy, and nothing kept between calls.
    std::string chunk;
    chunk.resize_and_overwrite(want, [](char*, std::size_t n) { return n; });
    conn_->buffer.reserve(read_room);
    std::size_t got = 0;
    // What has already arrived is read at once (the socket does not block);
    // only when nothing is there does the read wait, under the watchdog.
    bool now = true;
    while (true) {
      auto& body = parser_->get().body();
      body.data = chunk.data() + got;
      body.size = want - got;
      body.more = true;
      boost::system::error_code ec;
      bool drained = false;  // nothing more had arrived
      if (now) {
        bhttp::read_some(conn_->stream, conn_->buffer, *parser_, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          ec = {};
          drained = true;
          now = false;
        }
      } else {
        std::tie(ec, std::ignore) =
            co_await bhttp::async_read_some(conn_->stream, conn_->buffer, *parser_, tuple_awaitable);
        now = true;  // and then what else has arrived meanwhile
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      got = want - body.size;
      if (watchdog_->passed()) co_return fail(Error{ErrorKind::timed_out, late});
      if (ec == bhttp::error::body_limit) co_return fail(Error{ErrorKind::too_large, "the answer is too large"});
      if (ec) co_return fail(failure("the answer could not be read: " + ec.message()));
      // What has already arrived goes in the same piece; nothing waits for more.
      if (got < want && !parser_->is_done() && (got == 0 || !drained)) continue;
      if (got > 0) {
        chunk.resize(got);
        // The body's end read with its last piece gives the connection back
        // at once, before the caller passes the piece on.
        if (parser_->is_done())
          finish();
        else
          watchdog_->set(Clock::time_point::max());
        co_return std::optional<std::string>(std::move(chunk));
      }
      if (parser_->is_done()) {
        finish();
        co_return std::optional<std::string>();
      }
    }
  }

 private:
  Outcome<std::optional<std::string>> fail(Error e) {
    conn_.reset();
    watchdog_->stop();
    error_ = e;
    return std::unexpected(std::move(e));
  }

  // The body has ended: a connection that may carry another exchange goes back.
  void finish() {
    watchdog_->set(Clock::time_point::max());
    if (!conn_) return;
    if (parser_->keep_alive() && conn_->nothing_left()) {
      kept_ = conn_.get();
      kept_in_ = pool_.give(impl_->id, (*target_)->pool_key, std::move(conn_), impl_->options.idle_per_origin);
    }
    conn_.reset();
  }

  std::shared_ptr<UpstreamState> impl_;
  Pool& pool_;
  SharedTarget target_;  // the pool key's owner
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<Parser> parser_;
  std::shared_ptr<Watchdog> watchdog_;
  std::optional<Error> error_;
  const Connection* kept_ = nullptr;  // given back, to be watched
  Pool::Queue* kept_in_ = nullptr;
};

// Sends `r` and reads the answer head by `deadline`, on a pooled connection
// when one is there. `body_cap` bounds the body (none: unbounded).
asio::awaitable<Outcome<std::unique_ptr<Exchange>>> exchange(std::shared_ptr<UpstreamState> impl, Request& r,
                                                             Clock::time_point deadline,
                                                             std::optional<std::uint64_t> body_cap) {
  const auto known = known_target(r.url);  // held across the waits below
  const auto& target = *known;
  if (!target) co_return std::unexpected(failure("the URL is not an https URL this client can reach"));
  auto executor = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<Pool>(asio::query(executor, asio::execution::context));
  const std::string& body = r.shared_body ? *r.shared_body : r.body;
  Wiped head;
  if (auto written = write_head(r, *target, body, head.text); !written) co_return std::unexpected(written.error());
  const bool body_apart = r.method != "GET" && r.method != "HEAD" && body.size() > inline_body;

  for (int attempt = 0;; ++attempt) {
    auto c = attempt == 0 ? pool.take(impl->id, target->pool_key, impl->options.keep_idle) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      auto made = co_await connect(*impl, pool, *target, deadline);
      if (!made) co_return std::unexpected(made.error());
      c = std::move(*made);
    }
    // However this attempt ends, a connection dropped stops its watchdog.
    auto& watchdog = c->watchdog_on(executor);
    watchdog.set(deadline);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (reused && !body_apart && head.text.size() <= quick_write) {
      // An idle connection's send buffer is empty: a small request goes at
      // once. Should it not (a partial write), the connection is dropped and
      // the request goes on a new one, as after any failure before an answer.
      asio::write(c->stream, asio::buffer(head.text), ec);
    } else {
      std::tie(ec, n) = co_await asio::async_write(c->stream, asio::buffer(head.text), tuple_awaitable);
      if (!ec && body_apart)
        std::tie(ec, n) = co_await asio::async_write(c->stream, asio::buffer(body), tuple_awaitable);
    }
    auto parser = std::make_unique<Parser>();
    c->buffer.reserve(read_room);
    if (!ec) {
      // Informational heads (103 and the like) come before the answer's own.
      for (int informational = 0; informational < 8; ++informational) {
        parser->header_limit(static_cast<std::uint32_t>(head_bytes));
        if (body_cap)
          parser->body_limit(*body_cap);
        else
          parser->body_limit(boost::none);
        if (r.method == "HEAD") parser->skip(true);
        std::tie(ec, n) = co_await bhttp::async_read_header(c->stream, c->buffer, *parser, tuple_awaitable);
        const int status = ec ? 0 : static_cast<int>(parser->get().result_int());
        if (ec || status < 100 || status > 199 || status == 101) break;
        parser = std::make_unique<Parser>();
      }
    }
    if (watchdog.passed()) co_return std::unexpected(Error{ErrorKind::timed_out, "no answer in time"});
    if (ec) {
      // A kept connection the server had closed meanwhile: once more on a new one.
      if (reused && !parser->got_some() && c->buffer.size() == 0) continue;
      if (ec == bhttp::error::body_limit)  // declared longer than the caller keeps
        co_return std::unexpected(Error{ErrorKind::too_large, "the answer is too large"});
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        co_return std::unexpected(failure("the answer head is too large"));
      co_return std::unexpected(failure("the answer could not be read: " + ec.message()));
    }
    if (reused) impl->reused.fetch_add(1, std::memory_order_relaxed);
    watchdog.set(Clock::time_point::max());
    auto shared_watchdog = c->watchdog;
    co_return std::make_unique<Exchange>(std::move(impl), pool, known, std::move(c), std::move(parser),
                                         std::move(shared_watchdog));
  }
}

Head head_of(const Parser& parser) {
  Head head;
  const auto& message = parser.get();
  head.status = static_cast<int>(message.result_int());
  head.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message)
    head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return head;
}

void wipe(Request& r) {
  r.headers.clear();
  if (!r.body.empty()) OPENSSL_cleanse(r.body.data(), r.body.size());
  r.body.clear();
  r.shared_body.reset();
}

}  // namespace

}  // namespace detail

Result<std::shared_ptr<Upstream>> Upstream::create(const Client& trust, UpstreamOptions options) {
  auto impl = std::make_shared<detail::UpstreamState>();
  impl->options = options;
  auto* ctx = impl->tls.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail("the TLS settings could not be made");
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn) != 0) return fail("the TLS settings could not be made");
  TRY(trust.share_trust(ctx, options.authorities));
  impl->tls.set_verify_mode(asio::ssl::verify_peer);
  return std::shared_ptr<Upstream>(new Upstream(std::move(impl)));
}

Upstream::~Upstream() = default;

bool Upstream::suits(const Request& request) {
  if (request.body_pipe || request.follow_redirects || request.fresh_connection) return false;
  const auto known = detail::known_target(request.url);
  const auto& target = *known;
  if (!target) return false;
  return request.no_proxy || !detail::proxy_applies(target->host);
}

asio::awaitable<Outcome<std::unique_ptr<Stream>>> Upstream::open(Request request,
                                                                 std::chrono::milliseconds head_limit) {
  auto opened = co_await detail::exchange(impl_, request, detail::Clock::now() + head_limit, std::nullopt);
  detail::wipe(request);
  if (!opened) co_return std::unexpected(opened.error());
  Head head = detail::head_of((*opened)->parser());
  co_return std::make_unique<Stream>(std::move(head), std::move(*opened));
}

asio::awaitable<Outcome<Response>> Upstream::fetch(Request request) {
  const auto deadline = detail::Clock::now() + request.total_limit.value_or(std::chrono::hours{24});
  auto opened = co_await detail::exchange(impl_, request, deadline, request.max_body);
  detail::wipe(request);
  if (!opened) co_return std::unexpected(opened.error());
  Response response{detail::head_of((*opened)->parser()), {}};
  while (true) {
    auto piece = co_await (*opened)->read(deadline, "no answer in time");
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) break;
    response.body += **piece;
  }
  co_return response;
}

UpstreamCounts Upstream::counts() const {
  return {impl_->connections.load(std::memory_order_relaxed), impl_->reused.load(std::memory_order_relaxed),
          impl_->stirred_idle->load(std::memory_order_relaxed)};
}

}  // namespace support::http
