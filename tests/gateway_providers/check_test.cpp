// The provider connection test against a loopback stand-in, and the save that
// runs it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "edu-gateway/src/providers/providers.hpp"
#include "support/net/http_client.hpp"
#include "support/log.hpp"
#include "tests/harness/capturing_sink.hpp"
#include "tests/gateway_providers/student_dir.hpp"
#include "tests/harness/https_stand_in.hpp"
#include "tests/harness/run_coroutine.hpp"

namespace {
using namespace edu_gateway;
using namespace edu_gateway::providers;
using namespace std::chrono_literals;
using gateway_providers_test::StudentDir;
using test_support::HttpsStandIn;
using test_support::Reply;

using test_support::CapturingSink;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::log::reset_for_tests();
    // A fatal failure here makes gtest skip the test body, so no test runs with its log output
    // going uncaptured.
    ASSERT_TRUE(support::log::install(sink));
  }
  void TearDown() override {
    support::log::reset_for_tests();
    // Looks for the part that the keys of this fixture's tests share, so "sk-secret\nx" would be
    // found too. A test that used a key without "sk-secret" in it would get nothing from this
    // check.
    for (const auto& line : sink->lines()) EXPECT_EQ(line.find("sk-secret"), std::string::npos) << line;
  }

  // Takes plain strings and wraps the key in a Secret, then blocks until the check has finished.
  // `options` is a local, which is enough because run returns the finished result and the
  // coroutine does not outlive this call.
  Expected<void> run_check(std::string base, std::string key, Protocol protocol, std::optional<std::string> model,
                           std::chrono::milliseconds request_limit = 5s) {
    CheckOptions options{
        .client = client, .extra_ca_file = upstream.ca_file(), .connect_limit = 5s, .request_limit = request_limit};
    return runtime.run(check(std::move(base), support::Secret(key), protocol, std::move(model), options));
  }

  test_support::Runtime runtime;
  // Shared with the logger; the fixture's own reference keeps the lines readable after TearDown
  // has reset the log.
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  HttpsStandIn upstream;
  // value() throws if the client cannot be created, which fails the test before SetUp runs.
  std::shared_ptr<support::http::Client> client = support::http::Client::create().value();
};

// The model list is asked first, and in this table a 404 from it is the one status that leads on
// to a chat request, whose status then decides. 401 and 403 from the list, or 401 from chat, mean
// a rejected key; the other failures are EDU_PROVIDER_FAILED. With a 404 and no model there is
// nothing to send to chat, so the check fails after one request.
TEST_F(ConnectionTest, TheDecidingStatusGivesTheResult) {
  struct Row {
    std::string name;
    int models_status;
    std::optional<int> chat_status;  // the chat answer, when one is sent
    std::optional<std::string> model;
    std::optional<std::string> code;  // none: success
  };
  const std::vector<Row> rows = {
      {"list-ok", 200, std::nullopt, "m", std::nullopt},
      {"list-401", 401, std::nullopt, "m", "EDU_PROVIDER_KEY_REJECTED"},
      {"list-403", 403, std::nullopt, "m", "EDU_PROVIDER_KEY_REJECTED"},
      {"list-500", 500, std::nullopt, "m", "EDU_PROVIDER_FAILED"},
      {"chat-ok", 404, 200, "m", std::nullopt},
      {"chat-400", 404, 400, "m", "EDU_PROVIDER_FAILED"},
      {"chat-429", 404, 429, "m", "EDU_PROVIDER_FAILED"},
      {"chat-401", 404, 401, "m", "EDU_PROVIDER_KEY_REJECTED"},
      {"no-model", 404, std::nullopt, std::nullopt, "EDU_PROVIDER_FAILED"},
  };
  for (const auto& row : rows) {
    // The row name is also its path, so names must be unique: the counts below would otherwise
    // include requests of an earlier row.
    const std::string base = "/" + row.name;
    upstream.on(base + "/models", Reply::json(row.models_status, "{}"));
    // Rows that expect no chat request still get an answer for it, a 500. For "list-ok" a needless
    // chat request would then be counted below.
    upstream.on(base + "/chat/completions", Reply::json(row.chat_status.value_or(500), "{}"));
    const auto got = run_check(upstream.origin() + base, "sk-secret", Protocol::openai, row.model);
    if (row.code) {
      ASSERT_FALSE(got.has_value()) << row.name;
      EXPECT_EQ(got.error().code, *row.code) << row.name;
    } else {
      EXPECT_TRUE(got.has_value()) << row.name << ": " << got.error().code;
    }
    // Exactly one request, also after a 500: a failed list is not retried.
    EXPECT_EQ(upstream.received(base + "/models").size(), 1u) << row.name;
    EXPECT_EQ(upstream.received(base + "/chat/completions").size(), row.chat_status ? 1u : 0u) << row.name;
  }
}

