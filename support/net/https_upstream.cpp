#include "support/net/https_upstream.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "support/ascii.hpp"
#include "support/net/io_deadline.hpp"
#include "support/net/tls_stream.hpp"

// g++ 12 reports the coroutine frames' own operator delete as mismatched when
// it inlines these coroutines; the frames are allocated and freed by Asio's pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// An answer head may take this many bytes; the read buffer holds no more.
constexpr std::size_t head_bytes = 64 * 1024;
// The most one `next` hands over.
constexpr std::size_t chunk_bytes = 32 * 1024;
// Room kept in a connection's read buffer: one whole TLS record. (Beast reads
// only as much as the buffer has room for, at least 512 bytes.)
constexpr std::size_t read_room = 16 * 1024 + 512;
// A request on a kept connection up to this size is written without waiting.
constexpr std::size_t quick_write = 8 * 1024;
// A body up to this size goes out in the same write as the head.
constexpr std::size_t inline_body = 16 * 1024;
// Idle connections per origin that keep their TLS buffers (the rest hand
// them back while they wait).
constexpr std::size_t warm_buffers = 4;

using support::ascii::iequals;
using support::ascii::lowered;

// ---------------------------------------------------------------- proxies

// The variables that decide whether a request goes through a proxy, in the
// order `proxy_applies` reads them.
enum ProxyVariable { https_lower, https_upper, all_lower, all_upper, no_lower, no_upper, proxy_variable_count };
constexpr std::array<std::string_view, proxy_variable_count> proxy_variable_names = {
    "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};

// Their values now (null: unset), as getenv finds them (the first entry of a
// name), in one pass over the environment instead of one per name: this runs
// for every request.
using ProxyValues = std::array<const char*, proxy_variable_count>;
ProxyValues proxy_values() {
  ProxyValues values{};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    switch (text[0]) {  // every name starts with one of these
      case 'h': case 'H': case 'a': case 'A': case 'n': case 'N':
        break;
      default:
        continue;
    }
    for (std::size_t i = 0; i < proxy_variable_count; ++i) {
      const auto name = proxy_variable_names[i];
      if (values[i] || text[0] != name[0]) continue;
      // strncmp stops at the entry's end: a shorter entry never matches.
      if (std::strncmp(text + 1, name.data() + 1, name.size() - 1) == 0 && text[name.size()] == '=') {
        values[i] = text + name.size() + 1;
        break;
      }
    }
  }
  return values;
}

// Whether a no_proxy-style list names `host`: "*" alone, the host itself, or
// a domain it lies under ("example.edu" and ".example.edu" both cover
// "api.example.edu"), without case. Entries with a port or a mask name
// nothing here, so such a request keeps the proxying client.
bool listed(std::string_view list, std::string_view host) {
  const std::string h = lowered(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(start, end - start);
    start = end + 1;
    entry = support::ascii::trim(entry, support::ascii::blanks);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string e = lowered(entry);
    if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.')) return true;
  }
  return false;
}

// The decision from the variables' values, as libcurl makes it (a variable set
// to nothing is set).
bool proxy_applies(const ProxyValues& v, std::string_view host) {
  if (!v[https_lower] && !v[https_upper] && !v[all_lower] && !v[all_upper]) return false;
  // libcurl takes no_proxy, else NO_PROXY. An empty no_proxy is left to it.
  const char* list = v[no_lower];
  if (list && *list == '\0') return true;
  if (!list) list = v[no_upper];
  return !list || !listed(list, host);
}

// The last decision of this thread with what it was made from: the
// environment is read for every request (it may change between two), but a
// list is read again only when a value or the host differs.
struct ProxyDecision {
  std::array<std::optional<std::string>, proxy_variable_count> values;
  std::string host;
  bool applies = false;

  bool made_from(const ProxyValues& now, std::string_view h) const {
    if (h != host) return false;
    for (std::size_t i = 0; i < proxy_variable_count; ++i)
      if (now[i] ? !values[i] || *values[i] != now[i] : values[i].has_value()) return false;
    return true;
  }
};

bool proxy_applies(std::string_view host) {
  const ProxyValues now = proxy_values();
  if (!now[https_lower] && !now[https_upper] && !now[all_lower] && !now[all_upper]) return false;
  thread_local std::optional<ProxyDecision> last;
  if (last && last->made_from(now, host)) return last->applies;
  last.emplace();
  for (std::size_t i = 0; i < proxy_variable_count; ++i)
    if (now[i]) last->values[i].emplace(now[i]);
  last->host = host;
  last->applies = proxy_applies(now, host);
  return last->applies;
}

