/*
 * Sends requests to a running proxy and checks which ones it turns away before contacting the
 * upstream, and with what status and exact error body. The table tests pass lists of refused
 * requests through one shared loop, which ends by asserting that the upstream received nothing.
 * Check order is shown by requests that are wrong in two ways: the error that comes back names the
 * earlier check. Tests that need short limits drop the running proxy and start another from an
 * edited config. The rest cover connection reuse, the request log and a route that must be absent.
 */
#include "tests/gateway_proxy/gateway_fixture.hpp"

namespace gateway_test {
namespace {

// One request that must be refused, with the answer it must get; `name` only labels a failed
// expectation.
struct Case {
  const char* name;
  std::string method;
  std::string target;
  // The host header is listed here like the others, so that a case can leave it out or repeat it.
  HeaderList headers;
  std::string body;
  int status;
  std::string expected_body;
};

class Admission : public Gateway {
 protected:
  // Replies are prepared although the tables expect refusals: a request let through by mistake
  // then gets a 200 and fails its status check. They also outlive a proxy restart, so a test that
  // restarts need not set them again.
  void SetUp() override {
    Gateway::SetUp();
    upstream.on("/v1/models", Reply::json(200, R"({"data":[]})"));
    upstream.on("/v1/chat/completions", Reply::json(200, "{}"));
    upstream.on("/v1/messages", Reply::json(200, "{}"));
    start();
  }

  // Takes refusals only. The upstream check at the end covers all calls made so far in the test,
  // so a request that should succeed has to be sent after this returns. Failed expectations don't
  // stop the loop, so one run reports all the wrong cases.
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto answer = call(c.method, c.target, c.headers, c.body);
      EXPECT_EQ(answer.status, c.status) << c.name;
      EXPECT_EQ(answer.body, c.expected_body) << c.name;
      EXPECT_EQ(answer.header("content-type"), "application/json") << c.name;
    }
    EXPECT_TRUE(upstream.received().empty()) << "nothing refused reaches upstream";
  }
};

TEST_F(Admission, TheGateRefusesForeignHostsBrowsersAndOtherTargets) {
  const auto not_served = openai_error("edu_route_not_allowed", "This address is not served here");
  const auto browser = openai_error("edu_route_not_allowed", "Browser requests are not served here");
  const auto no_route = openai_error("edu_route_not_allowed", "This route is not available");
  // The real port keeps the "localhost" case wrong in its host name alone.
  const std::string port = std::to_string(proxy->port());
  // These cases all carry the valid key, so a 403 or 404 here can't be the result of a failed key
  // check.
  run({
      {"localhost host",
       "GET",
       "/v1/models",
       {{"host", "localhost:" + port}, {"x-api-key", key()}},
       "",
       403,
       not_served},
      {"host twice",
       "GET",
       "/v1/models",
       {{"host", host()}, {"host", host()}, {"x-api-key", key()}},
       "",
       403,
       not_served},
      {"no host", "GET", "/v1/models", {{"x-api-key", key()}}, "", 403, not_served},
      {"absolute target", "GET", "http://" + host() + "/v1/models", with_key(), "", 403, not_served},
      {"origin header", "GET", "/v1/models", with_key({{"origin", "null"}}), "", 403, browser},
      {"sec-fetch-site", "GET", "/v1/models", with_key({{"sec-fetch-site", "same-origin"}}), "", 403, browser},
      {"unknown path", "GET", "/v2/models", with_key(), "", 404, no_route},
      {"GET on chat", "GET", "/v1/chat/completions", with_key(), "", 404, no_route},
      {"POST on models", "POST", "/v1/models", with_key({{"content-type", "application/json"}}), "{}", 404, no_route},
  });
}

TEST_F(Admission, ModelRoutesCheckInOrder) {
  const auto query = openai_error("edu_invalid_request", "Query strings are not accepted");
  const auto bad_key = openai_error("edu_local_auth", "Invalid local credentials");
  const auto not_json = openai_error("edu_invalid_request", "Requests must be JSON");
  // The host is right and only the key is wrong. With no content type either, a POST using these
  // headers has two faults, and the 401 shows that the key is checked before the type.
  HeaderList wrong_key{{"host", host()}, {"x-api-key", "nope"}};
  // A bare "?" already counts as a query. Repeating a content type or version header is refused
  // even when both values are equal.
  run({
      {"empty query", "GET", "/v1/models?", with_key(), "", 400, query},
      {"any query", "GET", "/v1/models?a=1", with_key(), "", 400, query},
      {"query before key", "POST", "/v1/chat/completions?x", wrong_key, "{}", 400, query},
      {"key before content type", "POST", "/v1/chat/completions", wrong_key, "{}", 401, bad_key},
      {"plain text", "POST", "/v1/chat/completions", with_key({{"content-type", "text/plain"}}), "{}", 415, not_json},
      {"two content types", "POST", "/v1/chat/completions",
       with_key({{"content-type", "application/json"}, {"content-type", "application/json"}}), "{}", 415, not_json},
      {"messages shape", "POST", "/v1/messages", wrong_key, "{}", 401,
       anthropic_error("edu_local_auth", "Invalid local credentials")},
      {"two versions", "POST", "/v1/messages",
       with_key({{"content-type", "application/json"},
                 {"anthropic-version", "2023-06-01"},
                 {"anthropic-version", "2023-06-01"}}),
       "{}", 400, anthropic_error("edu_invalid_request", "This anthropic-version is not supported")},
      {"other version", "POST", "/v1/messages",
       with_key({{"content-type", "application/json"}, {"anthropic-version", "2024-01-01"}}), "{}", 400,
       anthropic_error("edu_invalid_request", "This anthropic-version is not supported")},
  });
}

