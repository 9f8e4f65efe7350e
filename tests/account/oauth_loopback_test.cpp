// The loopback sign-in listener over raw sockets: the hand-off page with its
// headers in order, the one-shot ticket for this attempt only, the 303
// hand-off, and the 400 answer for everything else.

#include <regex>

#include <gtest/gtest.h>

#include "src/account/oauth_loopback.hpp"
#include "src/account/sign_in_browser.hpp"
#include "support/runtime.hpp"
#include "tests/account/account_app.hpp"
#include "tests/harness/http_probe.hpp"

namespace account_test {
namespace {

using namespace std::chrono_literals;
using test_support::ProbeAnswer;

const std::vector<std::string> kHeaderOrder = {"Content-Type",    "Content-Length",          "Cache-Control",
                                               "Referrer-Policy", "Content-Security-Policy", "X-Content-Type-Options",
                                               "Connection"};

std::vector<std::string> names(const ProbeAnswer& answer) {
  std::vector<std::string> out;
  for (const auto& [name, value] : answer.headers) out.push_back(name);
  return out;
}

std::string host(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A request written byte for byte; `lines` are the header lines after the request line.
ProbeAnswer ask(std::uint16_t port, const std::string& request_line, const std::vector<std::string>& lines) {
  std::string raw = request_line + "\r\n";
  for (const auto& line : lines) raw += line + "\r\n";
  raw += "\r\n";
  try {
    return test_support::exchange(port, raw);
  } catch (const std::exception&) {
    return ProbeAnswer{};  // nobody listens any more: no answer
  }
}
// The connection was refused, or closed without an answer head.
bool unanswered(const ProbeAnswer& answer) { return answer.headers.empty(); }
ProbeAnswer get(std::uint16_t port, const std::string& target) {
  return ask(port, "GET " + target + " HTTP/1.1", {"Host: " + host(port)});
}

// A browser sign-in as the sign-in window runs it: a listener, then the
// sign-in address opened through the application, which adds the attempt's value.
struct Attempt {
  AccountApp a;
  test_support::FakePage page = a.sign_in_page();
  test_support::FakePage main = a.main_page();
  std::uint16_t port = 0;
  std::string value;

  Attempt() {
    const auto started = page.call("start_oauth_loopback");
    EXPECT_TRUE(started.ok) << started.error_text();
    port = started.value.get<std::uint16_t>();
    const auto opened = page.call(
        "open_sign_in_browser", {{"url", a.service().server().origin() +
                                             "/auth/authorize?port=" + std::to_string(port) + "&state=from-the-page"}});
    EXPECT_TRUE(opened.ok) << opened.error_text();
    const auto urls = a.opened();
    EXPECT_EQ(urls.size(), 1u);
    std::smatch m;
    const std::string url = urls.empty() ? "" : urls.back();
    EXPECT_TRUE(std::regex_search(url, m, std::regex("[?&]state=([A-Za-z0-9_-]+)$"))) << url;
    value = m[1];
  }
  ~Attempt() { license::OAUTH_ATTEMPT++; }  // ends the listener
  std::string callback(const std::string& query) { return "/callback?" + query + "&state=" + value; }
};

void expect_page(const ProbeAnswer& answer, const std::string& where) {
  EXPECT_EQ(answer.status, 200) << where;
  EXPECT_EQ(names(answer), kHeaderOrder) << where;
  EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8") << where;
  EXPECT_EQ(answer.header("content-security-policy"),
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; base-uri 'none'; "
            "frame-ancestors 'none'; form-action 'self'")
      << where;
  EXPECT_NE(answer.body.find("<title>Return to Orvella</title>"), std::string::npos) << where;
  EXPECT_NE(answer.body.find("Open Orvella"), std::string::npos) << where;
  EXPECT_EQ(answer.body.find("{{"), std::string::npos) << where;
}

std::string open_path(const ProbeAnswer& page) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(page.body, m, std::regex("action=\"(/open/[0-9a-f]{32})\"")));
  return m[1];
}

void expect_refused(const ProbeAnswer& answer, const std::string& where) {
  EXPECT_EQ(answer.status, 400) << where;
  EXPECT_EQ(names(answer), kHeaderOrder) << where;
  EXPECT_EQ(answer.body, license::kUnavailableSentence) << where;
}

TEST(OauthLoopback, ACallbackOfThisAttemptHandsTheTicketToTheSignInWindowOnce) {
  Attempt t;
  const auto answer = get(t.port, t.callback("ticket=abc"));
  expect_page(answer, "callback");
  ASSERT_TRUE(t.page.wait_event("oauth-ticket"));
  EXPECT_EQ(Json(t.page.events("oauth-ticket").at(0).payload), (Json{{"ticket", "abc"}, {"port", t.port}}));

  expect_refused(get(t.port, t.callback("ticket=abc")), "a second callback");
  EXPECT_EQ(t.page.events("oauth-ticket").size(), 1u);
  EXPECT_TRUE(t.main.events("oauth-ticket").empty());  // the sign-in window's page only
}

TEST(OauthLoopback, TheOpenButtonHandsOffOnceAndTheNextPageCarriesANewPath) {
  Attempt t;
  expect_refused(get(t.port, "/signed-in"), "signed-in before the callback");
  const auto page = get(t.port, t.callback("code=z"));
  expect_page(page, "callback");
  const auto first = open_path(page);
  expect_refused(ask(t.port, "POST " + first + " HTTP/1.1", {"Host: " + host(t.port)}), "no Origin");
  expect_refused(ask(t.port, "POST " + first + " HTTP/1.1", {"Host: " + host(t.port), "Origin: null"}), "Origin null");

  const std::vector<std::string> post = {"Host: " + host(t.port), "Origin: http://" + host(t.port),
                                         "Content-Length: 0"};
  const auto handed = ask(t.port, "POST " + first + " HTTP/1.1", post);
  EXPECT_EQ(handed.status, 303);
  auto order = kHeaderOrder;
  order.insert(order.begin(), "Location");
  EXPECT_EQ(names(handed), order);
  EXPECT_EQ(handed.header("location"), "/signed-in");
  EXPECT_TRUE(handed.body.empty());
  expect_refused(ask(t.port, "POST " + first + " HTTP/1.1", post), "the spent open path");

  const auto again = get(t.port, "/signed-in");
  expect_page(again, "signed-in");
  EXPECT_NE(open_path(again), first);
}

TEST(OauthLoopback, EverythingElseIsRefusedAndTheAttemptKeepsWaiting) {
  Attempt t;
  const std::string h = "Host: " + host(t.port);
  const std::string good = t.callback("ticket=abc");
  struct Case {
    std::string name;
    std::string request_line;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"Host localhost", "GET " + good + " HTTP/1.1", {"Host: localhost:" + std::to_string(t.port)}},
      {"no Host", "GET " + good + " HTTP/1.1", {}},
      {"two Host lines", "GET " + good + " HTTP/1.1", {h, h}},
      {"Transfer-Encoding", "GET " + good + " HTTP/1.1", {h, "Transfer-Encoding: chunked"}},
      {"Content-Length 5", "GET " + good + " HTTP/1.1", {h, "Content-Length: 5"}},
      {"two Content-Length lines", "GET " + good + " HTTP/1.1", {h, "Content-Length: 0", "Content-Length: 0"}},
      {"an underscore in a name", "GET " + good + " HTTP/1.1", {h, "X_Thing: 1"}},
      {"a tab inside a value", "GET " + good + " HTTP/1.1", {h, "X-Thing: a\tb"}},
      {"a line without a colon", "GET " + good + " HTTP/1.1", {h, "broken"}},
      {"HTTP/2", "GET " + good + " HTTP/2", {h}},
      {"two spaces", "GET  " + good + " HTTP/1.1", {h}},
      {"a target beginning //", "GET //callback HTTP/1.1", {h}},
      {"POST callback", "POST " + good + " HTTP/1.1", {h}},
      {"a callback without ?", "GET /callback HTTP/1.1", {h}},
      {"another path", "GET /callbacks?ticket=abc&state=" + t.value + " HTTP/1.1", {h}},
      {"the first name decides", "GET " + t.callback("ticket=&code=z") + " HTTP/1.1", {h}},
      {"no ticket", "GET " + t.callback("other=1") + " HTTP/1.1", {h}},
      {"no attempt value", "GET /callback?ticket=abc HTTP/1.1", {h}},
      {"another attempt's value", "GET /callback?ticket=abc&state=" + t.value + "x HTTP/1.1", {h}},
      {"the page's own state", "GET /callback?ticket=abc&state=from-the-page HTTP/1.1", {h}},
  };
  for (const auto& c : cases) expect_refused(ask(t.port, c.request_line, c.lines), c.name);
  EXPECT_TRUE(t.page.events("oauth-ticket").empty());
  expect_page(get(t.port, good), "the real callback, after all the refusals");
  ASSERT_TRUE(t.page.wait_event("oauth-ticket"));
}

