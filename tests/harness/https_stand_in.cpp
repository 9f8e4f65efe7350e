/*
 * Runs an HTTPS server on a loopback port with a certificate made on the spot, and answers
 * requests from scripted replies. A coroutine accepts connections and starts another per
 * connection, which parses a request, records it, asks the handler registered for its path for a
 * Reply and writes that out. A StreamControl lets the test thread feed a streamed reply: pushed
 * steps are queued and wake the coroutine, which reports them back as carried out. One mutex
 * guards the handlers and the request log, and a condition variable tells waiting tests of
 * arrivals.
 */
#include "tests/harness/https_stand_in.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/ascii.hpp"

namespace test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Owns its four OpenSSL objects. They start null and the free functions accept null, so a failure
// halfway through make_pki still releases the members already set.
struct Pki {
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* server_key = nullptr;
  X509* server = nullptr;
  ~Pki() {
    X509_free(ca);
    X509_free(server);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(server_key);
  }
};

// The context gives OpenSSL the subject and issuer certificates that values such as "hash" and
// "keyid:always" are computed from.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer the certificate names itself as issuer, and issuer_key must then be its own
// key. The caller owns the result.
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool authority,
                       const std::string& names = {}) {
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the sign bit: 0xFF becomes 0x7F, so the serial encodes as a positive integer without an
  // extra leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  // Hashes the public key, so it has to come after X509_set_pubkey. For the authority it also
  // supplies the identifier that the server certificate's "keyid:always" looks up.
  add_extension(cert, signer, NID_subject_key_identifier, "hash");
  if (authority) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert, signer, NID_subject_alt_name, names.c_str());
  }
  check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

void make_pki(Pki& pki, const std::string& names) {
  pki.ca_key = EVP_EC_gen("P-256");
  pki.server_key = EVP_EC_gen("P-256");
  check(pki.ca_key && pki.server_key, "key");
  // The authority comes first because the server certificate takes its issuer name, key identifier
  // and signature from it.
  pki.ca = make_certificate(pki.ca_key, "Orvella test authority", nullptr, pki.ca_key, true);
  pki.server = make_certificate(pki.server_key, "localhost", pki.ca, pki.ca_key, false, names);
}

}  // namespace

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (support::ascii::iequals(n, name)) return v;
  return std::nullopt;
}

std::size_t count_header(const HeaderList& headers, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(),
                                                [&](const auto& h) { return support::ascii::iequals(h.first, name); }));
}

std::optional<std::string> ReceivedRequest::header(std::string_view name) const { return find_header(headers, name); }

std::size_t ReceivedRequest::count(std::string_view name) const { return count_header(headers, name); }

void StreamControl::push(Step step) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    ++pushed_;
    // Copied under the lock but called after it is released, so the callback does not run with
    // mutex_ held.
    wake = wake_;
  }
  if (wake) wake();
}
void StreamControl::send(std::string chunk) { push({Step::chunk, std::move(chunk)}); }
void StreamControl::finish() { push({Step::finish, {}}); }
void StreamControl::abort() { push({Step::abort, {}}); }

bool StreamControl::wait_started(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return started_; });
}

bool StreamControl::wait_carried_out(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Compares totals, so it covers the steps pushed up to now: with three pushed and two carried
  // out it waits, and a further push during the wait extends it.
  return changed_.wait_for(lock, limit, [&] { return carried_out_ == pushed_; });
}

void StreamControl::mark_carried_out() {
  {
    std::lock_guard lock(mutex_);
    ++carried_out_;
  }
  changed_.notify_all();
}

std::optional<StreamControl::Step> StreamControl::take() {
  // A generated stream bypasses the queue: each take asks the producer for a chunk, and an empty
  // optional becomes the finish step.
  if (produce_) {
    auto chunk = produce_();
    if (!chunk) return Step{Step::finish, {}};
    return Step{Step::chunk, std::move(*chunk)};
  }
  std::lock_guard lock(mutex_);
  if (steps_.empty()) return std::nullopt;
  auto step = std::move(steps_.front());
  steps_.pop_front();
  return step;
}

void StreamControl::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void StreamControl::mark_started() {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  changed_.notify_all();
}

Reply Reply::json(int status, std::string body, HeaderList extra) {
  return with_type(status, "application/json", std::move(body), std::move(extra));
}

Reply Reply::with_type(int status, std::string content_type, std::string body, HeaderList extra) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("content-type", std::move(content_type));
  // Extras are appended, so one that repeats content-type adds a second header and does not
  // replace the first.
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  return r;
}

Reply Reply::event_stream(std::shared_ptr<StreamControl> control, int status, HeaderList extra) {
  Reply r = with_type(status, "text/event-stream", {}, std::move(extra));
  r.stream = std::move(control);
  return r;
}

Reply Reply::generated(int status, std::string content_type, Producer produce) {
  Reply r = with_type(status, std::move(content_type), {});
  r.stream = std::make_shared<StreamControl>(std::move(produce));
  return r;
}

Reply Reply::stalled() {
  Reply r;
  r.stall = true;
  return r;
}

