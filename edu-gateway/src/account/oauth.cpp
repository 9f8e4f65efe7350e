/*
 * Runs one browser sign-in over a listener on the loopback address. bind() opens the port and
 * draws two random secrets, start_url() puts the state and a hash of the verifier into the address
 * to open, and wait() consumes the attempt until a callback, the time limit or a cancel ends it.
 * During the wait, an accept loop, a timer task and one task per connection share an Attempt on a
 * single strand, so they need no lock. Each of them reports through Attempt::end(), which wakes
 * run() to clean up and give the result.
 */
#include "edu-gateway/src/account/oauth.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/crypto.h>

#include <deque>
#include <functional>
#include <mutex>

#include "support/crypto.hpp"
#include "support/runtime.hpp"

namespace edu_gateway::oauth {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using error::refuse;

namespace {

constexpr std::size_t max_code = 512;

// Accepts printable ASCII without the space, 0x21 to 0x7E. Bytes above 0x7F fail whether char is
// signed or not, and empty text passes, so callers test for that themselves.
bool visible(std::string_view text) {
  for (char c : text)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

// Gives -1 for a character that is no hex digit, so callers must test the sign before doing
// arithmetic with it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name or value: "+" is a
// space, "%XX" a byte, and a "%" not followed by two hex digits stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  // Decoding never lengthens the text, so this one reservation is enough and the buffer is not
  // reallocated on the way.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For "%2B" this is 2 * 16 + 11 = 43, the byte of "+". A decoded "+" is not looked at again
      // and so does not become a space.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void form_encode(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : text) {
    // The unsigned copy keeps the shift below from going negative: byte 0xE4 gives 0xE and 0x4,
    // hence "%E4".
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0xF];
    }
  }
}

// A text that wipes its bytes when it dies; for decoded query values.
struct Wiped {
  std::string text;
  Wiped() = default;
  explicit Wiped(std::string t) : text(std::move(t)) {}
  Wiped(Wiped&&) = default;
  Wiped& operator=(Wiped&&) = default;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// ---------------------------------------------------------------------------
// The result pages.

constexpr std::string_view page_head =
    R"(<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"><meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'"><title>Orvella Edu</title>)";
// The policy in page_head allows inline styles and nothing else, so a script, image or outside
// font added to these pages would not load.
constexpr std::string_view page_style =
    R"(<style>html,body{margin:0;height:100%;background:#f6f5f2;color:#1f1f1f;font:16px/1.55 -apple-system,BlinkMacSystemFont,'Segoe UI',Helvetica,Arial,'PingFang SC','Hiragino Sans GB','Microsoft YaHei',sans-serif}main{max-width:34rem;margin:14vh auto 0;padding:0 1.5rem}h1{font-size:1.35rem;margin:0 0 .5rem}p{margin:.35rem 0}.zh{color:#555}.mark{display:inline-block;width:2.75rem;height:2.75rem;border-radius:50%;margin-bottom:1rem;line-height:2.75rem;text-align:center;font-size:1.4rem;color:#fff}.ok{background:#2d8f5a}.no{background:#b4532a}.err{background:#6b6b6b}.steps{margin:1rem 0 0;padding-left:1.2rem}.steps li{margin:.3rem 0}</style>)";

struct PageParts {
  // Must be one of the mark classes that page_style defines: ok, no or err.
  std::string_view css_class;
  std::string_view mark;
  std::string_view body;
};

constexpr PageParts ok_page{
    "ok", "✓",
    R"(<h1>Signed in · 已登录</h1><p>You can close this tab and return to Orvella Edu.</p><p class=zh>可以关闭此标签页，回到 Orvella Edu。</p>)"};

constexpr PageParts no_page{
    "no", "!",
    R"(<h1>This account is not enabled for Orvella Edu</h1><p>Sign-in worked, but this Google/GitHub identity is not on the Edu allow list and no invitation was given.</p><ol class=steps><li>Ask your course or lab administrator for an invitation code.</li><li>Back in Orvella Edu, choose <b>Sign up</b>, enter the code, then sign in with the same account.</li><li>If you believe you should already have access, send the administrator the email address of the account you used.</li></ol><p class=zh>此 Google/GitHub 账号尚未开通 Orvella Edu：登录本身成功，但账号不在允许名单里，也没有邀请码。</p><ol class="steps zh"><li>向课程或实验室管理员索取邀请码。</li><li>回到 Orvella Edu，选择「注册」，填入邀请码，再用同一账号登录。</li><li>如果你认为自己本应有权限，把所用账号的邮箱发给管理员。</li></ol><p>You can close this tab now. · 现在可以关闭此标签页。</p>)"};

constexpr PageParts err_page{
    "err", "×",
    R"(<h1>Sign-in did not complete</h1><p>The response from the sign-in service was not what Orvella Edu expected. Nothing was changed.</p><p>Close this tab, return to Orvella Edu and try again. If it keeps failing, check your network and that the clock on this computer is correct.</p><p class=zh>登录未完成：登录服务返回的内容不符合预期，没有做任何更改。关闭此标签页，回到 Orvella Edu 重试；若持续失败，请检查网络和本机时间是否正确。</p>)"};

// Builds a complete answer that closes the connection. An empty body, as used for 404, is labelled
// plain text and any other body HTML.
http::response<http::string_body> respond(http::status status, std::string body) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, body.empty() ? "text/plain; charset=utf-8" : "text/html; charset=utf-8");
  // The address of this page carries the code and the state, so it should neither be cached nor
  // passed on as a referrer.
  res.set(http::field::cache_control, "no-store");
  res.set("x-content-type-options", "nosniff");
  res.set("referrer-policy", "no-referrer");
  res.body() = std::move(body);
  res.keep_alive(false);
  // Must follow the body assignment, because it derives Content-Length from the body.
  res.prepare_payload();
  return res;
}

}  // namespace

