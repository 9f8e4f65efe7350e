#include "support/net/https_upstream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include "support/ascii.hpp"
#include "tests/harness/https_stand_in.hpp"
#include "tests/harness/run_coroutine.hpp"
#include "tests/harness/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using support::http::Client;
using support::http::ErrorKind;
using support::http::Request;
using support::http::Upstream;
using support::http::UpstreamOptions;
using test_support::HttpsStandIn;
using test_support::Reply;
using test_support::ScopedEnv;
using test_support::StreamControl;
namespace asio = boost::asio;

// Variables set for one case, put back in reverse order.
struct Variables {
  std::vector<std::unique_ptr<ScopedEnv>> set;
  void put(const char* name, std::optional<std::string> value) {
    set.push_back(value ? std::make_unique<ScopedEnv>(name, *value) : std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  ~Variables() {
    while (!set.empty()) set.pop_back();
  }
};

class PooledUpstream : public ::testing::Test {
 protected:
  test_support::Runtime runtime;
  HttpsStandIn upstream;
  std::shared_ptr<Client> curl = Client::create({.extra_ca_file = upstream.ca_file()}).value();
  std::shared_ptr<Upstream> pooled = Upstream::create(*curl).value();

  Request request(std::string path, std::string method = "GET") {
    Request r;
    r.method = std::move(method);
    r.url = upstream.origin() + path;
    return r;
  }

  // Reads a streamed answer to its end; the body, or the error's kind.
  std::expected<std::string, ErrorKind> read_all(Upstream& client, Request r, std::chrono::milliseconds idle = 5s) {
    return runtime.run([&]() -> asio::awaitable<std::expected<std::string, ErrorKind>> {
      auto opened = co_await client.open(std::move(r), 5s);
      if (!opened) co_return std::unexpected(opened.error().kind);
      std::string body;
      while (true) {
        auto chunk = co_await (*opened)->next(idle);
        if (!chunk) co_return std::unexpected(chunk.error().kind);
        if (!*chunk) co_return body;
        body += **chunk;
      }
    }());
  }
};

// Both clients put the same request on the wire: method, target, headers and
// body, for each kind of request the gateway sends.
TEST_F(PooledUpstream, SendsWhatTheCurlClientSends) {
  upstream.on("/same", Reply::json(200, "{}"));
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    bool shared;
  };
  const Case cases[] = {
      {"get", "GET", "/same", "", false},
      {"get with a query", "GET", "/same?a=1&b=%20", "", false},
      {"head", "HEAD", "/same", "", false},
      {"small post", "POST", "/same", R"({"model":"m"})", false},
      {"empty post", "POST", "/same", "", false},
      {"shared body past the inline size", "POST", "/same", std::string(100 * 1024, 'b'), true},
      {"put", "PUT", "/same", "abc", false},
  };
  for (const auto& c : cases) {
    auto make = [&] {
      auto r = request(c.target, c.method);
      r.headers.emplace_back("authorization", "Bearer s3cret", true);
      r.headers.emplace_back("user-agent", "Orvella test");
      r.headers.emplace_back("anthropic-beta", "a,b");
      if (c.shared)
        r.shared_body = std::make_shared<const std::string>(c.body);
      else
        r.body = c.body;
      return r;
    };
    ASSERT_TRUE(Upstream::suits(make())) << c.name;
    auto by_curl = runtime.run(curl->fetch(make()));
    auto by_pool = runtime.run(pooled->fetch(make()));
    ASSERT_TRUE(by_curl) << c.name << ": " << by_curl.error().message;
    ASSERT_TRUE(by_pool) << c.name << ": " << by_pool.error().message;
    EXPECT_EQ(by_pool->head.status, by_curl->head.status) << c.name;
    EXPECT_EQ(by_pool->body, by_curl->body) << c.name;
    auto seen = upstream.received("/same");
    ASSERT_GE(seen.size(), 2u) << c.name;
    const auto& a = seen[seen.size() - 2];
    const auto& b = seen.back();
    EXPECT_EQ(b.method, a.method) << c.name;
    EXPECT_EQ(b.target, a.target) << c.name;
    EXPECT_EQ(b.body, a.body) << c.name;
    auto sorted = [](test_support::HeaderList h) {
      for (auto& [n, v] : h) n = support::ascii::lowered(n);
      std::sort(h.begin(), h.end());
      return h;
    };
    EXPECT_EQ(sorted(b.headers), sorted(a.headers)) << c.name;
  }
}

TEST_F(PooledUpstream, ReusesOneConnectionForRequestsOneAfterAnother) {
  upstream.on("/small", Reply::json(200, R"({"data":[]})"));
  auto events = [] {
    int left = 3;
    return std::make_shared<StreamControl>([left]() mutable -> std::optional<std::string> {
      if (left-- == 0) return std::nullopt;
      return std::string("data: x\n\n");
    });
  };
  upstream.on("/events", [&](const test_support::ReceivedRequest&) { return Reply::event_stream(events()); });
  for (int i = 0; i < 3; ++i) {
    auto answer = runtime.run(pooled->fetch(request("/small")));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, R"({"data":[]})");
    EXPECT_EQ(read_all(*pooled, request("/events", "POST")), "data: x\n\ndata: x\n\ndata: x\n\n");
  }
  EXPECT_EQ(pooled->counts().connections, 1u);
  EXPECT_EQ(pooled->counts().reused, 5u);
}

