/*
 * Takes, keeps and opens the TLS connections that an upstream's exchanges run on. An exchange asks
 * `take` for an idle connection, falls back on `connect` for a new one, and hands it back through
 * `give`, then `watch`. The idle queues, the slot map and `closed` are shared under one mutex;
 * once `shutdown` sets `closed`, nothing is kept, watched or given a slot. Connections that a pool
 * method discards are destroyed after the mutex is released.
 */
#include "support/net/https_upstream_pool.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace support::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Idle connections per origin that keep their TLS buffers (the rest hand
// them back while they wait).
constexpr std::size_t warm_buffers = 4;

// A handshake slot, given back when the connection is set up or has failed.
struct Slot {
  // Null when the pool was already shut. Sharing ownership keeps the channel alive for this
  // handshake even after `shutdown` drops the map.
  std::shared_ptr<Slots> slots;
  ~Slot() {
    if (slots) slots->try_receive([](boost::system::error_code) {});
  }
};

}  // namespace

// Both maps are swapped out under the lock but emptied after it, so closing many connections never
// holds the mutex.
void Pool::shutdown() {
  Idle idle_now;
  std::map<std::uint64_t, std::shared_ptr<Slots>> slots_now;
  {
    std::lock_guard lock(mutex);
    closed = true;
    idle_now.swap(idle);
    slots_now.swap(slots);
  }
  for (auto& [key, queue] : idle_now)
    for (auto& c : queue) c->retire_watchdog();
}

std::unique_ptr<Connection> Pool::take(std::uint64_t client, std::string_view key, std::chrono::milliseconds keep) {
  // Declared before the lock, so it is destroyed after the unlock.
  std::vector<std::unique_ptr<Connection>> stale;
  std::lock_guard lock(mutex);
  auto it = idle.find(KeyView{client, key});
  if (it == idle.end()) return nullptr;
  auto& queue = it->second;
  const auto now = Clock::now();
  // The back is the newest. With `keep` at 30 s and connections idle for 40, 12 and 3 s, the 3 s
  // one is tried first; if it was stirred, the 12 s one is next, and the 40 s one stays untouched
  // unless both fail.
  while (!queue.empty()) {
    auto c = std::move(queue.back());
    queue.pop_back();
    if (now - c->idle_since < keep && c->quiet()) return c;
    c->retire_watchdog();  // idle connections may have been used elsewhere
    stale.push_back(std::move(c));
  }
  return nullptr;
}

// The returned pointer stays valid after the unlock because map entries are not erased when their
// queue empties; only `shutdown` removes them.
Pool::Queue* Pool::give(std::uint64_t client, std::string_view key, std::unique_ptr<Connection> c, std::size_t bound) {
  if (bound == 0) return nullptr;
  std::unique_ptr<Connection> dropped;
  std::lock_guard lock(mutex);
  if (closed) return nullptr;  // the io_context is going: nothing more starts on it
  auto it = idle.find(KeyView{client, key});
  if (it == idle.end()) it = idle.try_emplace(Key{client, std::string(key)}).first;
  auto& queue = it->second;
  c->idle_since = Clock::now();
  if (queue.size() >= bound) {
    dropped = std::move(queue.front());
    queue.pop_front();
    dropped->retire_watchdog();
  }
  // One release per push is enough: the fifth connection makes index 0 hand its buffers back, the
  // sixth index 1, so those further forward have already done so.
  queue.push_back(std::move(c));
  // Connections are taken newest first: the few newest keep their TLS
  // buffers for the next exchange, older ones hand them back.
  if (queue.size() > warm_buffers) queue[queue.size() - 1 - warm_buffers]->stream.release_buffers();
  return &queue;
}

// `closed` must be tested before `queue` is touched, since the reference dangles after `shutdown`.
// The search starts at the back, where a connection just given sits.
void Pool::watch(Queue& queue, const Connection* given) {
  std::lock_guard lock(mutex);
  if (closed) return;
  for (auto it = queue.rbegin(); it != queue.rend(); ++it)
    if (it->get() == given) return (*it)->watch_idle();
}

std::shared_ptr<Slots> Pool::slots_for(std::uint64_t client, const asio::any_io_executor& executor, std::size_t limit) {
  std::lock_guard lock(mutex);
  if (closed) return nullptr;
  auto& s = slots[client];
  // The first call for a client fixes its limit. Zero is raised to one, as a channel without room
  // would let no handshake start.
  if (!s) s = std::make_shared<Slots>(executor, std::max<std::size_t>(1, limit));
  return s;
}