// A 301 or 302 counts as a failed check, which also keeps the credential headers from being
// carried to the redirect's target.
TEST_F(ConnectionTest, RedirectsAreNotFollowed) {
  for (const int status : {301, 302}) {
    const std::string base = "/moved-" + std::to_string(status);
    upstream.on(base + "/models", Reply::json(status, "{}", {{"location", upstream.origin() + "/elsewhere"}}));
    const auto got = run_check(upstream.origin() + base, "sk-secret", Protocol::openai, "m");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "EDU_PROVIDER_FAILED");
  }
  EXPECT_TRUE(upstream.received("/elsewhere").empty());
}

// Answering the model list with 404 makes each run send both its GET and its POST, so the headers
// of both can be compared. The chat path differs by protocol: "/chat/completions" for openai,
// "/messages" for anthropic.
TEST_F(ConnectionTest, CredentialHeadersFollowTheProtocol) {
  upstream.on("/openai/v1/models", Reply::json(404, "{}"));
  upstream.on("/openai/v1/chat/completions", Reply::json(200, "{}"));
  upstream.on("/anthropic/v1/models", Reply::json(404, "{}"));
  upstream.on("/anthropic/v1/messages", Reply::json(200, "{}"));
  // Trailing slashes of the base URL leave one "/" before the path.
  ASSERT_TRUE(run_check(upstream.origin() + "/openai/v1///", "sk-secret", Protocol::openai, "m-1").has_value());
  ASSERT_TRUE(run_check(upstream.origin() + "/anthropic/v1/", "sk-secret", Protocol::anthropic, "m-1").has_value());

  // Compared as exact text, so the members stand in sorted order without spaces. One token of
  // output is enough to learn whether the model answers.
  const std::string body = R"({"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":"m-1"})";
  const auto openai = upstream.received("/openai/v1/models").at(0);
  const auto openai_chat = upstream.received("/openai/v1/chat/completions").at(0);
  // Beside the expected header, the other protocol's headers must be absent: a key sent in both
  // forms would pass a test that looked at the right one alone.
  for (const auto& request : {openai, openai_chat}) {
    EXPECT_EQ(request.header("authorization"), "Bearer sk-secret");
    EXPECT_EQ(request.count("x-api-key"), 0u);
    EXPECT_EQ(request.count("anthropic-version"), 0u);
    EXPECT_EQ(request.header("user-agent"), plans::user_agent("0.0.0"));
  }
  EXPECT_EQ(openai.method, "GET");
  EXPECT_EQ(openai_chat.method, "POST");
  EXPECT_EQ(openai_chat.header("content-type"), "application/json");
  EXPECT_EQ(openai_chat.body, body);

  const auto anthropic = upstream.received("/anthropic/v1/models").at(0);
  const auto anthropic_chat = upstream.received("/anthropic/v1/messages").at(0);
  for (const auto& request : {anthropic, anthropic_chat}) {
    EXPECT_EQ(request.header("x-api-key"), "sk-secret");
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(request.count("authorization"), 0u);
    EXPECT_EQ(request.header("user-agent"), plans::user_agent("0.0.0"));
  }
  EXPECT_EQ(anthropic_chat.body, body) << "the same body for both protocols";
}