struct HttpsStandIn::Impl {
  Pki pki;
  std::filesystem::path directory;
  std::filesystem::path ca_path;
  explicit Impl(unsigned threads) : io(static_cast<int>(threads)) {}
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
  bool recording = true;
  std::atomic<std::size_t> accepted{0};

  // Guards recording, handlers, requests and controls, which test threads and the io threads
  // share.
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::map<std::string, Handler> handlers;
  std::vector<ReceivedRequest> requests;
  std::vector<std::shared_ptr<StreamControl>> controls;

  void record(const ReceivedRequest& request) {
    {
      std::lock_guard lock(mutex);
      if (recording) requests.push_back(request);
    }
    arrived.notify_all();
  }

  Reply pick(const ReceivedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      auto it = handlers.find(request.path());
      if (it != handlers.end()) handler = it->second;
    }
    if (!handler) return Reply::json(404, R"({"error":"not scripted"})");
    return handler(request);
  }

  static ReceivedRequest received_from(const http::request<http::string_body>& req) {
    ReceivedRequest received;
    received.method = std::string(req.method_string());
    received.target = std::string(req.target());
    for (const auto& field : req)
      received.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    received.body = req.body();
    return received;
  }

  asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(io);
    // A deadline that is not reached: the connection stays open and silent until the io_context is
    // torn down.
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Follows a control's steps, each chunk through `write` (false: the
  // connection failed). True once the control finished; false once it
  // aborted or a write failed.
  template <class Write>
  asio::awaitable<bool> follow(std::shared_ptr<StreamControl> control, Write write) {
    auto wake = std::make_shared<asio::steady_timer>(io);
    if (!control->generated()) {  // kept so that the server's end can drop its wake-up
      std::lock_guard lock(mutex);
      controls.push_back(control);
    }
    // push may run on a test thread, so the cancel is posted to the io_context. The weak pointer
    // turns a wake-up that arrives after this coroutine has ended into nothing.
    control->set_wake([this, weak = std::weak_ptr<asio::steady_timer>(wake)] {
      asio::post(io, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    });
    control->mark_started();
    bool finished = false;
    while (true) {
      auto step = control->take();
      if (!step) {
        wake->expires_at(asio::steady_timer::time_point::max());
        // A cancelled wait ends with an error; as_tuple returns it as a value, which is ignored
        // here, and the loop takes again.
        co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (step->kind != StreamControl::Step::chunk) {
        finished = step->kind == StreamControl::Step::finish;
        if (finished) control->mark_carried_out();  // an abort is, once the caller has closed
        break;
      }
      // A failed write leaves this step uncounted and returns false; serve counts it after closing
      // the socket.
      if (!co_await write(step->data)) break;
      control->mark_carried_out();
    }
    control->set_wake(nullptr);
    co_return finished;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [handshake_error] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (handshake_error) co_return;
    // Lives across requests because a read can bring in the start of the next request; the parser
    // below is new for each one.
    boost::beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::uint64_t{1} << 31);
      auto [head_error, hn] =
          co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (head_error) co_return;
      std::optional<Reply> picked;
      // The client is holding its body back, so the handler is asked with the head alone and sees
      // an empty body. A plain reply of 400 or above, not marked after_body, is sent at once and
      // the body is not read; anything else gets 100 Continue first.
      if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        auto head_only = received_from(parser.get());
        picked = pick(head_only);
        if (picked->status >= 400 && !picked->after_body && !picked->stall && !picked->stream) {
          record(head_only);
          http::response<http::string_body> res{static_cast<http::status>(picked->status), 11};
          for (const auto& [n, v] : picked->headers) res.insert(n, v);
          res.body() = std::move(picked->body);
          // The unread body could still follow on this connection and be parsed as a new request,
          // so it is closed.
          res.keep_alive(false);
          res.prepare_payload();
          co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
          co_return;
        }
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [e, w] = co_await asio::async_write(stream, asio::buffer(go_on), asio::as_tuple(asio::use_awaitable));
        if (e) co_return;
      }
      auto [read_error, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (read_error) co_return;
      auto received = received_from(parser.get());
      bool keep_alive = parser.get().keep_alive();
      // Recorded before the usual call to the handler, so wait_for can return while the handler is
      // still running.
      record(received);
      // Reuses the reply chosen from the head, so the handler runs once per request and a scripted
      // sequence advances by one.
      Reply reply = picked ? std::move(*picked) : pick(received);

      if (reply.stall) {
        co_await wait_forever();
        co_return;
      }
      if (reply.stream) {
        http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
        for (const auto& [n, v] : reply.headers) res.insert(n, v);
        // The length is unknown up front. The head goes out alone, so the client sees status and
        // headers before the first step is taken.
        res.chunked(true);
        http::response_serializer<http::empty_body> serializer(res);
        auto [head_error, h] =
            co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
        if (head_error) co_return;
        auto write_chunk = [&stream](const std::string& data) -> asio::awaitable<bool> {
          auto [e, w] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(data)),
                                                   asio::as_tuple(asio::use_awaitable));
          co_return !e;
        };
        if (!co_await follow(reply.stream, write_chunk)) {
          boost::system::error_code ignored;
          // Closes without the last chunk or a TLS shutdown, so the client sees a cut-off answer.
          // Counting the step afterwards means wait_carried_out returns once the socket is closed.
          stream.lowest_layer().close(ignored);
          reply.stream->mark_carried_out();
          co_return;
        }
        co_await asio::async_write(stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
      } else {
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        for (const auto& [n, v] : reply.headers) res.insert(n, v);
        res.body() = std::move(reply.body);
        // A reply that says "connection: close" ends its connection.
        if (find_header(reply.headers, "connection") == "close") keep_alive = false;
        res.keep_alive(keep_alive);
        if (received.method == "HEAD")
          res.content_length(0);
        else
          res.prepare_payload();
        auto [write_error, w] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (write_error) co_return;
      }
      // Writes raw bytes after a complete answer, outside any response framing. The next request
      // is not read until this control finishes.
      if (reply.unasked) {
        auto write_raw = [&stream](const std::string& data) -> asio::awaitable<bool> {
          auto [e, w] = co_await asio::async_write(stream, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
          co_return !e;
        };
        if (!co_await follow(reply.unasked, write_raw)) {
          boost::system::error_code ignored;
          stream.lowest_layer().close(ignored);
          reply.unasked->mark_carried_out();
          co_return;
        }
      }
      if (!keep_alive) co_return;
    }
  }

  asio::awaitable<void> listen() {
    while (true) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) {
        // A closed acceptor ends the loop; other accept errors are passed over so that one failed
        // connection does not stop the server.
        if (!acceptor.is_open()) co_return;
        continue;
      }
      // Counted before the TLS handshake, so connections() includes clients that reject the
      // certificate.
      accepted.fetch_add(1);
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