TEST(OauthLoopback, AnOversizedHeadIsRefused) {
  Attempt t;
  expect_refused(ask(t.port, "GET " + t.callback("ticket=abc") + " HTTP/1.1",
                     {"Host: " + host(t.port), "X-Pad: " + std::string(8200, 'a')}),
                 "a head past 8192 bytes");
}

TEST(OauthLoopback, QueryValuesDecode) {
  const support::Secret value("v");
  struct Case {
    std::string query;
    std::optional<std::string> ticket;
  };
  const std::vector<Case> cases = {
      {"code=a%2Bb+c&state=v", "a+b c"},  {"activation_code=x&state=v", "x"},
      {"state=v&ticket=y", "y"},          {"ticket=&code=z&state=v", std::nullopt},
      {"flag&ticket=t&state=v", "t"},     {"ticket=%C3%A9&state=v", "\xC3\xA9"},
      {"ticket=t&state=w", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(license::loopback::ticket_of("/callback?" + c.query, value), c.ticket) << c.query;
  EXPECT_EQ(license::urldecode("100%"), "100%");
  EXPECT_EQ(license::urldecode("%4"), "%4");
  EXPECT_EQ(license::urldecode("%zz%41"), "%zzA");
  EXPECT_EQ(license::urldecode("%FF"), "\xEF\xBF\xBD");
}

// ---- the listener's life, on a clock the test moves ----

struct Timed {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::uint16_t port = 0;
  std::string value;
  Timed() {
    license::LoopbackHooks hooks;
    hooks.clock = clock;
    auto started = license::start_loopback(hooks);
    EXPECT_TRUE(started.has_value());
    port = *started;
    value = std::string(license::current_attempt_value()->expose());
  }
  ~Timed() { license::OAUTH_ATTEMPT++; }
  ProbeAnswer callback() { return get(port, "/callback?ticket=t&state=" + value); }
};

TEST(OauthLoopback, ACallbackExtendsTheLifetimeToSixtySecondsAfterItWhenThatIsLater) {
  struct Case {
    std::chrono::seconds callback_at;
    std::chrono::seconds end;  // 300 s, or 60 s after the callback when that is later
  };
  for (const auto& c : {Case{290s, 350s}, Case{10s, 300s}}) {
    Timed t;
    t.clock->advance(c.callback_at);
    EXPECT_EQ(t.callback().status, 200) << c.callback_at.count();
    t.clock->advance(c.end - c.callback_at - 1s);
    EXPECT_EQ(get(t.port, "/signed-in").status, 200) << c.callback_at.count();
    t.clock->advance(1s);
    EXPECT_TRUE(unanswered(get(t.port, "/signed-in"))) << c.callback_at.count();
  }
}

TEST(OauthLoopback, ANewAttemptEndsTheEarlierListener) {
  Timed first;
  const auto first_value = first.value;
  Timed second;
  EXPECT_NE(first.port, second.port);
  EXPECT_NE(first_value, second.value);
  // The first listener notices the newer attempt at its next poll and closes.
  EXPECT_TRUE(unanswered(get(first.port, "/callback?ticket=t&state=" + first_value)));
  EXPECT_EQ(second.callback().status, 200);
}

TEST(OauthLoopback, AHeadOfUpTo8192BytesIsReadAndALongerOneRefused) {
  Timed t;
  // The callback's head with a padding header that brings it to `size` bytes,
  // its blank line included.
  const auto head_of = [&](std::size_t size) {
    const std::string start =
        "GET /callback?ticket=t&state=" + t.value + " HTTP/1.1\r\nHost: " + host(t.port) + "\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'a') + end;
  };
  expect_refused(test_support::exchange(t.port, head_of(8193)), "8193 bytes");
  expect_page(test_support::exchange(t.port, head_of(8192)), "8192 bytes");
}

TEST(OauthLoopback, AHeadThatDoesNotArriveWithinASecondIsRefusedAndTheAttemptGoesOn) {
  Timed t;
  ASSERT_TRUE(runtime::await_sleepers(*t.clock, 1));  // the listener waits for its deadline
  test_support::ProbeConnection slow(t.port);
  ASSERT_TRUE(slow.send("GET /callback?ticket=t&state=" + t.value + " HTTP/1.1\r\nHost: " + host(t.port) + "\r\n"));
  ASSERT_TRUE(runtime::await_sleepers(*t.clock, 2));  // and now for the rest of the head
  t.clock->advance(999ms);
  EXPECT_FALSE(slow.read_head(50ms));
  t.clock->advance(1ms);
  expect_refused(slow.read(), "the head cut short by the time limit");
  EXPECT_EQ(t.callback().status, 200);
}

// Connections that were opened and then left waiting, each in its head's
// time limit: silent ones, and ones that stopped after a callback's request line.
std::vector<std::unique_ptr<test_support::ProbeConnection>> idle_connections(Timed& t, std::size_t count) {
  std::vector<std::unique_ptr<test_support::ProbeConnection>> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(std::make_unique<test_support::ProbeConnection>(t.port));
    EXPECT_TRUE(out.back()->send(i % 2 ? "GET /callback?ticket=t&state=" + t.value + " HTTP/1.1\r\n" : ""));
  }
  // Each waits for the rest of its head (besides the listener's own deadline).
  EXPECT_TRUE(runtime::await_sleepers(*t.clock, 1 + count)) << "every connection is being served";
  return out;
}

TEST(OauthLoopback, IdleConnectionsNeverDelayTheCallback) {
  Timed t;
  auto idle = idle_connections(t, 15);
  // The clock stands still: the callback is answered while every idle
  // connection still waits for its head.
  test_support::ProbeConnection real(t.port);
  ASSERT_TRUE(real.send("GET /callback?ticket=t&state=" + t.value + " HTTP/1.1\r\nHost: " + host(t.port) + "\r\n\r\n"));
  const auto answer = real.read(5s);
  ASSERT_TRUE(answer.complete) << "the callback waits behind idle connections";
  expect_page(answer, "the callback among idle connections");
  // Each idle connection keeps its own time limit and is refused at its end.
  t.clock->advance(1s);
  for (auto& c : idle) expect_refused(c->read(), "an idle connection at its time limit");
}

TEST(OauthLoopback, ConnectionsBeyondTheCapAreClosedAtOnceUntilSeatsFree) {
  Timed t;
  auto idle = idle_connections(t, license::loopback::kMaxConnections);
  const std::string callback =
      "GET /callback?ticket=t&state=" + t.value + " HTTP/1.1\r\nHost: " + host(t.port) + "\r\n\r\n";
  for (const auto& request : {std::string(), callback}) {
    test_support::ProbeConnection extra(t.port);
    (void)extra.send(request);  // the connection may be closed already
    // Closed unanswered, and the clock never moved.
    EXPECT_TRUE(extra.closed_by_server(5s)) << (request.empty() ? "a silent connection" : "the callback");
  }
  t.clock->advance(1s);
  for (auto& c : idle) expect_refused(c->read(), "an idle connection at its time limit");
  ASSERT_TRUE(runtime::await_sleepers_below(*t.clock, 2, 10s)) << "only the listener's deadline is left";
  expect_page(t.callback(), "the callback once the idle connections are gone");
}

TEST(OauthLoopback, StoppingTheListenerClosesItsPort) {
  Timed t;
  license::stop_loopback();
  EXPECT_TRUE(unanswered(t.callback()));
  license::stop_loopback();  // nothing left to stop
}

TEST(OauthLoopback, TheBrowserOpenerTakesOnlyTheAccountServicesSignInPage) {
  const std::string origin = "https://account.example";
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://account.example/auth/authorize?x=1&y=2", true},
      {"https://account.example:443/auth/authorize", true},
      {"https://ACCOUNT.example/auth/authorize", true},
      {"https://other.example/auth/authorize", false},
      {"https://account.example:8443/auth/authorize", false},
      {"http://account.example/auth/authorize", false},
      {"https://account.example/auth/authorize/", false},
      {"https://account.example/auth/authorize#frag", false},
      {"https://user@account.example/auth/authorize", false},
      {"https://user:pw@account.example/auth/authorize", false},
      {"/auth/authorize", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_in_browser::allowed(origin, c.url), c.allowed) << c.url;

  AccountApp a;
  auto page = a.sign_in_page();
  EXPECT_EQ(page.call("open_sign_in_browser", {{"url", "https://evil.example/auth/authorize"}}).error_text(),
            "Invalid sign-in URL");
  EXPECT_TRUE(a.opened().empty());
}

}  // namespace
}  // namespace account_test
