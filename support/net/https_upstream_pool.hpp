// The HTTPS upstream's connections and the pool that keeps them: idle
// connections per client and origin, and the slots that bound the handshakes
// under way, for each io_context; and the state one upstream's exchanges
// share, which `Upstream` holds. Private to support/net/https_upstream*.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "support/net/http_client.hpp"
#include "support/net/https_upstream_options.hpp"
#include "support/net/https_upstream_request.hpp"
#include "support/net/io_deadline.hpp"
#include "support/net/tls_stream.hpp"

namespace support::http {

namespace detail {

using Clock = std::chrono::steady_clock;

inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

// An answer head may take this many bytes; the read buffer holds no more.
constexpr std::size_t head_bytes = 64 * 1024;

// The next client's id: a pool keeps each client's connections apart.
inline std::atomic<std::uint64_t> next_client_id{1};

// A TLS connection to one origin with its read buffer and its deadline: in
// an exchange's hands, or idle in the pool.
struct Connection {
  Connection(const boost::asio::any_io_executor& executor, boost::asio::ssl::context& tls,
             std::shared_ptr<std::atomic<std::size_t>> stirred_tally)
      : stream(executor, tls), buffer(head_bytes), stirred_tally(std::move(stirred_tally)) {}
  // Dropped by the caller that used it last (on its watchdog's executor);
  // the pool retires the watchdogs of those it drops itself.
  ~Connection() {
    if (watchdog) watchdog->stop();
  }
  // Hands the watchdog's stop to its own executor: for a connection dropped
  // elsewhere (its deadline is none while it sits in the pool).
  void retire_watchdog() {
    if (watchdog) support::IoDeadline::retire(std::move(watchdog));
    watchdog.reset();
  }
  support::TlsStream stream;
  boost::beast::flat_buffer buffer;
  Clock::time_point idle_since;
  // Bounds every exchange on this connection. It stays with the connection in
  // the pool, its timer armed, so a warm request arms no timer of its own.
  std::shared_ptr<support::IoDeadline> watchdog;

  // The watchdog, made anew when the caller runs on another executor than the
  // one it was made on (it must run where the caller's I/O runs).
  support::IoDeadline& watchdog_on(const boost::asio::any_io_executor& executor) {
    if (!watchdog || watchdog->executor() != executor) {
      retire_watchdog();  // taken from the pool by a caller elsewhere
      watchdog = std::make_shared<support::IoDeadline>(executor);
    }
    watchdog->watch(&stream.next_layer());
    return *watchdog;
  }

  // Whether nothing beyond the answer has been read: checked as an exchange
  // ends; `quiet` tells what came while the connection sat idle.
  bool nothing_left() { return buffer.size() == 0 && !stream.has_pending(); }

  // While it sits idle, the stream's receive waits on the connection for
  // anything the peer sends unasked (its end or garbage). The next exchange's
  // read takes that receive over: taking the connection again costs nothing.
  void watch_idle() { stream.watch(stirred_tally); }

  // Whether the peer has neither closed nor sent anything while the
  // connection sat idle; if so, it is in use again from here on (an answer
  // that comes before its read waits is not counted as stirring it). One
  // taken before its watch started is asked directly.
  bool quiet() {
    if (!nothing_left()) return false;
    if (!stream.watched()) return stream.silent();
    stream.unwatch();
    return true;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> stirred_tally;  // the client's count of stirred connections
};

using Watchdog = support::IoDeadline;

// A semaphore over a channel's slots: a send takes one, a receive frees one.
using Slots = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The idle connections and handshake slots of every client on one
// io_context. Shut with the io_context: from then on nothing is pooled.
struct Pool : boost::asio::execution_context::service {
  static inline boost::asio::execution_context::id id;
  explicit Pool(boost::asio::execution_context& context) : service(context) {}

  // Idle connections by client and origin, found without making a key.
  using Key = std::pair<std::uint64_t, std::string>;
  using KeyView = std::pair<std::uint64_t, std::string_view>;
  struct Order {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.first, k.second}; }
    static KeyView view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };
  using Queue = std::deque<std::unique_ptr<Connection>>;
  using Idle = std::map<Key, Queue, Order>;

  void shutdown() override;

  // The newest idle connection of `client` to `key` that is younger than
  // `keep` and quiet (the older or stirred ones are dropped); none when there
  // is no such connection.
  std::unique_ptr<Connection> take(std::uint64_t client, std::string_view key, std::chrono::milliseconds keep);

  // Keeps `c` idle, unwatched: the queue it went to, for `watch`; none when
  // it was not kept.
  Queue* give(std::uint64_t client, std::string_view key, std::unique_ptr<Connection> c, std::size_t bound);

  // Starts the watch of `given` if it still sits in `queue`. Compared, never
  // followed: it may be gone. (A queue lives as long as the pool is open.)
  void watch(Queue& queue, const Connection* given);

  // The handshake slots of `client` on this io_context (`limit` of them);
  // none once the pool is shut.
  std::shared_ptr<Slots> slots_for(std::uint64_t client, const boost::asio::any_io_executor& executor,
                                   std::size_t limit);

  std::mutex mutex;
  bool closed = false;
  Idle idle;
  std::map<std::uint64_t, std::shared_ptr<Slots>> slots;
};

// An error of kind `failed` with `message`.
inline Error failure(std::string message) { return Error{ErrorKind::failed, std::move(message)}; }

// What one upstream's exchanges share: its TLS settings and trust, its
// options, its id in the pools and its counts.
struct UpstreamState {
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
  UpstreamOptions options;
  const std::uint64_t id = next_client_id.fetch_add(1);
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> reused{0};
  std::shared_ptr<std::atomic<std::size_t>> stirred_idle = std::make_shared<std::atomic<std::size_t>>(0);
};

// A new connection to `t`, within `deadline` and the connect limit.
boost::asio::awaitable<Outcome<std::unique_ptr<Connection>>> connect(UpstreamState& impl, Pool& pool, const Target& t,
                                                                     Clock::time_point deadline);

}  // namespace detail

}  // namespace support::http