// A line break inside a header value would end the header early, so such a key is refused as input
// before a connection is needed. A tab is allowed inside a header value and goes out unchanged.
TEST_F(ConnectionTest, KeysWithControlCharactersAreNotSent) {
  upstream.on("/keys/models", Reply::json(200, "{}"));
  const auto refused = run_check(upstream.origin() + "/keys", "sk-secret\nx", Protocol::openai, "m");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "EDU_INVALID_INPUT");
  // Called without a path, received() covers requests to every path, not just "/keys/models".
  EXPECT_TRUE(upstream.received().empty());

  ASSERT_TRUE(run_check(upstream.origin() + "/keys", "sk-secret\tx", Protocol::anthropic, "m").has_value());
  EXPECT_EQ(upstream.received("/keys/models").at(0).header("x-api-key"), "sk-secret\tx");
}

// Covers two ways to get no answer, a server that accepts the request and stays silent and a port
// that refuses the connection; both give the same code.
TEST_F(ConnectionTest, NoAnswerIsUnreachable) {
  upstream.on("/silent/models", Reply::stalled());
  const auto stalled = run_check(upstream.origin() + "/silent", "sk-secret", Protocol::openai, "m", 300ms);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().code, "EDU_PROVIDER_UNREACHABLE");

  // A loopback port that nobody listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind lets the kernel pick a free one. getsockname then
  // reads back which port that was. The socket never listens, so a connection to it is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The port is stored in network byte order and must be converted before it goes into the URL as
  // a decimal number.
  const int closed_port = ntohs(address.sin_port);
  ::close(fd);
  // Plain http is accepted for a loopback address: the result is a failed connection, not
  // EDU_INVALID_INPUT.
  const auto refused = run_check("http://127.0.0.1:" + std::to_string(closed_port), "sk-secret", Protocol::openai, "m");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "EDU_PROVIDER_UNREACHABLE");
}

TEST_F(ConnectionTest, ABadBaseUrlSendsNothing) {
  const auto got = run_check("http://example.com", "sk-secret", Protocol::openai, "m");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "EDU_INVALID_INPUT");
  EXPECT_TRUE(upstream.received().empty());
}

// ---- Saving with the test ----

struct Recorded {
  // Adds up over all saves that share this record, while the fields below hold just the latest
  // call's arguments.
  int calls = 0;
  std::string base_url;
  std::string key;
  std::optional<std::string> model;
};

// A connection test that records its arguments and answers `result`.
Checker recording(std::shared_ptr<Recorded> seen, Expected<void> result = {}) {
  // The lambda is itself a coroutine, and its captures live in the closure, not in the coroutine
  // frame. The Checker must therefore stay alive until the awaitable has finished. The protocol is
  // left unnamed because it is not recorded.
  return [seen, result](std::string base, support::Secret key, Protocol,
                        std::optional<std::string> model) -> boost::asio::awaitable<Expected<void>> {
    ++seen->calls;
    seen->base_url = base;
    seen->key = std::string(key.expose());
    seen->model = model;
    co_return result;
  };
}

// Without an id the input describes a new provider, with one it edits that provider. A plan leaves
// the base URL empty, to be filled from the plan table. The trailing slash and the spaces in "
// first " are there on purpose, so that tests can see them removed.
ProviderInput input(std::optional<plans::Vendor> plan = std::nullopt, std::optional<std::string> id = std::nullopt) {
  return ProviderInput{.id = std::move(id),
                       .name = "Mine",
                       .base_url = plan ? "" : "https://mine.example/v1/",
                       .models = {" first ", "second"},
                       .plan = plan,
                       .protocol = Protocol::openai};
}

