#include "edu-gateway/src/proxy.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "support/crypto.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace edu_gateway::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Key = std::shared_ptr<const support::Secret>;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr std::string_view log_target = "edu_gateway::proxy";
// Errors come back as values in a tuple instead of exceptions. The || races below depend on this:
// || waits for the first operation that finishes without throwing, so a thrown read error would go
// unseen until the timer fired.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------- events

void EventSender::send(ProxyEvent event) const {
  if (!queue_) return;
  // The callback is copied under the lock but called after it is released, so it may call
  // try_receive on the same queue without deadlocking. It runs on whichever thread called send.
  std::function<void()> notify;
  {
    std::lock_guard lock(queue_->mutex);
    // Once the receiver is gone events are dropped here, so the queue cannot grow with nobody to
    // drain it.
    if (!queue_->receiver_alive) return;
    queue_->events.push_back(std::move(event));
    notify = queue_->notify;
  }
  queue_->ready.notify_all();
  if (notify) notify();
}

EventReceiver::~EventReceiver() {
  if (!queue_) return;
  // The flag and the clearing share one lock, so a send on another thread either lands before the
  // clearing and is wiped, or sees the flag and drops its event.
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_alive = false;
  queue_->events.clear();
}

std::optional<ProxyEvent> EventReceiver::try_receive() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->events.empty()) return std::nullopt;
  auto event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return event;
}

std::optional<ProxyEvent> EventReceiver::receive_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_->mutex);
  // The predicate is tested before the first wait, so an event already queued is returned at once,
  // and a spurious wake-up does not end the wait early. This blocks the calling thread for up to
  // limit, so it must not run on a thread that drives the io_context.
  if (!queue_->ready.wait_for(lock, limit, [&] { return !queue_->events.empty(); })) return std::nullopt;
  auto event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return event;
}

// Holds a single callback: a later call replaces the earlier one. Events already queued do not
// trigger it, so a caller should drain the queue once after installing it.
void EventReceiver::on_event(std::function<void()> notify) {
  std::lock_guard lock(queue_->mutex);
  queue_->notify = std::move(notify);
}

std::pair<EventSender, EventReceiver> event_channel() {
  auto queue = std::make_shared<EventQueue>();
  return {EventSender(queue), EventReceiver(queue)};
}

// ---------------------------------------------------------------- shared state

namespace {

// An asynchronous mutex: the one slot of a channel is the lock.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor executor) : slot_(executor, 1) {}
  // Sending fills the one slot, and a second sender is suspended until the slot is emptied. The
  // lock belongs to no thread, so unlike a std::mutex it may be held across a co_await that
  // resumes elsewhere.
  asio::awaitable<void> lock() { co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable); }
  // Emptying the slot lets the next suspended sender in. Only the holder may call this, since it
  // would otherwise release a lock held by another coroutine.
  void unlock() { slot_.try_receive([](boost::system::error_code) {}); }

 private:
  Signal slot_;
};

// The session as it stands now, guarded by Shared::live_mutex. Keys are shared pointers, so a
// request that took one can go on using it after the session has moved to another.
struct Live {
  Key gateway_key;
  Key archive_bearer;
  // Rises with each new gateway key and each close or end. A renewal compares it to learn whether
  // the key it was asked to replace is still the current one.
  std::uint64_t generation = 0;
  // Rises when the credential or the archive bearer is replaced from outside, but not on a
  // renewal. For example, from generation 0 and epoch 0 a renewal gives 1 and 0,
  // replace_credential then gives 2 and 1, and set_archive_bearer gives 2 and 2.
  std::uint64_t epoch = 0;
  credential::Instant expires_at;
  credential::Instant session_expires_at;
  bool closed = false;
};

// Throttle state for renewals. not_before is the earliest time for another try, and last_ok tells
// a caller turned away by it whether the try before had succeeded.
struct Attempt {
  std::optional<support::Clock::Monotonic> not_before;
  bool last_ok = true;
};

struct SessionKey {
  Key key;
  std::uint64_t generation;
  std::uint64_t epoch;
};

struct SessionBearer {
  Key bearer;
  std::uint64_t epoch;
};

// Result of storing a renewed key: stored, the session was closed meanwhile, or another key took
// the place of the one being renewed.
enum class Installed { installed, closed, moved };

}  // namespace

struct Proxy::Shared {
  Shared(asio::io_context& io) : io(io), attempt_lock(io.get_executor()), changed(io.get_executor(), 1) {}

  asio::io_context& io;
  std::string gateway;
  std::string user_agent;
  std::string host;
  support::Secret local_key;
  support::Secret local_bearer;
  std::optional<std::string> archive_origin, image_origin, latex_origin, citation_origin;
  std::chrono::milliseconds upstream_limit{};
  std::chrono::milliseconds body_time_limit{};
  std::uint64_t body_limit = 0, archive_body_limit = 0, latex_body_limit = 0, citation_body_limit = 0;
  std::shared_ptr<system_proxy::Resolver> resolver;
  std::shared_ptr<Refresh> refresh;
  EventSender events;
  std::shared_ptr<support::http::Client> client;
  std::shared_ptr<support::Clock> clock;
  Limits limits;
  // Free slots for system proxy lookups. system_proxy_checks takes one per request and gives it
  // back when that request ends.
  std::atomic<int> resolutions{4};

  // Held only for short stretches and never across a co_await or an event callback. Code that adds
  // a use must keep to that, since Proxy's own accessors take the same lock and it is not
  // recursive.
  mutable std::mutex live_mutex;
  Live live;
  AsyncMutex attempt_lock;
  Attempt attempt;  // guarded by attempt_lock
  Signal changed;   // one pending wake-up for the renewal task

  // A full slot makes try_send fail, which is harmless: the pending wake-up already makes the
  // renewal task read the live state again, so several signals collapse into one.
  void signal_changed() { changed.try_send(boost::system::error_code{}); }

  // Uses wall time, because the end of the session is a calendar instant. The session counts as
  // over at the very instant of its end, not just after it.
  bool over(const Live& l) const { return clock->wall_now() >= l.session_expires_at; }

  // The end of the student's session: keys dropped, the gateway closed.
  void end_session_locked(Live& l, bool& was_open, std::uint64_t& epoch) {
    // The caller must hold live_mutex. was_open and the epoch are handed back so that the caller
    // can announce the end after letting go of the lock.
    was_open = !l.closed;
    epoch = l.epoch;
    l.gateway_key.reset();
    l.archive_bearer.reset();
    l.closed = true;
    ++l.generation;
  }
  void announce_end(bool was_open, std::uint64_t epoch) {
    // Must be called without live_mutex, since send runs the receiver's callback, which may call
    // back into Proxy. The was_open test keeps a session that was already closed from being
    // announced again.
    if (!was_open) return;
    signal_changed();
    events.send(Expired{epoch});
  }

  // What `pick` takes from the live session while it lasts. A session found past
  // its end is ended here (announced once) and gives nothing.
  template <class Pick>
  auto from_live_session(std::optional<std::uint64_t> expected, Pick pick) -> decltype(pick(live)) {
    bool was_open = false;
    std::uint64_t epoch = 0;
    {
      std::lock_guard lock(live_mutex);
      // A route first calls with no expected epoch and later passes the one it got. A mismatch
      // means the credential or bearer was replaced in between, and the request then gets nothing
      // rather than a key from another session.
      if (live.closed || (expected && *expected != live.epoch)) return std::nullopt;
      // pick runs under the lock and must return copies, not references into live.
      if (!over(live)) return pick(live);
      end_session_locked(live, was_open, epoch);
    }
    announce_end(was_open, epoch);
    return std::nullopt;
  }

  std::optional<SessionKey> session_key(std::optional<std::uint64_t> expected) {
    return from_live_session(expected, [](const Live& l) -> std::optional<SessionKey> {
      if (!l.gateway_key) return std::nullopt;
      return SessionKey{l.gateway_key, l.generation, l.epoch};
    });
  }

  // Gives nothing until set_archive_bearer has supplied a bearer, as start and replace_credential
  // leave it empty. The archive, image, LaTeX and citation routes answer 401 in that state even
  // while model requests work.
  std::optional<SessionBearer> session_bearer(std::optional<std::uint64_t> expected) {
    return from_live_session(expected, [](const Live& l) -> std::optional<SessionBearer> {
      if (!l.archive_bearer) return std::nullopt;
      return SessionBearer{l.archive_bearer, l.epoch};
    });
  }

  // Only reads the clock against the stored end; it neither closes the session nor announces
  // anything.
  bool session_over() {
    std::lock_guard lock(live_mutex);
    return over(live);
  }

  // Unlike session_key, this does not look at the session's end time and so cannot end the session
  // as a side effect. renew uses it to compare counters.
  std::optional<SessionKey> current() {
    std::lock_guard lock(live_mutex);
    if (!live.gateway_key || live.closed) return std::nullopt;
    return SessionKey{live.gateway_key, live.generation, live.epoch};
  }

