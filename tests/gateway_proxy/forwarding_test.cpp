/*
 * Checks what the running gateway passes on, changes or answers itself, by sending real requests
 * to its loopback port. The tests script the upstream's replies first, make calls, then compare
 * the caller's answer with what the upstream received, the captured request log and the events
 * from credential renewal. Time for credentials and retry waits comes from the manual clock, so a
 * test moves it by hand, while stream and event waits run in real time. A test that needs another
 * configuration drops the running proxy before it starts its own.
 */
#include <future>

#include "tests/gateway_proxy/gateway_fixture.hpp"

#include "support/runtime.hpp"

namespace gateway_test {
namespace {

using test_support::StreamControl;

// Starts a proxy with the default configuration and the key gk-1 before the test body runs. Tests
// that need the proxy set up from the beginning with their own configuration derive from Gateway
// directly.
class Forwarding : public Gateway {
 protected:
  void SetUp() override {
    // The base comes first: it installs the log sink and starts the threads the proxy will run on.
    Gateway::SetUp();
    start();
  }
};

TEST_F(Forwarding, SendsOnlyTheAllowedHeadersWithTheGatewayKey) {
  upstream.on("/v1/messages", Reply::json(200, R"({"id":"m"})",
                                          {{"set-cookie", "a=b"}, {"server", "stand-in"}, {"x-request-id", "req-7"}}));
  upstream.on("/v1/chat/completions", Reply::json(200, "{}"));
  upstream.on("/v1/models", Reply::json(200, "{}"));
  const HeaderList anthropic{
      {"content-type", "application/json"},
      {"accept", "text/event-stream"},
      {"anthropic-version", "2023-06-01"},
      {"anthropic-beta", " effort-2025-11-24 , foo,FINE-GRAINED-TOOL-STREAMING-2025-05-14, effort-2025-11-24"},
      {"traceparent", "00-abc-def-01"},
      {"cookie", "session=1"},
      {"user-agent", "local-service"}};
  auto answer = call("POST", "/v1/messages", with_key(anthropic), R"({"model":"x"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"id":"m"})");
  EXPECT_EQ(answer.header("x-request-id"), "req-7");
  // The counts are added, so zero proves that both fields were dropped on the way back.
  EXPECT_EQ(answer.count("set-cookie") + answer.count("server"), 0u);

  auto seen = upstream.received("/v1/messages").at(0);
  EXPECT_EQ(seen.header("authorization"), "Bearer gk-1");
  EXPECT_EQ(seen.header("user-agent"), config().user_agent);
  // The list is split at commas, trimmed, lowercased, filtered and freed of duplicates: of the
  // four entries sent, foo is unknown and the second effort entry is a repeat, which leaves two.
  EXPECT_EQ(seen.header("anthropic-beta"), "effort-2025-11-24,fine-grained-tool-streaming-2025-05-14");
  EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen.header("traceparent"), "00-abc-def-01");
  EXPECT_EQ(seen.header("accept"), "text/event-stream");
  EXPECT_EQ(seen.body, R"({"model":"x"})");
  // The caller's x-api-key is the local key that with_key adds; it ends at the gateway, which
  // sends its own bearer instead.
  for (const char* absent : {"cookie", "x-api-key"}) EXPECT_EQ(seen.count(absent), 0u) << absent;

  // The same headers on chat completions, with a traceparent that is too long and one with a space.
  auto chat = anthropic;
  // back() is the user-agent entry, so the well-formed traceparent earlier in the list stays and
  // the request carries two. Neither may reach this route's upstream.
  chat.back() = {"traceparent", std::string(513, 'a')};
  call("POST", "/v1/chat/completions", with_key(chat), "{}");
  chat.back() = {"traceparent", "00 abc"};
  call("POST", "/v1/chat/completions", with_key(chat), "{}");
  for (const auto& r : upstream.received("/v1/chat/completions")) {
    EXPECT_EQ(r.count("anthropic-version") + r.count("anthropic-beta") + r.count("traceparent"), 0u);
  }
  HeaderList only_unknown = {{"content-type", "application/json"}, {"anthropic-beta", "foo, bar"}};
  call("POST", "/v1/messages", with_key(only_unknown), "{}");
  // When no known name is left the field is omitted, not sent empty.
  EXPECT_EQ(upstream.received("/v1/messages").at(1).count("anthropic-beta"), 0u);

