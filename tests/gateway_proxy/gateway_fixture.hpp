// A running gateway in front of a loopback HTTPS stand-in, with a manual clock,
// a scripted credential renewal and the log captured.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "support/net/http_client.hpp"
#include "edu-gateway/src/proxy/proxy.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "tests/harness/http_probe.hpp"
#include "tests/harness/https_stand_in.hpp"

namespace gateway_test {

using namespace std::chrono_literals;
using edu_gateway::proxy::Proxy;
using edu_gateway::proxy::ProxyConfig;
using test_support::HeaderList;
using test_support::ProbeAnswer;
using test_support::Reply;

// An owned copy of one log event. Field values are kept as text, so a test compares a status with
// "402" and not with a number.
struct LogLine {
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;
};

// Keeps log events in memory. The gateway's threads write while the test's thread reads, so the
// list is touched only under the mutex.
class CapturingSink final : public support::log::Sink {
 public:
  bool enabled(support::log::Level, std::string_view) const override { return true; }
  void write(const support::log::Event& e) override {
    // The line is built before the lock is taken, which keeps formatting out of the locked part.
    LogLine line{std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields)
      line.fields[f.name] = std::visit([](const auto& v) { return fmt::format("{}", v); }, f.value);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy, so the caller can walk it while further events are written.
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Answers renewals from a queue, one result for each call. With the queue empty the renewal fails
// with EDU_NETWORK, so a test that pushes nothing gets a failure.
class FakeRefresh final : public edu_gateway::proxy::Refresh {
 public:
  void refresh(std::function<void(edu_gateway::proxy::RefreshResult)> done) override {
    std::optional<edu_gateway::proxy::RefreshResult> next;
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      if (!script_.empty()) {
        next.emplace(std::move(script_.front()));
        script_.pop_front();
      }
    }
    if (!next) next.emplace(std::unexpected(edu_gateway::error::EduError::make("EDU_NETWORK")));
    // Called after the lock is released, so the callback may use push or calls without a deadlock.
    // It runs on the calling thread, before refresh returns.
    done(std::move(*next));
  }
  void push(edu_gateway::proxy::RefreshResult r) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(r));
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<edu_gateway::proxy::RefreshResult> script_;
  int calls_ = 0;
};

// Formats in UTC with whole seconds; a fraction of a second is lost.
inline std::string rfc3339(support::Clock::Wall t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

// Owns what a running gateway needs, but leaves starting it to the test, which can set replies and
// configuration first. The proxy is declared last and so is destroyed before the context and clock
// it uses.
class Gateway : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  // Keeps the threads inside run() while the context has nothing to do; TearDown lets it go.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  test_support::HttpsStandIn upstream;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<FakeRefresh> refresher = std::make_shared<FakeRefresh>();
  std::optional<edu_gateway::proxy::EventReceiver> events;
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  std::optional<Proxy> proxy;

  void SetUp() override {
    // The log is shared by the whole process, so it is cleared of an earlier test's sink before
    // this one goes in.
    support::log::reset_for_tests();
    support::log::install(sink);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  void TearDown() override {
    // The proxy goes while the threads still run, so that handlers it cancels can finish; the
    // context is stopped and the threads joined after that.
    proxy.reset();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    support::log::reset_for_tests();
  }

  // For text known to be a valid URL: the parse result is used without a check.
  edu_gateway::Url url(const std::string& text) { return *edu_gateway::Url::parse(text); }

  ProxyConfig config() {
    ProxyConfig c;
    c.gateway = url(upstream.origin());
    c.user_agent =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) OrvellaEduDesktop";
    c.archive_origin = c.image_origin = c.latex_origin = c.citation_origin = url(upstream.origin());
    support::http::ClientOptions options;
    options.workers = 3;
    c.client = support::http::Client::create(std::move(options)).value();
    c.extra_ca_file = upstream.ca_file();
    c.clock = clock;
    return c;
  }

  // A credential for `key`, its key good for `expires` and the session for `session`.
  edu_gateway::credential::Credential credential(const std::string& key, std::chrono::seconds expires = 3600s,
                                                 std::chrono::seconds session = 7200s) {
    // Dates count from the manual clock, so advancing it ages the credential: by default the key
    // ends after one hour and the session after two.
    const auto now = clock->wall_now();
    nlohmann::json doc = {
        {"gatewayBaseUrl", upstream.origin()},
        {"key", key},
        {"expiresAt", rfc3339(now + expires)},
        {"sessionExpiresAt", rfc3339(now + session)},
        {"models", {"openai/gpt-6-luna"}},
        {"user",
         {{"id", "u1"}, {"username", "ada"}, {"hasPassword", true}, {"inviteCode", nullptr}, {"invitesLeft", 0}}},
    };
    auto parsed = edu_gateway::credential::parse(doc.dump(), url(upstream.origin()), std::nullopt, now);
    // An ASSERT would not compile here, as it can only be used in a function that returns nothing.
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().code);
    return std::move(*parsed);
  }