// Runs one save to its end on a runtime of its own, so tests without the fixture can use it too.
Expected<Provider> save(const Store& store, ProviderInput in, std::optional<std::string> key, Checker checker) {
  std::optional<support::Secret> secret;
  // No key and an empty key stay distinct: nullopt passes no Secret at all, "" passes an empty
  // one. For an edit the first means "use the stored key".
  if (key) secret = support::Secret(*key);
  test_support::Runtime runtime;
  return runtime.run(save_checked(store, std::move(in), std::move(secret), std::move(checker)));
}

TEST_F(ConnectionTest, SaveRunsTheTestAgainstTheStandIn) {
  StudentDir dir;
  Store store(dir.root(), "ovedu");
  const CheckOptions options{.client = client, .extra_ca_file = upstream.ca_file()};
  const Checker real = [options](std::string base, support::Secret key, Protocol protocol,
                                 std::optional<std::string> model) {
    return check(std::move(base), std::move(key), protocol, std::move(model), options);
  };
  upstream.on("/good/models", Reply::json(200, "{}"));
  upstream.on("/bad/models", Reply::json(401, "{}"));

  // The rejected save goes first, while the directory is still empty, so that any file at all
  // shows a write that should not have happened.
  auto rejected = input();
  rejected.base_url = upstream.origin() + "/bad";
  const auto refused = save(store, rejected, " sk-secret ", real);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "EDU_PROVIDER_KEY_REJECTED");
  EXPECT_TRUE(dir.snapshot().empty()) << "a failed test writes nothing";

  auto accepted = input();
  accepted.base_url = upstream.origin() + "/good";
  const auto saved = save(store, accepted, " sk-secret ", real);
  ASSERT_TRUE(saved.has_value()) << saved.error().code;
  EXPECT_EQ(saved->base_url, upstream.origin() + "/good");
  // The key was given as " sk-secret ", so the header shows that it is trimmed before the test and
  // not just before storing.
  EXPECT_EQ(upstream.received("/good/models").at(0).header("authorization"), "Bearer sk-secret");
  // The key is in "auth.json" and in no other file.
  for (const auto& [path, text] : dir.snapshot())
    EXPECT_EQ(text.find("sk-secret") != std::string::npos, path == "data/ovedu/auth.json") << path;
}