  // A GET carries no body upstream, whatever the caller sent.
  call("GET", "/v1/models", with_key(), "ignored body");
  EXPECT_EQ(upstream.received("/v1/models").at(0).body, "");
  // Not even a zero length is sent, so the upstream sees a request without any body framing.
  EXPECT_EQ(upstream.received("/v1/models").at(0).count("content-length"), 0u);
}

// A 429 becomes 402 only when its body is JSON with the error type budget_exceeded. The body
// itself reaches the caller unchanged in either case.
TEST_F(Forwarding, TurnsASpentBudgetInto402) {
  const std::string budget = R"({"error":{"type":"budget_exceeded","message":"spent"}})";
  const std::string other = R"({"error":{"type":"rate_limited"}})";
  // Valid JSON with the budget type, but padded past 70,000 bytes: too long to be inspected, it
  // keeps its 429 and must still arrive whole.
  const std::string big = R"({"error":{"type":"budget_exceeded","pad":")" + std::string(70000, 'p') + "\"}}";
  auto sse = std::make_shared<StreamControl>();
  struct Case {
    const char* name;
    Reply reply;
    int status;
  };
  std::vector<Case> cases = {
      {"budget", Reply::json(429, budget, {{"retry-after", "5"}}), 402},
      {"other type", Reply::json(429, other), 429},
      {"not JSON", Reply::with_type(429, "text/plain", "budget_exceeded"), 429},
      {"70,000 bytes", Reply::json(429, big), 429},
  };
  for (auto& c : cases) {
    upstream.on("/v1/chat/completions", c.reply);
    auto answer = post_json("/v1/chat/completions");
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.reply.body) << c.name;
    EXPECT_TRUE(answer.complete) << c.name;
  }
  auto lines = request_lines();
  // The log keeps both sides: status is what the caller got, upstream is what the model gateway
  // had answered.
  EXPECT_EQ(lines.at(0).fields["status"], "402");
  EXPECT_EQ(lines.at(0).fields["upstream"], "429");

  // The same error type as an event stream keeps its 429. The test drives the stream by hand, so
  // it uses a connection of its own and not post_json.
  upstream.on("/v1/chat/completions", Reply::event_stream(sse, 429));
  test_support::ProbeConnection connection(proxy->port());
  connection.send(test_support::http_request("POST", "/v1/chat/completions",
                                             with_key({{"content-type", "application/json"}}), "{}"));
  ASSERT_TRUE(sse->wait_started());
  sse->send(R"(data: {"error":{"type":"budget_exceeded"}})");
  sse->finish();
  auto streamed = connection.read();
  EXPECT_EQ(streamed.status, 429) << "an event stream is not inspected";
}

TEST_F(Forwarding, RelaysAStreamChunkByChunkAndCutsOffAStalledOne) {
  // SetUp has already started a proxy with the default limit; it goes before one with a one-second
  // limit takes its place.
  proxy.reset();
  auto c = config();
  c.upstream_limit = 1s;
  start(std::move(c));
  auto events = std::make_shared<StreamControl>();
  upstream.on("/v1/chat/completions", Reply::event_stream(events));
  test_support::ProbeConnection connection(proxy->port());
  connection.send(test_support::http_request("POST", "/v1/chat/completions",
                                             with_key({{"content-type", "application/json"}}), "{}"));
  ASSERT_TRUE(events->wait_started());
  events->send("data: one\n\n");
  ASSERT_TRUE(connection.read_head());
  EXPECT_EQ(connection.read_until("data: one\n\n"), "data: one\n\n")
      << "the first chunk arrives before the second exists";
  events->send("data: two\n\n");
  // read_until returns the whole body so far and not just the new part, which is why the first
  // event appears again.
  EXPECT_EQ(connection.read_until("two"), "data: one\n\ndata: two\n\n");
  // Nothing more comes: the idle guard ends the answer without its clean end.
  auto cut = connection.finish();
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.header("content-type"), "text/event-stream");
  // The 200 went out with the first chunk and cannot be taken back, so the missing end of the body
  // is the caller's only sign of the cut.
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.body, "data: one\n\ndata: two\n\n");
}