  // Stores a renewed key only if the session is open and still has the generation the renewal
  // started from. The key is moved out of c only when it is stored. The epoch stays as it is, so
  // requests still reading their bodies go on and pick up the new key.
  std::pair<Installed, Key> install_refreshed(credential::Credential& c, std::uint64_t generation) {
    std::lock_guard lock(live_mutex);
    if (live.closed) return {Installed::closed, nullptr};
    if (live.generation != generation) return {Installed::moved, nullptr};
    live.gateway_key = std::make_shared<const support::Secret>(std::move(c.key));
    ++live.generation;
    live.expires_at = c.expires_at;
    live.session_expires_at = c.session_expires_at;
    return {Installed::installed, live.gateway_key};
  }

  void expire(std::uint64_t epoch) {
    bool was_open = false;
    std::uint64_t at = 0;
    {
      std::lock_guard lock(live_mutex);
      // A late failure from an earlier session must not close the one that has since replaced it.
      if (epoch != live.epoch) return;
      end_session_locked(live, was_open, at);
    }
    announce_end(was_open, at);
  }
};

namespace {

using Shared = Proxy::Shared;

// ---------------------------------------------------------------- answers

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A body still arriving from upstream. prefix holds bytes already read from it, which go out
// first; idle limits the wait for each further chunk, not the whole transfer.
struct StreamBody {
  std::string prefix;
  std::unique_ptr<support::http::Stream> upstream;
  std::chrono::milliseconds idle{};
};

// When stream is set, write_answer sends that and ignores body; otherwise body is the complete
// answer.
struct Answer {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  std::unique_ptr<StreamBody> stream;
};

// An answer with what the log needs. path is a view of a fixed route label, not of the request's
// own target, so it outlives the request buffer and the log shows "/archive" instead of a
// particular blob or record. upstream is empty when no upstream status was obtained.
struct Served {
  Answer response;
  std::string_view path;
  std::optional<std::uint16_t> upstream;
  std::uint8_t attempts = 0;
};

constexpr std::string_view label_none = "-";
constexpr std::string_view label_messages = "/v1/messages";
constexpr std::string_view label_latex = "/latex/compile";
constexpr std::string_view label_system_proxy = "/internal/system-proxy";
constexpr std::string_view label_archive = "/archive";

Answer full(unsigned status, HeaderList headers, std::string body) {
  return Answer{status, std::move(headers), std::move(body), nullptr};
}

// Builds an error in the shape that the route's clients parse, chosen by label. For the messages
// route, code "edu_local_auth" gives
// {"error":{"message":...,"type":"edu_local_auth"},"type":"error"}; the LaTeX route gets a failed
// compile result, and other labels get code, message and type under "error".
Answer error(std::string_view label, unsigned status, std::string_view code, std::string_view message) {
  nlohmann::json body;  // keys in ascending byte order
  if (label == label_messages) {
    body = {{"error", {{"message", message}, {"type", code}}}, {"type", "error"}};
  } else if (label == label_latex) {
    body = {{"code", code},   {"compilationTime", 0}, {"compiler", "latexmk"}, {"error", message},
            {"final", true},  {"log", ""},            {"message", message},    {"success", false}};
  } else {
    body = {{"error", {{"code", code}, {"message", message}, {"type", code}}}};
  }
  return full(status, {{"content-type", "application/json"}}, body.dump());
}

Served refused(std::string_view label, unsigned status, std::string_view code, std::string_view message) {
  return Served{error(label, status, code, message), label, std::nullopt, 0};
}

Served gateway_down(std::string_view label, std::uint8_t attempts) {
  return Served{error(label, 502, "edu_upstream_unreachable", "The model gateway could not be reached"), label,
                std::nullopt, attempts};
}

namespace msg {
constexpr std::string_view not_served = "This address is not served here";
constexpr std::string_view browser = "Browser requests are not served here";
constexpr std::string_view no_route = "This route is not available";
constexpr std::string_view no_method = "This method is not available";
constexpr std::string_view query = "Query strings are not accepted";
constexpr std::string_view local_auth = "Invalid local credentials";
constexpr std::string_view session = "Your session has ended. Sign in again.";
constexpr std::string_view not_json = "Requests must be JSON";
constexpr std::string_view version = "This anthropic-version is not supported";
constexpr std::string_view too_large = "The request is too large";
constexpr std::string_view too_slow = "The request body was too slow";
constexpr std::string_view unreadable = "The request body could not be read";
constexpr std::string_view unauthorized = "The model gateway did not accept this request.";
constexpr std::string_view renew_failed = "The account service could not renew access. Try again shortly.";
constexpr std::string_view image_down = "The image service could not be reached";
constexpr std::string_view archive_down = "The archive service could not be reached";
constexpr std::string_view service_down = "The service could not be reached";
constexpr std::string_view service_odd = "The service did not answer as expected";
constexpr std::string_view model_down = "The model gateway could not be reached";
constexpr std::string_view busy = "System network resolution is busy";
constexpr std::string_view destination = "This destination is not available";
constexpr std::string_view route_unresolved = "The system network route could not be resolved";
}  // namespace msg

Served session_ended(std::string_view label) { return refused(label, 401, "edu_session_expired", msg::session); }

// ---------------------------------------------------------------- header checks

using Fields = http::fields;

// A header sent twice counts as missing, so no choice between two differing values is ever made. A
// doubled content-type, for instance, makes json() false and ends in a 415.
std::optional<std::string_view> single(const Fields& fields, std::string_view name) {
  if (fields.count(name) != 1) return std::nullopt;
  return fields.find(name)->value();
}

bool visible_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Folds ASCII letters only and does not depend on the locale, unlike std::tolower.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Byte-exact comparison that looks at every byte once the lengths agree.
bool same_key(std::string_view given, const support::Secret& expected) {
  const auto e = expected.expose();
  if (given.size() != e.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered instead of returning at the first one, so the time taken does not
  // tell how many leading bytes matched.
  for (std::size_t i = 0; i < e.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ e[i]);
  return diff == 0;
}

bool local_auth(const Shared& s, const Fields& fields) {
  const auto authorization = fields.count(http::field::authorization);
  const auto api_key = fields.count("x-api-key");
  // Exactly one of the two headers must be present: neither and both are refused alike. The counts
  // are then checked for 1, because indexing the fields yields only the first of several values.
  if ((authorization != 0) == (api_key != 0)) return false;
  // The stored value already includes the "Bearer " prefix, so the whole header is compared byte
  // for byte and the scheme's case matters.
  if (authorization) return authorization == 1 && same_key(fields[http::field::authorization], s.local_bearer);
  return api_key == 1 && same_key(fields["x-api-key"], s.local_key);
}

// The first "content-length" as an unsigned decimal ("+" allowed); nothing when it does not read so.
std::optional<std::uint64_t> declared_length(const Fields& fields) {
  auto it = fields.find(http::field::content_length);
  if (it == fields.end()) return std::nullopt;
  std::string_view v = it->value();
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stops before the next step could overflow. The bound is 1844674407370955160, and ten times
    // that plus 9 still fits in 64 bits. Longer numbers yield nothing, which callers treat the
    // same as no declared length.
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Tab and bytes from 0x80 up pass; other control characters do not. Carriage return and line
    // feed are among those refused, as they would end the header and begin another.
    return (b < 0x20 && b != 0x09) || b == 0x7F;
  });
}

// "Bearer " and the key, when it makes a valid header value.
std::optional<support::Secret> bearer_text(const support::Secret& key) {
  std::string text = "Bearer ";
  text.append(key.expose());
  std::optional<support::Secret> out;
  // A key with control characters gives nothing. The service routes then answer as if the session
  // had ended, and send reports the gateway as unreachable.
  if (valid_header_value(text)) out.emplace(text);
  std::fill(text.begin(), text.end(), '\0');
  return out;
}

enum class VersionRule { absent, accepted, refused };

// A missing header is acceptable, but a repeated one is refused even if both copies agree.
VersionRule anthropic_version(const Fields& fields) {
  const auto count = fields.count("anthropic-version");
  if (count == 0) return VersionRule::absent;
  if (count == 1 && fields["anthropic-version"] == "2023-06-01") return VersionRule::accepted;
  return VersionRule::refused;
}