// A long answer in pieces of every size, so that TLS records and the bytes
// read ahead of them end anywhere in the body and the chunk framing: it arrives
// whole, in order, and leaves its connection clean for the next request.
TEST_F(PooledUpstream, ReadsALongAnswerAheadAndKeepsItsConnection) {
  auto pieces = std::make_shared<std::vector<std::string>>();
  std::string expected;
  for (std::size_t i = 0, size = 1; expected.size() < (2u << 20); ++i, size = size * 7 % 150'001 + 1) {
    std::string piece(size, static_cast<char>('a' + i % 26));
    expected += piece;
    pieces->push_back(std::move(piece));
  }
  upstream.on("/long", [pieces](const test_support::ReceivedRequest&) {
    auto next = std::make_shared<std::size_t>(0);
    return Reply::generated(200, "text/event-stream", [pieces, next]() -> std::optional<std::string> {
      if (*next == pieces->size()) return std::nullopt;
      return (*pieces)[(*next)++];
    });
  });
  upstream.on("/ok", Reply::json(200, "{}"));
  for (int i = 0; i < 2; ++i) {
    auto body = read_all(*pooled, request("/long", "POST"));
    ASSERT_TRUE(body) << "round " << i;
    ASSERT_EQ(body->size(), expected.size()) << "round " << i;
    EXPECT_TRUE(*body == expected) << "every byte once, in order, round " << i;
    auto after = runtime.run(pooled->fetch(request("/ok")));
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->body, "{}");
  }
  EXPECT_EQ(pooled->counts().connections, 1u);
  EXPECT_EQ(pooled->counts().reused, 3u);
}

// Each piece is sent only once the one before has been read, so it arrives
// while the reader waits: what the wait receives and what is read after it
// (records longer or shorter than a wait takes, one or several of them) make
// up the body in order, and the connection stays clean for the next request.
TEST_F(PooledUpstream, ReadsWhatArrivesWhileItWaits) {
  auto control = std::make_shared<StreamControl>();
  upstream.on("/paced", Reply::event_stream(control));
  upstream.on("/ok", Reply::json(200, "{}"));
  const std::size_t sizes[] = {1, 100, 4095, 4096, 4097, 8199, 16384, 16385, 40000, 3};
  auto body = runtime.run([&]() -> asio::awaitable<std::expected<std::string, std::string>> {
    auto opened = co_await pooled->open(request("/paced", "POST"), 5s);
    if (!opened) co_return std::unexpected(opened.error().message);
    std::string got;
    std::size_t expected = 0;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      control->send(std::string(sizes[i], static_cast<char>('a' + i)));
      expected += sizes[i];
      while (got.size() < expected) {
        auto chunk = co_await (*opened)->next(5s);
        if (!chunk) co_return std::unexpected(chunk.error().message);
        if (!*chunk) co_return std::unexpected("ended early");
        got += **chunk;
      }
    }
    control->finish();
    auto end = co_await (*opened)->next(5s);
    if (!end || *end) co_return std::unexpected("no clean end");
    co_return got;
  }());
  ASSERT_TRUE(body) << body.error();
  std::string expected;
  for (std::size_t i = 0; i < std::size(sizes); ++i) expected.append(sizes[i], static_cast<char>('a' + i));
  EXPECT_TRUE(*body == expected) << "every byte once, in order";
  auto after = runtime.run(pooled->fetch(request("/ok")));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(pooled->counts().connections, 1u);
  EXPECT_EQ(pooled->counts().reused, 1u);
}