// A long answer in pieces of every size, to a caller whose small window makes
// the gateway's writes stop part-way again and again: every byte arrives once
// and in order, and the answer ends cleanly.
TEST_F(Forwarding, RelaysALongStreamWholeToACallerThatReadsSlowly) {
  std::string expected;
  auto pieces = std::make_shared<std::vector<std::string>>();
  // Sizes run 1, 8, 57, 400, 2801, 19608, 137257, 60779 and so on. The remainder plus one keeps
  // them between 1 and 300,007, so no piece is empty, and the loop stops once the total reaches 3
  // MiB.
  for (std::size_t i = 0, size = 1; expected.size() < (3u << 20); ++i, size = size * 7 % 300'007 + 1) {
    std::string piece(size, '\0');
    // Piece i starts at letter i mod 26: piece 0 is "a", piece 1 is "bcdefghi". Neighbouring
    // pieces therefore start differently, and a swap or a repeat shows in the comparison.
    for (std::size_t j = 0; j < size; ++j) piece[j] = static_cast<char>('a' + (i + j) % 26);
    expected += piece;
    pieces->push_back(std::move(piece));
  }
  // The position is shared because the generator is called after the handler has returned. It is
  // not reset, so the script serves a single request.
  auto next = std::make_shared<std::size_t>(0);
  upstream.on("/v1/chat/completions", [pieces, next](const test_support::ReceivedRequest&) {
    return Reply::generated(200, "text/event-stream", [pieces, next]() -> std::optional<std::string> {
      // An empty optional ends the stream; it has to be told apart from a piece of text.
      if (*next == pieces->size()) return std::nullopt;
      return (*pieces)[(*next)++];
    });
  });
  test_support::ProbeConnection connection(proxy->port(), 4096);
  connection.send(test_support::http_request("POST", "/v1/chat/completions",
                                             with_key({{"content-type", "application/json"}}), "{}"));
  auto answer = connection.read(30s);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.complete);
  // The size is checked first, and the contents with a plain ==, so that a failure does not print
  // megabytes of letters.
  ASSERT_EQ(answer.body.size(), expected.size());
  EXPECT_TRUE(answer.body == expected) << "every byte once, in order";
}

TEST_F(Forwarding, AnUnreachableGatewayIs502) {
  proxy.reset();
  auto c = config();
  // Nothing is expected to listen on port 1, so the connection fails. The single attempt in the
  // log shows that such a failure is not retried.
  c.gateway = url("https://localhost:1");
  start(std::move(c));
  auto answer = post_json("/v1/messages");
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, anthropic_error("edu_upstream_unreachable", "The model gateway could not be reached"));
  EXPECT_EQ(request_lines().at(0).fields["attempts"], "1");
}

TEST_F(Forwarding, RenewsOnceOnARefusedKeyAndRetriesWithTheNewOne) {
  // The two replies are served in order: 401 to gk-1, then 200 to the repeated request with gk-2.
  // The caller sees only the second.
  upstream.on("/v1/models", {Reply::json(401, "{}"), Reply::json(200, R"({"data":["m"]})")});
  refresher->push(credential("gk-2"));
  auto answer = call("GET", "/v1/models", with_key());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"data":["m"]})");
  auto seen = upstream.received("/v1/models");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer gk-1");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer gk-2");
  EXPECT_EQ(request_lines().at(0).fields["attempts"], "2");
  EXPECT_EQ(request_lines().at(0).fields["upstream"], "200");
  auto event = events->receive_for(5s);
  ASSERT_TRUE(event);
  auto* refreshed = std::get_if<edu_gateway::proxy::Refreshed>(&*event);
  ASSERT_TRUE(refreshed);
  // The event carries the model list from the renewed credential's own document.
  EXPECT_EQ(refreshed->models, std::vector<std::string>{"openai/gpt-6-luna"});

  // Within 10 s of a good renewal another refusal is passed on, without a call.
  upstream.on("/v1/models", Reply::json(401, "{}"));
  auto again = call("GET", "/v1/models", with_key());
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, openai_error("edu_gateway_unauthorized", "The model gateway did not accept this request."));
  // The count is still one: the second 401 did not start another renewal.
  EXPECT_EQ(refresher->calls(), 1);
}

