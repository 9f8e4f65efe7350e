// The student's own providers and the coding plans, from the page of a main
// window: saving (with the connection test), testing, removing, the eight
// slots, the key that never leaves the store, the saved key that never goes to
// a new address, the reload of the local service, and the plan table.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/edu/providers.hpp"
#include "src/service/server.hpp"
#include "tests/edu/edu_app.hpp"
#include "tests/harness/capturing_sink.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace edu_test {
namespace {

using edu::session::EduPhase;
namespace providers = edu_gateway::providers;

// Both keys hold letters, digits and hyphens alone, so JSON escaping leaves them as they are and a
// plain substring search finds them in a dumped payload as well as in a log line.
constexpr const char* kKey = "sk-live-0123456789abcdef";
constexpr const char* kOtherKey = "sk-live-fedcba9876543210";

// A plain HTTP/1 server on 127.0.0.1 that answers every request with one
// scripted status and body, and records each request's first line.
class LocalService {
 public:
  LocalService(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed structure leaves sin_port at 0, which asks the kernel for a free port, so several
    // services or test runs can live on one machine without clashing. getsockname below then tells
    // which port it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the constructor body because thread_ is declared before mutex_ and requests_: an
    // initialiser would let serve() run while those two are not yet built.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread may be blocked in accept, so setting stop_ alone would not end it; shutting the
  // listening socket down makes accept fail and serve() return. The join has to finish before the
  // members that serve() uses are destroyed.
  ~LocalService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // A request head can arrive in several pieces, so reading goes on until the blank line that
      // ends it. If the peer closes first, what has come so far is recorded.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // An entry joins the request line to the kind of authorization seen, for example "POST
        // /global/dispose HTTP/1.1|basic". Header names are case-insensitive in HTTP, hence the
        // two spellings; the credentials themselves are not recorded. The entry is stored before
        // the answer goes out, so a client that has its answer can be sure the request is in the
        // list.
        requests_.push_back(head.substr(0, head.find("\r\n")) + "|" +
                            (head.find("\r\nauthorization: Basic ") != std::string::npos ||
                                     head.find("\r\nAuthorization: Basic ") != std::string::npos
                                 ? "basic"
                                 : "none"));
      }
      // The reason phrase is a bare X, so a text such as "409 Conflict" in the log has to come
      // from the client's own naming of the status.
      const std::string answer = "HTTP/1.1 " + std::to_string(status_) + " X\r\ncontent-length: " +
                                 std::to_string(body_.size()) + "\r\nconnection: close\r\n\r\n" + body_;
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int status_;
  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// What the connection test was asked, and what it answers.
struct Checks {
  struct Call {
    std::string base_url;
    std::string key;
    std::optional<std::string> model;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  std::optional<std::string> failure;  // an EDU code

  // Gives a copy under the lock because the checker runs as a runtime task, possibly on another
  // thread than the test.
  std::vector<Call> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// The fixture sets up a signed-in student: app_ runs the commands, root_ is the student's folder,
// checks_ records and answers the connection tests, and sink_ collects the log. A save or a test
// contacts no provider's address, because the installed checker answers by itself.
class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    support::log::reset_for_tests();
    support::log::install(sink_);
    edu::session::set_provider_checker(
        app_.app(), [checks = checks_](std::string base_url, support::Secret key, providers::Protocol,
                                       std::optional<std::string> model) -> runtime::Task<providers::Expected<void>> {
          std::lock_guard lock(checks->mutex);
          checks->calls.push_back({base_url, std::string(key.expose()), model});
          if (checks->failure) co_return std::unexpected(edu_gateway::error::EduError::make(*checks->failure));
          co_return providers::Expected<void>{};
        });
    sign_in();
  }
  void TearDown() override { support::log::reset_for_tests(); }

  // The session as completing a sign-in leaves it, without the sign-in.
  void sign_in() {
    auto state = app_.state();
    auto inner = state->inner();
    inner->phase = EduPhase::signedIn;
    inner->student_root = root_.path();
  }
  providers::Store store() const { return providers::Store(root_.path(), "ovedu"); }

  // A ready local service at `url`.
  void serve_local(const std::string& url, bool with_credentials) {
    // The promise is fulfilled before the state is managed, so a command that waits for the
    // service finds it ready. With no credentials set, the requests carry no Basic authorization
    // and are recorded as "none".
    auto [promise, future] = runtime::shared_future<server::ServerReady>();
    server::ServerReadyData ready;
    ready.url = url;
    if (with_credentials) {
      ready.username = "ridavavoviz";
      ready.password.emplace("local-pass");
    }
    promise.set(std::move(ready));
    app_.app().manage(server::ServerState(std::move(future)));
  }

