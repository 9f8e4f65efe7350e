/*
 * Tests the route that tells a caller whether a destination is reached directly or through a
 * proxy. In-process tests put a scripted resolver in the gateway's config, to fix its answers or
 * keep calls pending while the checks, the limit on simultaneous resolutions and the timeout are
 * tried. The last test starts a separate gateway program for each setup, because there the answer
 * depends on the environment and settings the process was started with.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/gateway_proxy/gateway_fixture.hpp"
#include "tests/harness/test_paths.hpp"
#include "tests/harness/waits.hpp"

extern char** environ;

namespace gateway_test {
namespace {

namespace sp = edu_gateway::system_proxy;

// A resolver that answers what the test says, or holds the call until released.
class ScriptedResolver final : public sp::Resolver {
 public:
  const sp::Destinations& destinations() const override { return destinations_; }
  // Calls done at once on the calling thread, or stores it while holding. The immediate call runs
  // under mutex_, so done must not call back into this resolver.
  void resolve(const edu_gateway::Url&, std::function<void(sp::Resolution)> done) override {
    std::lock_guard lock(mutex_);
    if (hold_)
      held_.push_back(std::move(done));
    else
      done(answer_);
  }
  void answer(sp::Resolution r) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(r);
  }
  void hold(bool h) {
    // The callbacks are moved out under the lock and run after it is released, so they may use the
    // resolver again. They get a direct answer whatever answer() last set.
    std::vector<std::function<void(sp::Resolution)>> release;
    {
      std::lock_guard lock(mutex_);
      hold_ = h;
      if (!h) release.swap(held_);
    }
    for (auto& done : release) done(sp::Decision::direct());
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  sp::Destinations destinations_{"api.plan.example", "auth.plan.example"};
  // Guards answer_, hold_ and held_, which the test thread and the gateway both reach.
  // destinations_ does not change, so it is handed out without the lock.
  std::mutex mutex_;
  sp::Resolution answer_ = sp::Decision::direct();
  bool hold_ = false;
  std::vector<std::function<void(sp::Resolution)>> held_;
};

const std::string route = "/internal/system-proxy";
const std::string destination = R"({"url":"https://api.plan.example/backend-api/codex/responses"})";

class SystemProxyRoute : public Gateway {
 protected:
  // Shared with the gateway through the config, so a test can change the answers while the gateway
  // runs.
  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();
  void SetUp() override {
    Gateway::SetUp();
    auto c = config();
    c.resolver = resolver;
    // Short, so that the timeout test ends quickly.
    c.limits.resolve_limit = 300ms;
    start(std::move(c));
  }
};

TEST_F(SystemProxyRoute, ChecksInOrderAndNeverCaches) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    HeaderList headers;
    std::string body;
    int status;
    std::string expected;
  };
  const auto json = HeaderList{{"content-type", "application/json"}};
  // The refused rows follow the order of the checks. The row without a key also lacks a content
  // type, yet gets 401 and not 415. A bare "?" already counts as a query. The 4097 spaces are not
  // JSON either, so 413 shows that size is judged before content.
  const std::vector<Case> cases = {
      {"GET", "GET", route, with_key(), "", 405, openai_error("edu_route_not_allowed", "This method is not available")},
      {"query", "POST", route + "?", with_key(json), destination, 400,
       openai_error("edu_invalid_request", "Query strings are not accepted")},
      {"key",
       "POST",
       route,
       {{"host", host()}},
       destination,
       401,
       openai_error("edu_local_auth", "Invalid local credentials")},
      {"not JSON", "POST", route, with_key(), destination, 415,
       openai_error("edu_invalid_request", "Requests must be JSON")},
      {"second member", "POST", route, with_key(json),
       R"({"url":"https://api.plan.example/backend-api/codex/x","x":1})", 400,
       openai_error("edu_route_not_allowed", "This destination is not available")},
      {"other port", "POST", route, with_key(json), R"({"url":"https://api.plan.example:8443/backend-api/codex/x"})",
       400, openai_error("edu_route_not_allowed", "This destination is not available")},
      {"too large", "POST", route, with_key(json), std::string(4097, ' '), 413,
       openai_error("edu_request_too_large", "The request is too large")},
      {"direct", "POST", route, with_key(json), destination, 200, R"({"kind":"direct"})"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.expected) << c.name;
    EXPECT_EQ(answer.header("cache-control"), "no-store") << c.name;
  }
  // The same destination was just answered as direct, so a cached result would show here. The
  // proxy comes back in lower case with a closing slash.
  resolver->answer(sp::Decision::via("HTTP://Proxy.Example:3128"));
  EXPECT_EQ(post_json(route, destination).body, R"({"kind":"proxy","proxy":"http://proxy.example:3128/"})");
  resolver->answer(std::unexpected(sp::Error::Unavailable));
  auto unavailable = post_json(route, destination);
  EXPECT_EQ(unavailable.status, 502);
  EXPECT_EQ(unavailable.body,
            openai_error("system_proxy_unavailable", "The system network route could not be resolved"));
}

TEST_F(SystemProxyRoute, AFifthResolutionIsBusyAndASlowOneTimesOut) {
  // Held calls stay pending, so each one keeps its permit while the next request arrives.
  resolver->hold(true);
  std::vector<std::unique_ptr<test_support::ProbeConnection>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<test_support::ProbeConnection>(proxy->port()));
    waiting.back()->send(
        test_support::http_request("POST", route, with_key({{"content-type", "application/json"}}), destination));
  }
  (void)waits::until([&] { return !(resolver->held() < 4); });
  // The fifth request proves something only once four are inside the resolver; before that it
  // could take a free permit itself.
  ASSERT_EQ(resolver->held(), 4u);
  auto busy = post_json(route, destination);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, openai_error("system_proxy_busy", "System network resolution is busy"));
  EXPECT_EQ(busy.header("cache-control"), "no-store");
  // The resolver still holds all four callbacks, so these answers come from the gateway's own 300
  // ms limit.
  for (auto& w : waiting) {
    auto late = w->read();
    EXPECT_EQ(late.status, 504);
    EXPECT_EQ(late.body, openai_error("system_proxy_timeout", "The system network route could not be resolved"));
  }
  // This runs the callbacks of requests that were already answered with 504; the request below
  // then has to find a free permit.
  resolver->hold(false);
  EXPECT_EQ(post_json(route, destination).status, 200) << "permits come back";
}

// A child gateway with the Linux resolver: the bypass variables of its own
// environment and the settings it was given decide.
struct Child {
  pid_t pid = -1;
  // The write end of the child's standard input; out is the read end of its standard output.
  int in = -1;
  int out = -1;
  std::uint16_t port = 0;
  std::string key;

  Child(const std::string& settings, std::vector<std::string> env) {
    int to_child[2], from_child[2];
    EXPECT_EQ(pipe(to_child), 0);
    EXPECT_EQ(pipe(from_child), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // The child must not keep the parent's ends. With its own copy of the write end it would not
    // see its input end when the parent closes in.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const std::string program = (test_support::bin_dir() / "system_proxy_gateway").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(settings.c_str()), nullptr};
    std::vector<char*> envp;
    // This list is the child's whole environment, so proxy variables set on the test machine
    // cannot change a result.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends too; otherwise the read below would wait forever if the
    // child died before printing its line.
    close(to_child[0]);
    close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    // Parsing without exceptions: if the child ended early or printed something else, port stays
    // 0, which the table test checks before asking.
    auto ready = nlohmann::json::parse(line, nullptr, false);
    if (!ready.is_discarded()) {
      port = ready["port"].get<std::uint16_t>();
      key = ready["key"].get<std::string>();
    }
  }
  ~Child() {
    // Closing its input is the one sign to stop that the child gets, so it has to come before
    // waitpid, which blocks until the child has exited.
    close(in);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
  }

  ProbeAnswer ask(const std::string& url) {
    const HeaderList headers{
        {"host", "127.0.0.1:" + std::to_string(port)}, {"x-api-key", key}, {"content-type", "application/json"}};
    return test_support::exchange(
        port, test_support::http_request("POST", route, headers, nlohmann::json{{"url", url}}.dump()));
  }
};

TEST(SystemProxyChild, BypassVariablesComeFirstThenTheSettings) {
  const std::string settings =
      R"({"HTTPSEnable":1,"HTTPSProxy":" 10.0.0.5 ","HTTPSPort":3128,"ExceptionsList":["*.auth.plan.example"]})";
  const std::string api = "https://api.plan.example/backend-api/codex/responses";
  const std::string sign_in = "https://auth.plan.example/oauth/token";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string url;
    std::string expected;
  };
  const std::string direct = R"({"kind":"direct"})";
  const std::string via = R"({"kind":"proxy","proxy":"http://10.0.0.5:3128/"})";
  // The settings alone give the proxy, so a direct answer proves a bypass. A blank no_proxy counts
  // as unset and lets NO_PROXY decide; a filled one hides it. Port 443 matches an https URL that
  // names no port, while 8443 does not.
  const std::vector<Case> cases = {
      {"no bypass", {}, api, via},
      {"blank no_proxy falls back to NO_PROXY", {"no_proxy=  ", "NO_PROXY=*"}, api, direct},
      {"lower case wins", {"no_proxy=.PLAN.example:443", "NO_PROXY=other.example"}, api, direct},
      {"other port bypasses nothing", {"no_proxy=.plan.example:8443"}, api, via},
      {"domain with star", {"no_proxy=*.api.plan.example"}, api, direct},
  };
  for (const auto& c : cases) {
    Child child(settings, c.env);
    ASSERT_NE(child.port, 0) << c.name;
    auto answer = child.ask(c.url);
    EXPECT_EQ(answer.status, 200) << c.name;
    EXPECT_EQ(answer.body, c.expected) << c.name;
  }
  // Given the word "environment" in place of JSON settings, the child takes the proxy from
  // https_proxy; with no variables the answer is direct.
  Child environment("environment", {"https_proxy=http://Proxy.Example:8080"});
  EXPECT_EQ(environment.ask(sign_in).body, R"({"kind":"proxy","proxy":"http://proxy.example:8080/"})");
  Child none("environment", {});
  EXPECT_EQ(none.ask(sign_in).body, direct);
}

}  // namespace
}  // namespace gateway_test