TEST_F(Forwarding, AFailedRenewalAnswers503WithRetryAfter) {
  // Nothing is pushed to the refresher yet, so the first renewal fails with its default network
  // error.
  upstream.on("/v1/chat/completions", Reply::json(401, "{}"));
  auto first = post_json("/v1/chat/completions");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, openai_error("edu_credential_unavailable",
                                     "The account service could not renew access. Try again shortly."));
  EXPECT_EQ(first.header("retry-after"), "10");
  EXPECT_EQ(request_lines().at(0).fields["attempts"], "0");
  auto event = events->receive_for(5s);
  ASSERT_TRUE(event && std::holds_alternative<edu_gateway::proxy::RefreshFailed>(*event));

  // On the manual clock the first renewal fails at 0 s and sets a 10 s wait, so at 4 s there are 6
  // s left. At 10 s the second renewal fails with a wait of 30 s, of which 10 s remain at 30 s. At
  // 40 s the third one reports a signed-out account.
  clock->advance(4s);
  auto second = post_json("/v1/chat/completions");
  EXPECT_EQ(second.header("retry-after"), "6") << "no second call before 10 s have passed";
  EXPECT_EQ(refresher->calls(), 1);

  // The result has to be queued before the clock reaches 10 s, since the next request after that
  // takes it.
  refresher->push(std::unexpected(edu_gateway::error::EduError::try_again_after(30s)));
  clock->advance(6s);
  EXPECT_EQ(post_json("/v1/chat/completions").header("retry-after"), "30");
  clock->advance(20s);
  EXPECT_EQ(post_json("/v1/chat/completions").header("retry-after"), "10") << "the service's wait is honoured";
  EXPECT_EQ(refresher->calls(), 2);

  refresher->push(std::unexpected(edu_gateway::error::EduError::make("EDU_SIGNED_OUT")));
  clock->advance(10s);
  auto ended = post_json("/v1/chat/completions");
  // Signed out is final, unlike the failures before it: the answer turns from 503 into 401 and the
  // proxy closes.
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(ended.body, openai_error("edu_session_expired", "Your session has ended. Sign in again."));
  EXPECT_TRUE(proxy->is_closed());
}

TEST_F(Forwarding, TheSessionEndsOnceAndANewCredentialReopens) {
  upstream.on("/v1/models", Reply::json(200, "{}"));
  EXPECT_EQ(call("GET", "/v1/models", with_key()).status, 200);
  // The fixture's session lasts 7200 s, so the clock now stands at its very end, which already
  // counts as over.
  clock->advance(7200s);
  for (int i = 0; i < 3; ++i) {
    auto answer = call("GET", "/v1/models", with_key());
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, openai_error("edu_session_expired", "Your session has ended. Sign in again."));
  }
  int expired = 0;
  // Reads until 300 ms pass without an event, so that a second Expired for the later requests
  // would be counted too. Events of other kinds are passed over.
  while (auto event = events->receive_for(300ms)) {
    if (auto* e = std::get_if<edu_gateway::proxy::Expired>(&*event)) {
      ++expired;
      EXPECT_EQ(e->epoch, proxy->epoch());
    }
  }
  EXPECT_EQ(expired, 1);
  EXPECT_TRUE(proxy->is_closed());

  // The new credential takes its dates from the advanced clock, so it is valid for the moment it
  // arrives.
  proxy->replace_credential(credential("gk-3"));
  EXPECT_FALSE(proxy->is_closed());
  EXPECT_EQ(call("GET", "/v1/models", with_key()).status, 200);
  EXPECT_EQ(upstream.received("/v1/models").back().header("authorization"), "Bearer gk-3");
  // start() had set an account bearer for the service routes. It went with the session, and
  // replace_credential does not bring it back.
  EXPECT_EQ(post_json("/latex/compile").status, 401) << "no account bearer until it is set again";
}

// The proxy is started by hand because start() has no way to pass a key that is good for only 120
// s.
TEST_F(Forwarding, TheRenewalTaskRenewsAheadOfExpiry) {
  proxy.reset();
  auto c = config();
  c.limits.renewal_wake = 20ms;
  auto [sender, receiver] = edu_gateway::proxy::event_channel();
  // The receiver belongs to one channel, so the old one is replaced together with the proxy that
  // fed it.
  events.emplace(std::move(receiver));
  auto started = Proxy::start(io.get_executor(), std::move(c), credential("gk-1", 120s), refresher, sender);
  ASSERT_TRUE(started);
  proxy.emplace(std::move(*started));
  refresher->push(credential("gk-2"));
  // With 120 s left the key is already due for renewal; only the 30 s minimum on the manual clock
  // holds it back. 200 ms of real time leaves room for several wakes of 20 ms.
  EXPECT_FALSE(events->receive_for(200ms)) << "two minutes ahead, but never sooner than 30 s";
  // 31 s passes the minimum, and the renewal follows without a request from any caller.
  clock->advance(31s);
  auto event = events->receive_for(5s);
  ASSERT_TRUE(event && std::holds_alternative<edu_gateway::proxy::Refreshed>(*event));
  EXPECT_EQ(refresher->calls(), 1);
}