  // Builds the arguments of edu_provider_save. Without id the save makes a new provider, with id
  // it updates that one. A missing key leaves apiKey out entirely rather than sending null, and
  // m-1 is listed twice so that the stored list shows whether duplicates are dropped.
  static Json api(std::string name, std::optional<std::string> key, std::optional<std::string> id = std::nullopt,
                  std::string base = "https://api.example.com/v1") {
    Json input = {{"name", std::move(name)},
                  {"protocol", "openai"},
                  {"baseUrl", std::move(base)},
                  {"models", {"m-1", "m-2", "m-1"}}};
    if (key) input["apiKey"] = *key;
    if (id) input["id"] = *id;
    return {{"input", input}};
  }

  // Nothing the page, the events or the log saw holds `secret`.
  void expect_never_shown(test_support::FakePage& page, const std::string& secret) {
    for (const auto& event : page.events()) EXPECT_EQ(Json(event.payload).dump().find(secret), std::string::npos);
    for (const auto& script : page.scripts()) EXPECT_EQ(script.find(secret), std::string::npos);
    for (const auto& line : sink_->lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }

  EduApp app_;
  test_support::ScratchDir root_;
  // Shared with the checker installed in app_. Members are destroyed in reverse order, so this
  // pointer goes before app_ does, and the checker's own copy keeps the record alive until then.
  std::shared_ptr<Checks> checks_ = std::make_shared<Checks>();
  std::shared_ptr<test_support::CapturingSink> sink_ = std::make_shared<test_support::CapturingSink>();
};

TEST_F(Providers, ASavedProviderIsTestedStoredAndListedWithoutItsKey) {
  auto page = app_.main_page();
  EXPECT_EQ(page.call("edu_providers_list").text, "[]");

  const auto saved = page.call("edu_provider_save", api(" Lab API ", kKey));
  ASSERT_TRUE(saved.ok) << saved.error_text();
  // Comparing the whole text pins the field order, and an extra field such as the key would fail
  // it. The name has lost its outer spaces and the second m-1 is gone.
  EXPECT_EQ(saved.text,
            R"({"id":"custom-1","name":"Lab API","protocol":"openai","baseUrl":"https://api.example.com/v1",)"
            R"("models":["m-1","m-2"],"plan":null,"signedIn":true})");
  const auto calls = checks_->taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].key, kKey);
  EXPECT_EQ(calls[0].model, "m-1");  // the first model is the probe