// Follows one store through a new save, an edit and a row of refusals. The order matters: the edit
// relies on "custom-1" from the first save, and the refusals are compared with the files that both
// leave behind.
TEST(SaveChecked, KeysAndTheTestDecideWhatIsWritten) {
  StudentDir dir;
  Store store(dir.root(), "ovedu");
  auto seen = std::make_shared<Recorded>();

  // A new custom API: the given key is trimmed, tested with the first model, stored.
  ASSERT_TRUE(save(store, input(), "  sk-1  ", recording(seen)).has_value());
  EXPECT_EQ(seen->calls, 1);
  EXPECT_EQ(seen->base_url, "https://mine.example/v1");
  EXPECT_EQ(seen->key, "sk-1");
  EXPECT_EQ(seen->model, "first");
  // value() throws if no key is stored for the id, so a missing key fails the test instead of
  // comparing equal to something.
  EXPECT_EQ(store.stored_key("custom-1")->value().expose(), "sk-1");

  // Editing without a key tests with the stored one and does not write it again.
  StudentDir::plant(store.credentials_path(), R"({"custom-1": {"key": "sk-stored", "type": "api", "note": 1}})");
  // The planted text has its own spacing and an extra "note" member. Rewriting the file would be
  // likely to change its bytes even with the same key, so the raw text is compared.
  const std::string auth_before = StudentDir::read(store.credentials_path());
  ASSERT_TRUE(save(store, input(std::nullopt, "custom-1"), std::nullopt, recording(seen)).has_value());
  EXPECT_EQ(seen->calls, 2);
  EXPECT_EQ(seen->key, "sk-stored");
  EXPECT_EQ(StudentDir::read(store.credentials_path()), auth_before);

  const auto before = dir.snapshot();
  struct Row {
    const char* what;
    ProviderInput in;
    std::optional<std::string> key;
    Expected<void> test_result;
    const char* code;
    int test_calls;  // calls of the test this row makes
  };
  // The name is the one bad field here, so the save passes the key checks and the connection test,
  // one call, before it fails. Nothing may be written at that point either.
  auto bad_name = input();
  bad_name.name = "{}";
  // A count of 0 marks input refused before the connection test. Trimming does not rescue "sk 1",
  // whose space is inside the key, and a browser sign-in plan accepts no real key.
  const std::vector<Row> rows = {
      {"no key for a new provider", input(), std::nullopt, {}, "EDU_INVALID_INPUT", 0},
      {"an empty key", input(), "", {}, "EDU_INVALID_INPUT", 0},
      {"a key with a space", input(), "sk 1", {}, "EDU_INVALID_INPUT", 0},
      {"browser plan with a key", input(plans::Vendor::openai_chatgpt), "sk-1", {}, "EDU_PLAN_ENDPOINT", 0},
      {"failed test", input(), "sk-2", std::unexpected(error::EduError::make("EDU_PROVIDER_UNREACHABLE")),
       "EDU_PROVIDER_UNREACHABLE", 1},
      {"name checked after the test", bad_name, "sk-2", {}, "EDU_INVALID_INPUT", 1},
  };
  for (const auto& row : rows) {
    // The record is shared with the saves above, so the count starts at 2 and each row is judged
    // by the difference.
    const int calls_before = seen->calls;
    const auto got = save(store, row.in, row.key, recording(seen, row.test_result));
    ASSERT_FALSE(got.has_value()) << row.what;
    EXPECT_EQ(got.error().code, row.code) << row.what;
    EXPECT_EQ(seen->calls - calls_before, row.test_calls) << row.what;
    EXPECT_EQ(dir.snapshot(), before) << row.what;
  }
}

TEST(SaveChecked, PlansUseTheTablesEndpoint) {
  StudentDir dir;
  Store store(dir.root(), "ovedu");
  auto seen = std::make_shared<Recorded>();

  // A browser sign-in plan: a blank key is ignored, nothing is tested, no key stored.
  const auto browser = save(store, input(plans::Vendor::openai_chatgpt), "   ", recording(seen));
  ASSERT_TRUE(browser.has_value()) << browser.error().code;
  EXPECT_EQ(seen->calls, 0);
  EXPECT_FALSE(std::filesystem::exists(store.credentials_path()));
  // input() left the base URL empty for the plan, so this value can only have come from the table.
  EXPECT_EQ(browser->base_url, plans::endpoint(plans::Vendor::openai_chatgpt, Protocol::openai)->base_url);

  // An API-key plan is tested against the vendor's endpoint.
  auto kimi = input(plans::Vendor::kimi_code);
  // Changed from input()'s openai, to show that the endpoint is looked up by vendor and protocol
  // together.
  kimi.protocol = Protocol::anthropic;
  ASSERT_TRUE(save(store, kimi, "sk-k", recording(seen)).has_value());
  EXPECT_EQ(seen->calls, 1);
  EXPECT_EQ(seen->base_url, plans::endpoint(plans::Vendor::kimi_code, Protocol::anthropic)->base_url);

  // A plan with a base URL other than its endpoint is refused before the test, so the count stays
  // at 1 and the plan's key is not sent to that address.
  auto elsewhere = kimi;
  elsewhere.base_url = "https://mine.example/v1";
  const auto refused = save(store, elsewhere, "sk-k", recording(seen));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "EDU_PLAN_ENDPOINT");
  EXPECT_EQ(seen->calls, 1);
}

}  // namespace