// A connection goes back to the pool only after an exchange that ended
// cleanly with keep-alive.
TEST_F(PooledUpstream, DoesNotReuseAConnectionLeftUnclean) {
  upstream.on("/ok", Reply::json(200, "{}"));
  upstream.on("/close", Reply::json(200, "{}", {{"connection", "close"}}));
  auto open_stream = std::make_shared<StreamControl>();
  upstream.on("/unfinished", Reply::event_stream(open_stream));
  auto broken_stream = std::make_shared<StreamControl>();
  upstream.on("/broken", Reply::event_stream(broken_stream));

  struct Case {
    const char* name;
    std::function<void()> exchange;
  };
  const Case cases[] = {
      {"connection: close", [&] { ASSERT_TRUE(runtime.run(pooled->fetch(request("/close")))); }},
      {"a body abandoned half-way",
       [&] {
         open_stream->send("data: 1\n\n");
         runtime.run([&]() -> asio::awaitable<void> {
           auto opened = co_await pooled->open(request("/unfinished", "POST"), 5s);
           EXPECT_TRUE(opened);
           if (!opened) co_return;
           auto first = co_await (*opened)->next(5s);
           EXPECT_TRUE(first && *first);
         }());
       }},
      {"a body that broke off",
       [&] {
         broken_stream->send("data: 1\n\n");
         broken_stream->abort();
         EXPECT_FALSE(read_all(*pooled, request("/broken", "POST")));
       }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(runtime.run(pooled->fetch(request("/ok")))) << c.name;
    const auto before = pooled->counts();
    c.exchange();
    ASSERT_TRUE(runtime.run(pooled->fetch(request("/ok")))) << c.name;
    const auto after = pooled->counts();
    // The exchange itself reused the kept connection; the request after it needed a new one.
    EXPECT_EQ(after.reused, before.reused + 1) << c.name;
    EXPECT_EQ(after.connections, before.connections + 1) << c.name;
  }
}

// What a server does to a kept connection while it sits idle (a stray answer,
// or its end) is seen: by the connection's watch as it happens, or, when the
// connection is taken before its watch started (its last exchange is still
// held), as it is taken. It is not taken again, and the next request goes on a
// new one and gets its own answer.
TEST_F(PooledUpstream, TakesNoConnectionItsServerStirredWhileIdle) {
  upstream.on("/ok", Reply::json(200, R"({"ok":true})"));
  struct Case {
    const char* name;
    std::function<void(StreamControl&)> stir;
  };
  const Case cases[] = {
      {"a stray answer", [](StreamControl& c) { c.send("HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\n\r\n"); }},
      {"the server's end", [](StreamControl& c) { c.abort(); }},
  };
  // The kept answer read to its end, its exchange held.
  auto read_and_hold = [&] {
    return runtime.run([&]() -> asio::awaitable<std::unique_ptr<support::http::Stream>> {
      auto opened = co_await pooled->open(request("/kept"), 5s);
      if (!opened) co_return nullptr;
      while (true) {
        auto chunk = co_await (*opened)->next(5s);
        if (!chunk) co_return nullptr;
        if (!*chunk) co_return std::move(*opened);
      }
    }());
  };
  for (const bool watched : {true, false}) {
    for (const auto& c : cases) {
      const auto name = std::string(c.name) + (watched ? ", watched" : ", before its watch");
      auto control = std::make_shared<StreamControl>();
      auto kept = Reply::json(200, "{}");
      kept.unasked = control;
      upstream.on("/kept", kept);
      std::unique_ptr<support::http::Stream> held;
      if (watched)
        ASSERT_TRUE(runtime.run(pooled->fetch(request("/kept")))) << name;
      else
        ASSERT_TRUE(held = read_and_hold()) << name;
      ASSERT_TRUE(control->wait_started()) << name;
      const auto before = pooled->counts();
      c.stir(*control);
      if (watched) {
        // The event loop runs until it has seen what the server did.
        runtime.io().restart();
        while (pooled->counts().stirred_idle == before.stirred_idle && runtime.io().run_one_for(10s) != 0) {
        }
        ASSERT_EQ(pooled->counts().stirred_idle, before.stirred_idle + 1) << name;
      } else {
        ASSERT_TRUE(control->wait_carried_out()) << name;
      }

      auto answer = runtime.run(pooled->fetch(request("/ok")));
      ASSERT_TRUE(answer) << name << ": " << answer.error().message;
      EXPECT_EQ(answer->head.status, 200) << name;
      EXPECT_EQ(answer->body, R"({"ok":true})") << name;
      EXPECT_EQ(pooled->counts().connections, before.connections + 1) << name;
      EXPECT_EQ(pooled->counts().reused, before.reused) << name;
    }
  }
}

TEST_F(PooledUpstream, KeepsNoMoreIdleConnectionsThanItsBound) {
  upstream.on("/ok", Reply::json(200, "{}"));
  auto bounded = Upstream::create(*curl, UpstreamOptions{.idle_per_origin = 1}).value();
  auto two_at_once = [&] {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = runtime.run(bounded->fetch(request("/ok")) && bounded->fetch(request("/ok")));
    EXPECT_TRUE(a && b);
  };
  two_at_once();
  EXPECT_EQ(bounded->counts().connections, 2u);
  two_at_once();  // one of the two was kept
  EXPECT_EQ(bounded->counts().connections, 3u);
  EXPECT_EQ(bounded->counts().reused, 1u);
}

TEST_F(PooledUpstream, RefusesAServerItCannotVerify) {
  upstream.on("/x", Reply::json(200, "{}"));
  HttpsStandIn misnamed(1, "DNS:elsewhere.test");
  misnamed.on("/x", Reply::json(200, "{}"));
  auto untrusting_curl = Client::create({}).value();
  auto untrusting = Upstream::create(*untrusting_curl).value();
  auto other_ca_curl = Client::create({.extra_ca_file = misnamed.ca_file()}).value();
  auto other_ca = Upstream::create(*other_ca_curl).value();

  struct Case {
    const char* name;
    Upstream& client;
    std::string url;
    HttpsStandIn& server;
    std::string message;
  };
  const Case cases[] = {
      {"system authorities only", *untrusting, upstream.origin() + "/x", upstream, "SSL certificate problem"},
      {"another authority", *other_ca, upstream.origin() + "/x", upstream, "SSL certificate problem"},
      {"a certificate for another name", *other_ca, misnamed.origin() + "/x", misnamed,
       "certificate subject name does not match target host name 'localhost'"},
  };
  for (const auto& c : cases) {
    Request r;
    r.url = c.url;
    auto answer = runtime.run(c.client.fetch(std::move(r)));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().kind, ErrorKind::failed) << c.name;
    EXPECT_NE(answer.error().message.find(c.message), std::string::npos) << c.name << ": " << answer.error().message;
    EXPECT_TRUE(c.server.received("/x").empty()) << c.name;
    EXPECT_EQ(c.client.counts().connections, 0u) << c.name;
  }
  // The same names and authority are accepted as they are, and so are the
  // authorities the pool was given besides its client's (as the client's
  // requests that carry them trust them).
  Request r;
  r.url = upstream.origin() + "/x";
  EXPECT_TRUE(runtime.run(pooled->fetch(r)));
  UpstreamOptions given;
  given.authorities = support::http::Authorities::read(upstream.ca_file()).value();
  auto trusting = Upstream::create(*untrusting_curl, std::move(given)).value();
  EXPECT_TRUE(runtime.run(trusting->fetch(std::move(r))));
}

