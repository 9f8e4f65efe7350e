/*
 * Runs the HTTP client against a local HTTPS server and checks both ends of the exchange: what the
 * client returns and what the server recorded. The fixture starts the server and makes a client
 * that trusts its certificate authority, anew for each test. A test registers replies by path,
 * then drives the client's coroutines on the runtime until they finish, through fetch for a whole
 * answer or open and next for a streamed one. Trust and connection reuse are judged by the
 * client's own counters, which start at zero with a new client.
 */
#include "support/net/http_client.hpp"

#include <fstream>
#include <map>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "tests/harness/https_stand_in.hpp"
#include "tests/harness/run_coroutine.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using support::http::Client;
using support::http::ErrorKind;
using support::http::Request;
using test_support::HttpsStandIn;
using test_support::Reply;
using test_support::StreamControl;
namespace asio = boost::asio;

// The order of the members matters: the client's initializer asks the upstream for its authority
// file, and destruction in reverse releases the client before the server and the runtime.
class HttpClient : public ::testing::Test {
 protected:
  test_support::Runtime runtime;
  HttpsStandIn upstream;
  std::shared_ptr<Client> client = Client::create({.extra_ca_file = upstream.ca_file()}).value();

  Request request(std::string path, std::string method = "GET") {
    Request r;
    r.method = std::move(method);
    r.url = upstream.origin() + path;
    return r;
  }
};

TEST_F(HttpClient, SendsExactlyTheGivenHeadersAndReadsTheAnswer) {
  upstream.on("/echo", Reply::json(201, R"({"ok":true})", {{"x-request-id", "r1"}}));
  auto r = request("/echo", "POST");
  r.headers.emplace_back("authorization", "Bearer s3cret", true);
  r.headers.emplace_back("user-agent", "Orvella test");
  r.body = "{}";
  auto answer = runtime.run(client->fetch(std::move(r)));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->head.status, 201);
  // Header lookup ignores case: the upstream sent x-request-id.
  EXPECT_EQ(answer->head.first("X-Request-Id"), "r1");
  EXPECT_EQ(answer->body, R"({"ok":true})");
  auto seen = upstream.received("/echo").at(0);
  EXPECT_EQ(seen.header("authorization"), "Bearer s3cret");
  EXPECT_EQ(seen.header("user-agent"), "Orvella test");
  EXPECT_EQ(seen.header("content-length"), "2");
  // libcurl adds some of these by itself, such as Accept, and a Content-Type for posted data, so
  // their absence shows that the client suppresses them.
  for (const char* absent : {"accept", "content-type", "expect"}) EXPECT_EQ(seen.count(absent), 0u) << absent;
}

TEST_F(HttpClient, SendsTheMethodsBodiesAsAsked) {
  upstream.on("/m", Reply::json(200, "{}"));
  for (const char* method : {"GET", "HEAD", "PUT", "POST", "DELETE"}) {
    auto r = request("/m", method);
    if (std::string_view(method) != "GET" && std::string_view(method) != "HEAD") r.body = "abc";
    ASSERT_TRUE(runtime.run(client->fetch(std::move(r)))) << method;
  }
  auto seen = upstream.received("/m");
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].body, "abc");
  EXPECT_EQ(seen[4].method, "DELETE");
}

TEST_F(HttpClient, RefusesAServerItCannotVerify) {
  upstream.on("/x", Reply::json(200, "{}"));
  auto untrusting = Client::create({}).value();
  auto answer = runtime.run(untrusting->fetch(request("/x")));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::failed);
  // The certificate is checked in the TLS handshake, before any HTTP is sent, so the upstream has
  // no request to record.
  EXPECT_TRUE(upstream.received("/x").empty());
}

