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

#include "support/net/http_authorities.hpp"
#include "support/net/http_request.hpp"
#include "support/result.hpp"

namespace support::http {

class Client;

// What the client's worker threads hold of a transfer and of a streamed body
// (support/net/http_client_transfer.hpp), and the workers and their trust.
struct Transfer;
struct Waiter;
struct BodyState;
struct Worker;
struct Trust;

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

  using State = BodyState;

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

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  // The started client's trust and workers; started by the first call.
  const State* started() const;
  Worker& next_worker() const;
  // Gives the worker the state of the transfer's streamed body, if any.
  static void hold_pipe(Transfer& transfer);
  std::unique_ptr<State> state_;
};

}  // namespace support::http