TEST_F(Admission, TheLocalKeyComesOnceInOneForm) {
  const auto bad_key = openai_error("edu_local_auth", "Invalid local credentials");
  const std::string k = key();
  // The key must match exactly: `k.substr(1)` drops its first byte, and a second space after
  // "Bearer" is enough to fail. Sending the right key twice, or once in both headers, is refused
  // too.
  run({
      {"both forms",
       "GET",
       "/v1/models",
       {{"host", host()}, {"x-api-key", k}, {"authorization", "Bearer " + k}},
       "",
       401,
       bad_key},
      {"key twice", "GET", "/v1/models", {{"host", host()}, {"x-api-key", k}, {"x-api-key", k}}, "", 401, bad_key},
      {"bearer twice",
       "GET",
       "/v1/models",
       {{"host", host()}, {"authorization", "Bearer " + k}, {"authorization", "Bearer " + k}},
       "",
       401,
       bad_key},
      {"lower-case scheme",
       "GET",
       "/v1/models",
       {{"host", host()}, {"authorization", "bearer " + k}},
       "",
       401,
       bad_key},
      {"two spaces", "GET", "/v1/models", {{"host", host()}, {"authorization", "Bearer  " + k}}, "", 401, bad_key},
      {"one byte short", "GET", "/v1/models", {{"host", host()}, {"x-api-key", k.substr(1)}}, "", 401, bad_key},
      {"none", "GET", "/v1/models", {{"host", host()}}, "", 401, bad_key},
  });
  // Each accepted form on its own. These come after the table because they do reach the upstream.
  EXPECT_EQ(call("GET", "/v1/models", {{"host", host()}, {"authorization", "Bearer " + k}}).status, 200);
  EXPECT_EQ(call("GET", "/v1/models", {{"host", host()}, {"x-api-key", k}}).status, 200);
}

TEST_F(Admission, ServiceAndArchiveRoutesAnswer404BeforeTheKey) {
  const auto no_route = openai_error("edu_route_not_allowed", "This route is not available");
  // A well-formed blob path, 64 lower-case hex digits, so the POST and DELETE cases fail on their
  // method and not on the name.
  const std::string blob = "/archive/blobs/" + std::string(64, 'a');
  // A query gives 404 on these routes, not the 400 of the model routes. "citation GET" has no key
  // and still gets 404, while a GET under the blob path without a key gets 401 even though "bad"
  // is no valid name; with the key, a malformed name gets 404.
  run({
      {"image with query", "POST", "/v3/ai/image-model?x", with_key({{"content-type", "application/json"}}), "{}", 404,
       no_route},
      {"citation GET", "GET", "/citation/lookup", {{"host", host()}}, "", 404, no_route},
      {"latex with query", "POST", "/latex/compile?", with_key({{"content-type", "application/json"}}), "{}", 404,
       latex_error("edu_route_not_allowed", "This route is not available")},
      {"PUT on a record path", "PUT", "/archive/records/notes", with_key(), "x", 404, no_route},
      {"POST on a blob path", "POST", blob, with_key(), "x", 404, no_route},
      {"upper-case hex", "GET", "/archive/blobs/" + std::string(63, 'a') + "A", with_key(), "", 404, no_route},
      {"63 digits", "GET", "/archive/blobs/" + std::string(63, 'a'), with_key(), "", 404, no_route},
      {"record with digit", "POST", "/archive/records/notes1", with_key(), "x", 404, no_route},
      {"DELETE a blob", "DELETE", blob, with_key(), "", 404, no_route},
      {"archive key first",
       "GET",
       "/archive/blobs/bad",
       {{"host", host()}},
       "",
       401,
       openai_error("edu_local_auth", "Invalid local credentials")},
  });
}