std::string_view provider_name(Provider provider) { return provider == Provider::google ? "google" : "github"; }

// ---------------------------------------------------------------------------

struct Cancel::State {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;

  // Runs `f` once when cancelled (at once when already so); gives the id to
  // forget it by.
  std::uint64_t on_cancel(std::function<void()> f) {
    std::unique_lock lock(mutex);
    if (cancelled) {
      // The lock is released first so that the callback may itself use this State without a
      // deadlock.
      lock.unlock();
      f();
      // Real ids start at 1, so forget(0) matches no waiter and is harmless.
      return 0;
    }
    waiters.emplace_back(++next, std::move(f));
    return next;
  }
  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex);
    std::erase_if(waiters, [&](const auto& w) { return w.first == id; });
  }
};

Cancel::Cancel() : state_(std::make_shared<State>()) {}

void Cancel::cancel() const {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // The callbacks are moved out under the lock and run after it is released. A second cancel()
    // returns above, so a callback runs at most once.
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) w.second();
}

bool Cancel::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

// Makes both the state and the verifier: 32 random bytes as base64url text. The raw bytes and the
// plain encoded string are wiped once the Secret has been built.
EduResult<support::Secret> random() {
  auto bytes = support::crypto::random_bytes(32);
  if (!bytes) return refuse("EDU_INTERNAL");
  std::string encoded = support::crypto::base64url_encode(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  support::Secret out(encoded);
  OPENSSL_cleanse(encoded.data(), encoded.size());
  return out;
}

// This is the S256 challenge of PKCE: the start address carries the hash, while the verifier
// itself is handed out only with the code in Authorized.
std::string challenge(std::string_view verifier) {
  auto digest = support::crypto::sha256(verifier);
  return support::crypto::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Sorts a request into two kinds. No value means it is not this attempt's callback, and serve()
// answers 404 and the wait goes on. A Callback, even a Failed one, carries the right state and can
// end the attempt.
std::optional<Callback> callback(const Request& request, const Expected& expected) {
  if (request.hosts.size() != 1 || request.hosts.front() != expected.host) return std::nullopt;
  if (request.method != "GET") return std::nullopt;
  const std::string_view target = request.target;
  if (!target.starts_with('/')) return std::nullopt;
  const auto question = target.find('?');
  if (question == std::string_view::npos || target.substr(0, question) != "/callback") return std::nullopt;

  std::optional<Wiped> code, state, error;
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Empty pairs are skipped, so "a=1&&b=2" and a trailing "&" are tolerated as far as the
    // splitting goes.
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      // Names are decoded before they are compared, so "st%61te" is the same key as "state" and
      // counts as a repeat of it. A pair without "=" has an empty value.
      const std::string name = form_decode(pair.substr(0, eq));
      Wiped value(eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
      std::optional<Wiped>* slot = name == "code"    ? &code
                                   : name == "state" ? &state
                                   : name == "error" ? &error
                                                     : nullptr;
      if (!slot || *slot) return std::nullopt;  // unknown or repeated key
      *slot = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // The state is checked before the code or error is judged, so a request without the right state
  // cannot bring about any outcome, not even a failure.
  if (!state || state->text.size() != expected.state.size() || !expected.state.equals(state->text)) return std::nullopt;

  // A code counts only when it stands without an error and is 1 to 512 visible characters. Code
  // and error together, or neither of them, end as Failed.
  if (code && !error && !code->text.empty() && code->text.size() <= max_code && visible(code->text))
    return Callback{Callback::Code{support::Secret(code->text)}};
  if (!code && error && error->text == "not_authorised") return Callback{Callback::NotAuthorised{}};
  return Callback{Callback::Failed{}};
}

// Joins constants only. No text from the request enters the page, so nothing here needs HTML
// escaping; keep it so, or escape what is added.
std::string page(const Callback& outcome) {
  const PageParts& parts = std::holds_alternative<Callback::Code>(outcome.outcome)            ? ok_page
                           : std::holds_alternative<Callback::NotAuthorised>(outcome.outcome) ? no_page
                                                                                              : err_page;
  std::string out;
  out.reserve(page_head.size() + page_style.size() + parts.body.size() + 128);
  out += page_head;
  out += page_style;
  out += R"(</head><body><main><span class="mark )";
  out += parts.css_class;
  out += R"(">)";
  out += parts.mark;
  out += "</span>";
  out += parts.body;
  out += "</main></body></html>";
  return out;
}

// ---------------------------------------------------------------------------
// One attempt.

struct Loopback::Impl {
  Impl(Strand s, Limits l) : strand(std::move(s)), acceptor(strand), limits(l) {}
  // Declared before the acceptor because members are initialised in declaration order and the
  // acceptor is built on this strand.
  Strand strand;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  support::Secret state;
  support::Secret verifier;
  Limits limits;
};

namespace {

struct Timeout {};
struct Cancelled {};
using Ending = std::variant<Timeout, Cancelled, Callback>;

// Everything a wait shares with its connection tasks; all of it is touched
// only on the attempt's strand.
struct Attempt {
  explicit Attempt(std::unique_ptr<Loopback::Impl> i)
      : impl(std::move(i)), timer(impl->strand), wake(impl->strand, asio::steady_timer::time_point::max()) {}

  // Comes before the two timers, whose construction reads the strand from it.
  std::unique_ptr<Loopback::Impl> impl;
  Expected expected;
  asio::steady_timer timer;
  // Serves as a signal, not a clock: it is set to the farthest time point, and end() cancels it to
  // resume run().
  asio::steady_timer wake;
  std::optional<Ending> ending;
  bool over = false;

  // The first ending wins; later ones are dropped (a code among them wiped).
  void end(Ending e) {
    // "over" is tested as well because run() empties "ending" after taking it; without that test a
    // late task could store a second one.
    if (over || ending) return;
    ending = std::move(e);
    wake.cancel();
  }
};

// The list in Connections and the serving task each hold a copy. The shared pointers make both see
// the same stream and flags, so an abort from the list reaches the running task.
struct Connection {
  std::shared_ptr<beast::tcp_stream> stream;
  std::shared_ptr<bool> seen;
  std::shared_ptr<bool> finished;
  std::shared_ptr<bool> aborted;

  // The flag is set before the socket closes. Closing makes the task's pending read or write fail,
  // and when the task resumes it finds the flag and delivers nothing.
  void abort() const {
    *aborted = true;
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().close(ignored);
  }
};

asio::awaitable<void> serve(std::shared_ptr<Attempt> attempt, Connection conn) {
  // Lives outside the try block so that an accepted outcome survives a failed write: if the
  // browser hangs up before its page arrives, the code is still delivered below.
  std::optional<Callback> slot;
  try {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(16 * 1024);
    conn.stream->expires_after(attempt->impl->limits.head);
    co_await http::async_read_header(*conn.stream, buffer, parser, asio::use_awaitable);
    *conn.seen = true;
    conn.stream->expires_never();
    // A GET without a body is already complete after its header, so the second read is skipped.
    if (!parser.is_done()) co_await http::async_read(*conn.stream, buffer, parser, asio::use_awaitable);

    const auto& req = parser.get();
    Request request{std::string(req.method_string()), std::string(req.target()), {}};
    // Beast keeps fields of the same name next to each other, so walking on from the first Host
    // collects them all and callback() can refuse a repeated one.
    for (auto it = req.find(http::field::host); it != req.end() && it->name() == http::field::host; ++it)
      request.hosts.emplace_back(it->value());

    http::response<http::string_body> res;
    auto outcome = callback(request, attempt->expected);
    bool expected_false = false;
    // Only a recognised callback tries the claim. A request for "/favicon.ico" gets 404 and leaves
    // it free; once it is taken, a repeated callback gets 404 too.
    if (outcome && attempt->expected.taken.compare_exchange_strong(expected_false, true)) {
      slot = std::move(outcome);
      res = respond(http::status::ok, page(*slot));
    } else {
      res = respond(http::status::not_found, {});
    }
    // Puts a time limit on the write, so a client that does not read its answer cannot hold the
    // task.
    conn.stream->expires_after(attempt->impl->limits.head);
    co_await http::async_write(*conn.stream, res, asio::use_awaitable);
  } catch (const std::exception&) {
    // A broken, slow or evicted connection ends here; the attempt goes on.
  }
  beast::error_code ignored;
  conn.stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn.stream->socket().close(ignored);
  *conn.finished = true;
  // Delivered only now, so the browser has its page before the wait ends.
  if (slot && !*conn.aborted) attempt->end(std::move(*slot));
}

class Connections {
 public:
  explicit Connections(std::size_t limit) : limit_(limit) {}
  Connections(const Connections&) = delete;
  ~Connections() { abort_all(); }

  void abort_all() {
    for (const auto& c : list_) c.abort();
    list_.clear();
  }

  void admit(tcp::socket socket, const std::shared_ptr<Attempt>& attempt) {
    // Finished connections are dropped here rather than when they end, so they must go before the
    // count is compared with the limit.
    std::erase_if(list_, [](const Connection& c) { return *c.finished; });
    if (list_.size() >= limit_) {
      // Prefers the oldest connection that has not yet sent a full header, such as one a browser
      // opened in advance. With a limit of 2 and a list of seen, unseen, the second is aborted; if
      // all are seen, the first is.
      auto victim = std::find_if(list_.begin(), list_.end(), [](const Connection& c) { return !*c.seen; });
      if (victim == list_.end()) victim = list_.begin();
      victim->abort();
      list_.erase(victim);
    }
    Connection conn{std::make_shared<beast::tcp_stream>(std::move(socket)), std::make_shared<bool>(false),
                    std::make_shared<bool>(false), std::make_shared<bool>(false)};
    list_.push_back(conn);
    runtime::spawn_on(attempt->impl->strand, serve(attempt, std::move(conn)), "oauth loopback connection");
  }

 private:
  std::size_t limit_;
  std::deque<Connection> list_;
};

asio::awaitable<void> accept_loop(std::shared_ptr<Attempt> attempt, std::shared_ptr<Connections> connections) {
  auto& acceptor = attempt->impl->acceptor;
  while (!attempt->over) {
    beast::error_code ec;
    tcp::socket socket(attempt->impl->strand);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // Tested before ec, because closing the acceptor in run() completes the pending accept with an
    // error, which must end the loop and not be retried.
    if (attempt->over || !acceptor.is_open()) co_return;
    if (ec) continue;  // a failed accept is dropped
    connections->admit(std::move(socket), attempt);
  }
}

asio::awaitable<void> time_limit(std::shared_ptr<Attempt> attempt) {
  beast::error_code ec;
  co_await attempt->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // When run() cancels the timer the wait completes with an error, so only a real expiry reports a
  // timeout.
  if (!ec) attempt->end(Timeout{});
}

asio::awaitable<EduResult<Authorized>> run(std::unique_ptr<Loopback::Impl> impl, Cancel cancel,
                                           std::chrono::milliseconds limit) {
  auto attempt = std::make_shared<Attempt>(std::move(impl));
  auto& self = *attempt->impl;
  attempt->expected.host = "127.0.0.1:" + std::to_string(self.port);
  attempt->expected.state = self.state;
  auto connections = std::make_shared<Connections>(self.limits.connections);

  // The expiry is set before the waiting task starts; setting it later would cancel that task's
  // wait and the time limit would be lost.
  attempt->timer.expires_after(limit);
  runtime::spawn_on(self.strand, time_limit(attempt), "oauth loopback time limit");
  runtime::spawn_on(self.strand, accept_loop(attempt, connections), "oauth loopback accept");
  const std::weak_ptr<Attempt> weak = attempt;
  // The callback may run on any thread, so it only posts to the strand, where the Attempt may be
  // touched. The weak pointer keeps a registered callback from prolonging the attempt's life.
  const auto registration = cancel.state()->on_cancel([weak, strand = self.strand] {
    asio::post(strand, [weak] {
      if (auto a = weak.lock()) a->end(Cancelled{});
    });
  });

  // An ending stored before the first wait is seen by this test, so it does not matter that no one
  // was waiting on the timer then. The error code is expected, since cancelling is the signal.
  while (!attempt->ending) {
    beast::error_code ec;
    co_await attempt->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Whatever ended the wait: close the listener, stop the timer, abort every
  // connection and wipe the state.
  cancel.state()->forget(registration);
  // Set before the closing below, so that the tasks it wakes find the attempt over when they
  // resume.
  attempt->over = true;
  beast::error_code ignored;
  self.acceptor.close(ignored);
  attempt->timer.cancel();
  connections->abort_all();
  attempt->expected.state = support::Secret();
  self.state = support::Secret();

  // The ending is moved out and the optional emptied, so a code no longer sits in the Attempt,
  // which connection tasks may still hold.
  Ending ending = std::move(*attempt->ending);
  attempt->ending.reset();
  if (std::holds_alternative<Timeout>(ending)) co_return refuse("EDU_OAUTH_TIMEOUT");
  if (std::holds_alternative<Cancelled>(ending)) co_return refuse("EDU_OAUTH_CANCELLED");
  auto& outcome = std::get<Callback>(ending).outcome;
  if (auto* code = std::get_if<Callback::Code>(&outcome))
    co_return Authorized{std::move(code->code), std::move(self.verifier)};
  if (std::holds_alternative<Callback::NotAuthorised>(outcome)) co_return refuse("EDU_OAUTH_NOT_AUTHORISED");
  co_return refuse("EDU_OAUTH_FAILED");
}

}  // namespace

Loopback::Loopback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Loopback::Loopback(Loopback&&) noexcept = default;
Loopback& Loopback::operator=(Loopback&&) noexcept = default;
// Defaulted here, where Impl is complete, because destroying it through the pointer needs the full
// type.
Loopback::~Loopback() = default;

std::uint16_t Loopback::port() const { return impl_->port; }

asio::awaitable<EduResult<Loopback>> Loopback::bind(Limits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(asio::make_strand(ex), limits);
  beast::error_code ec;
  // Port 0 lets the system choose a free port, which is read back after listening and then used in
  // both the start address and the expected Host.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  // The first failure stays in ec and skips the remaining steps, so a single test after them
  // covers the whole sequence.
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) co_return refuse("EDU_INTERNAL");
  auto state = random();
  if (!state) co_return std::unexpected(state.error());
  auto verifier = random();
  if (!verifier) co_return std::unexpected(verifier.error());
  impl->state = std::move(*state);
  impl->verifier = std::move(*verifier);
  co_return Loopback(std::move(impl));
}

// Must be called before wait(), which takes the Impl away. For Google, port 50123 and the invite
// "a b", the query starts "provider=google&port=50123" and ends "&invite=a+b".
Url Loopback::start_url(const Url& origin, Provider provider, const std::optional<std::string>& invite) const {
  std::string out = edu_gateway::origin(origin);
  out += "/desktop/oauth/start?provider=";
  form_encode(out, provider_name(provider));
  out += "&port=";
  out += std::to_string(impl_->port);
  out += "&state=";
  form_encode(out, impl_->state.expose());
  out += "&code_challenge=";
  // Base64url text has only letters, digits, "-" and "_", which form encoding would leave
  // unchanged, so it is appended directly.
  out += challenge(impl_->verifier.expose());
  if (invite) {
    out += "&invite=";
    form_encode(out, *invite);
  }
  // Every piece is an origin or form-encoded, so the address always reads.
  auto url = Url::parse(out);
  return url ? std::move(*url) : origin;
}

// Takes the Loopback by value, so an attempt can be waited for once and its secrets are not
// reused.
asio::awaitable<EduResult<Authorized>> Loopback::wait(Loopback attempt, Cancel cancel,
                                                      std::chrono::milliseconds limit) {
  // Copied out first, because the next statement moves the Impl that owns it. Running run() on
  // this strand is what lets it share the Attempt with its tasks without a lock.
  auto strand = attempt.impl_->strand;
  co_return co_await asio::co_spawn(strand, run(std::move(attempt.impl_), std::move(cancel), limit),
                                    asio::use_awaitable);
}

}  // namespace edu_gateway::oauth
