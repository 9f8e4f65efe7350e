#include "src/account/oauth_loopback.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "host/app.hpp"
#include "src/commands/events.hpp"
#include "src/windows/window_reopen.hpp"
#include "src/windows/windows.hpp"
#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/percent.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"

namespace license {

std::atomic<std::uint64_t> OAUTH_ATTEMPT{0};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The request head with its blank line: at most 8192 bytes.
constexpr std::uint32_t kMaxHead = 8192;
constexpr auto kRequestLimit = 1s;
constexpr auto kWriteLimit = 100ms;
constexpr auto kExtension = 60s;

constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kSeeOther = "303 See Other";
constexpr std::string_view kBadRequest = "400 Bad Request";

// The value of the current attempt, next to its number.
struct AttemptValue {
  std::mutex mutex;
  std::uint64_t attempt = 0;
  std::optional<support::Secret> value;
};
AttemptValue& attempt_value() {
  static AttemptValue v;
  return v;
}

bool current(std::uint64_t attempt) { return OAUTH_ATTEMPT.load() == attempt; }

std::string open_token() {
  auto uuid = support::crypto::uuid_v4();
  std::erase(uuid, '-');
  return uuid;
}

// The application's logo: a dark teal rounded square with a white sparkle and
// a curved band.
constexpr std::string_view kLogo =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512" width="40" height="40" aria-hidden="true">)"
    R"(<rect width="512" height="512" rx="115" fill="#0B4F4A"/>)"
    R"(<path d="M256 96c10 62 38 90 100 100-62 10-90 38-100 100-10-62-38-90-100-100 62-10 90-38 100-100z" fill="#fff"/>)"
    R"(<path d="M112 344c72 48 216 48 288 0v40c-72 48-216 48-288 0z" fill="#fff"/></svg>)";

constexpr std::string_view kPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="same-origin">
<title>Return to Orvella</title>
<style>
:root { color-scheme: light dark; }
body { margin: 0; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
  color: #191919; background: #fff; display: flex; min-height: 100vh; align-items: center; justify-content: center; }
@media (prefers-color-scheme: dark) { body { color: #f4f4f4; background: #212121; } }
main { max-width: 380px; width: 100%; padding: 24px; text-align: center; }
.logo { width: 40px; height: 40px; margin: 0 auto 16px; }
h1 { font-size: 24px; margin: 0 0 12px; }
button { min-height: 44px; width: 100%; max-width: 280px; border-radius: 22px; border: 0; font-size: 16px;
  background: #0B4F4A; color: #fff; cursor: pointer; }
button:disabled { opacity: 0.5; cursor: default; }
</style>
</head>
<body>
<main>
<div class="logo" role="img" aria-label="Orvella">{{LOGO}}</div>
<h1>Return to Orvella</h1>
<p>Your browser sign-in has been received. Open Orvella to finish opening your workspace.</p>
<form method="post" action="{{OPEN_PATH}}"><button id="open" type="submit">Open Orvella</button></form>
<p id="status" role="status">You can close this tab.</p>
</main>
<script>
history.replaceState(null, "", "/signed-in");
var expiry = Date.now() + {{OPEN_WAIT_MS}};
function expire() {
  if (Date.now() < expiry) return;
  document.getElementById("open").disabled = true;
  document.getElementById("status").textContent = "This handoff has expired. Open Orvella from the Dock.";
}
setTimeout(expire, Math.max(0, expiry - Date.now()));
window.addEventListener("pageshow", expire);
</script>
</body>
</html>
)";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// ---------------------------------------------------------------- reading a request

using Parser = beast::http::request_parser<beast::http::empty_body>;
using Head = Parser::value_type;

struct Parsed {
  std::string method;
  std::string target;
  std::optional<std::string> origin;
};

bool name_char(unsigned char c) { return std::isalnum(c) || c == '-'; }
bool control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The head as the parser read it, held to the listener's own rules; none: 400.
// The parser has already refused what HTTP/1 does not allow (a request line
// that is not "method SP target SP HTTP/x.y", a line without a colon, a head
// past its limit); the listener takes only HTTP/1.0 and 1.1, an origin-form
// target, names of letters, digits and "-", values without a control
// character, UTF-8 throughout, one Host that names the listener, at most one
// Origin, a Content-Length only of "0" and given once, and no
// Transfer-Encoding.
std::optional<Parsed> admitted(const Head& head, std::string_view expected_host) {
  Parsed out;
  out.method = std::string(head.method_string());
  out.target = std::string(head.target());
  if (out.method.empty() || (head.version() != 10 && head.version() != 11)) return std::nullopt;
  if (out.target.empty() || out.target.front() != '/' || (out.target.size() > 1 && out.target.starts_with("//")))
    return std::nullopt;
  if (!support::utf8::valid(out.target)) return std::nullopt;
  std::optional<std::string> host;
  bool content_length = false;
  for (const auto& field : head) {
    const auto name = field.name_string();
    const std::string_view value(field.value().data(), field.value().size());
    if (name.empty() || !std::all_of(name.begin(), name.end(), name_char)) return std::nullopt;
    if (std::any_of(value.begin(), value.end(), control) || !support::utf8::valid(value)) return std::nullopt;
    if (support::ascii::iequals(name, "host")) {
      if (host) return std::nullopt;
      host = std::string(value);
    } else if (support::ascii::iequals(name, "origin")) {
      if (out.origin) return std::nullopt;
      out.origin = std::string(value);
    } else if (support::ascii::iequals(name, "content-length")) {
      if (content_length || value != "0") return std::nullopt;
      content_length = true;
    } else if (support::ascii::iequals(name, "transfer-encoding")) {
      return std::nullopt;
    }
  }
  if (!host || *host != expected_host) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- the listener

// One attempt's listener. All of it is touched only on the listener's thread
// (one thread runs its io_context, so its connections take turns between waits).
struct Listener {
  tcp::acceptor acceptor;
  std::uint64_t attempt;
  std::uint16_t port;
  support::Secret value;
  LoopbackHooks hooks;
  support::Clock::Monotonic deadline;
  std::string expected_host = "127.0.0.1:" + std::to_string(port);
  std::string expected_origin = "http://" + expected_host;
  std::string open_path = "/open/" + open_token();
  bool received = false;
  // The connections being served, each by a task of its own.
  std::list<tcp::socket> serving{};

  // Serves only while its attempt is the current one and its time lasts.
  bool live() const { return current(attempt) && hooks.clock->now() < deadline; }

  // No more connections, and those being served are closed unanswered.
  void end() {
    beast::error_code ignored;
    acceptor.close(ignored);
    for (auto& socket : serving) socket.close(ignored);
  }
};

// A connection's place among those served; given back when its task ends.
class Seat {
 public:
  Seat(Listener& l, std::list<tcp::socket>::iterator socket) : l_(l), socket_(socket) {}
  ~Seat() { l_.serving.erase(socket_); }
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  tcp::socket& socket() const { return *socket_; }

 private:
  Listener& l_;
  std::list<tcp::socket>::iterator socket_;
};

// Whether a whole head of at most kMaxHead bytes, its blank line included,
// arrived. The parser's own limit holds the request line and the header lines
// each, so the whole is counted here.
asio::awaitable<bool> read_head(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser) {
  beast::error_code ec;
  const auto size =
      co_await beast::http::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && parser.is_header_done() && size <= kMaxHead;
}

asio::awaitable<void> write_answer(tcp::socket& socket, const std::string& answer) {
  beast::error_code ignored;  // write errors are ignored
  co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ignored));
}

// Answers one connection; false when the listener is over.
asio::awaitable<bool> answer_one(Listener& l, tcp::socket& socket) {
  const auto& clock = *l.hooks.clock;
  beast::flat_buffer buffer;
  Parser parser;
  parser.header_limit(kMaxHead);
  // A head that does not arrive in time, ends early or breaks the parser's
  // rules is answered 400 below.
  auto reading = runtime::with_timeout(l.hooks.clock, kRequestLimit, read_head(socket, buffer, parser));
  const auto read = co_await std::move(reading);
  if (!l.live()) co_return false;  // no answer

  std::optional<Parsed> parsed;
  if (read && *read) parsed = admitted(parser.get(), l.expected_host);
  std::optional<OauthTicket> ticket;
  bool open = false;
  std::string reply;
  if (parsed && !l.received && parsed->method == "GET") {
    if (auto t = loopback::ticket_of(parsed->target, l.value)) ticket = OauthTicket{std::move(*t), l.port};
  }
  const auto wait_ms = [&] {
    const auto left = l.deadline - clock.now();
    return std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  };
  if (ticket) {
    l.received = true;
    l.deadline = std::max(l.deadline, clock.now() + std::chrono::duration_cast<std::chrono::seconds>(
                                                        std::min<std::chrono::seconds>(l.hooks.lifetime, kExtension)));
    reply = loopback::answer(kOk, loopback::handoff_page(l.open_path, wait_ms()));
  } else if (parsed && l.received && parsed->method == "GET" && parsed->target == "/signed-in") {
    reply = loopback::answer(kOk, loopback::handoff_page(l.open_path, wait_ms()));
  } else if (parsed && l.received && parsed->method == "POST" && parsed->origin == l.expected_origin &&
             parsed->target == l.open_path) {
    open = true;
    l.open_path = "/open/" + open_token();
    reply = loopback::answer(kSeeOther, "", "Location: /signed-in\r\n");
  } else {
    reply = loopback::answer(kBadRequest, kUnavailableSentence);
  }
  auto writing = runtime::with_timeout(l.hooks.clock, kWriteLimit, write_answer(socket, reply));
  co_await std::move(writing);
  if (current(l.attempt)) {
    if (ticket && l.hooks.ticket) l.hooks.ticket(std::move(*ticket));
    if (open && l.hooks.open) l.hooks.open();
  }
  co_return current(l.attempt);
}

// One connection, served beside the others: its head's time limit is its own,
// so a connection that sends nothing delays no other. One that finds the
// listener over ends it.
asio::awaitable<void> serve_connection(std::shared_ptr<Listener> l, std::list<tcp::socket>::iterator socket) {
  const Seat seat(*l, socket);
  auto answering = answer_one(*l, seat.socket());
  if (!co_await std::move(answering)) l->end();
}

// Accepts connections and serves each at once, at most kMaxConnections at a
// time: one more is closed as soon as it is accepted, so a flood costs no more
// descriptors than that.
asio::awaitable<void> serve(std::shared_ptr<Listener> l) {
  while (current(l->attempt)) {
    beast::error_code ec;
    tcp::socket socket(l->acceptor.get_executor());
    co_await l->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !l->acceptor.is_open()) co_return;
    if (l->serving.size() >= loopback::kMaxConnections) {
      socket.close(ec);
      continue;
    }
    l->serving.push_front(std::move(socket));
    runtime::spawn_on(l->acceptor.get_executor(), serve_connection(l, l->serving.begin()), "oauth loopback connection");
  }
}

// Ends at the deadline, which a callback may move later meanwhile.
asio::awaitable<void> last(Listener& l) {
  while (l.hooks.clock->now() < l.deadline) {
    auto sleeping = runtime::sleep_until(l.hooks.clock, l.deadline);
    co_await std::move(sleeping);
  }
}

// The listener's whole life: it serves until its deadline passes or a newer
// attempt starts, then closes its socket and the connections still being
// served; its thread then ends.
asio::awaitable<void> listen(std::shared_ptr<Listener> l) {
  using namespace asio::experimental::awaitable_operators;
  auto serving = serve(l);
  auto lasting = last(*l);
  co_await (std::move(serving) || std::move(lasting));
  l->end();
}

// The thread of the browser sign-in's listener and the io_context it runs:
// one listener at a time. A listener ends by itself; `stop` ends it sooner.
class ListenerThread {
 public:
  ~ListenerThread() { stop(); }

  // Stops the listener running now (joining its thread) and runs `io`, which
  // holds the new listener, on a thread of its own.
  bool start(std::unique_ptr<asio::io_context> io) {
    std::lock_guard lock(mutex_);
    stop_locked();
    try {
      thread_ = std::thread([context = io.get()] {
        pthread_setname_np(pthread_self(), "oauth-loopback");
        try {
          context->run();
        } catch (const std::exception& e) {
          support::log::error(kLogTarget, "The sign-in listener failed", {{"error", e.what()}});
        }
      });
    } catch (const std::system_error&) {
      return false;  // the listener's socket closes with `io`
    }
    io_ = std::move(io);
    return true;
  }

  // Ends the listener, if one runs, and joins its thread. Never called on
  // that thread.
  void stop() {
    std::lock_guard lock(mutex_);
    stop_locked();
  }

 private:
  void stop_locked() {
    if (io_) io_->stop();
    if (thread_.joinable()) thread_.join();
    io_.reset();  // the listener's work is destroyed with it, its socket closed
  }

  std::mutex mutex_;
  std::unique_ptr<asio::io_context> io_;
  std::thread thread_;
};

ListenerThread& listener_thread() {
  static ListenerThread thread;
  return thread;
}

}  // namespace

std::string urldecode(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return support::utf8::lossy(support::percent::decode(spaced));
}

namespace loopback {

std::optional<std::string> ticket_of(std::string_view target, const support::Secret& attempt_value) {
  const auto question = target.find('?');
  if (question == std::string_view::npos || target.substr(0, question) != "/callback") return std::nullopt;
  const auto query = target.substr(question + 1);
  std::optional<std::string> ticket;
  bool decided = false;
  std::optional<std::string> state;
  for (std::size_t start = 0; start <= query.size();) {
    const auto end = std::min(query.find('&', start), query.size());
    const auto piece = query.substr(start, end - start);
    start = end + 1;
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    const auto name = piece.substr(0, equals);
    const auto value = piece.substr(equals + 1);
    if (!decided && (name == "code" || name == "ticket" || name == "activation_code")) {
      decided = true;
      auto decoded = urldecode(value);
      if (!decoded.empty()) ticket = std::move(decoded);
    } else if (!state && name == kAttemptParameter) {
      state = urldecode(value);
    }
  }
  // The callback belongs to this attempt only when it carries the attempt's value.
  if (!state || !support::crypto::constant_time_equal(*state, attempt_value.expose())) return std::nullopt;
  return ticket;
}

std::string answer(std::string_view status, std::string_view body, std::string_view extra_header) {
  std::string out;
  out.reserve(body.size() + 512);
  out += "HTTP/1.1 ";
  out += status;
  out += "\r\n";
  out += extra_header;
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Referrer-Policy: same-origin\r\n";
  out +=
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
      "base-uri 'none'; frame-ancestors 'none'; form-action 'self'\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string handoff_page(std::string_view open_path, long long open_wait_ms) {
  std::string page(kPage);
  replace_all(page, "{{LOGO}}", kLogo);
  replace_all(page, "{{OPEN_PATH}}", open_path);
  replace_all(page, "{{OPEN_WAIT_MS}}", std::to_string(open_wait_ms));
  return page;
}

}  // namespace loopback

support::Result<std::uint16_t> start_loopback(LoopbackHooks hooks) {
  const auto failed = [] { return support::fail(std::string(kLoopbackFailed)); };
  auto io = std::make_unique<asio::io_context>(1);
  tcp::acceptor acceptor(*io);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  std::uint16_t port = 0;
  if (!ec) port = acceptor.local_endpoint(ec).port();
  if (ec) return failed();
  auto random = support::crypto::random_bytes(32);
  if (!random) return failed();
  support::Secret value(support::crypto::base64url_encode(*random));
  const auto attempt = ++OAUTH_ATTEMPT;
  {
    auto& slot = attempt_value();
    std::lock_guard lock(slot.mutex);
    slot.attempt = attempt;
    slot.value = value;
  }
  const auto deadline = hooks.clock->now() + hooks.lifetime;
  auto listener = std::make_shared<Listener>(
      Listener{std::move(acceptor), attempt, port, std::move(value), std::move(hooks), deadline});
  runtime::spawn_on(io->get_executor(), listen(std::move(listener)), "oauth loopback listener");
  if (!listener_thread().start(std::move(io))) return failed();
  return port;
}

void stop_loopback() { listener_thread().stop(); }

std::optional<support::Secret> current_attempt_value() {
  auto& slot = attempt_value();
  std::lock_guard lock(slot.mutex);
  if (!slot.value || slot.attempt != OAUTH_ATTEMPT.load()) return std::nullopt;
  return slot.value;
}

support::Result<std::uint16_t> start_oauth_loopback(host::App& app) {
  LoopbackHooks hooks;
  const std::weak_ptr<host::App> weak = app.weak_from_this();
  hooks.ticket = [weak](OauthTicket ticket) {
    // Only the sign-in window's page listens for the ticket.
    if (auto a = weak.lock()) (void)events::emit_to(*a, windows::kLicenseLabel, ticket);
  };
  hooks.open = [weak] {
    if (auto a = weak.lock()) runtime::spawn(window_reopen::request_window_reopen(a), "request_window_reopen");
  };
  return start_loopback(std::move(hooks));
}

}  // namespace license