// The application starts the gateway inside its own runtime.
TEST_F(Forwarding, ServesOnTheSharedRuntime) {
  proxy.reset();
  auto [sender, receiver] = edu_gateway::proxy::event_channel();
  events.emplace(std::move(receiver));
  // The proxy gets the runtime's executor in place of the fixture's io context. As start() is
  // bypassed, no account bearer is set.
  auto started = Proxy::start(runtime::executor(), config(), credential("gk-1"), refresher, sender);
  ASSERT_TRUE(started) << started.error().message;
  proxy.emplace(std::move(*started));
  upstream.on("/v1/models", Reply::json(200, R"({"data":[]})"));
  for (int i = 0; i < 2; ++i) {
    auto answer = call("GET", "/v1/models", with_key());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"data":[]})");
  }
  EXPECT_EQ(upstream.received("/v1/models").back().header("authorization"), "Bearer gk-1");
}

// Model requests over the pooled upstream share one kept connection, whatever
// their route and method; the service routes keep the curl client.
TEST_F(Gateway, PooledUpstreamCarriesModelRequestsOnOneKeptConnection) {
  auto c = config();
  c.pooled_upstream = true;
  start(c);
  upstream.on("/v1/models", Reply::json(200, R"({"data":[]})"));
  upstream.on("/v1/chat/completions", Reply::json(200, R"({"id":"c"})"));
  upstream.on("/v1/messages", Reply::json(200, R"({"id":"m"})"));
  const HeaderList anthropic{{"anthropic-version", "2023-06-01"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call("GET", "/v1/models", with_key()).body, R"({"data":[]})");
    EXPECT_EQ(post_json("/v1/chat/completions").body, R"({"id":"c"})");
    EXPECT_EQ(post_json("/v1/messages", "{}", anthropic).body, R"({"id":"m"})");
  }
  // Nine requests on three routes, made one after another, have used a single connection.
  EXPECT_EQ(upstream.connections(), 1u);
  EXPECT_EQ(upstream.received("/v1/messages").at(2).header("authorization"), "Bearer gk-1");
}

}  // namespace

// Connections run on the executors given for them, in turn, not on the one the
// listener runs on: a connection handed to a context that no thread runs yet
// is answered only once one does.
TEST_F(Gateway, ConnectionsRunOnTheGivenExecutorsInTurn) {
  boost::asio::io_context first(1), second(1);
  // Without the guards run() would return at once, as neither context has work before its first
  // connection.
  auto keep_first = boost::asio::make_work_guard(first);
  auto keep_second = boost::asio::make_work_guard(second);
  std::thread first_thread([&] { first.run(); });
  auto c = config();
  c.connection_executors = {first.get_executor(), second.get_executor()};
  start(c);
  upstream.on("/v1/models", Reply::json(200, R"({"data":[]})"));

  EXPECT_EQ(call("GET", "/v1/models", with_key()).status, 200) << "the first connection runs on `first`";
  // The call blocks until it is answered, so it needs a thread of its own while this one checks
  // that it hangs.
  auto waiting = std::async(std::launch::async, [&] { return call("GET", "/v1/models", with_key()); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the second one waits for `second` to run";
  std::thread second_thread([&] { second.run(); });
  EXPECT_EQ(waiting.get().status, 200);
  EXPECT_EQ(call("GET", "/v1/models", with_key()).status, 200) << "the third is `first`'s again";

  // The listener's accept, cancelled as the proxy goes, holds a socket made
  // for `first` or `second`: it has to end before they do, so the listener's
  // context runs out of work first.
  proxy.reset();
  // Unlike TearDown, this does not stop the context: with the guard gone the threads return once
  // the remaining handlers have run, the cancelled accept among them.
  work.reset();
  for (auto& t : threads) t.join();
  // TearDown joins whatever is left in this list, and a thread cannot be joined twice.
  threads.clear();
  keep_first.reset();
  keep_second.reset();
  // The contexts are locals captured by reference, so both threads must be joined before the test
  // returns; stop ends run() even if something is still pending.
  first.stop();
  second.stop();
  first_thread.join();
  second_thread.join();
}

}  // namespace gateway_test