TEST_F(PooledUpstream, TimeLimitsEndAStalledExchange) {
  upstream.on("/stall", Reply::stalled());
  auto quiet = std::make_shared<StreamControl>();
  upstream.on("/quiet", Reply::event_stream(quiet));
  auto head = runtime.run(pooled->open(request("/stall"), 200ms));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, ErrorKind::timed_out);

  auto total = request("/stall");
  total.total_limit = 200ms;
  auto whole = runtime.run(pooled->fetch(std::move(total)));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, ErrorKind::timed_out);

  // A chunk, then nothing within the idle limit: the stream fails, never ends cleanly.
  quiet->send("data: 1\n\n");
  auto idle = runtime.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto opened = co_await pooled->open(request("/quiet", "POST"), 5s);
    if (!opened) co_return seen;
    while (true) {
      auto chunk = co_await (*opened)->next(200ms);
      if (!chunk) {
        seen.push_back(chunk.error().kind == ErrorKind::timed_out ? "timed out" : chunk.error().message);
        co_return seen;
      }
      if (!*chunk) co_return seen;
      seen.push_back(**chunk);
    }
  }());
  EXPECT_EQ(idle, (std::vector<std::string>{"data: 1\n\n", "timed out"}));
  quiet->finish();
}

// A read waiting on a connection ends as soon as its caller cancels it, whether
// it waits for the answer's head on a kept connection or for a piece of its
// body. The connection is given up, and the next exchange gets its own answer.
TEST_F(PooledUpstream, EndsAWaitingReadItsCallerCancels) {
  using namespace asio::experimental::awaitable_operators;
  upstream.on("/ok", Reply::json(200, R"({"ok":true})"));
  upstream.on("/stall", Reply::stalled());
  auto quiet = std::make_shared<StreamControl>();
  upstream.on("/quiet", Reply::event_stream(quiet));
  quiet->send("data: 1\n\n");
  // Either read waits on the socket before the other branch's single post completes.
  auto now = [] { return asio::post(asio::use_awaitable); };
  struct Case {
    const char* name;
    std::function<asio::awaitable<bool>()> cancelled;  // whether the waiting read gave way
  };
  const Case cases[] = {
      {"the head on a kept connection",
       [&]() -> asio::awaitable<bool> {
         auto raced = co_await (pooled->open(request("/stall"), 60s) || now());
         co_return raced.index() == 1;
       }},
      {"a piece of the body",
       [&]() -> asio::awaitable<bool> {
         auto opened = co_await pooled->open(request("/quiet", "POST"), 5s);
         if (!opened) co_return false;
         auto first = co_await (*opened)->next(5s);
         if (!first || !*first) co_return false;
         auto raced = co_await ((*opened)->next(60s) || now());
         co_return raced.index() == 1;
       }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(runtime.run(pooled->fetch(request("/ok")))) << c.name;
    const auto before = pooled->counts();
    EXPECT_TRUE(runtime.run(c.cancelled())) << c.name;
    auto answer = runtime.run(pooled->fetch(request("/ok")));
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
    EXPECT_EQ(answer->body, R"({"ok":true})") << c.name;
    // The cancelled read took the kept connection; the exchange after it needed a new one.
    EXPECT_EQ(pooled->counts().connections, before.connections + 1) << c.name;
  }
  quiet->finish();
}

// The body cap holds as the curl client holds it, whether the answer declares
// its length or grows past the cap chunk by chunk.
TEST_F(PooledUpstream, CapsTheBodyAsTheCurlClientDoes) {
  upstream.on("/declared", Reply::json(200, std::string(1001, 'x')));
  upstream.on("/chunked", [](const test_support::ReceivedRequest&) {
    return Reply::generated(200, "text/plain", [left = 2]() mutable -> std::optional<std::string> {
      if (left-- == 0) return std::nullopt;
      return std::string(600, 'y');
    });
  });
  struct Case {
    const char* path;
    std::size_t cap;
    bool kept;
  };
  const Case cases[] = {{"/declared", 1000, false}, {"/declared", 1001, true}, {"/chunked", 1199, false},
                        {"/chunked", 1200, true}};
  auto check = [&](auto& client, const char* who) {
    for (const auto& c : cases) {
      auto r = request(c.path);
      r.max_body = c.cap;
      auto answer = runtime.run(client.fetch(std::move(r)));
      ASSERT_EQ(answer.has_value(), c.kept) << who << " " << c.path << " " << c.cap;
      if (!c.kept) {
        EXPECT_EQ(answer.error().kind, ErrorKind::too_large) << who << " " << c.path;
        EXPECT_EQ(answer.error().message, "the answer is too large") << who << " " << c.path;
      }
    }
  };
  check(*curl, "curl");
  check(*pooled, "pooled");
}

TEST_F(PooledUpstream, ReportsAServerThatIsNotThere) {
  std::string gone;
  {
    HttpsStandIn closed;
    gone = closed.origin();
  }
  Request r;
  r.url = gone + "/x";
  auto answer = runtime.run(pooled->fetch(std::move(r)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::connect_failed);
}

// The pooled client speaks to no proxy: a request that a proxy variable would
// send through one stays with the curl client.
TEST(PooledUpstreamSuits, OnlyRequestsThatNoProxyApplies) {
  using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;
  struct Case {
    const char* name;
    Env env;
    std::string url;
    bool suits;
  };
  const char* const names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  const Case cases[] = {
      {"no variables", {}, "https://api.example.edu/v1", true},
      {"https_proxy", {{"https_proxy", "http://proxy:3128"}}, "https://api.example.edu/v1", false},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://proxy:3128"}}, "https://api.example.edu/v1", false},
      {"ALL_PROXY", {{"ALL_PROXY", "http://proxy:3128"}}, "https://api.example.edu/v1", false},
      {"set but empty", {{"https_proxy", ""}}, "https://api.example.edu/v1", false},
      {"NO_PROXY names the host", {{"https_proxy", "http://p:1"}, {"NO_PROXY", "other, API.example.edu"}},
       "https://api.example.edu/v1", true},
      {"no_proxy names a domain above it", {{"https_proxy", "http://p:1"}, {"no_proxy", ".example.edu"}},
       "https://api.example.edu/v1", true},
      {"no_proxy is *", {{"all_proxy", "http://p:1"}, {"no_proxy", "*"}}, "https://api.example.edu/v1", true},
      {"only the end of a label", {{"https_proxy", "http://p:1"}, {"no_proxy", "ample.edu"}},
       "https://api.example.edu/v1", false},
      {"an entry with a port", {{"https_proxy", "http://p:1"}, {"no_proxy", "api.example.edu:443"}},
       "https://api.example.edu/v1", false},
      {"no_proxy comes before NO_PROXY", {{"https_proxy", "http://p:1"}, {"no_proxy", "other"}, {"NO_PROXY", "*"}},
       "https://api.example.edu/v1", false},
      {"an empty no_proxy is left to curl", {{"https_proxy", "http://p:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
       "https://api.example.edu/v1", false},
      {"plain http", {}, "http://api.example.edu/v1", false},
      {"not a URL", {}, "https://", false},
  };
  for (const auto& c : cases) {
    Variables env;
    for (const char* n : names) env.put(n, std::nullopt);
    for (const auto& [n, v] : c.env) env.put(n, v);
    Request r;
    r.url = c.url;
    EXPECT_EQ(Upstream::suits(r), c.suits) << c.name;
  }
  Variables env;
  for (const char* n : names) env.put(n, std::nullopt);
  env.put("https_proxy", "http://p:1");
  Request r;
  r.url = "https://api.example.edu/v1";
  r.no_proxy = true;
  EXPECT_TRUE(Upstream::suits(r)) << "a request that asks for no proxy";
  r.no_proxy = false;
  env.put("https_proxy", std::nullopt);
  r.follow_redirects = true;
  EXPECT_FALSE(Upstream::suits(r)) << "redirects";
  r.follow_redirects = false;
  asio::io_context io;
  r.body_pipe = support::http::BodyPipe::create(io.get_executor(), 16, std::nullopt);
  EXPECT_FALSE(Upstream::suits(r)) << "a streamed request body";
}

// The environment is read for every request: a decision made once is not
// kept when only the host, or only a value, changes between two requests.
TEST(PooledUpstreamSuits, FollowsEachChangeOfHostOrValue) {
  Variables env;
  for (const char* n : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.put(n, std::nullopt);
  env.put("https_proxy", "http://p:1");
  auto suits = [](const char* url) {
    Request r;
    r.url = url;
    return Upstream::suits(r);
  };
  const struct {
    const char* no_proxy;
    const char* url;
    bool suits;
  } steps[] = {
      {"api.example.edu", "https://api.example.edu/v1", true},
      {"api.example.edu", "https://other.example.edu/v1", false},   // the host alone changed
      {"other.example.edu", "https://other.example.edu/v1", true},  // the value alone changed
      {"other.example.edu", "https://api.example.edu/v1", false},
  };
  for (const auto& step : steps) {
    Variables value;
    value.put("no_proxy", step.no_proxy);
    EXPECT_EQ(suits(step.url), step.suits) << step.no_proxy << " " << step.url;
  }
  env.put("https_proxy", std::nullopt);
  EXPECT_TRUE(suits("https://other.example.edu/v1")) << "no proxy variable left";
}

}  // namespace