// ---------------------------------------------------------------- targets

struct Target {
  std::string host;     // as connected to: a name or an address (IPv6 without brackets)
  std::string port;     // digits
  std::string authority;  // the Host header
  std::string path;     // origin-form request target
  bool address = false;  // an IP literal: no SNI
  std::string pool_key;
};

std::optional<Target> target_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (!iequals(u.scheme(), "https") || !u.has_authority() || u.has_userinfo()) return std::nullopt;
  Target t;
  switch (u.host_type()) {
    case boost::urls::host_type::name:
      t.host = lowered(u.encoded_host());
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.host = u.host_address();
      t.address = true;
      break;
    default:
      return std::nullopt;
  }
  if (t.host.empty() || t.host.find('%') != std::string::npos) return std::nullopt;
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "443";
  if (t.port.size() > 5 || !std::all_of(t.port.begin(), t.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(t.port) == 0 || std::stoul(t.port) > 65535)
    return std::nullopt;
  t.authority = lowered(u.encoded_host_and_port());
  if (u.has_port() && u.port().empty()) t.authority.pop_back();  // "host:" names the default port
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  t.pool_key = t.host + " " + t.port;
  return t;
}

// `target_of` for the few URLs a thread sends to again and again (a gateway
// asks one origin for a handful of paths): each is read once and kept, so a
// warm request reads no URL. At most `kept_targets` per thread; the oldest
// goes first.
using SharedTarget = std::shared_ptr<const std::optional<Target>>;
constexpr std::size_t kept_targets = 16;

SharedTarget known_target(std::string_view url) {
  thread_local std::vector<std::pair<std::string, SharedTarget>> kept;
  thread_local std::size_t oldest = 0;
  for (const auto& [known, target] : kept)
    if (known == url) return target;
  auto target = std::make_shared<const std::optional<Target>>(target_of(url));
  if (!*target) return target;  // only URLs this client can reach (none with user information) are kept
  if (kept.size() < kept_targets) {
    kept.emplace_back(std::string(url), target);
  } else {
    kept[oldest] = {std::string(url), target};
    oldest = (oldest + 1) % kept_targets;
  }
  return target;
}

// The bytes of an HTTP token (a method or a header name).
constexpr std::array<bool, 256> token_bytes = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return token_bytes[static_cast<unsigned char>(c)]; });
}

bool field_value(std::string_view s) {
  if (s.empty()) return true;
  return !std::memchr(s.data(), '\r', s.size()) && !std::memchr(s.data(), '\n', s.size()) &&
         !std::memchr(s.data(), '\0', s.size());
}

struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The decimal digits of `n`, without a heap string.
struct Digits {
  explicit Digits(std::size_t n) : size(static_cast<std::size_t>(std::to_chars(text, text + sizeof text, n).ptr - text)) {}
  std::string_view view() const { return {text, size}; }
  char text[20];
  std::size_t size;
};

// The request head (and a small body with it), as curl would send it: Host,
// the caller's headers in order, and a length for every method but GET and HEAD.
Outcome<void> write_head(const Request& r, const Target& t, const std::string& body, std::string& out) {
  if (!token(r.method)) return std::unexpected(Error{ErrorKind::failed, "the method is not valid"});
  const bool with_body = r.method != "GET" && r.method != "HEAD";
  const Digits length(body.size());
  // Checked first and measured, so that the head is built in one allocation.
  static constexpr std::string_view length_name = "Content-Length: ";
  std::size_t size = r.method.size() + 1 + t.path.size() + 17 + t.authority.size() + 2 + 2;
  bool has_length = false;
  for (const auto& h : r.headers) {
    const auto value = h.value.expose();
    if (!token(h.name) || !field_value(value)) return std::unexpected(Error{ErrorKind::failed, "a header is not valid"});
    if (iequals(h.name, "content-length")) {
      if (value != length.view())
        return std::unexpected(Error{ErrorKind::failed, "content-length does not match the body"});
      has_length = true;
    }
    if (iequals(h.name, "host") || iequals(h.name, "transfer-encoding") || iequals(h.name, "connection"))
      return std::unexpected(Error{ErrorKind::failed, "a header is not valid"});
    size += h.name.size() + 2 + value.size() + 2;
  }
  const bool add_length = with_body && !has_length;
  const bool inline_with = with_body && body.size() <= inline_body;
  if (add_length) size += length_name.size() + length.size + 2;
  if (inline_with) size += body.size();
  out.reserve(size);
  out.append(r.method).append(" ").append(t.path).append(" HTTP/1.1\r\nHost: ").append(t.authority).append("\r\n");
  for (const auto& h : r.headers) out.append(h.name).append(": ").append(h.value.expose()).append("\r\n");
  if (add_length) out.append(length_name).append(length.view()).append("\r\n");
  out.append("\r\n");
  if (inline_with) out.append(body);
  return {};
}