// One client serves requests that trust different authorities (the
// application's one client, an account service with an authority of its own):
// a request carrying the stand-in's authority reaches it, and a request of the
// same client without it is refused, never riding the trusting one's
// connection or TLS session.
TEST_F(HttpClient, ARequestTrustsTheAuthoritiesItCarriesAndNoOtherDoes) {
  upstream.on("/x", Reply::json(200, "{}"));
  auto shared = Client::create({}).value();
  const auto authorities = support::http::Authorities::read(upstream.ca_file()).value();
  const auto trusting = [&] {
    auto r = request("/x");
    r.authorities = authorities;
    return r;
  };
  // The trusting request goes first to leave a kept-alive connection that the next one would
  // succeed on if it were shared. The third shows that the connection is still there for a request
  // with the same authorities.
  ASSERT_TRUE(runtime.run(shared->fetch(trusting())));
  auto refused = runtime.run(shared->fetch(request("/x")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::failed);
  ASSERT_TRUE(runtime.run(shared->fetch(trusting())));
  EXPECT_EQ(upstream.received("/x").size(), 2u) << "only the trusting requests reached the server";
  EXPECT_EQ(shared->trust_counts().store_loads, 2u) << "the system's store, and one for the authorities";
  // The refused request opened a connection as well, which makes two: one for the first trusting
  // request, one for the failed attempt, none for the last.
  EXPECT_EQ(shared->trust_counts().connections, 2u) << "the second trusting request took the first one's connection";

  test_support::ScratchDir dir;
  // The stream is a temporary, closed and flushed at the end of this statement, so the text is in
  // the file when it is read.
  std::ofstream(dir / "empty.pem") << "no certificate here\n";
  EXPECT_EQ(support::http::Authorities::read(dir / "empty.pem").error(),
            "the certificate authority file holds no certificate");
  EXPECT_EQ(support::http::Authorities::read(dir / "missing.pem").error(),
            "the certificate authority file could not be read");
}

// A request may ask for a connection of its own (the quit checkpoint's
// exchanges): it takes no kept-alive connection and leaves none behind.
TEST_F(HttpClient, AFreshConnectionIsNeitherTakenFromNorLeftToOthers) {
  upstream.on("/x", Reply::json(200, "{}"));
  const auto fresh = [&] {
    auto r = request("/x");
    r.fresh_connection = true;
    return r;
  };
  ASSERT_TRUE(runtime.run(client->fetch(request("/x"))));
  ASSERT_TRUE(runtime.run(client->fetch(fresh())));
  EXPECT_EQ(client->trust_counts().connections, 2u) << "the fresh request took the kept-alive connection";

  // A new client, so the count starts at zero: the fresh request opens 1, the plain one finds
  // nothing kept and opens 2, the last reuses that. One would mean the fresh connection was kept,
  // three that the plain one was not.
  auto other = Client::create({.extra_ca_file = upstream.ca_file()}).value();
  ASSERT_TRUE(runtime.run(other->fetch(fresh())));
  ASSERT_TRUE(runtime.run(other->fetch(request("/x"))));
  ASSERT_TRUE(runtime.run(other->fetch(request("/x"))));
  EXPECT_EQ(other->trust_counts().connections, 2u) << "the fresh request left its connection behind";
}

TEST_F(HttpClient, RefusesPlainHttpUnlessAllowed) {
  Request r;
  r.url = "http://localhost:" + std::to_string(upstream.port()) + "/x";
  auto answer = runtime.run(client->fetch(std::move(r)));
  ASSERT_FALSE(answer);
}

TEST_F(HttpClient, DoesNotFollowRedirectsUnlessAsked) {
  upstream.on("/moved", Reply::json(302, "{}", {{"location", "/target"}}));
  upstream.on("/target", Reply::json(200, "landed"));
  auto plain = runtime.run(client->fetch(request("/moved")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->head.status, 302);
  auto r = request("/moved");
  r.follow_redirects = true;
  auto followed = runtime.run(client->fetch(std::move(r)));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "landed");
}

TEST_F(HttpClient, CapsTheBodyItKeeps) {
  upstream.on("/big", Reply::json(200, std::string(1001, 'x')));
  auto r = request("/big");
  r.max_body = 1000;
  auto answer = runtime.run(client->fetch(std::move(r)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::too_large);
  // The request was moved into fetch and has to be built again. A body of exactly max_body bytes
  // is accepted: 1001 bytes pass at 1001 and fail at 1000.
  r = request("/big");
  r.max_body = 1001;
  EXPECT_TRUE(runtime.run(client->fetch(std::move(r))));
}

TEST_F(HttpClient, TotalLimitEndsAStalledExchange) {
  upstream.on("/stall", Reply::stalled());
  auto r = request("/stall");
  r.total_limit = 200ms;
  auto answer = runtime.run(client->fetch(std::move(r)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::timed_out);
}

TEST_F(HttpClient, StreamsTheHeadFirstAndThenEachChunk) {
  auto events = std::make_shared<StreamControl>();
  upstream.on("/sse", Reply::event_stream(events));
  // The closure is a temporary that lives until run returns, so what the coroutine captured by
  // reference stays valid while it is suspended. Results are collected and checked outside because
  // the ASSERT macros use a plain return, which a coroutine may not contain.
  auto outcome = runtime.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto stream = co_await client->open(request("/sse"), 5s);
    if (!stream) co_return seen;
    seen.push_back("head " + std::to_string((*stream)->head().status) + " " +
                   std::string((*stream)->head().first("content-type").value_or("")));
    events->send("data: one\n\n");
    // A result of next has three forms: an error, an empty optional for the end of the body, or a
    // piece of it. The second event is sent only after the first was read, so the two cannot
    // arrive as one piece.
    auto first = co_await (*stream)->next(5s);
    seen.push_back(first && *first ? **first : "error");
    events->send("data: two\n\n");
    auto second = co_await (*stream)->next(5s);
    seen.push_back(second && *second ? **second : "error");
    // Running out of time here does not end the stream: the call after finish() still reads the
    // end.
    auto idle = co_await (*stream)->next(100ms);
    seen.push_back(!idle && idle.error().kind == ErrorKind::timed_out ? "idle" : "not idle");
    events->finish();
    auto end = co_await (*stream)->next(5s);
    seen.push_back(end && !*end ? "end" : "no end");
    co_return seen;
  }());
  EXPECT_EQ(outcome,
            (std::vector<std::string>{"head 200 text/event-stream", "data: one\n\n", "data: two\n\n", "idle", "end"}));
}

TEST_F(HttpClient, ReportsABodyThatBreaksOff) {
  auto events = std::make_shared<StreamControl>();
  upstream.on("/sse", Reply::event_stream(events));
  auto outcome = runtime.run([&]() -> asio::awaitable<bool> {
    auto stream = co_await client->open(request("/sse"), 5s);
    if (!stream) co_return false;
    events->send("partial");
    // Takes the piece that did arrive, so that the next call can only meet the break. abort() has
    // to surface as an error, where finish() would give a normal end.
    co_await (*stream)->next(5s);
    events->abort();
    auto broken = co_await (*stream)->next(5s);
    co_return !broken && broken.error().kind == ErrorKind::failed;
  }());
  EXPECT_TRUE(outcome);
}

TEST_F(HttpClient, HeadLimitEndsAWaitForAnAnswer) {
  upstream.on("/stall", Reply::stalled());
  auto outcome = runtime.run([&]() -> asio::awaitable<bool> {
    auto stream = co_await client->open(request("/stall"), 150ms);
    co_return !stream && stream.error().kind == ErrorKind::timed_out;
  }());
  EXPECT_TRUE(outcome);
}

// The io_context its waiters ran on is torn down with transfers in flight
// (heads awaited, a body being read): what the workers do afterwards (the
// upstream answering, the client closing) reaches nothing that went with it,
// and the client goes on serving waiters on another io_context.
TEST_F(HttpClient, OutlivesTheRuntimeOfWaitersWithTransfersInFlight) {
  auto events = std::make_shared<StreamControl>();
  upstream.on("/stall", Reply::stalled());
  upstream.on("/sse", Reply::event_stream(events));
  upstream.on("/ok", Reply::json(200, "{}"));
  auto own = Client::create({.extra_ca_file = upstream.ca_file(), .workers = 2}).value();
  // Named, so that what the coroutines capture outlives them.
  auto await_head = [&]() -> asio::awaitable<void> { co_await own->open(request("/stall"), 30s); };
  bool reading = false;
  auto read_body = [&]() -> asio::awaitable<void> {
    auto stream = co_await own->open(request("/sse"), 10s);
    if (!stream) co_return;
    reading = true;
    co_await (*stream)->next(30s);
  };
  auto gone = std::make_unique<asio::io_context>();
  // Two rounds of two requests make the 4 stalled ones awaited below. co_spawn only queues the
  // coroutines; they start when the context is run.
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(*gone, own->fetch(request("/stall")), asio::detached);
    asio::co_spawn(*gone, await_head(), asio::detached);
  }
  asio::co_spawn(*gone, read_body(), asio::detached);
  while (!reading) ASSERT_NE(gone->run_one_for(10s), 0u) << "the streamed answer did not start";
  // Without this wait the context could go before all the requests were under way. The client's
  // transfers proceed on its workers, so they arrive although nothing runs the context now.
  ASSERT_TRUE(upstream.wait_for(4, "/stall"));
  // Destroys the suspended coroutines, along with the stream read_body holds, while their
  // transfers are still open in the client.
  gone.reset();

  events->send("late");
  events->finish();
  auto answer = runtime.run(own->fetch(request("/ok")));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->head.status, 200);
  own.reset();  // every transfer still held ends now
}

