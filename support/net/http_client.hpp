// The HTTPS client for the maker's services and the student's own endpoints,
// over libcurl.
//
// A Client has one or more worker threads, each driving its transfers through
// a curl multi handle of its own (new transfers go to the workers in turn);
// coroutines on the runtime await results without blocking a thread
// (completion reaches them through a thread-safe doorbell). Certificates are
// always verified (system CAs, plus an optional extra CA file as a setting,
// read once into one certificate store that every connection shares),
// host names are checked, redirects are followed only when a request asks,
// the standard proxy variables (https_proxy, HTTPS_PROXY, NO_PROXY, no_proxy)
// apply, and header values are never logged.
//
//   auto client = TRY(support::http::Client::create({}));
//   auto answer = co_await client->fetch({.method = "GET", .url = "https://example.edu/x"});
//
// A streamed exchange yields the answer head first and then the body chunk by
// chunk; a consumer that falls behind pauses the transfer rather than letting
// chunks pile up. A request body can stream too (a BodyPipe): it goes out as
// the caller writes it, with "Expect: 100-continue", so that a server that
// refuses on the head alone has taken none of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/result.hpp"
#include "support/secret.hpp"

namespace support::http {

// A request header. Its value is held as a Secret (wiped when dropped); a
// sensitive header is one whose value is a credential.
struct Header {
  Header(std::string name, std::string_view value, bool sensitive = false)
      : name(std::move(name)), value(value), sensitive(sensitive) {}
  Header(std::string name, Secret value, bool sensitive)
      : name(std::move(name)), value(std::move(value)), sensitive(sensitive) {}
  std::string name;
  Secret value;
  bool sensitive = false;
};

class BodyPipe;

// Certificate authorities that some requests trust besides the system's (and
// besides the client's own extra ones), read once from a PEM file: the account
// service a run is pointed at with an authority of its own, for instance, while
// the same client's other requests trust the system's alone. Requests with
// different authorities never share a connection or a TLS session.
class Authorities {
 public:
  // "the certificate authority file could not be read" or "... holds no certificate".
  static Result<std::shared_ptr<const Authorities>> read(const std::filesystem::path& file);
  // The same for a setting that may name no file: then none (the system's authorities alone).
  static Result<std::shared_ptr<const Authorities>> read(const std::optional<std::filesystem::path>& file);
  ~Authorities();
  Authorities(const Authorities&) = delete;
  Authorities& operator=(const Authorities&) = delete;

  struct Held;
  const Held& held() const { return *held_; }

 private:
  explicit Authorities(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::string body;             // sent for every method but GET and HEAD
  // When set, sent in place of `body` and never copied (a body that one
  // request sends twice, or that is too large to copy); not wiped after.
  std::shared_ptr<const std::string> shared_body;
  // When set, the body streams from this pipe (POST only) in place of either.
  std::shared_ptr<BodyPipe> body_pipe;
  // A total limit for the whole exchange; none means no limit beyond the ones
  // the caller applies while streaming.
  std::optional<std::chrono::milliseconds> total_limit;
  bool follow_redirects = false;  // at most 5, https only
  bool allow_plain_http = false;  // for loopback endpoints a student configures
  bool no_proxy = false;          // never through a proxy (the local service on loopback)
  // The largest answer body `fetch` keeps; more is the error "the answer is too large".
  std::size_t max_body = 64 * 1024;
  // Further authorities this request trusts; none: the client's own trust.
  std::shared_ptr<const Authorities> authorities = nullptr;
  // The limit on setting up a connection for this request; none: the client's.
  std::optional<std::chrono::milliseconds> connect_limit = std::nullopt;
  // On a new connection, closed after this exchange (no kept-alive one).
  bool fresh_connection = false;
};

struct Head {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  // The first value of a header (names compared without case).
  std::optional<std::string_view> first(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
};

struct Response {
  Head head;
  std::string body;
};

enum class ErrorKind { timed_out, too_large, connect_failed, failed };

struct Error {
  ErrorKind kind;
  std::string message;  // curl's description; never holds a header value
};

template <class T>
using Outcome = std::expected<T, Error>;

struct ClientOptions {
  // A PEM file of further certificate authorities, trusted besides the system's
  // by every request.
  std::optional<std::filesystem::path> extra_ca_file;
  // Unless a request gives its own.
  std::chrono::milliseconds connect_limit{std::chrono::seconds{10}};
  // Worker threads, each with its own connections.
  std::size_t workers = 1;
  // New connections being set up (TCP, proxy tunnel, TLS) at once on each
  // worker; further transfers that need one wait their turn.
  std::size_t connecting_limit = 8;
};

// How the client's certificate store has been used.
struct TrustCounts {
  std::size_t store_loads = 0;     // certificate stores built (one per client)
  std::size_t connections = 0;     // TLS connections set up with it
  std::size_t foreign_stores = 0;  // connections that ended up with another store (never expected)
};

class Client;

// A request body written while the request is under way. The writer (one
// coroutine at a time) adds pieces; the transfer takes them as the connection
// can send them. At most about `capacity` bytes wait in the pipe: a writer
// waits for room. Thread-safe between the writer and the client's worker.
class BodyPipe : public std::enable_shared_from_this<BodyPipe> {
 public:
  // `size` is the whole body's length when known (sent as its content-length;
  // otherwise the body goes chunked). `held` is already in the pipe.
  static std::shared_ptr<BodyPipe> create(boost::asio::any_io_executor executor, std::size_t capacity,
                                          std::optional<std::uint64_t> size, std::string held = {});
  ~BodyPipe();
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;