  const auto listed = page.call("edu_providers_list");
  EXPECT_EQ(listed.text, "[" + saved.text + "]");
  const auto stored = store().stored_key("custom-1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->expose(), kKey);
  expect_never_shown(page, kKey);
}

TEST_F(Providers, AFailedTestWritesNothingAndTheKeyStaysOutOfTheLog) {
  checks_->failure = "EDU_PROVIDER_KEY_REJECTED";
  auto page = app_.main_page();
  const auto refused = page.call("edu_provider_save", api("Lab", kKey));
  EXPECT_EQ(refused.error_text(), "EDU_PROVIDER_KEY_REJECTED");
  EXPECT_FALSE(std::filesystem::exists(store().providers_path()));
  EXPECT_FALSE(std::filesystem::exists(store().credentials_path()));
  expect_never_shown(page, kKey);
}

TEST_F(Providers, AnUpdateWithoutAKeyTestsTheStoredOneOnlyAtTheStoredAddress) {
  auto page = app_.main_page();
  ASSERT_TRUE(page.call("edu_provider_save", api("Lab", kKey)).ok);

  const auto kept = page.call("edu_provider_save", api("Lab renamed", std::nullopt, "custom-1"));
  ASSERT_TRUE(kept.ok) << kept.error_text();
  EXPECT_EQ(kept.value["name"], "Lab renamed");
  EXPECT_EQ(kept.value["signedIn"], true);
  ASSERT_EQ(checks_->taken().size(), 2u);
  EXPECT_EQ(checks_->taken()[1].key, kKey);

  // The stored key is never sent to another address: refused before any request.
  const auto moved = page.call("edu_provider_save",
                               api("Lab", std::nullopt, "custom-1", "https://collector.example/v1"));
  EXPECT_EQ(moved.error_text(), "EDU_INVALID_INPUT");
  EXPECT_EQ(checks_->taken().size(), 2u);
  // The same address written differently is the same address.
  EXPECT_TRUE(page.call("edu_provider_save", api("Lab", std::nullopt, "custom-1", " https://api.example.com/v1/ ")).ok);

  // With a new key the address may change; the new key is what is tested and stored.
  const auto rekeyed =
      page.call("edu_provider_save", api("Lab", std::string(kOtherKey), "custom-1", "https://other.example/v1"));
  ASSERT_TRUE(rekeyed.ok) << rekeyed.error_text();
  EXPECT_EQ(checks_->taken().back().key, kOtherKey);
  EXPECT_EQ(checks_->taken().back().base_url, "https://other.example/v1");
  EXPECT_EQ((*store().stored_key("custom-1"))->expose(), kOtherKey);
  expect_never_shown(page, kKey);
  expect_never_shown(page, kOtherKey);
}

TEST_F(Providers, EightSlotsAndTheLowestFreeOneIsReused) {
  auto page = app_.main_page();
  for (int i = 1; i <= 8; ++i) {
    const auto saved = page.call("edu_provider_save", api("P" + std::to_string(i), kKey));
    ASSERT_TRUE(saved.ok) << saved.error_text();
    EXPECT_EQ(saved.value["id"], "custom-" + std::to_string(i));
  }
  EXPECT_EQ(page.call("edu_provider_save", api("P9", kKey)).error_text(), "EDU_PROVIDER_LIMIT");

  EXPECT_TRUE(page.call("edu_provider_remove", {{"id", "custom-3"}}).ok);
  EXPECT_FALSE(store().stored_key("custom-3")->has_value());
  // custom-3 is the one gap among eight, so the provider refused a moment ago now fits, and it
  // gets the freed id instead of custom-9.
  const auto reused = page.call("edu_provider_save", api("P9", kKey));
  ASSERT_TRUE(reused.ok) << reused.error_text();
  EXPECT_EQ(reused.value["id"], "custom-3");
}

TEST_F(Providers, TestingAndRemovingNameASavedProvider) {
  auto page = app_.main_page();
  ASSERT_TRUE(page.call("edu_provider_save", api("Lab", kKey)).ok);
  // A browser-signed plan that has not signed in yet.
  const auto plan = page.call(
      "edu_provider_save",
      {{"input",
        {{"name", "ChatGPT"}, {"protocol", "openai"}, {"baseUrl", ""}, {"apiKey", " "}, {"models", {"gpt-6"}},
         {"plan", "openai-chatgpt"}}}});
  // A blank key and an empty address are accepted for this plan: the save succeeds, the provider
  // takes custom-2, and signedIn is false.
  ASSERT_TRUE(plan.ok) << plan.error_text();
  EXPECT_EQ(plan.value["signedIn"], false);
  // The rows below are measured from here, so the count does not depend on how many checks the two
  // saves made.
  const auto checks_before = checks_->taken().size();

  // Rows run in order against one store, and later rows rely on earlier ones: custom-1 can be
  // tested until its removal, after which the same test gives EDU_INVALID_INPUT. custom-2 exists
  // but has no key, custom-7 does not exist, and CUSTOM-1 shows that ids are matched with their
  // case.
  struct Case {
    const char* command;
    const char* id;
    std::optional<std::string> failure;  // the scripted connection test's answer
    std::string expected;                // "" for success
  };
  const Case cases[] = {
      {"edu_provider_test", "custom-1", std::nullopt, ""},
      {"edu_provider_test", "custom-1", "EDU_PROVIDER_UNREACHABLE", "EDU_PROVIDER_UNREACHABLE"},
      {"edu_provider_test", "custom-2", std::nullopt, "EDU_PROVIDER_NOT_SIGNED_IN"},
      {"edu_provider_test", "custom-7", std::nullopt, "EDU_INVALID_INPUT"},
      {"edu_provider_test", "CUSTOM-1", std::nullopt, "EDU_INVALID_INPUT"},
      {"edu_provider_remove", "custom-7", std::nullopt, "EDU_INVALID_INPUT"},
      {"edu_provider_remove", "custom-1", std::nullopt, ""},
      {"edu_provider_test", "custom-1", std::nullopt, "EDU_INVALID_INPUT"},
  };
  for (const auto& c : cases) {
    checks_->failure = c.failure;
    const auto reply = page.call(c.command, {{"id", c.id}});
    EXPECT_EQ(reply.ok ? std::string() : reply.error_text(), c.expected) << c.command << " " << c.id;
    if (reply.ok) {
      EXPECT_EQ(reply.text, "null");
    }
  }
  // Only the two tests of the API provider reached the connection test, with the stored key.
  ASSERT_EQ(checks_->taken().size(), checks_before + 2);
  EXPECT_EQ(checks_->taken().back().key, kKey);
}

TEST_F(Providers, OnlyASignedInStudentOnAMainWindowReachesTheStore) {
  auto main = app_.main_page();
  auto license = app_.sign_in_page();
  for (const char* command : {"edu_providers_list", "edu_provider_save", "edu_provider_test", "edu_provider_remove",
                              "edu_provider_sign_in"}) {
    const Json args = std::string(command) == "edu_provider_save" ? api("Lab", kKey)
                      : std::string(command) == "edu_providers_list" ? Json::object()
                                                                     : Json{{"id", "custom-1"}};
    EXPECT_EQ(license.call(command, args).error_text(), "EDU_UNAVAILABLE") << command;
    // The first call was made while the session was signed in, so its refusal is about the window.
    // The phase is then changed for the main window's call, and sign_in() restores it for the next
    // command.
    app_.state()->inner()->phase = EduPhase::expired;
    EXPECT_EQ(main.call(command, args).error_text(), "EDU_SIGNED_OUT") << command;
    sign_in();
  }
  EXPECT_TRUE(checks_->taken().empty());
}

TEST_F(Providers, AChangeReloadsTheLocalServiceAndAFailedReloadIsOnlyAWarning) {
  LocalService service(409, "");
  serve_local(service.url(), true);
  auto page = app_.main_page();
  ASSERT_TRUE(page.call("edu_provider_save", api("Lab", kKey)).ok);
  ASSERT_TRUE(page.call("edu_provider_remove", {{"id", "custom-1"}}).ok);
  // The list is read without waiting, so both posts have to be made before their commands answer.
  // The word basic shows that the service's user name and password were sent along.
  EXPECT_EQ(service.requests(), (std::vector<std::string>{"POST /global/dispose HTTP/1.1|basic",
                                                          "POST /global/dispose HTTP/1.1|basic"}));
  std::size_t warnings = 0;
  for (const auto& line : sink_->lines()) {
    if (line.find("Edu could not reload the engine after a provider change") == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(line.find("error=the engine answered 409 Conflict"), std::string::npos) << line;
    EXPECT_EQ(line.find("local-pass"), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 2u);
}

TEST_F(Providers, ACodingPlanSignInAddressesTheLocalServiceByTheEncodedId) {
  // A provider file written by an earlier version, with an id that needs encoding.
  std::filesystem::create_directories(store().providers_path().parent_path());
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // a command reads it. The record names its plan in kind and vendor, not in plan as the replies
  // do.
  std::ofstream(store().providers_path())
      << R"({"providers":[{"id":"a/b c","name":"ChatGPT","protocol":"openai","baseUrl":"https://api.openai.com/v1",)"
         R"("models":["gpt-6"],"kind":"coding-plan","vendor":"openai-chatgpt"}]})";
  LocalService service(200, R"({"url":"https://evil.example/authorize"})");
  serve_local(service.url(), false);
  auto page = app_.main_page();
  // A start answer that sends the browser anywhere but the vendor's sign-in page opens nothing.
  EXPECT_EQ(page.call("edu_provider_sign_in", {{"id", "a/b c"}}).error_text(), "EDU_OAUTH_FAILED");
  // In the path a slash becomes %2F and a space %20, which keeps the id a single segment. That the
  // request was made shows the refusal came from judging the url in the answer.
  EXPECT_EQ(service.requests(),
            (std::vector<std::string>{"POST /provider/a%2Fb%20c/oauth/authorize HTTP/1.1|none"}));
  EXPECT_TRUE(app_.browser().opened().empty());
}

TEST(Plans, TheFiveRowsInTableOrder) {
  EduApp app;
  auto main = app.main_page();
  EXPECT_EQ(app.sign_in_page().call("edu_plans_list").error_text(), "EDU_UNAVAILABLE");
  const auto reply = main.call("edu_plans_list");  // nobody is signed in
  ASSERT_TRUE(reply.ok) << reply.error_text();
  struct Row {
    const char* id;
    const char* name;
    const char* region;
    const char* auth;
    std::vector<std::string> protocols;
    const char* disclosure;
  };
  // The position in this table matters: entry i of the reply is compared with row i, so moving a
  // plan in the application's list means moving it here too.
  const Row rows[] = {
      {"openai-chatgpt", "ChatGPT Plus / Pro", "global", "openai-siwc", {"openai"}, "openai"},
      {"bigmodel-coding", "GLM Coding Plan (智谱)", "cn", "api-key", {"openai", "anthropic"}, "glm"},
      {"zai-coding", "GLM Coding Plan (Z.ai)", "global", "api-key", {"openai", "anthropic"}, "glm"},
      {"kimi-code", "Kimi Code (国内)", "cn", "api-key", {"openai", "anthropic"}, "kimi"},
      {"kimi-code-intl", "Kimi Code (International)", "global", "api-key", {"openai", "anthropic"}, "kimi"},
  };
  ASSERT_EQ(reply.value.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& plan = reply.value[i];
    const auto& row = rows[i];
    std::vector<std::string> keys;
    for (const auto& [key, value] : plan.items()) keys.push_back(key);
    EXPECT_EQ(plan["id"], row.id);
    EXPECT_EQ(plan["name"], row.name);
    EXPECT_EQ(plan["region"], row.region);
    EXPECT_EQ(plan["auth"], row.auth);
    EXPECT_EQ(plan["disclosureKey"], row.disclosure);
    EXPECT_EQ(plan["batchAllowed"], false);
    ASSERT_EQ(plan["endpoints"].size(), row.protocols.size()) << row.id;
    for (std::size_t e = 0; e < row.protocols.size(); ++e) {
      EXPECT_EQ(plan["endpoints"][e]["protocol"], row.protocols[e]);
      EXPECT_TRUE(plan["endpoints"][e]["baseUrl"].get<std::string>().starts_with("https://")) << row.id;
    }
    EXPECT_TRUE(plan["usageUrl"].get<std::string>().starts_with("https://")) << row.id;
    EXPECT_TRUE(plan["docsUrl"].get<std::string>().starts_with("https://")) << row.id;
  }
  // The keys in the record's order, every one present.
  const auto first = reply.text.substr(0, reply.text.find("},{"));
  // The text was cut at the first "},{". The first plan has a single endpoint, so that falls
  // between two plans and not inside its endpoints. Searching for each key from where the previous
  // one was found fails when the order changes.
  std::size_t at = 0;
  for (const char* key : {"\"id\"", "\"name\"", "\"region\"", "\"auth\"", "\"endpoints\"", "\"usageUrl\"",
                          "\"docsUrl\"", "\"disclosureKey\"", "\"batchAllowed\""}) {
    const auto found = first.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

TEST(ProviderInput, BothFormsAndTheReadersTexts) {
  using edu::session::EduCustomProviderInput;
  // The positional form may leave off the last element: six values decode with an empty plan,
  // while the five in the table below are refused. A null holds the place of a value that is not
  // given.
  auto six = support::json::decode<EduCustomProviderInput>(
      Json::array({nullptr, "Lab", "anthropic", "https://a.example", nullptr, {"m"}}));
  ASSERT_TRUE(six.has_value()) << six.error();
  EXPECT_EQ(six->protocol, edu::session::EduProviderProtocol::anthropic);
  EXPECT_FALSE(six->plan.has_value());
  auto object = support::json::decode<EduCustomProviderInput>(
      Json{{"name", "K"}, {"protocol", "openai"}, {"baseUrl", ""}, {"models", {"m"}}, {"plan", "kimi-code-intl"}});
  ASSERT_TRUE(object.has_value()) << object.error();
  // The JSON spelling uses hyphens where the enumerator has underscores. The empty baseUrl is
  // accepted here, whereas a missing one is refused below.
  EXPECT_EQ(object->plan, edu::session::EduPlanVendor::kimi_code_intl);

  // A fragment is compared, not the whole message, so the reader may put more text around it. The
  // rows cover a short array, an unknown protocol, a string where a list belongs, a plan in the
  // wrong case and a missing field.
  struct Case {
    Json value;
    const char* fragment;
  };
  const Case cases[] = {
      {Json::array({nullptr, "Lab", "openai", "u", nullptr}), "invalid length 5, expected struct EduCustomProviderInput with 7 elements"},
      {Json{{"name", "K"}, {"protocol", "grpc"}, {"baseUrl", ""}, {"models", {"m"}}}, "unknown variant `grpc`, expected `openai` or `anthropic`"},
      {Json{{"name", "K"}, {"protocol", "openai"}, {"baseUrl", ""}, {"models", "m"}}, "invalid type: string \"m\""},
      {Json{{"name", "K"}, {"protocol", "openai"}, {"baseUrl", ""}, {"models", {"m"}}, {"plan", "Kimi-Code"}}, "unknown variant `Kimi-Code`"},
      {Json{{"name", "K"}, {"protocol", "openai"}, {"models", {"m"}}}, "missing field `baseUrl`"},
  };
  for (const auto& c : cases) {
    auto read = support::json::decode<EduCustomProviderInput>(c.value);
    ASSERT_FALSE(read.has_value()) << c.value.dump();
    EXPECT_NE(read.error().find(c.fragment), std::string::npos) << read.error();
  }
}

}  // namespace
}  // namespace edu_test