// A body written through a pipe smaller than two of its pieces while the
// exchange runs: the upstream gets every byte in order, chunked when no size is
// known. An upstream that refuses on the head takes none of it, and what was
// written stays in the pipe to be sent again.
TEST_F(HttpClient, StreamsARequestBodyFromAPipe) {
  using namespace asio::experimental::awaitable_operators;
  upstream.on("/up", Reply::json(200, "{}"));
  upstream.on("/refuse", Reply::json(401, "{}"));
  struct Case {
    const char* path;
    std::optional<std::uint64_t> size;
    int status;
    bool whole_body_upstream;
  };
  std::string body;
  // 50 pieces of 997 bytes make 49850. Neighbouring pieces differ in their letter, so a lost or
  // swapped one shows. The pipe of 1000 holds one piece but not two (1994), which makes the writer
  // wait for the reader.
  for (int i = 0; i < 50; ++i) body += std::string(997, static_cast<char>('a' + i % 26));
  for (const Case& c : {Case{"/up", std::nullopt, 200, true}, Case{"/up", body.size(), 200, true},
                        Case{"/refuse", body.size(), 401, false}}) {
    SCOPED_TRACE(std::string(c.path) + (c.size ? " with its size" : " chunked"));
    auto outcome = runtime.run([&]() -> asio::awaitable<std::pair<int, std::shared_ptr<support::http::BodyPipe>>> {
      auto pipe = support::http::BodyPipe::create(co_await asio::this_coro::executor, 1000, c.size);
      auto r = request(c.path, "POST");
      r.body_pipe = pipe;
      auto write_all = [&]() -> asio::awaitable<void> {
        for (std::size_t at = 0; at < body.size(); at += 997)
          if (!co_await pipe->write(body.substr(at, 997))) co_return;
        pipe->close();
      };
      // Both sides have to run at once. Awaiting open first would stall, since the answer to a
      // whole body comes only after the writer has filled the pipe many times; writing first would
      // stall on the second piece. The void result of write_all drops out, leaving what open
      // returned.
      auto opened = co_await (client->open(std::move(r), 5s) && write_all());
      co_return std::pair{opened ? (*opened)->head().status : 0, pipe};
    }());
    EXPECT_EQ(outcome.first, c.status);
    auto& pipe = *outcome.second;
    auto seen = upstream.received(c.path);
    ASSERT_FALSE(seen.empty());
    // With this header the upstream can answer on the head before the body is sent, which is what
    // lets /refuse leave the pipe untouched.
    EXPECT_EQ(seen.back().header("expect"), "100-continue");
    if (c.whole_body_upstream) {
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not both bodies.
      EXPECT_TRUE(seen.back().body == body) << "the upstream got " << seen.back().body.size() << " bytes";
      EXPECT_EQ(seen.back().header("transfer-encoding").has_value(), !c.size);
      EXPECT_EQ(pipe.taken(), body.size());
    } else {
      EXPECT_EQ(pipe.taken(), 0u);
      const auto unsent = pipe.unsent();
      EXPECT_FALSE(unsent.empty());
      EXPECT_TRUE(body.starts_with(unsent)) << "everything written is still there to send again";
    }
  }
}

}  // namespace