// ---------------------------------------------------------------- connections

struct Connection {
  Connection(const asio::any_io_executor& executor, asio::ssl::context& tls,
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
  beast::flat_buffer buffer;
  Clock::time_point idle_since;
  // Bounds every exchange on this connection. It stays with the connection in
  // the pool, its timer armed, so a warm request arms no timer of its own.
  std::shared_ptr<support::IoDeadline> watchdog;

  // The watchdog, made anew when the caller runs on another executor than the
  // one it was made on (it must run where the caller's I/O runs).
  support::IoDeadline& watchdog_on(const asio::any_io_executor& executor) {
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
using Slots = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::atomic<std::uint64_t> next_client_id{1};

// The idle connections and handshake slots of every client on one
// io_context. Shut with the io_context: from then on nothing is pooled.
struct Pool : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit Pool(asio::execution_context& context) : service(context) {}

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

  void shutdown() override {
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

  std::unique_ptr<Connection> take(std::uint64_t client, std::string_view key, std::chrono::milliseconds keep) {
    std::vector<std::unique_ptr<Connection>> stale;
    std::lock_guard lock(mutex);
    auto it = idle.find(KeyView{client, key});
    if (it == idle.end()) return nullptr;
    auto& queue = it->second;
    const auto now = Clock::now();
    while (!queue.empty()) {
      auto c = std::move(queue.back());
      queue.pop_back();
      if (now - c->idle_since < keep && c->quiet()) return c;
      c->retire_watchdog();  // idle connections may have been used elsewhere
      stale.push_back(std::move(c));
    }
    return nullptr;
  }

  // Keeps `c` idle, unwatched: the queue it went to, for `watch`; none when
  // it was not kept.
  Queue* give(std::uint64_t client, std::string_view key, std::unique_ptr<Connection> c, std::size_t bound) {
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
    queue.push_back(std::move(c));
    // Connections are taken newest first: the few newest keep their TLS
    // buffers for the next exchange, older ones hand them back.
    if (queue.size() > warm_buffers) queue[queue.size() - 1 - warm_buffers]->stream.release_buffers();
    return &queue;
  }

  // Starts the watch of `given` if it still sits in `queue`. Compared, never
  // followed: it may be gone. (A queue lives as long as the pool is open.)
  void watch(Queue& queue, const Connection* given) {
    std::lock_guard lock(mutex);
    if (closed) return;
    for (auto it = queue.rbegin(); it != queue.rend(); ++it)
      if (it->get() == given) return (*it)->watch_idle();
  }

  std::shared_ptr<Slots> slots_for(std::uint64_t client, const asio::any_io_executor& executor, std::size_t limit) {
    std::lock_guard lock(mutex);
    if (closed) return nullptr;
    auto& s = slots[client];
    if (!s) s = std::make_shared<Slots>(executor, std::max<std::size_t>(1, limit));
    return s;
  }

  std::mutex mutex;
  bool closed = false;
  Idle idle;
  std::map<std::uint64_t, std::shared_ptr<Slots>> slots;
};

// A handshake slot, given back when the connection is set up or has failed.
struct Slot {
  std::shared_ptr<Slots> slots;
  ~Slot() {
    if (slots) slots->try_receive([](boost::system::error_code) {});
  }
};

Error failure(std::string message) { return Error{ErrorKind::failed, std::move(message)}; }

}  // namespace

struct Upstream::Impl {
  asio::ssl::context tls{asio::ssl::context::tls_client};
  UpstreamOptions options;
  const std::uint64_t id = next_client_id.fetch_add(1);
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> reused{0};
  std::shared_ptr<std::atomic<std::size_t>> stirred_idle = std::make_shared<std::atomic<std::size_t>>(0);
};

namespace {

using Impl = Upstream::Impl;

// A new connection to `t`, within `deadline` and the connect limit.
asio::awaitable<Outcome<std::unique_ptr<Connection>>> connect(Impl& impl, Pool& pool, const Target& t,
                                                              Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  Slot slot;
  if (auto slots = pool.slots_for(impl.id, executor, impl.options.handshake_limit)) {
    if (!slots->try_send(boost::system::error_code{})) {
      asio::steady_timer timer(executor, deadline);
      auto waited = co_await (slots->async_send(boost::system::error_code{}, tuple_awaitable) ||
                              timer.async_wait(tuple_awaitable));
      if (waited.index() == 1 || std::get<0>(std::get<0>(waited)))
        co_return std::unexpected(Error{ErrorKind::timed_out, "no answer in time"});
    }
    slot.slots = std::move(slots);
  }
  const auto limit = std::min(deadline, Clock::now() + impl.options.connect_limit);
  auto c = std::make_unique<Connection>(executor, impl.tls, impl.stirred_idle);
  auto& watchdog = c->watchdog_on(executor);
  watchdog.set(limit);
  auto& socket = c->stream.next_layer();
  const std::string where = "Failed to connect to " + t.host + " port " + t.port;
  auto timed_out = [&] {
    return Error{ErrorKind::timed_out, "Connection timed out after " +
                                           std::to_string(impl.options.connect_limit.count()) + " milliseconds"};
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
    watchdog.watch(static_cast<tcp::resolver*>(nullptr));
    if (watchdog.passed()) co_return std::unexpected(timed_out());
    if (resolve_ec) co_return std::unexpected(failure("Could not resolve host: " + t.host));
    std::tie(ec, std::ignore) = co_await asio::async_connect(socket, endpoints, tuple_awaitable);
  }
  if (watchdog.passed()) co_return std::unexpected(timed_out());
  if (ec) co_return std::unexpected(Error{ErrorKind::connect_failed, where + ": " + ec.message()});
  socket.set_option(tcp::no_delay(true), ec);
  // Synchronous reads only take what has arrived; asynchronous ones are unchanged.
  socket.non_blocking(true, ec);
  if (ec) co_return std::unexpected(failure("the connection could not be set up: " + ec.message()));

  // Peer verification, the certificate checked for the host name, SNI for names.
  if (!c->stream.verify_host(t.host, t.address))
    co_return std::unexpected(failure("the server name could not be set"));
  std::tie(ec) = co_await c->stream.async_handshake(tuple_awaitable);
  if (watchdog.passed()) co_return std::unexpected(timed_out());
  if (ec) {
    if (c->stream.name_mismatch())
      co_return std::unexpected(failure("SSL: certificate subject name does not match target host name '" + t.host + "'"));
    const long verified = SSL_get_verify_result(c->stream.native_handle());
    if (verified != X509_V_OK)
      co_return std::unexpected(failure(std::string("SSL certificate problem: ") +
                                        X509_verify_cert_error_string(verified)));
    co_return std::unexpected(failure("TLS connect error: " + ec.message()));
  }
  impl.connections.fetch_add(1, std::memory_order_relaxed);
  watchdog.set(Clock::time_point::max());
  co_return c;
}

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// One exchange's answer on its connection: the head has been read; the body
// is read on demand. The connection goes back to the pool once the body has
// ended cleanly; an exchange dropped before that closes it.
class Exchange final : public Stream::Source {
 public:
  Exchange(std::shared_ptr<Impl> impl, Pool& pool, SharedTarget target, std::unique_ptr<Connection> c,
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

  std::shared_ptr<Impl> impl_;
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
asio::awaitable<Outcome<std::unique_ptr<Exchange>>> exchange(std::shared_ptr<Impl> impl, Request& r,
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
  for (const auto& field : message) head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return head;
}

void wipe(Request& r) {
  r.headers.clear();
  if (!r.body.empty()) OPENSSL_cleanse(r.body.data(), r.body.size());
  r.body.clear();
  r.shared_body.reset();
}

}  // namespace

Result<std::shared_ptr<Upstream>> Upstream::create(const Client& trust, UpstreamOptions options) {
  auto impl = std::make_shared<Impl>();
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
  const auto known = known_target(request.url);
  const auto& target = *known;
  if (!target) return false;
  return request.no_proxy || !proxy_applies(target->host);
}

asio::awaitable<Outcome<std::unique_ptr<Stream>>> Upstream::open(Request request, std::chrono::milliseconds head_limit) {
  auto opened = co_await exchange(impl_, request, Clock::now() + head_limit, std::nullopt);
  wipe(request);
  if (!opened) co_return std::unexpected(opened.error());
  Head head = head_of((*opened)->parser());
  co_return std::make_unique<Stream>(std::move(head), std::move(*opened));
}

asio::awaitable<Outcome<Response>> Upstream::fetch(Request request) {
  const auto deadline = Clock::now() + request.total_limit.value_or(std::chrono::hours{24});
  auto opened = co_await exchange(impl_, request, deadline, request.max_body);
  wipe(request);
  if (!opened) co_return std::unexpected(opened.error());
  Response response{head_of((*opened)->parser()), {}};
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