  // Adds a piece, then waits while the pipe is full. The piece is always kept
  // (see `unsent`); false when the transfer takes no more of the body (it has
  // ended, or its answer came first).
  boost::asio::awaitable<bool> write(std::string piece);
  void close();  // the whole body has been written
  void abort();  // the body failed: the transfer ends without completing the request

  std::optional<std::uint64_t> size() const { return size_; }
  std::uint64_t taken() const;  // bytes the transfer has taken so far
  // Everything written and not yet taken; the whole body so far while
  // nothing was taken.
  std::string unsent() const;

  struct State;

 private:
  friend class Client;
  BodyPipe(boost::asio::any_io_executor executor, std::size_t capacity, std::optional<std::uint64_t> size,
           std::string held);
  std::optional<std::uint64_t> size_;
  std::shared_ptr<State> state_;
};

// The body of a streamed answer. Awaited from one coroutine at a time.
class Stream {
 public:
  // A body read by another transport (see https_upstream.hpp); dropping it
  // ends that exchange.
  class Source {
   public:
    virtual ~Source() = default;
    virtual boost::asio::awaitable<Outcome<std::optional<std::string>>> next(std::chrono::milliseconds idle) = 0;
    // Whether `next` would give the end at once.
    virtual bool ended() const { return false; }
  };
  Stream(Head head, std::unique_ptr<Source> source) : source_(std::move(source)), head_(std::move(head)) {}

  ~Stream();  // ends the transfer when it is still running
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const Head& head() const { return head_; }

  // Whether the body is known to have ended already: `next` would give its
  // end at once (false when that is not known without asking).
  bool ended() const { return source_ && source_->ended(); }

  // The next chunk; nothing at the normal end. An error of kind timed_out when
  // no chunk arrived within `idle`.
  boost::asio::awaitable<Outcome<std::optional<std::string>>> next(std::chrono::milliseconds idle) {
    return source_ ? source_->next(idle) : next_transferred(idle);
  }

  struct Transfer;
  struct Waiter;

 private:
  friend class Client;
  Stream(std::shared_ptr<Waiter> waiter, Head head) : waiter_(std::move(waiter)), head_(std::move(head)) {}
  boost::asio::awaitable<Outcome<std::optional<std::string>>> next_transferred(std::chrono::milliseconds idle);
  std::shared_ptr<Waiter> waiter_;
  std::unique_ptr<Source> source_;
  Head head_;
};

// A Client may outlive the io_contexts its coroutines run on: once one shuts
// down, the workers wake nothing there, and the transfers its coroutines left
// end when their answers do (or when the Client goes).
//
// Creating a client only reads the extra authorities (its errors come from
// create). libcurl, the system's certificate bundle and the worker threads come
// with the first request or the first share of its trust, so a process whose
// clients never make one never loads them; a failure to start is then that
// request's error (kind failed) or share_trust's.
class Client {
 public:
  static Result<std::shared_ptr<Client>> create(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole answer, its body capped at request.max_body.
  boost::asio::awaitable<Outcome<Response>> fetch(Request request);

  // The answer head within `head_limit`; the body follows through the Stream.
  boost::asio::awaitable<Outcome<std::unique_ptr<Stream>>> open(Request request, std::chrono::milliseconds head_limit);

  // All zero until the client has started.
  TrustCounts trust_counts() const;

  // Gives an OpenSSL SSL_CTX (as void*, keeping OpenSSL out of this header)
  // this client's certificate store (the one of its requests that carry
  // `authorities`, when given), so that another TLS client trusts exactly the
  // same authorities without loading them again. Starts the client.
  Result<void> share_trust(void* ssl_ctx, const std::shared_ptr<const Authorities>& authorities = nullptr) const;

  struct Worker;
  struct Trust;

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  // The started client's trust and workers; started by the first call.
  const State* started() const;
  Worker& next_worker() const;
  std::unique_ptr<State> state_;
};

}  // namespace support::http
