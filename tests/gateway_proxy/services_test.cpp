/*
 * Checks the gateway's LaTeX, citation, image and archive routes from both sides: what the caller
 * gets back and what the upstream was sent. The fixture starts a gateway before a test body runs;
 * the test scripts replies with upstream.on, sends requests through the proxy and reads the
 * recorded ones with upstream.received. Tests that need other settings drop the proxy and start
 * another from a changed config, while the scripted upstream stays in place.
 */
#include "tests/gateway_proxy/gateway_fixture.hpp"

namespace gateway_test {
namespace {

using test_support::StreamControl;

class Services : public Gateway {
 protected:
  void SetUp() override {
    Gateway::SetUp();
    start();
  }
  const std::string blob = "/archive/blobs/" + std::string(64, 'e');
};

TEST_F(Services, LatexGoesUpstreamWithTheAccountBearerAndItsAnswerIsRelayed) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string body;
    std::optional<std::string> retry_after;
  };
  // A JSON answer passes with its own status and body, even a 422. An HTML answer has its body
  // replaced: a 200 turns into 502, since success without JSON is no success, while a 429 keeps
  // its status and its retry-after of 30.
  const std::vector<Case> cases = {
      {"JSON 422 passes", Reply::json(422, R"({"success":false})"), 422, R"({"success":false})", std::nullopt},
      {"HTML 200 is odd", Reply::with_type(200, "text/html", "<p>"), 502,
       latex_error("edu_upstream_error", "The service did not answer as expected"), std::nullopt},
      {"429 with retry-after", Reply::with_type(429, "text/html", "<p>", {{"retry-after", "30"}}), 429,
       latex_error("edu_upstream_error", "The service did not answer as expected"), "30"},
  };
  for (const auto& c : cases) {
    upstream.on("/api/edu/latex/compile", c.reply);
    auto answer = post_json("/latex/compile", R"({"tex":"x"})");
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    EXPECT_EQ(answer.header("content-type"), "application/json") << c.name;
    // A nullopt in the row asserts that the header is absent.
    EXPECT_EQ(answer.header("retry-after"), c.retry_after) << c.name;
  }
  // The record grows over the loop; all three requests were alike, so the first stands for them.
  auto seen = upstream.received("/api/edu/latex/compile").at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("authorization"), "Bearer acct-bearer-1");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("content-length"), "11");
  EXPECT_EQ(seen.body, R"({"tex":"x"})");

  auto not_json = call("POST", "/latex/compile", with_key({{"content-type", "text/plain"}}), "x");
  EXPECT_EQ(not_json.status, 415);
  EXPECT_EQ(not_json.body, latex_error("edu_invalid_request", "Requests must be JSON"));
}

TEST_F(Services, CitationAndImageAnswersAreJson) {
  upstream.on("/api/edu/citation/lookup", Reply::json(200, R"({"hits":[]})"));
  EXPECT_EQ(post_json("/citation/lookup").body, R"({"hits":[]})");
  EXPECT_EQ(post_json("/citation/lookup", std::string(300000, ' ')).status, 413);

  // Unlike LaTeX, an image answer that is not JSON keeps its status and body, and just its content
  // type is replaced.
  upstream.on("/v3/ai/image-model", Reply::with_type(200, "image/png", "PNG"));
  auto image = post_json("/v3/ai/image-model", "{}",
                         {{"ai-model-id", "a"},
                          {"ai-model-id", "b"},
                          {"ai-image-model-specification-version", "1"},
                          {"ai-gateway-protocol-version", "2"}});
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, "PNG");
  EXPECT_EQ(image.header("content-type"), "application/json");
  auto seen = upstream.received("/v3/ai/image-model").at(0);
  EXPECT_EQ(seen.count("ai-model-id"), 0u) << "a repeated image header is left out";
  EXPECT_EQ(seen.header("ai-image-model-specification-version"), "1");
  EXPECT_EQ(seen.header("ai-gateway-protocol-version"), "2");
  EXPECT_EQ(seen.header("authorization"), "Bearer acct-bearer-1");
}