HttpsStandIn::HttpsStandIn(unsigned threads, std::string certificate_names)
    : impl_(std::make_unique<Impl>(std::max(1u, threads))) {
  auto& s = *impl_;
  make_pki(s.pki, certificate_names);
  char pattern[] = "/tmp/orvella-stand-in-XXXXXX";
  check(mkdtemp(pattern) != nullptr, "directory");
  s.directory = pattern;
  s.ca_path = s.directory / "authority.pem";
  FILE* file = std::fopen(s.ca_path.c_str(), "w");
  check(file && PEM_write_X509(file, s.pki.ca) == 1, "write");
  std::fclose(file);
  check(SSL_CTX_use_certificate(s.tls.native_handle(), s.pki.server) == 1, "use certificate");
  check(SSL_CTX_use_PrivateKey(s.tls.native_handle(), s.pki.server_key) == 1, "use key");
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  // Queued here and run once the threads start; connections made in between wait in the listen
  // backlog.
  asio::co_spawn(s.io, s.listen(), asio::detached);
  for (unsigned i = 0; i < std::max(1u, threads); ++i) s.threads.emplace_back([&s] { s.io.run(); });
}

HttpsStandIn::~HttpsStandIn() {
  // Stopping and joining come first, so no coroutine is running while the controls are cleared. A
  // test may still hold a control, and its wake-up would post to a destroyed io_context.
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
  for (auto& control : impl_->controls) control->set_wake(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(impl_->directory, ignored);
}

std::uint16_t HttpsStandIn::port() const { return impl_->port; }
std::string HttpsStandIn::origin() const { return "https://localhost:" + std::to_string(impl_->port); }
const std::filesystem::path& HttpsStandIn::ca_file() const { return impl_->ca_path; }
std::size_t HttpsStandIn::connections() const { return impl_->accepted.load(); }

void HttpsStandIn::on(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[std::move(path)] = std::move(handler);
}

void HttpsStandIn::on(std::string path, Reply reply) {
  // Each request gets a copy of the reply, but copies share the same StreamControl.
  on(std::move(path), [reply](const ReceivedRequest&) { return reply; });
}

void HttpsStandIn::on(std::string path, std::vector<Reply> sequence) {
  auto replies = std::make_shared<std::vector<Reply>>(std::move(sequence));
  auto next = std::make_shared<std::size_t>(0);
  on(std::move(path), [replies, next](const ReceivedRequest&) {
    // The last reply repeats: with two replies, the third request gives min(2, 1) = 1. The
    // sequence must hold at least one.
    const std::size_t i = std::min(*next, replies->size() - 1);
    ++*next;
    return (*replies)[i];
  });
}

void HttpsStandIn::record(bool on) {
  std::lock_guard lock(impl_->mutex);
  // While off, requests are answered as usual but leave no trace in received or wait_for.
  impl_->recording = on;
}

std::vector<ReceivedRequest> HttpsStandIn::received(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<ReceivedRequest> out;
  for (const auto& r : impl_->requests)
    if (path.empty() || r.path() == path) out.push_back(r);
  return out;
}

bool HttpsStandIn::wait_for(std::size_t count, std::string_view path, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Earlier requests count too, so the wait ends at once when enough have already been recorded.
  return impl_->arrived.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(), [&](const auto& r) {
             return path.empty() || r.path() == path;
           })) >= count;
  });
}

}  // namespace test_support