std::optional<std::string> anthropic_beta(const Fields& fields) {
  static constexpr std::string_view allowed[] = {"fine-grained-tool-streaming-2025-05-14", "effort-2025-11-24"};
  std::vector<std::string_view> kept;
  // Walks neighbouring fields until another name appears. This finds all of them because Beast
  // keeps fields of the same name next to each other.
  for (auto it = fields.find("anthropic-beta"); it != fields.end() && iequals(it->name_string(), "anthropic-beta"); ++it) {
    std::string_view value = it->value();
    if (!visible_or_tab(value)) continue;
    std::size_t start = 0;
    while (start <= value.size()) {
      auto comma = value.find(',', start);
      auto token = trim_ws(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      // Keeps listed tokens only, once each, in the list's spelling and in order of first
      // appearance. For example "foo, Effort-2025-11-24,effort-2025-11-24" becomes
      // "effort-2025-11-24", and a header with no listed token yields nothing.
      for (auto a : allowed)
        if (iequals(token, a) && std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(a);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (auto k : kept) out += (out.empty() ? "" : ",") + std::string(k);
  return out;
}

// An unsuitable value is dropped, not refused, so tracing cannot make a request fail. Only the
// length and the characters are checked, not the field's structure.
std::optional<std::string> traceparent(const Fields& fields) {
  auto v = single(fields, "traceparent");
  if (!v || v->size() > 512) return std::nullopt;
  if (!std::all_of(v->begin(), v->end(), [](char c) { return c >= 0x21 && c <= 0x7E; })) return std::nullopt;
  return std::string(*v);
}

HeaderList response_headers(const support::http::Head& head) {
  HeaderList out;
  // Passes on only these three. Headers that describe upstream framing, such as content-length,
  // must not be copied, because write_answer frames the body afresh.
  for (const auto& [name, value] : head.headers)
    if (iequals(name, "content-type") || iequals(name, "retry-after") || iequals(name, "x-request-id"))
      out.emplace_back(name, value);
  return out;
}

bool event_stream(const support::http::Head& head) {
  auto type = head.first("content-type");
  if (!type || !visible_or_tab(*type)) return false;
  std::string_view v = *type;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // The name is 17 characters long and only that prefix is compared, so "Text/Event-Stream;
  // charset=utf-8" counts as a stream too.
  std::string folded(v.substr(0, 17));
  std::transform(folded.begin(), folded.end(), folded.begin(), lower);
  return folded == "text/event-stream";
}

}  // namespace

// Parameters after the first semicolon are ignored, so "Application/JSON; charset=utf-8" is
// accepted. A missing or repeated header arrives here as nullopt and is refused.
bool json(std::optional<std::string_view> content_type) {
  if (!content_type || !visible_or_tab(*content_type)) return false;
  auto media = trim_ws(content_type->substr(0, content_type->find(';')));
  return iequals(media, "application/json");
}

namespace {

// ---------------------------------------------------------------- a request in flight

struct Exchange {
  tcp::socket& socket;
  boost::beast::flat_buffer& buffer;
  http::request_parser<http::string_body>& parser;
  std::shared_ptr<Shared> shared;
  // Set when the body was not read to its end, which leaves the connection at an unknown place in
  // the byte stream.
  bool must_close = false;

  const http::request<http::string_body>& request() const { return parser.get(); }
  const Fields& fields() const { return parser.get().base(); }
};

enum class BodyError { slow, too_large, unreadable };

asio::awaitable<std::expected<std::string, BodyError>> read_body(Exchange& x, std::uint64_t limit,
                                                                  std::chrono::milliseconds time) {
  // A request without a body is already complete once its head is read.
  if (x.parser.is_done()) co_return std::string(std::move(x.parser.get().body()));
  auto executor = co_await asio::this_coro::executor;
  // Routes call this after their checks on the head, so a client that waits for this line before
  // sending its body is spared sending one that would be refused. A failed write is not looked at,
  // as the read that follows meets the broken connection.
  if (auto expect = single(x.fields(), "expect"); expect && iequals(*expect, "100-continue")) {
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(x.socket, asio::buffer(go_on), tuple_awaitable);
  }
  // The head is read with no limit because the route is not yet known, so the route's limit has to
  // be in place before the first body read.
  x.parser.body_limit(limit);
  asio::steady_timer timer(executor);
  timer.expires_after(time);
  // Whichever finishes first cancels the other. The time covers the whole body, so a client that
  // keeps sending slowly is cut off as well.
  auto outcome = co_await (http::async_read(x.socket, x.buffer, x.parser, tuple_awaitable) ||
                           timer.async_wait(tuple_awaitable));
  if (outcome.index() == 1) {
    // Without this the rest of the late body could be read as the head of the next request.
    x.must_close = true;
    co_return std::unexpected(BodyError::slow);
  }
  auto [ec, n] = std::get<0>(outcome);
  if (ec) {
    x.must_close = true;
    co_return std::unexpected(ec == http::error::body_limit ? BodyError::too_large : BodyError::unreadable);
  }
  co_return std::string(std::move(x.parser.get().body()));
}

Served body_refusal(std::string_view label, BodyError e) {
  switch (e) {
    case BodyError::slow: return refused(label, 408, "edu_invalid_request", msg::too_slow);
    case BodyError::too_large: return refused(label, 413, "edu_request_too_large", msg::too_large);
    default: return refused(label, 400, "edu_invalid_request", msg::unreadable);
  }
}

// ---------------------------------------------------------------- renewal

struct Renewal {
  // What a caller can do next: fresh carries a usable key; recent means a renewal succeeded a
  // moment ago and another is not tried; ended means the session is closed; unavailable means try
  // again after the given seconds.
  enum class Kind { fresh, recent, ended, unavailable } kind;
  Key key;
  std::uint64_t seconds = 0;
};

asio::awaitable<RefreshResult> call_refresh(Shared& s) {
  // Turns the callback into something to await. The one-message buffer lets the callback run
  // before the receive starts, even inside refresh itself, and the callback's copy of the pointer
  // keeps the channel alive.
  auto channel = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code, RefreshResult)>>(
      s.io.get_executor(), 1);
  s.refresh->refresh([channel](RefreshResult result) { channel->try_send(boost::system::error_code{}, std::move(result)); });
  // Nothing here limits this wait, and renew holds attempt_lock during it. The Refresh object
  // therefore has to call back in all cases, failures included.
  auto [ec, result] = co_await channel->async_receive(tuple_awaitable);
  if (ec) co_return std::unexpected(error::EduError::make(error::code::internal, "the renewal was abandoned"));
  co_return std::move(result);
}

// generation and epoch are those of the key that was refused or is due. Everything after the lock
// is judged against the state found then, not the state at the time of the call.
asio::awaitable<Renewal> renew(std::shared_ptr<Shared> s, std::uint64_t generation, std::uint64_t epoch) {
  // Held through the refresh itself, so only one runs at a time. If three requests get a 401 for
  // the same key, the first renews it; the other two then find a higher generation and take the
  // new key without a call of their own.
  co_await s->attempt_lock.lock();
  struct Unlock {
    AsyncMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{s->attempt_lock};

  auto current = s->current();
  if (!current) co_return Renewal{Renewal::Kind::ended, nullptr};
  // The credential or bearer was replaced while this caller waited, so its request belongs to an
  // earlier epoch and is not given the current key.
  if (current->epoch != epoch) co_return Renewal{Renewal::Kind::unavailable, nullptr, 1};
  if (current->generation != generation) co_return Renewal{Renewal::Kind::fresh, current->key};

  const auto now = s->clock->now();
  auto& attempt = s->attempt;
  if (attempt.not_before && now < *attempt.not_before) {
    // Rounded up so that a client which waits this long does not come back too early: 3.2 seconds
    // left is reported as 4.
    const auto left = std::chrono::ceil<std::chrono::seconds>(*attempt.not_before - now).count();
    const std::uint64_t seconds = std::max<std::int64_t>(left, 1);
    // After a success the new key has itself been refused, so forward passes the 401 on instead of
    // renewing in a loop. After a failure the caller is told how long to wait.
    co_return Renewal{attempt.last_ok ? Renewal::Kind::recent : Renewal::Kind::unavailable, nullptr, seconds};
  }
  // Set before the call and counted from its start, so it throttles after a success as well as
  // after a failure.
  attempt.not_before = now + std::chrono::seconds{10};
  auto result = co_await call_refresh(*s);
  if (!result) {
    attempt.last_ok = false;
    const auto& e = result.error();
    // These errors are final for the session, so it is closed now. The receiver gets Expired from
    // expire and no RefreshFailed.
    if (e.is(error::code::account_disabled) || e.is(error::code::not_allowed) || e.is(error::code::signed_out)) {
      s->expire(epoch);
      co_return Renewal{Renewal::Kind::ended, nullptr};
    }
    if (e.is(error::code::try_again) && e.wait) {
      // A wait named by the error replaces the ten seconds set above, and the same count reaches
      // the client as its retry-after.
      attempt.not_before = now + *e.wait;
      s->events.send(RefreshFailed{e});
      co_return Renewal{Renewal::Kind::unavailable, nullptr, static_cast<std::uint64_t>(e.wait->count())};
    }
    s->events.send(RefreshFailed{e});
    co_return Renewal{Renewal::Kind::unavailable, nullptr, 10};
  }
  attempt.last_ok = true;
  auto models = result->models;
  const auto expires_at = result->expires_at;
  auto [outcome, key] = s->install_refreshed(*result, generation);
  switch (outcome) {
    case Installed::installed:
      // Sent after the key is installed, so a receiver that reacts at once finds the new key
      // already in use.
      s->events.send(Refreshed{std::move(models), expires_at});
      co_return Renewal{Renewal::Kind::fresh, key};
    case Installed::closed: co_return Renewal{Renewal::Kind::ended, nullptr};
    // The credential was replaced during the refresh. The renewed key is discarded, so it cannot
    // overwrite the newer one, and the client may retry after a second.
    default: co_return Renewal{Renewal::Kind::unavailable, nullptr, 1};
  }
}

// The time until the earlier instant, at most `cap`.
std::chrono::nanoseconds wake(support::Clock::Monotonic now, support::Clock::Monotonic a, support::Clock::Monotonic b,
                              std::chrono::nanoseconds cap) {
  const auto earlier = std::min(a, b);
  // An instant already past gives zero, not a negative wait. With now at 100 s, instants at 400 s
  // and 3700 s and a cap of 60 s, the result is 60 s; with the first instant at 90 s it is 0.
  const auto left = earlier > now ? earlier - now : std::chrono::nanoseconds{0};
  return std::min<std::chrono::nanoseconds>(left, cap);
}

// The background task that renews the key ahead of its expiry and closes the session at its end.
// It holds Shared itself, so it must be told through stopped and signal_changed to finish.
asio::awaitable<void> schedule(std::shared_ptr<Shared> s, std::shared_ptr<std::atomic<bool>> stopped) {
  struct Deadlines {
    std::uint64_t generation;
    support::Clock::Monotonic renewal;
    support::Clock::Monotonic end;
  };
  // Deadlines are worked out once per generation and kept. Were they worked out on each wake-up,
  // the minimum lead of 30 seconds would start again each time, and with a shorter wake interval
  // the renewal would not come due.
  std::optional<Deadlines> remembered;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (!*stopped) {
    Live snapshot;
    {
      std::lock_guard lock(s->live_mutex);
      // Copies the times and counters but leaves the keys, so no key is kept alive by this
      // coroutine while it sleeps.
      snapshot.closed = s->live.closed;
      snapshot.expires_at = s->live.expires_at;
      snapshot.session_expires_at = s->live.session_expires_at;
      snapshot.generation = s->live.generation;
      snapshot.epoch = s->live.epoch;
    }
    if (snapshot.closed) {
      remembered.reset();
      // With no session there is no deadline, so the task sleeps until a signal. Both a new
      // credential and a stop send one; the loop condition tells them apart.
      auto [ec] = co_await s->changed.async_receive(tuple_awaitable);
      if (ec) co_return;
      continue;
    }
    auto now = s->clock->now();
    if (!remembered || remembered->generation != snapshot.generation) {
      // attempt is guarded by this lock, so the task also waits here for a renewal that a request
      // has started.
      co_await s->attempt_lock.lock();
      std::chrono::nanoseconds hold{0};
      if (s->attempt.not_before && *s->attempt.not_before > now) hold = *s->attempt.not_before - now;
      s->attempt_lock.unlock();
      const auto wall = s->clock->wall_now();
      const auto renew_at = snapshot.expires_at - std::chrono::seconds{300};
      std::chrono::nanoseconds lead = renew_at > wall ? renew_at - wall : std::chrono::nanoseconds{0};
      // Renewal is planned for 300 seconds before expiry, but at least 30 seconds from now. A key
      // with 3600 seconds left gives 3300; one with 120 left gives 0 and is raised to 30, which
      // keeps short-lived keys from being renewed without pause.
      lead = std::max<std::chrono::nanoseconds>(lead, std::chrono::seconds{30});
      const auto until_end = snapshot.session_expires_at > wall ? snapshot.session_expires_at - wall
                                                                : std::chrono::nanoseconds{0};
      // The later of lead and hold is used, so that renew does not turn the task away for coming
      // too early. If the service asked for a 90-second wait and lead is 30, the renewal comes
      // after 90.
      remembered = Deadlines{snapshot.generation, now + std::max(lead, hold), now + until_end};
    }
    if (now >= remembered->end || s->session_over()) {
      // Passes the epoch from the snapshot, so a session installed since then is left alone. The
      // next pass then sees either the closed state or the new session.
      s->expire(snapshot.epoch);
      continue;
    }
    // The cap makes the task look again at intervals even when both deadlines are far off.
    // session_over reads wall time on each pass, so a change of the wall clock is noticed within
    // one interval.
    timer.expires_after(wake(now, remembered->renewal, remembered->end, s->limits.renewal_wake));
    auto woke = co_await (s->changed.async_receive(tuple_awaitable) || timer.async_wait(tuple_awaitable));
    if (*stopped) co_return;
    if (woke.index() == 0) {
      if (std::get<0>(std::get<0>(woke))) co_return;  // cancelled
      // Something changed in the session, so the state is read anew instead of acting on the old
      // snapshot.
      continue;
    }
    if (s->clock->now() >= remembered->renewal && !s->session_over()) {
      // The result is not needed here: renew reports success and failure as events and ends the
      // session itself when the error is final.
      co_await renew(s, snapshot.generation, snapshot.epoch);
      // A failed renewal leaves the generation unchanged, so without this the old, already past
      // deadline would stay and the loop would not wait for the next permitted time.
      remembered.reset();
    }
  }
}

// ---------------------------------------------------------------- upstream

using Opened = support::http::Outcome<std::unique_ptr<support::http::Stream>>;

// What is kept of a model request. It owns its strings because the request may be sent twice and
// the parser's body has been moved out by then.
struct Forward {
  std::string body;
  std::string_view path;
  std::string method;
  std::optional<std::string> content_type;
  std::optional<std::string> accept;
  std::optional<std::string> traceparent;
  std::optional<std::string> anthropic_version;
  std::optional<std::string> anthropic_beta;
};

// An empty result covers both a key that cannot be put in a header and an upstream that cannot be
// opened. An HTTP error status is not a failure here: it comes back as a stream.
asio::awaitable<std::optional<std::unique_ptr<support::http::Stream>>> send(Shared& s, const Forward& f, const Key& key) {
  auto bearer = bearer_text(*key);
  if (!bearer) co_return std::nullopt;
  support::http::Request r;
  r.method = f.method;
  r.url = s.gateway + std::string(f.path);
  r.headers.emplace_back("authorization", bearer->expose(), true);
  r.headers.emplace_back("user-agent", s.user_agent);
  if (f.content_type) r.headers.emplace_back("content-type", *f.content_type);
  if (f.accept) r.headers.emplace_back("accept", *f.accept);
  if (f.traceparent) r.headers.emplace_back("traceparent", *f.traceparent);
  if (f.anthropic_version) r.headers.emplace_back("anthropic-version", *f.anthropic_version);
  if (f.anthropic_beta) r.headers.emplace_back("anthropic-beta", *f.anthropic_beta);
  // Copied, not moved, because forward may send the same request again with a renewed key. A body
  // that came with a GET has been read but is not passed on.
  if (f.method == "POST") r.body = f.body;
  auto opened = co_await s.client->open(std::move(r), s.upstream_limit);
  if (!opened) co_return std::nullopt;
  co_return std::move(*opened);
}

asio::awaitable<Served> relay(Shared& s, std::unique_ptr<support::http::Stream> upstream, std::string_view label,
                              std::uint8_t attempts) {
  const auto& head = upstream->head();
  const auto status = static_cast<std::uint16_t>(head.status);
  // The upstream's own 401 body is not shown to the client, since that refusal concerns a key the
  // client does not hold.
  if (status == 401) co_return Served{error(label, 401, "edu_gateway_unauthorized", msg::unauthorized), label, status, attempts};
  // Copied out first, as head refers into the upstream object that is moved away below.
  auto headers = response_headers(head);
  // Answers are streamed without being looked at, except a plain 429, which is read first because
  // its status may have to change.
  if (status != 429 || event_stream(head)) {
    Answer a{status, std::move(headers), {}, std::make_unique<StreamBody>(StreamBody{{}, std::move(upstream), s.upstream_limit})};
    co_return Served{std::move(a), label, status, attempts};
  }
  std::string collected;
  while (true) {
    auto chunk = co_await upstream->next(s.upstream_limit);
    // No part of the answer has gone to the client yet, so a clean 502 is still possible.
    if (!chunk) co_return Served{error(label, 502, "edu_upstream_unreachable", msg::model_down), label, status, attempts};
    if (!*chunk) break;
    collected += **chunk;
    // Too long to be a short error object. What was collected becomes the prefix and the rest is
    // streamed, so no bytes are lost and memory stays bounded.
    if (collected.size() > 65536) {
      Answer a{429, std::move(headers), {},
               std::make_unique<StreamBody>(StreamBody{std::move(collected), std::move(upstream), s.upstream_limit})};
      co_return Served{std::move(a), label, status, attempts};
    }
  }
  unsigned answer_status = 429;
  // Exceptions are off, so text that is not JSON gives a discarded value and the answer stays a
  // 429.
  auto parsed = nlohmann::json::parse(collected, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    auto e = parsed.find("error");
    if (e != parsed.end() && e->is_object()) {
      // A spent budget is not cured by waiting, so {"error":{"type":"budget_exceeded"}} goes out
      // as 402. The body itself is passed on unchanged.
      auto t = e->find("type");
      if (t != e->end() && t->is_string() && t->get_ref<const std::string&>() == "budget_exceeded") answer_status = 402;
    }
  }
  co_return Served{full(answer_status, std::move(headers), std::move(collected)), label, status, attempts};
}

// Makes at most two attempts. The second happens only when renew returns a fresh key, and a 401 to
// it goes straight to the client through relay without another renewal.
asio::awaitable<Served> forward(std::shared_ptr<Shared> s, Forward f, SessionKey key) {
  const auto label = f.path;
  auto first = co_await send(*s, f, key.key);
  if (!first) co_return gateway_down(label, 1);
  if ((*first)->head().status != 401) co_return co_await relay(*s, std::move(*first), label, 1);
  auto renewal = co_await renew(s, key.generation, key.epoch);
  switch (renewal.kind) {
    case Renewal::Kind::fresh: {
      // Lets go of the refused answer before the second request is opened, as its body will not be
      // read.
      first->reset();
      auto second = co_await send(*s, f, renewal.key);
      if (!second) co_return gateway_down(label, 2);
      co_return co_await relay(*s, std::move(*second), label, 2);
    }
    case Renewal::Kind::recent: co_return co_await relay(*s, std::move(*first), label, 1);
    case Renewal::Kind::ended: {
      auto served = session_ended(label);
      // Kept for the log, which otherwise would not show that the upstream was asked.
      served.upstream = 401;
      co_return served;
    }
    default: {
      auto served = refused(label, 503, "edu_credential_unavailable", msg::renew_failed);
      // Tells the client how long the throttle in renew will go on refusing.
      served.response.headers.emplace_back("retry-after", std::to_string(renewal.seconds));
      served.upstream = 401;
      co_return served;
    }
  }
}

// ---------------------------------------------------------------- routes

asio::awaitable<Served> model_route(Exchange& x, std::string_view label, bool has_query) {
  auto& s = *x.shared;
  const auto& fields = x.fields();
  const bool post = x.request().method() == http::verb::post;
  if (has_query) co_return refused(label, 400, "edu_invalid_request", msg::query);
  if (!local_auth(s, fields)) co_return refused(label, 401, "edu_local_auth", msg::local_auth);
  // Taken before the body is read, both to refuse early and to fix the epoch that the request
  // belongs to.
  auto first = s.session_key(std::nullopt);
  if (!first) co_return session_ended(label);
  if (post && !json(single(fields, "content-type"))) co_return refused(label, 415, "edu_invalid_request", msg::not_json);
  Forward f;
  f.path = label;
  f.method = post ? "POST" : "GET";
  if (label == label_messages) {
    const auto version = anthropic_version(fields);
    if (version == VersionRule::refused) co_return refused(label, 400, "edu_invalid_request", msg::version);
    // The constant is forwarded, not the client's bytes; when the header is absent none is added.
    if (version == VersionRule::accepted) f.anthropic_version = "2023-06-01";
    f.anthropic_beta = anthropic_beta(fields);
  }
  // Refuses an oversized request before its body is read. The connection then closes after the
  // answer, because the parser is not done.
  if (auto declared = declared_length(fields); declared && *declared > s.body_limit)
    co_return refused(label, 413, "edu_request_too_large", msg::too_large);
  if (auto v = single(fields, "content-type")) f.content_type = std::string(*v);
  if (auto it = fields.find(http::field::accept); it != fields.end()) f.accept = std::string(it->value());
  f.traceparent = traceparent(fields);
  // Runs for GET as well, so that any body is consumed and the connection can carry another
  // request.
  auto body = co_await read_body(x, s.body_limit, s.body_time_limit);
  if (!body) co_return body_refusal(label, body.error());
  f.body = std::move(*body);
  // The body may have taken long enough for a renewal or a sign-out. The second lookup picks up a
  // renewed key but gives nothing if the epoch moved, so a request does not cross from one session
  // to the next.
  auto key = s.session_key(first->epoch);
  if (!key) co_return session_ended(label);
  co_return co_await forward(x.shared, std::move(f), *key);
}

std::chrono::milliseconds service_body_time(const Shared& s) {
  // Service uploads get at least the floor: a general limit of 30 seconds with a floor of 60 gives
  // 60, and a general limit of 90 stays 90.
  return std::max(s.body_time_limit, s.limits.service_body_floor);
}

// The LaTeX and citation routes, checks and forwarding together.
asio::awaitable<Served> relay_json(Exchange& x, std::string_view label, std::string_view upstream_path,
                                   const std::optional<std::string>& origin, std::uint64_t limit, bool has_query) {
  auto& s = *x.shared;
  const auto& fields = x.fields();
  // Comes before the key check, so a service that is not configured looks like any unknown route
  // to all callers.
  if (!origin || x.request().method() != http::verb::post || has_query)
    co_return refused(label, 404, "edu_route_not_allowed", msg::no_route);
  if (!local_auth(s, fields)) co_return refused(label, 401, "edu_local_auth", msg::local_auth);
  if (!json(single(fields, "content-type"))) co_return refused(label, 415, "edu_invalid_request", msg::not_json);
  // This route uses the archive bearer, not the gateway key. renew does not touch that bearer, so
  // an upstream 401 is not retried here.
  auto first = s.session_bearer(std::nullopt);
  if (!first) co_return session_ended(label);
  if (auto declared = declared_length(fields); declared && *declared > limit)
    co_return refused(label, 413, "edu_request_too_large", msg::too_large);
  auto body = co_await read_body(x, limit, service_body_time(s));
  if (!body) co_return body_refusal(label, body.error());
  auto bearer = s.session_bearer(first->epoch);
  if (!bearer) co_return session_ended(label);
  auto authorization = bearer_text(*bearer->bearer);
  if (!authorization) co_return session_ended(label);
  support::http::Request r;
  r.method = "POST";
  r.url = *origin + std::string(upstream_path);
  r.headers.emplace_back("authorization", authorization->expose(), true);
  r.headers.emplace_back("user-agent", s.user_agent);
  r.headers.emplace_back("content-type", "application/json");
  r.headers.emplace_back("content-length", std::to_string(body->size()));
  r.body = std::move(*body);
  auto opened = co_await s.client->open(std::move(r), s.upstream_limit);
  if (!opened) co_return Served{error(label, 502, "edu_upstream_unreachable", msg::service_down), label, std::nullopt, 1};
  auto& upstream = *opened;
  const auto status = static_cast<std::uint16_t>(upstream->head().status);
  // Copied now, because the upstream object is either moved into the answer or dropped below.
  std::optional<std::string> retry_after;
  if (auto v = upstream->head().first("retry-after")) retry_after = std::string(*v);
  if (!json(upstream->head().first("content-type"))) {
    // Something other than JSON is not passed to a client that expects it. Error statuses are kept
    // and the rest become 502: a 503 with an HTML page stays 503, while a 200 with one turns into
    // 502.
    const unsigned answer_status = (status >= 400 && status <= 599) ? status : 502;
    Served served{error(label, answer_status, "edu_upstream_error", msg::service_odd), label, status, 1};
    if (retry_after) served.response.headers.emplace_back("retry-after", *retry_after);
    co_return served;
  }
  HeaderList headers{{"content-type", "application/json"}};
  if (retry_after) headers.emplace_back("retry-after", *retry_after);
  Answer a{status, std::move(headers), {}, std::make_unique<StreamBody>(StreamBody{{}, std::move(upstream), s.upstream_limit})};
  co_return Served{std::move(a), label, status, 1};
}

asio::awaitable<Served> image_route(Exchange& x, bool has_query) {
  constexpr std::string_view label = "/v3/ai/image-model";
  auto& s = *x.shared;
  const auto& fields = x.fields();
  if (!s.image_origin || x.request().method() != http::verb::post || has_query)
    co_return refused(label, 404, "edu_route_not_allowed", msg::no_route);
  if (!local_auth(s, fields)) co_return refused(label, 401, "edu_local_auth", msg::local_auth);
  if (!json(single(fields, "content-type"))) co_return refused(label, 415, "edu_invalid_request", msg::not_json);
  auto first = s.session_bearer(std::nullopt);
  if (!first) co_return session_ended(label);
  if (auto declared = declared_length(fields); declared && *declared > s.body_limit)
    co_return refused(label, 413, "edu_request_too_large", msg::too_large);
  HeaderList image_headers;
  // These pass only when sent exactly once; other client headers are not forwarded.
  for (const char* name : {"ai-model-id", "ai-image-model-specification-version", "ai-gateway-protocol-version"})
    if (auto v = single(fields, name)) image_headers.emplace_back(name, std::string(*v));
  auto body = co_await read_body(x, s.body_limit, service_body_time(s));
  if (!body) co_return body_refusal(label, body.error());
  auto bearer = s.session_bearer(first->epoch);
  if (!bearer) co_return session_ended(label);
  auto authorization = bearer_text(*bearer->bearer);
  if (!authorization) co_return session_ended(label);
  support::http::Request r;
  r.method = "POST";
  r.url = *s.image_origin + std::string(label);
  r.headers.emplace_back("authorization", authorization->expose(), true);
  r.headers.emplace_back("user-agent", s.user_agent);
  r.headers.emplace_back("content-type", "application/json");
  r.headers.emplace_back("content-length", std::to_string(body->size()));
  for (auto& [n, v] : image_headers) r.headers.emplace_back(n, v);
  r.body = std::move(*body);
  auto opened = co_await s.client->open(std::move(r), s.upstream_limit);
  if (!opened) co_return Served{error(label, 502, "edu_upstream_unreachable", msg::image_down), label, std::nullopt, 1};
  const auto status = static_cast<std::uint16_t>((*opened)->head().status);
  // The content type is set here whatever the upstream declared, and none of its other headers are
  // passed on.
  Answer a{status, {{"content-type", "application/json"}}, {},
           std::make_unique<StreamBody>(StreamBody{{}, std::move(*opened), s.upstream_limit})};
  co_return Served{std::move(a), label, status, 1};
}

bool blob_path(std::string_view p) {
  constexpr std::string_view prefix = "/archive/blobs/";
  // The prefix has 15 characters, so 79 leaves exactly 64 lowercase hex digits. As the path is
  // appended to the upstream origin, this shape also rules out dots, escapes and further slashes.
  if (p.size() != 79 || !p.starts_with(prefix)) return false;
  return std::all_of(p.begin() + prefix.size(), p.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool record_path(std::string_view p) {
  constexpr std::string_view prefix = "/archive/records/";
  if (!p.starts_with(prefix)) return false;
  auto name = p.substr(prefix.size());
  // One to 32 characters from a to z and underscore, for the same reason: the name becomes part of
  // the upstream URL.
  return !name.empty() && name.size() <= 32 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

asio::awaitable<Served> archive_route(Exchange& x, std::string_view path, bool has_query) {
  constexpr std::string_view label = label_archive;
  auto& s = *x.shared;
  const auto& fields = x.fields();
  const auto method = x.request().method();
  if (!s.archive_origin) co_return refused(label, 404, "edu_route_not_allowed", msg::no_route);
  // Checked ahead of method and path, so a caller without the local key gets the same 401 for all
  // archive paths.
  if (!local_auth(s, fields)) co_return refused(label, 401, "edu_local_auth", msg::local_auth);
  const bool blob_method = method == http::verb::get || method == http::verb::put || method == http::verb::head;
  const bool path_ok = blob_method ? blob_path(path) : (method == http::verb::post && record_path(path));
  if (!path_ok || has_query) co_return refused(label, 404, "edu_route_not_allowed", msg::no_route);
  auto first = s.session_bearer(std::nullopt);
  if (!first) co_return session_ended(label);
  if (auto declared = declared_length(fields); declared && *declared > s.archive_body_limit)
    co_return refused(label, 413, "edu_request_too_large", msg::too_large);
  std::optional<std::string> content_type;
  if (auto v = single(fields, "content-type")) content_type = std::string(*v);
  auto body = co_await read_body(x, s.archive_body_limit, service_body_time(s));
  if (!body) co_return body_refusal(label, body.error());
  auto bearer = s.session_bearer(first->epoch);
  if (!bearer) co_return session_ended(label);
  auto authorization = bearer_text(*bearer->bearer);
  if (!authorization) co_return session_ended(label);
  support::http::Request r;
  r.method = std::string(x.request().method_string());
  r.url = *s.archive_origin + std::string(path);
  r.headers.emplace_back("authorization", authorization->expose(), true);
  r.headers.emplace_back("user-agent", s.user_agent);
  r.headers.emplace_back("content-length", std::to_string(body->size()));
  if (content_type) r.headers.emplace_back("content-type", *content_type);
  r.body = std::move(*body);
  r.total_limit = s.upstream_limit;
  // This answer is held in memory as a whole, so it needs a size limit and a total time limit,
  // unlike the streamed routes.
  r.max_body = s.limits.archive_answer_limit;
  // Any failure, the body included, is the same answer: never a success with a body we failed to read.
  auto answer = co_await s.client->fetch(std::move(r));
  if (!answer) co_return Served{error(label, 502, "edu_upstream_unreachable", msg::archive_down), label, std::nullopt, 1};
  const auto status = static_cast<std::uint16_t>(answer->head.status);
  co_return Served{full(status, {{"content-type", "application/json; charset=utf-8"}}, std::move(answer->body)), label,
                   status, 1};
}

Served resolution_answer(const system_proxy::Resolution& r) {
  constexpr auto label = label_system_proxy;
  if (r) {
    nlohmann::json body;
    if (r->is_direct()) {
      body = {{"kind", "direct"}};
    } else {
      // A proxy that cannot be brought to the normal form is reported as unsupported, so the
      // client is not handed a value it may be unable to use.
      auto normalised = system_proxy::normalize_proxy(*r->proxy);
      if (!normalised) return refused(label, 502, "system_proxy_unsupported", msg::route_unresolved);
      body = {{"kind", "proxy"}, {"proxy", *normalised}};
    }
    return Served{full(200, {{"content-type", "application/json"}}, body.dump()), label, std::nullopt, 0};
  }
  switch (r.error()) {
    case system_proxy::Error::Unavailable: return refused(label, 502, "system_proxy_unavailable", msg::route_unresolved);
    case system_proxy::Error::Timeout: return refused(label, 504, "system_proxy_timeout", msg::route_unresolved);
    case system_proxy::Error::Unsupported: return refused(label, 502, "system_proxy_unsupported", msg::route_unresolved);
    default: return refused(label, 429, "system_proxy_busy", msg::route_unresolved);
  }
}

asio::awaitable<system_proxy::Resolution> resolve(Shared& s, const Url& url) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, system_proxy::Resolution)>;
  auto channel = std::make_shared<Channel>(s.io.get_executor(), 1);
  // The callback shares ownership of the channel, so a result that comes after the time limit
  // lands in a live object and is dropped with it.
  s.resolver->resolve(url, [channel](system_proxy::Resolution r) { channel->try_send(boost::system::error_code{}, std::move(r)); });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(s.limits.resolve_limit);
  auto outcome = co_await (channel->async_receive(tuple_awaitable) || timer.async_wait(tuple_awaitable));
  if (outcome.index() == 1) co_return std::unexpected(system_proxy::Error::Timeout);
  auto [ec, result] = std::get<0>(std::move(outcome));
  if (ec) co_return std::unexpected(system_proxy::Error::Unavailable);
  co_return result;
}

asio::awaitable<Served> system_proxy_checks(Exchange& x, bool has_query) {
  constexpr auto label = label_system_proxy;
  auto& s = *x.shared;
  const auto& fields = x.fields();
  if (!s.resolver) co_return refused(label, 404, "edu_route_not_allowed", msg::no_route);
  if (x.request().method() != http::verb::post) co_return refused(label, 405, "edu_route_not_allowed", msg::no_method);
  if (has_query) co_return refused(label, 400, "edu_invalid_request", msg::query);
  if (!local_auth(s, fields)) co_return refused(label, 401, "edu_local_auth", msg::local_auth);
  auto first = s.session_key(std::nullopt);
  if (!first) co_return session_ended(label);
  if (!json(single(fields, "content-type"))) co_return refused(label, 415, "edu_invalid_request", msg::not_json);
  if (auto length = single(fields, "content-length")) {
    std::uint64_t n = 0;
    bool number = !length->empty();
    for (char c : *length) {
      // Digits stop being added once n reaches 1,000,000, so a long number cannot overflow and yet
      // stays above the limit. 4096 passes, 4097 is refused, and a value with other characters is
      // ignored here.
      if (c < '0' || c > '9') number = false;
      else if (n < 1'000'000) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number && n >= 4097) co_return refused(label, 413, "edu_request_too_large", msg::too_large);
  }
  // fetch_sub returns the count before the decrement. With 4 slots taken the fifth request reads
  // 0, gives its decrement back and is refused without waiting.
  if (s.resolutions.fetch_sub(1) <= 0) {
    s.resolutions.fetch_add(1);
    co_return refused(label, 429, "system_proxy_busy", msg::busy);
  }
  // Declared only after a slot was taken, so the refusal above does not return one twice. It
  // covers the body read and the lookup, on each way out.
  struct Permit {
    std::atomic<int>& count;
    ~Permit() { count.fetch_add(1); }
  } permit{s.resolutions};
  auto body = co_await read_body(x, 4096, s.limits.system_proxy_body_time);
  if (!body) co_return body_refusal(label, body.error());
  std::optional<Url> url;
  // The body must be an object with "url" as its single member, a string of at most 2048 bytes.
  // Anything else leaves url empty and gets the same answer as a destination that is not allowed.
  if (auto doc = support::json::parse_strict(*body, {.max_bytes = 4096, .max_depth = 8});
      doc && doc->is_object() && doc->size() == 1 && doc->contains("url") && (*doc)["url"].is_string()) {
    const auto& text = (*doc)["url"].get_ref<const std::string&>();
    if (text.size() <= 2048) url = Url::parse(text);
  }
  if (!url || !system_proxy::allowed(*url, s.resolver->destinations()))
    co_return refused(label, 400, "edu_route_not_allowed", msg::destination);
  if (!s.session_key(first->epoch)) co_return session_ended(label);
  auto resolution = co_await resolve(s, *url);
  // The lookup can take a while, so its result is withheld if the session ended or the epoch
  // changed in the meantime.
  if (!s.session_key(first->epoch)) co_return session_ended(label);
  co_return resolution_answer(resolution);
}

asio::awaitable<Served> serve(Exchange& x) {
  const auto& s = *x.shared;
  const auto& req = x.request();
  const auto& fields = x.fields();
  const std::string_view target = req.target();
  auto host = single(fields, "host");
  // Host must be exactly the loopback address with this port, so a request that arrived here under
  // another name is refused. Requiring a leading slash also turns away absolute URLs as targets.
  if (!host || *host != s.host || !target.starts_with('/'))
    co_return refused(label_none, 403, "edu_route_not_allowed", msg::not_served);
  // Browsers add these headers to requests made by web pages, so the presence of either one is
  // enough to refuse.
  if (fields.count("origin") != 0 || fields.count("sec-fetch-site") != 0)
    co_return refused(label_none, 403, "edu_route_not_allowed", msg::browser);
  const auto query_at = target.find('?');
  const bool has_query = query_at != std::string_view::npos;
  // Without a query, query_at is npos and substr returns the whole target. The path is compared as
  // sent, with no percent-decoding, so an escaped spelling of a route does not match it.
  const std::string_view path = target.substr(0, query_at);
  if (path == label_system_proxy) {
    auto served = co_await system_proxy_checks(x, has_query);
    // Applies to refusals too, since the system's route may change from one lookup to the next.
    served.response.headers.emplace_back("cache-control", "no-store");
    co_return served;
  }
  if (path.size() >= 9 && path.starts_with("/archive/")) co_return co_await archive_route(x, path, has_query);
  if (path == "/v3/ai/image-model") co_return co_await image_route(x, has_query);
  if (path == label_latex)
    co_return co_await relay_json(x, label_latex, "/api/edu/latex/compile", s.latex_origin, s.latex_body_limit, has_query);
  if (path == "/citation/lookup")
    co_return co_await relay_json(x, "/citation/lookup", "/api/edu/citation/lookup", s.citation_origin,
                                  s.citation_body_limit, has_query);
  const auto method = req.method();
  if (path == "/v1/models" && method == http::verb::get) co_return co_await model_route(x, "/v1/models", has_query);
  if (path == "/v1/chat/completions" && method == http::verb::post)
    co_return co_await model_route(x, "/v1/chat/completions", has_query);
  if (path == label_messages && method == http::verb::post) co_return co_await model_route(x, label_messages, has_query);
  // A known model path with a wrong method also ends up here and gets a 404, not a 405.
  co_return refused(label_none, 404, "edu_route_not_allowed", msg::no_route);
}

// ---------------------------------------------------------------- connections

void log_request(std::string_view method, const Served& served, std::uint64_t elapsed_ms) {
  const std::string path(served.path);
  // The upstream field is left out when there was no upstream status, so the log does not show a
  // made-up number.
  if (served.upstream) {
    support::log::info(log_target, "edu proxy request",
                       {{"method", method}, {"path", path}, {"status", served.response.status},
                        {"upstream", *served.upstream}, {"elapsed_ms", elapsed_ms}, {"attempts", served.attempts}});
  } else {
    support::log::info(log_target, "edu proxy request",
                       {{"method", method}, {"path", path}, {"status", served.response.status},
                        {"elapsed_ms", elapsed_ms}, {"attempts", served.attempts}});
  }
}

// Writes the answer; false when the connection must end (a broken stream).
asio::awaitable<bool> write_answer(tcp::socket& socket, Answer& a, bool keep_alive) {
  if (!a.stream) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    for (auto& [n, v] : a.headers) res.insert(n, v);
    res.body() = std::move(a.body);
    res.keep_alive(keep_alive);
    // Sets content-length from the body, so it must come after the body is in place.
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(socket, res, tuple_awaitable);
    co_return !ec;
  }
  http::response<http::empty_body> res{static_cast<http::status>(a.status), 11};
  for (auto& [n, v] : a.headers) res.insert(n, v);
  res.keep_alive(keep_alive);
  // The length of a streamed answer is not known when its head goes out.
  res.chunked(true);
  http::response_serializer<http::empty_body> serializer(res);
  if (auto [ec, n] = co_await http::async_write_header(socket, serializer, tuple_awaitable); ec) co_return false;
  auto& body = *a.stream;
  if (!body.prefix.empty()) {
    if (auto [ec, n] = co_await asio::async_write(socket, http::make_chunk(asio::buffer(body.prefix)), tuple_awaitable); ec)
      co_return false;
    body.prefix.clear();
  }
  while (true) {
    auto chunk = co_await body.upstream->next(body.idle);
    if (!chunk) co_return false;  // went quiet or failed: the answer is cut off, never ended cleanly
    if (!*chunk) break;
    // A chunk of length zero marks the end in chunked encoding, so passing an empty piece on would
    // end the answer early.
    if ((*chunk)->empty()) continue;
    if (auto [ec, n] = co_await asio::async_write(socket, http::make_chunk(asio::buffer(**chunk)), tuple_awaitable); ec)
      co_return false;
  }
  // Written only after the upstream ended normally; its absence is how the client recognises an
  // answer that was cut off.
  auto [ec, n] = co_await asio::async_write(socket, http::make_chunk_last(), tuple_awaitable);
  co_return !ec;
}

using PermitChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One slot in the permit channel, whose buffer is full when the connection limit is reached.
// Moving empties the source, so the slot is given back once, by the last owner.
struct ConnectionPermit {
  std::shared_ptr<PermitChannel> permits;
  ConnectionPermit(std::shared_ptr<PermitChannel> p) : permits(std::move(p)) {}
  ConnectionPermit(ConnectionPermit&& o) noexcept : permits(std::move(o.permits)) {}
  ~ConnectionPermit() {
    // Taking a message out makes room, which resumes accept if it is waiting to send one.
    if (permits) permits->try_receive([](boost::system::error_code) {});
  }
};

// permit is not used in the body; living in the coroutine's frame, it holds the slot until the
// connection is finished.
asio::awaitable<void> connection(std::shared_ptr<Shared> shared, tcp::socket socket, [[maybe_unused]] ConnectionPermit permit) {
  auto executor = co_await asio::this_coro::executor;
  // Kept across requests, because a read may already contain the start of the next one. The
  // parser, by contrast, serves a single message and is made anew.
  boost::beast::flat_buffer buffer;
  asio::steady_timer timer(executor);
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // each route sets its own before reading
    // The clock also runs while a kept-alive connection sits idle, so head_limit bounds the pause
    // between requests as well.
    timer.expires_after(shared->limits.head_limit);
    auto head = co_await (http::async_read_header(socket, buffer, parser, tuple_awaitable) || timer.async_wait(tuple_awaitable));
    // A timeout, a closed peer and a malformed head all end the connection without an answer.
    if (head.index() == 1 || std::get<0>(std::get<0>(head))) break;
    const auto started = std::chrono::steady_clock::now();
    const std::string method(parser.get().method_string());
    Exchange x{socket, buffer, parser, shared};
    Served served = co_await serve(x);
    // Measured until the answer is ready to send, so for a stream it does not include the
    // transfer.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log_request(method, served, static_cast<std::uint64_t>(elapsed.count()));
    // A refused request may leave its body unread. Reusing the connection would then take those
    // bytes for the next head, so it is kept only when the parser reached the end of the message.
    const bool keep_alive = parser.get().keep_alive() && parser.is_done() && !x.must_close;
    if (!co_await write_answer(socket, served.response, keep_alive) || !keep_alive) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> accept(std::shared_ptr<Shared> shared, std::shared_ptr<tcp::acceptor> acceptor,
                             std::shared_ptr<PermitChannel> permits, std::shared_ptr<std::atomic<bool>> stopped) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  while (!*stopped) {
    // The slot is taken before accepting, so at the limit further clients wait in the system's
    // backlog instead of being accepted and left without service.
    auto [wait_error] = co_await permits->async_send(boost::system::error_code{}, tuple_awaitable);
    if (wait_error || *stopped) co_return;
    // Takes charge of the slot at once, so that the returns and the continue below give it back.
    ConnectionPermit permit(permits);
    // Each socket gets its own strand, so its reads, writes and timers do not run at the same time
    // even when several threads drive the io_context.
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(shared->io), tuple_awaitable);
    if (*stopped || !acceptor->is_open()) co_return;
    if (ec) {
      // An error such as running out of file descriptors tends to persist, and retrying without a
      // pause would spin.
      pause.expires_after(shared->limits.accept_pause);
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // heads and chunks go out at once, not after the peer's ACK
    auto connection_executor = socket.get_executor();
    asio::co_spawn(connection_executor, connection(shared, std::move(socket), std::move(permit)), asio::detached);
  }
}

}  // namespace

// ---------------------------------------------------------------- the handle

// Releasing the handle stops both tasks: the listener's socket closes and its
// wait for a permit is cancelled; the renewal task wakes and sees the flag.
struct Proxy::Tasks {
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<PermitChannel> permits;
  // Weak, so that this object does not keep the shared state alive by itself; if it is already
  // gone there is no renewal task to wake.
  std::weak_ptr<Shared> shared;
  asio::strand<asio::io_context::executor_type> listener_strand;

  explicit Tasks(asio::io_context& io) : listener_strand(asio::make_strand(io)) {}

  void stop() {
    *stopped = true;
    // accept runs on this strand, and an acceptor must not be used from two threads at once, so
    // the close is posted there. The flag is set first, so whatever wakes up already finds it.
    // Connections already open hold Shared themselves and are not interrupted.
    asio::post(listener_strand, [acceptor = acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
    permits->cancel();
    if (auto s = shared.lock()) s->signal_changed();
  }
};

// Checks the input, opens the port, fills Shared and only then starts the tasks. Each failure
// before that point returns an error with nothing running.
std::expected<Proxy, StartError> Proxy::start(asio::io_context& runtime, ProxyConfig config,
                                              credential::Credential credential, std::shared_ptr<Refresh> refresh,
                                              EventSender events) {
  using Kind = StartError::Kind;
  if (!allowed_origin(config.gateway)) return std::unexpected(StartError{Kind::invalid_input, "the gateway must be an https origin"});
  const std::pair<const std::optional<Url>*, const char*> services[] = {
      {&config.archive_origin, "the archive service must be an https origin"},
      {&config.image_origin, "the image service must be an https origin"},
      {&config.latex_origin, "the LaTeX service must be an https origin"},
      {&config.citation_origin, "the citation service must be an https origin"},
  };
  for (const auto& [origin_value, message] : services)
    if (*origin_value && !allowed_origin(**origin_value)) return std::unexpected(StartError{Kind::invalid_input, message});

  auto random = support::crypto::random_bytes(32);
  if (!random) return std::unexpected(StartError{Kind::other, "no system randomness"});
  std::string key_text = support::crypto::base64url_encode(*random);
  std::fill(random->begin(), random->end(), '\0');

  auto acceptor = std::make_shared<tcp::acceptor>(runtime);
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port. It is read back below, because the Host check and
  // the URLs given out depend on it.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(StartError{Kind::io, ec.message()});
  const std::uint16_t port = acceptor->local_endpoint(ec).port();
  if (ec) return std::unexpected(StartError{Kind::io, ec.message()});

  auto client = support::http::Client::create({.extra_ca_file = config.extra_ca_file, .connect_limit = 10s});
  if (!client) return std::unexpected(StartError{Kind::other, client.error()});

  auto shared = std::make_shared<Shared>(runtime);
  shared->gateway = origin(config.gateway);
  auto origin_of = [](const std::optional<Url>& u) { return u ? std::optional<std::string>(origin(*u)) : std::nullopt; };
  shared->archive_origin = origin_of(config.archive_origin);
  shared->image_origin = origin_of(config.image_origin);
  shared->latex_origin = origin_of(config.latex_origin);
  shared->citation_origin = origin_of(config.citation_origin);
  shared->host = "127.0.0.1:" + std::to_string(port);
  shared->user_agent = std::move(config.user_agent);
  shared->local_key = support::Secret(key_text);
  // Stored with its prefix so that local_auth can compare the whole header without building a
  // string per request.
  shared->local_bearer = support::Secret("Bearer " + key_text);
  std::fill(key_text.begin(), key_text.end(), '\0');
  shared->upstream_limit = config.upstream_limit;
  shared->body_time_limit = config.body_time_limit;
  shared->body_limit = config.body_limit;
  shared->archive_body_limit = config.archive_body_limit;
  shared->latex_body_limit = config.latex_body_limit;
  shared->citation_body_limit = config.citation_body_limit;
  shared->resolver = std::move(config.resolver);
  shared->refresh = std::move(refresh);
  shared->events = std::move(events);
  shared->client = std::move(*client);
  shared->clock = config.clock ? std::move(config.clock) : support::Clock::system();
  shared->limits = config.limits;
  // Written without the lock, as no task has seen this object yet. The archive bearer stays empty
  // until it is set separately.
  shared->live.gateway_key = std::make_shared<const support::Secret>(std::move(credential.key));
  shared->live.expires_at = credential.expires_at;
  shared->live.session_expires_at = credential.session_expires_at;

  auto tasks = std::make_shared<Tasks>(runtime);
  tasks->acceptor = acceptor;
  tasks->permits = std::make_shared<PermitChannel>(runtime.get_executor(), shared->limits.connections);
  tasks->shared = shared;
  // The spawned coroutines hold their own references to the shared state, the acceptor and the
  // stop flag, so dropping the handle is not enough to end them: stop has to be called.
  asio::co_spawn(tasks->listener_strand, accept(shared, acceptor, tasks->permits, tasks->stopped), asio::detached);
  asio::co_spawn(asio::make_strand(runtime), schedule(shared, tasks->stopped), asio::detached);
  return Proxy(std::move(shared), std::move(tasks), port);
}

Proxy::Proxy(std::shared_ptr<Shared> shared, std::shared_ptr<Tasks> tasks, std::uint16_t port)
    : shared_(std::move(shared)), tasks_(std::move(tasks)), port_(port) {}
Proxy::Proxy(Proxy&&) noexcept = default;
Proxy& Proxy::operator=(Proxy&& other) noexcept {
  if (this != &other) {
    // The proxy being overwritten has to be stopped first; otherwise its listener would go on
    // running with nothing left to stop it.
    if (tasks_) tasks_->stop();
    shared_ = std::move(other.shared_);
    tasks_ = std::move(other.tasks_);
    port_ = other.port_;
  }
  return *this;
}
Proxy::~Proxy() {
  // A handle that was moved from has no tasks and stops nothing.
  if (tasks_) tasks_->stop();
}

std::string Proxy::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

std::optional<std::string> Proxy::system_proxy_url() const {
  // Matches the route, which answers 404 when there is no resolver.
  if (!shared_->resolver) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(port_) + "/internal/system-proxy";
}

// The reference points into the shared state, so it must not be kept beyond the life of the
// handle.
const support::Secret& Proxy::local_key() const { return shared_->local_key; }
std::uint16_t Proxy::port() const { return port_; }

// Expired carries the epoch of the session that ended, so a receiver can compare the two and
// ignore an event about an earlier session.
std::uint64_t Proxy::epoch() const {
  std::lock_guard lock(shared_->live_mutex);
  return shared_->live.epoch;
}

bool Proxy::is_closed() const {
  std::lock_guard lock(shared_->live_mutex);
  return shared_->live.closed;
}

// Drops the keys but leaves the listener up: requests get the session-ended answer until
// replace_credential opens a new session. Unlike an expiry this sends no Expired event, and the
// epoch stays the same.
void Proxy::close() {
  {
    std::lock_guard lock(shared_->live_mutex);
    shared_->live.gateway_key.reset();
    shared_->live.archive_bearer.reset();
    shared_->live.closed = true;
    ++shared_->live.generation;
  }
  // Wakes the renewal task so that it gives up its deadlines and waits for the next signal.
  shared_->signal_changed();
}

void Proxy::replace_credential(credential::Credential credential) {
  {
    std::lock_guard lock(shared_->live_mutex);
    shared_->live.gateway_key = std::make_shared<const support::Secret>(std::move(credential.key));
    // The old bearer belongs to the previous session. set_archive_bearer must therefore be called
    // after this method, not before it.
    shared_->live.archive_bearer.reset();
    shared_->live.closed = false;
    ++shared_->live.generation;
    // Requests that are still reading their bodies hold the old epoch and will be answered as
    // ended instead of using the new key. The renewal throttle is not reset here.
    ++shared_->live.epoch;
    shared_->live.expires_at = credential.expires_at;
    shared_->live.session_expires_at = credential.session_expires_at;
  }
  shared_->signal_changed();
}

void Proxy::set_archive_bearer(std::optional<support::Secret> bearer) {
  std::lock_guard lock(shared_->live_mutex);
  shared_->live.archive_bearer = bearer ? std::make_shared<const support::Secret>(std::move(*bearer)) : nullptr;
  // Model requests compare the same epoch, so those still reading a body at this moment are
  // refused too, even though their key did not change. The key's deadlines are unaffected, so the
  // renewal task is not signalled.
  ++shared_->live.epoch;
}

}  // namespace edu_gateway::proxy