TEST_F(Services, ArchiveForwardsTheMethodAndAnswersWhole) {
  // With the reply's own headers cleared, the content type checked below can come from nowhere but
  // the gateway.
  auto no_content = Reply::json(204, "");
  no_content.headers.clear();
  upstream.on(blob, no_content);
  auto put = call("PUT", blob, with_key({{"content-type", "application/octet-stream"}}), "blob-bytes");
  EXPECT_EQ(put.status, 204);
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(put.header("content-type"), "application/json; charset=utf-8");
  auto seen = upstream.received(blob).at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, "blob-bytes");
  EXPECT_EQ(seen.header("content-length"), "10");
  EXPECT_EQ(seen.header("content-type"), "application/octet-stream");
  EXPECT_EQ(seen.header("authorization"), "Bearer acct-bearer-1");

  upstream.on("/archive/records/notes", Reply::json(201, R"({"id":1})", {{"set-cookie", "x"}}));
  auto post = call("POST", "/archive/records/notes", with_key(), "r");
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.body, R"({"id":1})");
  EXPECT_EQ(post.count("set-cookie"), 0u);
}

TEST_F(Services, ArchiveNeverPassesOnABodyItFailedToRead) {
  // The upstream's head says 200 and the failure comes after "partial". A gateway that relayed
  // bytes as they arrived would already have sent that 200, so the 502 shows that the whole answer
  // is read first.
  auto broken = std::make_shared<StreamControl>();
  upstream.on(blob, Reply::event_stream(broken, 200));
  broken->send("partial");
  broken->abort();
  auto answer = call("GET", blob, with_key());
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, openai_error("edu_upstream_unreachable", "The archive service could not be reached"));

  proxy.reset();
  auto c = config();
  c.limits.archive_answer_limit = 100;
  start(std::move(c));
  // One byte over the cap of 100 gives an error, not an answer cut to 100 bytes.
  upstream.on(blob, Reply::json(200, std::string(101, 'x')));
  EXPECT_EQ(call("GET", blob, with_key()).status, 502) << "an answer over the cap";
}

TEST_F(Services, ClearingTheBearerEndsServiceRoutesButNotModelRoutes) {
  upstream.on("/v1/models", Reply::json(200, "{}"));
  upstream.on("/api/edu/latex/compile", Reply::json(200, "{}"));
  EXPECT_EQ(post_json("/latex/compile").status, 200);
  // Despite its name, this bearer also serves the LaTeX, citation and image routes. The model
  // route keeps working without it.
  proxy->set_archive_bearer(std::nullopt);
  const auto ended = openai_error("edu_session_expired", "Your session has ended. Sign in again.");
  EXPECT_EQ(post_json("/latex/compile").body,
            latex_error("edu_session_expired", "Your session has ended. Sign in again."));
  EXPECT_EQ(post_json("/citation/lookup").body, ended);
  EXPECT_EQ(post_json("/v3/ai/image-model").body, ended);
  EXPECT_EQ(call("GET", blob, with_key()).body, ended);
  EXPECT_EQ(call("GET", "/v1/models", with_key()).status, 200);

  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the b,
  // e and a of "bearer" would join the \x01.
  proxy->set_archive_bearer(
      support::Secret("bad\x01"
                      "bearer"));
  EXPECT_EQ(post_json("/citation/lookup").body, ended) << "a bearer that is not a header value";
}

TEST_F(Services, AnAbsentServiceIsNotServed) {
  proxy.reset();
  auto c = config();
  c.citation_origin.reset();
  c.archive_origin.reset();
  start(std::move(c));
  const auto no_route = openai_error("edu_route_not_allowed", "This route is not available");
  // No key is sent, yet the answer is about the route and not the credentials, so the route is
  // judged before the key.
  EXPECT_EQ(call("POST", "/citation/lookup", {{"host", host()}}).body, no_route) << "even without the key";
  EXPECT_EQ(call("GET", blob, {{"host", host()}}).body, no_route);
}

}  // namespace
}  // namespace gateway_test
