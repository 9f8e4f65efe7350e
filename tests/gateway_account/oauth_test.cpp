/*
 * Plays the browser in a desktop sign-in: binds the loopback listener, starts its wait, sends raw
 * HTTP over blocking sockets, and checks both the page sent back and the outcome of the wait. In
 * the fixture tests the server runs on a thread of its own while the test thread acts as the
 * client. The connection-limit test uses a single thread and turns the loop by hand, so that the
 * order of events is fixed. An acceptable callback, a cancel or the time limit ends a wait; other
 * requests leave it running.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <future>
#include <map>
#include <memory>
#include <thread>

#include "edu-gateway/src/account/oauth.hpp"
#include "support/ascii.hpp"
#include "support/crypto.hpp"

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace edu_gateway::oauth;
using edu_gateway::oauth::Authorized;
using edu_gateway::oauth::EduResult;
using namespace std::chrono_literals;

// The page the browser must see after a good callback, byte for byte.
const std::string ok_page =
    R"(<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"><meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'"><title>Orvella Edu</title>)"
    R"(<style>html,body{margin:0;height:100%;background:#f6f5f2;color:#1f1f1f;font:16px/1.55 -apple-system,BlinkMacSystemFont,'Segoe UI',Helvetica,Arial,'PingFang SC','Hiragino Sans GB','Microsoft YaHei',sans-serif}main{max-width:34rem;margin:14vh auto 0;padding:0 1.5rem}h1{font-size:1.35rem;margin:0 0 .5rem}p{margin:.35rem 0}.zh{color:#555}.mark{display:inline-block;width:2.75rem;height:2.75rem;border-radius:50%;margin-bottom:1rem;line-height:2.75rem;text-align:center;font-size:1.4rem;color:#fff}.ok{background:#2d8f5a}.no{background:#b4532a}.err{background:#6b6b6b}.steps{margin:1rem 0 0;padding-left:1.2rem}.steps li{margin:.3rem 0}</style>)"
    R"(</head><body><main><span class="mark ok">✓</span><h1>Signed in · 已登录</h1><p>You can close this tab and return to Orvella Edu.</p><p class=zh>可以关闭此标签页，回到 Orvella Edu。</p></main></body></html>)";

// What came back on one connection. Header names are stored in lower case, so tests look them up
// that way whatever the server's spelling.
struct Answer {
  int status = 0;       // 0: no answer
  bool closed = false;  // the server closed the connection (not our receive limit)
  std::map<std::string, std::string> headers;
  std::string body;
};

void receive_limit(tcp::socket& socket) {
  timeval tv{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Throws when nothing listens on the port; tests use that to show that the listener is gone.
tcp::socket connect(std::uint16_t port) {
  // Never run, since these sockets make blocking calls only. It is static because the returned
  // sockets refer to it and must not outlive it.
  static asio::io_context client;
  tcp::socket socket(client);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  receive_limit(socket);
  return socket;
}

// Reads until the server closes, then splits the answer.
Answer read_answer(tcp::socket& socket) {
  std::string raw;
  boost::system::error_code ec;
  // Reads to the end of the stream, so it relies on the server closing the connection after its
  // answer. The error code takes the expected end of file instead of an exception.
  asio::read(socket, asio::dynamic_buffer(raw), ec);
  Answer a;
  // A reset counts as closed as well: a peer that closes with unread data pending can cause one
  // instead of a clean end.
  a.closed = ec == asio::error::eof || ec == asio::error::connection_reset;
  const auto end = raw.find("\r\n\r\n");
  // Without a complete head the status stays 0, while closed is already set, so a connection cut
  // without an answer can still be recognised.
  if (raw.empty() || end == std::string::npos) return a;
  // In "HTTP/1.1 200 OK" the status takes the three characters from offset 9.
  a.status = std::stoi(raw.substr(9, 3));
  std::size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    const auto next = raw.find("\r\n", line);
    const auto colon = raw.find(':', line);
    const std::string name = support::ascii::lowered(std::string_view(raw).substr(line, colon - line));
    // Assumes exactly one space after the colon: "Cache-Control: no-store" is stored as
    // cache-control with the value no-store.
    a.headers[name] = raw.substr(colon + 2, next - colon - 2);
    // The last header ends where the blank line begins, so this step moves past end and stops the
    // loop.
    line = next + 2;
  }
  a.body = raw.substr(end + 4);
  return a;
}

// Opens a new connection for every request, because the answer is read until the server closes.
Answer send_request(std::uint16_t port, const std::string& request) {
  auto socket = connect(port);
  asio::write(socket, asio::buffer(request));
  return read_answer(socket);
}

std::string get(const std::string& target, std::uint16_t port) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Splits the query of an address that must contain a question mark. Values stay percent-encoded.
// The map sorts its keys, so a caller that cares about their order passes a vector, to which the
// names are appended.
std::map<std::string, std::string> query_of(const std::string& url, std::vector<std::string>* order = nullptr) {
  std::map<std::string, std::string> out;
  std::string_view q = std::string_view(url).substr(url.find('?') + 1);
  while (!q.empty()) {
    const auto amp = q.find('&');
    const auto pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
    if (order) order->emplace_back(pair.substr(0, eq));
    // Needed for the last pair: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// One running sign-in as seen from outside: the listener's port, the address the browser would
// open, and the future outcome.
struct Attempt {
  std::uint16_t port = 0;
  std::string start;
  Cancel cancel;
  std::future<EduResult<Authorized>> result;
  // Taken from the start address, the way a browser learns it, and not from the listener's
  // internals.
  std::string state() const { return query_of(start).at("state"); }
  // A wait of zero only asks whether the result is ready. Ask before result.get(), which leaves
  // the future without a state.
  bool waiting() const { return result.wait_for(0s) == std::future_status::timeout; }
};

// Callers use designated initialisers, which must follow the order of these members, so reordering
// them breaks the calls.
struct Options {
  std::chrono::milliseconds limit = 20s;
  Limits limits = {};
  std::optional<std::string> invite = std::nullopt;
  Provider provider = Provider::google;
  // Passed in from outside so that a test can cancel before the wait has even begun.
  Cancel cancel = {};
};

// Binds on the server's loop and blocks until that is done, so another thread must already be
// running the loop; without one, get() would wait forever.
Attempt begin(asio::io_context& ioc, Options o = {}) {
  const Limits limits = o.limits;
  auto bound = asio::co_spawn(
                   ioc,
                   [limits]() -> asio::awaitable<std::shared_ptr<Loopback>> {
                     auto lb = co_await Loopback::bind(limits);
                     // A failed bind comes back as a null pointer and is reported by the
                     // expectation below.
                     if (!lb) co_return nullptr;
                     co_return std::make_shared<Loopback>(std::move(*lb));
                   },
                   asio::use_future)
                   .get();
  EXPECT_NE(bound, nullptr);
  Attempt a;
  a.cancel = o.cancel;
  // The port and the start address have to be read before the listener is moved into the wait.
  a.port = bound->port();
  a.start = bound->start_url(*edu_gateway::Url::parse("https://account.example"), o.provider, o.invite).serialize();
  a.result = asio::co_spawn(ioc, Loopback::wait(std::move(*bound), a.cancel, o.limit), asio::use_future);
  return a;
}

// Runs the server loop on its own thread, which leaves the test thread free for blocking client
// calls.
class BrowserSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    // The guard is released and the loop stopped before the join. Waits still pending would
    // otherwise keep run() going, and destroying a thread that has not been joined terminates the
    // program.
    guard_.reset();
    ioc_.stop();
    runner_.join();
  }
  asio::io_context ioc_;
  // Keeps run() from returning while no work is posted yet. It is built from ioc_, so it must be
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::thread runner_;
};

void expect_common_headers(const Answer& a) {
  // at() throws when a header is missing, so absence fails the test just as a wrong value does.
  EXPECT_EQ(a.headers.at("cache-control"), "no-store");
  EXPECT_EQ(a.headers.at("x-content-type-options"), "nosniff");
  EXPECT_EQ(a.headers.at("referrer-policy"), "no-referrer");
}

TEST_F(BrowserSignIn, RightStateGetsTheSuccessPageAndYieldsCodeAndVerifier) {
  auto attempt = begin(ioc_);
  // Five characters and 38 more make 43.
  const std::string code = "c0de-" + std::string(38, 'x');  // 43 characters

  const Answer wrong = send_request(attempt.port, get("/callback?code=" + code + "&state=wrong", attempt.port));
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(wrong.body, "");
  EXPECT_EQ(wrong.headers.at("content-type"), "text/plain; charset=utf-8");
  expect_common_headers(wrong);
  // A wrong state must not use up the attempt, or a stray request could end the sign-in.
  EXPECT_TRUE(attempt.waiting());

  const Answer right =
      send_request(attempt.port, get("/callback?code=" + code + "&state=" + attempt.state(), attempt.port));
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(right.body, ok_page);
  EXPECT_EQ(right.headers.at("content-type"), "text/html; charset=utf-8");
  expect_common_headers(right);

  auto authorized = attempt.result.get();
  ASSERT_TRUE(authorized.has_value()) << authorized.error().code;
  EXPECT_EQ(authorized->code.expose(), code);
  // The verifier's S256 challenge is the one the start address carried.
  const auto digest = support::crypto::sha256(authorized->verifier.expose());
  // A SHA-256 digest has 32 bytes, which base64url without padding writes as 43 characters, the
  // same length as the verifier and the state.
  const std::string expected_challenge =
      support::crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
  EXPECT_EQ(query_of(attempt.start).at("code_challenge"), expected_challenge);
  EXPECT_EQ(authorized->verifier.size(), 43u);
  EXPECT_EQ(attempt.state().size(), 43u);

  // The listener is gone once the wait is over.
  EXPECT_THROW(connect(attempt.port), boost::system::system_error);
}

// Each request is wrong in one respect and otherwise carries the right state, so the 404 can be
// pinned on that one fault.
TEST_F(BrowserSignIn, RequestsThatAreNotTheCallbackGet404AndTheWaitGoesOn) {
  auto attempt = begin(ioc_);
  const std::string port = std::to_string(attempt.port);
  const std::string state = attempt.state();
  std::string off_by_one = state;
  // Changes only the last character and keeps the length, so a comparison that stopped early would
  // let it through.
  off_by_one.back() = off_by_one.back() == 'A' ? 'B' : 'A';
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  // Covers a state that is wrong, missing or repeated, an extra or doubled parameter, another
  // path, another method, a foreign or doubled Host header, and an absolute address as the target.
  const std::string requests[] = {
      get("/callback?code=abc&state=" + off_by_one, attempt.port),
      get("/callback?code=abc", attempt.port),
      get("/callback?code=abc&state=" + state + "&state=" + state, attempt.port),
      get("/callback?code=abc&state=" + state + "&extra=1", attempt.port),
      get("/callback?code=abc&code=abc&state=" + state, attempt.port),
      get("/callback", attempt.port),
      get("/callback/?code=abc&state=" + state, attempt.port),
      get("/other?code=abc&state=" + state, attempt.port),
      "POST /callback?code=abc&state=" + state + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
      "HEAD /callback?code=abc&state=" + state + " HTTP/1.1\r\n" + host + "\r\n",
      "GET /callback?code=abc&state=" + state + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n",
      "GET /callback?code=abc&state=" + state + " HTTP/1.1\r\n" + host + host + "\r\n",
      "GET http://127.0.0.1:" + port + "/callback?code=abc&state=" + state + " HTTP/1.1\r\n" + host + "\r\n",
  };
  for (const auto& request : requests) {
    const Answer a = send_request(attempt.port, request);
    EXPECT_EQ(a.status, 404) << request;
    EXPECT_TRUE(a.body.empty()) << request;
    EXPECT_TRUE(attempt.waiting()) << request;
  }
  // A state sent percent-encoded still matches after decoding.
  std::string encoded;
  // Writes every character as a percent sign and its hex value, so 'A' becomes %41. The state also
  // comes before the code here, which shows that their order is free. This request has to be last,
  // because it ends the wait.
  for (char c : state) encoded += "%" + support::crypto::hex_encode(std::string(1, c));
  EXPECT_EQ(send_request(attempt.port, get("/callback?state=" + encoded + "&code=abc", attempt.port)).status, 200);
  EXPECT_EQ(attempt.result.get()->code.expose(), "abc");
}

// With the right state the browser gets status 200 even when the sign-in failed; the page's mark
// and the result's code tell the outcomes apart.
TEST_F(BrowserSignIn, OutcomeOfAnAcceptableCallback) {
  const std::string code512(512, 'k');
  struct Case {
    std::string query;  // before "&state=..."
    const char* page_class;
    const char* code;  // none: success
  };
  // A code of 512 characters passes and 513 fails. An empty code, one with a plus sign or an
  // encoded space, and a code sent along with an error all fail. not_authorised has a page and a
  // code of its own, but only in exactly this spelling.
  const Case cases[] = {
      {"code=" + code512, "ok", nullptr},
      {"error=not_authorised", "no", "EDU_OAUTH_NOT_AUTHORISED"},
      {"error=access_denied", "err", "EDU_OAUTH_FAILED"},
      {"code=" + code512 + "k", "err", "EDU_OAUTH_FAILED"},
      {"code=ab+cd", "err", "EDU_OAUTH_FAILED"},
      {"code=ab%20cd", "err", "EDU_OAUTH_FAILED"},
      {"code=", "err", "EDU_OAUTH_FAILED"},
      {"code=abc&error=not_authorised", "err", "EDU_OAUTH_FAILED"},
      {"error=Not_Authorised", "err", "EDU_OAUTH_FAILED"},
      {"", "err", "EDU_OAUTH_FAILED"},  // the state alone
  };
  for (const auto& c : cases) {
    // An accepted callback ends its wait, so each case needs a new attempt.
    auto attempt = begin(ioc_);
    // Leaves out the ampersand when the case sends nothing but the state.
    const std::string query = (c.query.empty() ? "" : c.query + "&") + "state=" + attempt.state();
    const Answer a = send_request(attempt.port, get("/callback?" + query, attempt.port));
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_NE(a.body.find(std::string(R"(<span class="mark )") + c.page_class + "\">"), std::string::npos) << c.query;
    auto result = attempt.result.get();
    if (c.code) {
      ASSERT_FALSE(result.has_value()) << c.query;
      EXPECT_EQ(result.error().code, c.code) << c.query;
    } else {
      ASSERT_TRUE(result.has_value()) << c.query;
      // The only success in the table is the code of 512 characters.
      EXPECT_EQ(result->code.expose(), code512);
    }
  }
}

TEST_F(BrowserSignIn, OnlyOneOfTwoGoodCallbacksIsAnswered) {
  auto attempt = begin(ioc_);
  const std::string request = get("/callback?code=abc&state=" + attempt.state(), attempt.port);
  auto first = connect(attempt.port);
  // Both connections are open before either request is written, so the second good callback may
  // already be waiting when the first is handled.
  auto second = connect(attempt.port);
  asio::write(first, asio::buffer(request));
  asio::write(second, asio::buffer(request));
  const int a = read_answer(first).status;
  const int b = read_answer(second).status;
  EXPECT_TRUE((a == 200) != (b == 200)) << a << " " << b;  // the loser gets 404 or is closed
  EXPECT_TRUE(attempt.result.get().has_value());
}

TEST_F(BrowserSignIn, StartAddressCarriesItsPairsInOrder) {
  auto with_invite = begin(ioc_, {.invite = "ABCD2345", .provider = Provider::github});
  std::vector<std::string> keys;
  const auto pairs = query_of(with_invite.start, &keys);
  EXPECT_TRUE(with_invite.start.starts_with("https://account.example/desktop/oauth/start?")) << with_invite.start;
  // The order is checked through the vector, since the map would have sorted the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "port", "state", "code_challenge", "invite"}));
  EXPECT_EQ(pairs.at("provider"), "github");
  EXPECT_EQ(pairs.at("port"), std::to_string(with_invite.port));
  EXPECT_EQ(pairs.at("invite"), "ABCD2345");
  EXPECT_EQ(pairs.at("code_challenge").size(), 43u);

  auto plain = begin(ioc_);
  // query_of appends, so the names from the first address must be cleared out.
  keys.clear();
  query_of(plain.start, &keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "port", "state", "code_challenge"}));
  EXPECT_EQ(query_of(plain.start).at("provider"), "google");
  // Each attempt draws its own state, so an answer meant for one does not fit the other.
  EXPECT_NE(plain.state(), with_invite.state());
  with_invite.cancel.cancel();
  plain.cancel.cancel();
}

TEST_F(BrowserSignIn, CancelAndTimeLimitEndTheWait) {
  auto cancelled = begin(ioc_);
  // Sends nothing, so only the cancellation can close it here.
  auto idle = connect(cancelled.port);  // a connection in flight is cut too
  cancelled.cancel.cancel();
  EXPECT_EQ(cancelled.result.get().error().code, "EDU_OAUTH_CANCELLED");
  EXPECT_TRUE(read_answer(idle).closed);
  EXPECT_THROW(connect(cancelled.port), boost::system::system_error);

  Cancel early;
  // Cancelled before the wait starts: the wait must notice this and not sit out its 20 seconds.
  early.cancel();
  EXPECT_EQ(begin(ioc_, {.cancel = early}).result.get().error().code, "EDU_OAUTH_CANCELLED");

  auto timed = begin(ioc_, {.limit = 50ms});
  EXPECT_EQ(timed.result.get().error().code, "EDU_OAUTH_TIMEOUT");
  EXPECT_THROW(connect(timed.port), boost::system::system_error);
}

// The head limit applies to one connection and not to the sign-in: the silent client is dropped
// while the wait goes on.
TEST_F(BrowserSignIn, ConnectionThatSendsNothingIsClosedAfterTheHeadLimit) {
  auto attempt = begin(ioc_, {.limits = {.head = 50ms}});
  auto silent = connect(attempt.port);
  EXPECT_TRUE(read_answer(silent).closed);
  EXPECT_TRUE(attempt.waiting());
  attempt.cancel.cancel();
}

}  // namespace

namespace {

// Runs every handler that is ready, until the loop has stayed quiet a while.
// Loopback connects and writes have reached the server's socket when they
// return, so this settles the server without sleeping.
void settle(asio::io_context& ioc) {
  // A loop that has run out of work or was stopped runs nothing more until it is restarted.
  if (ioc.stopped()) ioc.restart();
  // Any handler that ran sets the count back to 0, so the loop ends only after 50 empty polls in a
  // row.
  for (int quiet = 0; quiet < 50;) quiet = ioc.poll() ? 0 : quiet + 1;
}

bool closed_by_server(tcp::socket& socket) {
  // With nothing to read, a non-blocking read fails at once with a different error, so an open
  // connection gives false instead of blocking the only thread.
  socket.non_blocking(true);
  char byte;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// The limit is 32 open connections. To make room for another, the oldest one that has sent nothing
// is closed, or the oldest of all if every one has sent something.
TEST(BrowserSignInConnections, ThirtyThirdConnectionEvictsTheOldestIdleOneElseTheOldest) {
  for (const bool all_sent : {false, true}) {
    SCOPED_TRACE(all_sent ? "every connection sent a request" : "only the first sent a request");
    asio::io_context ioc;
    // begin() cannot be used here: it blocks on its future, and no other thread would run the
    // bind.
    auto bound_future = asio::co_spawn(
        ioc,
        []() -> asio::awaitable<std::shared_ptr<Loopback>> {
          auto lb = co_await Loopback::bind();
          co_return lb ? std::make_shared<Loopback>(std::move(*lb)) : nullptr;
        },
        asio::use_future);
    // Has to come before get(), for the same reason.
    settle(ioc);
    auto bound = bound_future.get();
    ASSERT_NE(bound, nullptr);
    const auto port = bound->port();
    Cancel cancel;
    auto result = asio::co_spawn(ioc, Loopback::wait(std::move(*bound), cancel, 20s), asio::use_future);
    settle(ioc);

    std::vector<tcp::socket> sockets;
    for (int i = 0; i < 32; ++i) sockets.push_back(connect(port));
    settle(ioc);
    // A request head with a body still to come: the connection has been seen
    // but stays open.
    const std::string head =
        "POST /callback HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: 5\r\n\r\n";
    // Either all 32 send a head or only the first does, which leaves the second as the oldest idle
    // one.
    for (std::size_t i = 0; i < (all_sent ? sockets.size() : 1); ++i) asio::write(sockets[i], asio::buffer(head));
    settle(ioc);
    sockets.push_back(connect(port));
    settle(ioc);

    // Index 0 has sent its head, so the oldest silent connection is index 1. When all have sent,
    // nobody is idle and index 0 goes.
    const std::size_t evicted = all_sent ? 0 : 1;
    // The loop includes the 33rd connection, which must stay open itself.
    for (std::size_t i = 0; i < sockets.size(); ++i)
      EXPECT_EQ(closed_by_server(sockets[i]), i == evicted) << "connection " << i;

    cancel.cancel();
    // The cancellation takes effect only once the loop has turned; without this, get() would
    // block.
    settle(ioc);
    EXPECT_EQ(result.get().error().code, "EDU_OAUTH_CANCELLED");
  }
}

}  // namespace