// Every new connection verifies against the one store the client built for its
// first: the 2nd, 3rd and 64th connection add none, with one worker or several.
// Creating the client builds none.
TEST_F(HttpClient, EveryConnectionSharesTheOneCertificateStore) {
  upstream.on("/held", [](const test_support::ReceivedRequest&) {
    return Reply::event_stream(std::make_shared<StreamControl>());  // the answer stays open, holding its connection
  });
  for (std::size_t workers : {1, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    auto own = Client::create({.extra_ca_file = upstream.ca_file(), .workers = workers}).value();
    EXPECT_EQ(own->trust_counts().store_loads, 0u);
    EXPECT_EQ(own->trust_counts().connections, 0u);
    auto counts = runtime.run([&]() -> asio::awaitable<std::map<std::size_t, support::http::TrustCounts>> {
      std::map<std::size_t, support::http::TrustCounts> at;
      // Keeping the streams keeps their connections busy, so each open needs a new one.
      std::vector<std::unique_ptr<support::http::Stream>> held;
      for (std::size_t n = 1; n <= 64; ++n) {
        auto stream = co_await own->open(request("/held"), 5s);
        if (!stream) break;
        held.push_back(std::move(*stream));
        if (n == 1 || n == 2 || n == 3 || n == 64) at[n] = own->trust_counts();
      }
      co_return at;
    }());
    for (std::size_t n : {1, 2, 3, 64}) {
      // Checked first because counts[n] would insert a default entry for a missing checkpoint.
      ASSERT_TRUE(counts.count(n)) << "connection " << n << " was not opened";
      EXPECT_EQ(counts[n].store_loads, 1u) << "connection " << n;
      EXPECT_EQ(counts[n].connections, n) << "connection " << n;
      EXPECT_EQ(counts[n].foreign_stores, 0u) << "connection " << n;
    }
  }
}