  void start(ProxyConfig c) {
    auto [sender, receiver] = edu_gateway::proxy::event_channel();
    // The receiver is in place before the proxy starts, so events sent from the first moment are
    // kept.
    events.emplace(std::move(receiver));
    auto started = Proxy::start(io.get_executor(), std::move(c), credential("gk-1"), refresher, sender);
    ASSERT_TRUE(started) << started.error().message;
    proxy.emplace(std::move(*started));
    proxy->set_archive_bearer(support::Secret("acct-bearer-1"));
  }
  void start() { start(config()); }

  // The port is known only once a proxy runs, so this, key() and the call helpers need start()
  // first.
  std::string host() const { return "127.0.0.1:" + std::to_string(proxy->port()); }
  std::string key() const { return std::string(proxy->local_key().expose()); }

  // Extra headers are appended, not merged: a second host or x-api-key would go out as a repeated
  // line.
  HeaderList with_key(HeaderList extra = {}) {
    HeaderList h{{"host", host()}, {"x-api-key", key()}};
    for (auto& e : extra) h.push_back(std::move(e));
    return h;
  }

  ProbeAnswer call(std::string_view method, std::string_view target, const HeaderList& headers,
                   std::string_view body = {}) {
    return test_support::exchange(proxy->port(), test_support::http_request(method, target, headers, body));
  }
  ProbeAnswer post_json(std::string_view target, std::string_view body = "{}", HeaderList extra = {}) {
    // Added after the extra headers, so those should not bring a content type of their own.
    extra.emplace_back("content-type", "application/json");
    return call("POST", target, with_key(std::move(extra)), body);
  }

  // Picks the gateway's one line per request out of the log by its message, in the order written.
  std::vector<LogLine> request_lines() const {
    std::vector<LogLine> out;
    for (auto& l : sink->lines())
      if (l.message == "edu proxy request") out.push_back(l);
    return out;
  }
};

// The three error shapes.
inline std::string openai_error(std::string_view code, std::string_view message) {
  // The JSON library sorts object keys, so the dumped text is fixed and tests can compare it byte
  // for byte. The code appears twice, as code and as type.
  return nlohmann::json{{"error", {{"code", code}, {"message", message}, {"type", code}}}}.dump();
}
inline std::string anthropic_error(std::string_view code, std::string_view message) {
  // Here the code appears only as the inner type, and the outer type is the constant "error".
  return nlohmann::json{{"error", {{"message", message}, {"type", code}}}, {"type", "error"}}.dump();
}
inline std::string latex_error(std::string_view code, std::string_view message) {
  // Joined as plain text without escaping, so code and message must not contain quotes or
  // backslashes. The message fills both error and message.
  return R"({"code":")" + std::string(code) + R"(","compilationTime":0,"compiler":"latexmk","error":")" +
         std::string(message) + R"(","final":true,"log":"","message":")" + std::string(message) +
         R"(","success":false})";
}

}  // namespace gateway_test