asio::awaitable<Outcome<std::unique_ptr<Connection>>> connect(UpstreamState& impl, Pool& pool, const Target& t,
                                                              Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Declared ahead of the connection so that each return, error or not, frees the slot.
  Slot slot;
  if (auto slots = pool.slots_for(impl.id, executor, impl.options.handshake_limit)) {
    // A free slot is taken at once, without arming a timer.
    if (!slots->try_send(boost::system::error_code{})) {
      asio::steady_timer timer(executor, deadline);
      auto waited = co_await (slots->async_send(boost::system::error_code{}, tuple_awaitable) ||
                              timer.async_wait(tuple_awaitable));
      // Index 1 means the timer ended first; otherwise the inner value is the send's own error.
      if (waited.index() == 1 || std::get<0>(std::get<0>(waited)))
        co_return std::unexpected(Error{ErrorKind::timed_out, "no answer in time"});
    }
    slot.slots = std::move(slots);
  }
  // Counted from here, so waiting for a slot uses up `deadline` but not the connect limit. With
  // 600 s left and a limit of 10 s, setup gets 10 s; with 4 s left, it gets 4 s.
  const auto limit = std::min(deadline, Clock::now() + impl.options.connect_limit);
  auto c = std::make_unique<Connection>(executor, impl.tls, impl.stirred_idle);
  auto& watchdog = c->watchdog_on(executor);
  watchdog.set(limit);
  auto& socket = c->stream.next_layer();
  const std::string where = "Failed to connect to " + t.host + " port " + t.port;
  auto timed_out = [&] {
    return Error{ErrorKind::timed_out,
                 "Connection timed out after " + std::to_string(impl.options.connect_limit.count()) + " milliseconds"};
  };
  boost::system::error_code ec;
  if (t.address) {
    auto address = asio::ip::make_address(t.host, ec);
    if (ec) co_return std::unexpected(failure("the address is not valid"));
    std::tie(ec) = co_await socket.async_connect(
        tcp::endpoint(address, static_cast<unsigned short>(std::stoul(t.port))), tuple_awaitable);
  } else {
    tcp::resolver resolver(executor);
    watchdog.watch(&resolver);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(t.host, t.port, tuple_awaitable);
    // The resolver dies with this branch, so the watchdog must let go of it before any return.
    watchdog.watch(static_cast<tcp::resolver*>(nullptr));
    if (watchdog.passed()) co_return std::unexpected(timed_out());
    if (resolve_ec) co_return std::unexpected(failure("Could not resolve host: " + t.host));
    std::tie(ec, std::ignore) = co_await asio::async_connect(socket, endpoints, tuple_awaitable);
  }
  // Asked before `ec`, because an operation cut short by the watchdog also reports an error, which
  // would hide the timeout.
  if (watchdog.passed()) co_return std::unexpected(timed_out());
  if (ec) co_return std::unexpected(Error{ErrorKind::connect_failed, where + ": " + ec.message()});
  socket.set_option(tcp::no_delay(true), ec);
  // Synchronous reads only take what has arrived; asynchronous ones are unchanged.
  socket.non_blocking(true, ec);
  if (ec) co_return std::unexpected(failure("the connection could not be set up: " + ec.message()));

  // Peer verification, the certificate checked for the host name, SNI for names.
  if (!c->stream.verify_host(t.host, t.address)) co_return std::unexpected(failure("the server name could not be set"));
  std::tie(ec) = co_await c->stream.async_handshake(tuple_awaitable);
  if (watchdog.passed()) co_return std::unexpected(timed_out());
  if (ec) {
    // The most specific cause is reported first: the name, then the certificate chain, then any
    // other TLS error.
    if (c->stream.name_mismatch())
      co_return std::unexpected(
          failure("SSL: certificate subject name does not match target host name '" + t.host + "'"));
    const long verified = SSL_get_verify_result(c->stream.native_handle());
    if (verified != X509_V_OK)
      co_return std::unexpected(
          failure(std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verified)));
    co_return std::unexpected(failure("TLS connect error: " + ec.message()));
  }
  impl.connections.fetch_add(1, std::memory_order_relaxed);
  // Lifts the setup deadline, which would otherwise cut off the exchange that follows.
  watchdog.set(Clock::time_point::max());
  co_return c;
}

}  // namespace support::http::detail