TEST_F(Admission, LimitsTheBodyByDeclarationAndByWhatArrives) {
  proxy.reset();
  auto c = config();
  // Small limits let bodies one byte over them, 1001 and 101, trigger the refusal; the short times
  // keep the slow case quick.
  c.body_limit = 1000;
  c.latex_body_limit = 100;
  c.body_time_limit = 200ms;
  c.limits.service_body_floor = 200ms;
  start(std::move(c));
  const auto too_large = openai_error("edu_request_too_large", "The request is too large");
  EXPECT_EQ(post_json("/v1/chat/completions", std::string(1001, ' ')).body, too_large) << "declared";
  EXPECT_EQ(post_json("/latex/compile", std::string(101, ' ')).body,
            latex_error("edu_request_too_large", "The request is too large"));

  // Chunked: nothing declared, the limit holds while reading.
  std::string chunked = "POST /v1/chat/completions HTTP/1.1\r\nhost: " + host() + "\r\nx-api-key: " + key() +
                        "\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n3e9\r\n" +
                        std::string(1001, ' ') + "\r\n0\r\n\r\n";
  // The chunk size 3e9 is hex for 1001 (3*256 + 14*16 + 9), one byte over the limit, so the size
  // is known only once the body is being read.
  auto read = test_support::exchange(proxy->port(), chunked);
  EXPECT_EQ(read.status, 413);
  EXPECT_EQ(read.body, too_large);

  // A body that never finishes arriving.
  test_support::ProbeConnection slow(proxy->port());
  // Ten bytes are declared and one is sent, with the connection left open, so only the time limit
  // can end the wait.
  slow.send("POST /v1/chat/completions HTTP/1.1\r\nhost: " + host() + "\r\nx-api-key: " + key() +
            "\r\ncontent-type: application/json\r\ncontent-length: 10\r\n\r\n{");
  auto late = slow.read();
  EXPECT_EQ(late.status, 408);
  EXPECT_EQ(late.body, openai_error("edu_invalid_request", "The request body was too slow"));
  EXPECT_TRUE(upstream.received().empty());
}

TEST_F(Admission, ServesRequestsOneAfterAnotherOnAConnectionAndDropsSlowHeads) {
  proxy.reset();
  auto c = config();
  // Both waits below depend on this: the idle one after the second answer and the one for an
  // unfinished head.
  c.limits.head_limit = 200ms;
  start(std::move(c));
  test_support::ProbeConnection connection(proxy->port());
  // The answer is read in full before the next request goes out on the same socket.
  for (int i = 0; i < 2; ++i) {
    connection.send(test_support::http_request("GET", "/v1/models", with_key()));
    EXPECT_EQ(connection.read().status, 200) << i;
  }
  EXPECT_TRUE(connection.closed_by_server(5s)) << "an idle kept-alive connection gives its permit back";
  // The idle wait that ended in a close adds no request line of its own.
  EXPECT_EQ(request_lines().size(), 2u);

  test_support::ProbeConnection partial(proxy->port());
  // No blank line ends the head, so the server is still waiting for the rest.
  partial.send("GET /v1/models HTTP/1.1\r\nhost: ");
  EXPECT_TRUE(partial.closed_by_server(5s));
}

TEST_F(Admission, LogsEveryRequestWithoutSecrets) {
  call("GET", "/nowhere", with_key());
  call("GET", "/v1/models", with_key());
  auto lines = request_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "edu_gateway::proxy");
  EXPECT_EQ(lines[0].fields["method"], "GET");
  // A path that isn't served is logged as "-", which keeps the caller's own text out of the log.
  EXPECT_EQ(lines[0].fields["path"], "-");
  EXPECT_EQ(lines[0].fields["status"], "404");
  EXPECT_EQ(lines[0].fields["attempts"], "0");
  // `count` is needed here, since looking the field up with [] would create it. No upstream call
  // was made, so the field must be absent, not empty.
  EXPECT_EQ(lines[0].fields.count("upstream"), 0u);
  EXPECT_EQ(lines[0].fields.count("elapsed_ms"), 1u);
  EXPECT_EQ(lines[1].fields["path"], "/v1/models");
  EXPECT_EQ(lines[1].fields["upstream"], "200");
  EXPECT_EQ(lines[1].fields["attempts"], "1");
  // Searches all lines in the sink, not just the two request lines, because a key could leak
  // through another message.
  for (const auto& line : sink->lines())
    for (const auto& [name, value] : line.fields) {
      EXPECT_EQ(value.find(key()), std::string::npos) << name;
      EXPECT_EQ(value.find("gk-1"), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace gateway_test

namespace gateway_test {
namespace {
// Built on the plain fixture, so it has to call `start` itself. No key is sent, and the answer is
// still 404, not 401, for both methods.
TEST_F(Gateway, WithoutAResolverTheSystemProxyRouteIsNotThere) {
  start();
  EXPECT_FALSE(proxy->system_proxy_url());
  for (const char* method : {"GET", "POST"}) {
    auto answer = call(method, "/internal/system-proxy", {{"host", host()}});
    EXPECT_EQ(answer.status, 404) << method;
    EXPECT_EQ(answer.header("cache-control"), "no-store");
  }
}
}  // namespace
}  // namespace gateway_test
