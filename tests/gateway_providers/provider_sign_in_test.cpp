/*
 * Checks how a failed provider sign-in becomes one of the EDU_ error codes. classify works on the
 * text of an error body; rejected reads the body of an HTTP answer within a time limit and comes
 * to the same codes; transport takes the client's own error when there was no answer. The first
 * tests call classify directly, and the later ones run a client against a local HTTPS server held
 * by the fixture. A body that is too long, late or of another shape ends as EDU_OAUTH_FAILED.
 */
#include <gtest/gtest.h>

#include <string>

#include "edu-gateway/src/providers/provider_sign_in.hpp"
#include "support/json.hpp"

namespace {
using edu_gateway::provider_sign_in::classify;

std::string unknown_error(const std::string& message) {
  return nlohmann::json{{"name", "UnknownError"}, {"data", {{"message", message}}}}.dump();
}

TEST(CodingPlanSignIn, MessagesMapToCodes) {
  struct Case {
    std::string message;
    std::string code;
  };
  // One prefix such as "Error: " or "TypeError: " is dropped and the first line compared exactly.
  // "Error: TypeError: fetch failed" still has "TypeError: " after that step and gets the general
  // code, as do a trailing space, a capital F and an empty first line. A 403 is forbidden when
  // bare or followed by one of the two reasons listed; "(server_error)" and "()" are not.
  const Case cases[] = {
      {"Error: Token exchange failed: 403", "EDU_PROVIDER_SIGN_IN_FORBIDDEN"},
      {"Token exchange failed: 403", "EDU_PROVIDER_SIGN_IN_FORBIDDEN"},
      {"Token exchange failed: 403 (access_denied)", "EDU_PROVIDER_SIGN_IN_FORBIDDEN"},
      {"Error: Token exchange failed: 403 (unsupported_country_region_territory)", "EDU_PROVIDER_SIGN_IN_FORBIDDEN"},
      {"Token exchange failed: 403 (server_error)", "EDU_OAUTH_FAILED"},
      {"Token exchange failed: 403 ()", "EDU_OAUTH_FAILED"},
      {"Token exchange failed: 401", "EDU_OAUTH_FAILED"},
      {"Error: System proxy resolution failed", "EDU_PROVIDER_PROXY_UNAVAILABLE"},
      {"TypeError: fetch failed", "EDU_NETWORK"},
      {"fetch failed\n    at node:internal/deps/undici", "EDU_NETWORK"},
      {"fetch failed\r\nmore", "EDU_NETWORK"},
      {"fetch failed ", "EDU_OAUTH_FAILED"},
      {"Fetch failed", "EDU_OAUTH_FAILED"},
      {"Error: TypeError: fetch failed", "EDU_OAUTH_FAILED"},  // one prefix only
      {"TimeoutError: The operation was aborted due to timeout", "EDU_OAUTH_TIMEOUT"},
      {"OAuth callback timeout - authorization took too long", "EDU_OAUTH_TIMEOUT"},
      {"Error: Unable to connect. Is the computer able to access the url?", "EDU_NETWORK"},
      {"", "EDU_OAUTH_FAILED"},
      {"\nfetch failed", "EDU_OAUTH_FAILED"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(unknown_error(c.message)).code, c.code) << c.message;
}

TEST(CodingPlanSignIn, OnlyAnUnknownErrorDocumentIsRead) {
  // The message counts when it is a string at data.message in an object named UnknownError. Each
  // body here misses that shape and must give the general code, not an exception.
  const std::string bodies[] = {
      R"({"name":"ProviderAuthError","data":{"message":"fetch failed"}})",
      R"({"name":"UnknownError","message":"fetch failed"})",
      R"({"name":"UnknownError","data":{"message":5}})",
      R"({"name":"UnknownError","data":"fetch failed"})",
      R"(["UnknownError"])",
      "fetch failed",
      "",
  };
  for (const auto& body : bodies) EXPECT_EQ(classify(body).code, "EDU_OAUTH_FAILED") << body;
}

TEST(CodingPlanSignIn, BodyOfAtMost16KiBIsClassified) {
  const std::string base = unknown_error("fetch failed");
  // Pad with white space after the document up to the limit and one past it.
  const std::string at_limit = base + std::string(16384 - base.size(), ' ');
  // Exactly 16384 bytes are still read; one more space makes the same document too long, though
  // the JSON in it has not changed.
  EXPECT_EQ(classify(at_limit).code, "EDU_NETWORK");
  EXPECT_EQ(classify(at_limit + " ").code, "EDU_OAUTH_FAILED");
}

}  // namespace

#include "tests/harness/https_stand_in.hpp"
#include "tests/harness/run_coroutine.hpp"

namespace {
using namespace std::chrono_literals;
using edu_gateway::provider_sign_in::rejected;
using edu_gateway::provider_sign_in::transport;
using test_support::Reply;

class CodingPlanAnswer : public ::testing::Test {
 protected:
  // Member order matters: service is built before client, whose initialiser asks it for the CA
  // file, and client is destroyed first.
  test_support::Runtime runtime;
  test_support::HttpsStandIn service;
  std::shared_ptr<support::http::Client> client =
      support::http::Client::create({.extra_ca_file = service.ca_file()}).value();

  std::string reject(std::chrono::milliseconds limit = 2s) {
    support::http::Request request;
    request.method = "POST";
    request.url = service.origin() + "/provider/x/oauth/callback";
    // The coroutine reaches the locals through references held in a temporary closure, so run()
    // has to finish it before returning; it hands back the string itself.
    return runtime.run([&]() -> boost::asio::awaitable<std::string> {
      auto answer = co_await client->open(std::move(request), 5s);
      if (!answer) co_return "no answer";
      co_return (co_await rejected(std::move(*answer), limit)).code;
    }());
  }
};

TEST_F(CodingPlanAnswer, RefusedAnswerIsReadAndClassified) {
  service.on("/provider/x/oauth/callback", Reply::json(500, unknown_error("TypeError: fetch failed")));
  EXPECT_EQ(reject(), "EDU_NETWORK");

  const std::string big = unknown_error("fetch failed") + std::string(16384, ' ');
  service.on("/provider/x/oauth/callback", Reply::json(500, big));
  EXPECT_EQ(reject(), "EDU_OAUTH_FAILED");
}

TEST_F(CodingPlanAnswer, BodyThatDoesNotFinishInTimeFails) {
  auto stall = std::make_shared<test_support::StreamControl>();
  service.on("/provider/x/oauth/callback", Reply::event_stream(stall, 500));
  // The stream gets the start of a JSON object and no end, so the 100ms limit is what stops the
  // read.
  stall->send(R"({"name":"UnknownError",)");
  EXPECT_EQ(reject(100ms), "EDU_OAUTH_FAILED");
}

TEST_F(CodingPlanAnswer, TransportFailures) {
  service.on("/provider/x/oauth/callback", Reply::stalled());
  support::http::Request request;
  request.method = "POST";
  request.url = service.origin() + "/provider/x/oauth/callback";
  request.total_limit = 100ms;
  // The reply never comes, so total_limit ends the fetch with the kind of error that maps to the
  // timeout code. The error built by hand below is of another kind.
  auto timed_out = runtime.run(client->fetch(std::move(request)));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(transport(timed_out.error()).code, "EDU_OAUTH_TIMEOUT");
  EXPECT_EQ(transport({support::http::ErrorKind::failed, "Connection refused"}).code, "EDU_NETWORK");
}

}  // namespace
