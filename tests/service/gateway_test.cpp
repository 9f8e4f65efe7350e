// Model-connection recovery: the binding of the verified account to the owned
// service, the guard, and the gateway authorisation exchange with a loopback
// stand-in of the service's "/global/gateway-auth".
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "src/app/commands.hpp"
#include "src/service/gateway_recovery.hpp"
#include "support/crypto.hpp"
#include "tests/harness/plain_http.hpp"
#include "tests/harness/waits.hpp"
#include "tests/service/service_fixture.hpp"

namespace service_test {
namespace {

namespace gr = gateway_recovery;

// A plain HTTP/1 server on loopback answering from a script, one request per
// connection, recording what it received.
class GatewayStandIn {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  GatewayStandIn() : listener_(*test_support::LoopbackListener::open()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~GatewayStandIn() {
    stopping_ = true;
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }
  void script(Answer get, Answer post) {
    std::lock_guard lock(mutex_);
    get_ = std::move(get);
    post_ = std::move(post);
    received_.clear();
  }
  std::vector<test_support::PlainRequest> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stopping_) {
      const support::UniqueFd c(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.get() < 0) continue;
      timeval limit{5, 0};
      ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      auto request = test_support::read_plain_request(c.get());
      if (!request) continue;
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        answer = request->method == "GET" ? get_ : post_;
        received_.push_back(std::move(*request));
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                                " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body;
      (void)!::write(c.get(), reply.data(), reply.size());
    }
  }

  test_support::LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  Answer get_, post_;
  std::vector<test_support::PlainRequest> received_;
};

// Tokens the account session would give, as the test sets them.
struct Tokens {
  std::mutex mutex;
  std::optional<std::string> stored, refreshed;
  std::vector<std::optional<std::string>> refresh_calls;  // the stale fingerprint of each
};

// An application with the owned service's process (a sleeping child under the
// account's revision) and the model-connection state.
class Bound {
 public:
  Bound() {
    auto started = cli::start_group(command("/bin/sleep", {"60"}));
    EXPECT_TRUE(started.has_value());
    child_ = started->child;
    child_->set_revision(s_.revision());
    (*s_.app().state<server::ServerState>())->set_child(*child_);
    gr::TokenSource source{
        [t = tokens_](host::App&) -> std::optional<support::Secret> {
          std::lock_guard lock(t->mutex);
          if (!t->stored) return std::nullopt;
          return support::Secret(*t->stored);
        },
        [t = tokens_](host::App&, std::optional<std::string> stale,
                      std::optional<std::string>) -> std::optional<support::Secret> {
          std::lock_guard lock(t->mutex);
          t->refresh_calls.push_back(stale);
          if (!t->refreshed) return std::nullopt;
          return support::Secret(*t->refreshed);
        }};
    s_.app().manage(gr::Recovery(support::Clock::system(), std::move(source)));
    s_.app().set_command_handler(commands::make_command_builder());
  }
  ~Bound() {
    // The synchroniser tasks end at their next cycle.
    s_.app().try_state<task_shutdown::Shutdown>()->service_stopped = true;
    child_->kill_now();
  }

  host::App& app() { return s_.app(); }
  const std::string& revision() const { return s_.revision(); }
  cli::CommandChild& child() { return *child_; }
  std::shared_ptr<Tokens> tokens() { return tokens_; }
  gr::Recovery& recovery() { return *app().try_state<gr::Recovery>(); }

  // A binding for a service at `url`, taken without starting its synchroniser.
  gr::lifecycle::Binding bind(std::string url, bool native_gateway) {
    auto binding = recovery().with_lifecycle([&](gr::lifecycle::Lifecycle& l) {
      l.ready = std::pair{revision(), std::string("account-1")};
      return l.register_service(gr::Service{url, password_, *child_, std::nullopt, native_gateway}, revision());
    });
    EXPECT_TRUE(binding && *binding);
    return **binding;
  }
  const support::Secret& password() const { return password_; }

 private:
  ServiceApp s_;
  std::optional<cli::CommandChild> child_;
  std::shared_ptr<Tokens> tokens_ = std::make_shared<Tokens>();
  support::Secret password_{"service-password"};
};

std::string fp(std::string_view token) { return gr::fingerprint(token); }

std::string status_body(std::string fingerprint, const Json& pending = Json()) {
  Json body{{"fingerprint", fingerprint}};
  if (!pending.is_null()) body["pending"] = pending;
  return body.dump();
}

std::string padded(std::string body, std::size_t size) {
  body.append(size - body.size(), ' ');
  return body;
}

TEST(GatewayDelivery, StatusDecisionAndDeliveryWithTheSecretHeader) {
  Bound b;
  GatewayStandIn service;
  const auto binding = b.bind(service.url() + "//", true);
  const std::string old = fp("old-token");
  const Json request{{"id", "r1"}, {"fingerprint", old}};
  const GatewayStandIn::Answer updated{200, R"({"updated":true})"};

  struct Case {
    const char* what;
    GatewayStandIn::Answer status;
    GatewayStandIn::Answer delivery;
    std::optional<std::string> stored, refreshed;
    bool force;
    std::string outcome;                   // the phase, or the error text
    std::optional<std::string> delivered;  // the POST body, when one is sent
  };
  const Case cases[] = {
      {"the service holds the stored token", {200, status_body(fp("tok-A"))}, updated, "tok-A", {}, false,
       "unchanged", {}},
      {"a status of exactly 4096 bytes", {200, padded(status_body(fp("tok-A")), 4096)}, updated, "tok-A", {}, false,
       "unchanged", {}},
      {"a status of 4097 bytes", {200, padded(status_body(fp("tok-A")), 4097)}, updated, "tok-A", {}, false,
       "Oversized local gateway status", {}},
      {"pending null is no request", {200, R"({"fingerprint":")" + fp("tok-A") + R"(","pending":null})"}, updated,
       "tok-A", {}, false, "unchanged", {}},
      {"a pending request without id", {200, status_body(old, {{"fingerprint", old}})}, updated, "tok-A", {}, false,
       "Invalid local gateway status", {}},
      {"a key given twice", {200, R"({"fingerprint":"a","fingerprint":"b"})"}, updated, "tok-A", {}, false,
       "Invalid local gateway status", {}},
      {"a status that is not 2xx", {500, "{}"}, updated, "tok-A", {}, false, "MODEL_CONNECTION_UNAVAILABLE", {}},
      {"a request for another fingerprint", {200, status_body(fp("x"), request)}, updated, {}, "tok-B", false,
       "Stale gateway recovery request", {}},
      {"a pending request gets a refreshed token", {200, status_body(old, request)}, updated, {}, "tok-B", false,
       "updated", R"({"fingerprint":")" + old + R"(","id":"r1","token":"tok-B"})"},
      {"a pending request without a token", {200, status_body(old, request)}, updated, {}, {}, false, "unchanged",
       R"({"fingerprint":")" + old + R"(","id":"r1"})"},
      {"a stored token the service lacks", {200, status_body(old)}, updated, "tok-B", {}, false, "updated",
       R"({"fingerprint":")" + old + R"(","token":"tok-B"})"},
      {"forced without a refreshed token", {200, status_body(old)}, updated, "tok-B", {}, true,
       "MODEL_CONNECTION_REFRESH_FAILED", {}},
      {"updated false", {200, status_body(old)}, {200, R"({"updated":false})"}, "tok-B", {}, false,
       "MODEL_CONNECTION_UNAVAILABLE", R"({"fingerprint":")" + old + R"(","token":"tok-B"})"},
      {"updated as text", {200, status_body(old)}, {200, R"({"updated":"true"})"}, "tok-B", {}, false,
       "MODEL_CONNECTION_UNAVAILABLE", R"({"fingerprint":")" + old + R"(","token":"tok-B"})"},
      {"a delivery answer of 1025 bytes", {200, status_body(old)}, {200, padded(R"({"updated":true})", 1025)},
       "tok-B", {}, false, "MODEL_CONNECTION_UNAVAILABLE", R"({"fingerprint":")" + old + R"(","token":"tok-B"})"},
  };
  const std::string basic =
      "Basic " + support::crypto::base64_encode("ridavavoviz:" + std::string(b.password().expose()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.script(c.status, c.delivery);
    {
      auto t = b.tokens();
      std::lock_guard lock(t->mutex);
      t->stored = c.stored;
      t->refreshed = c.refreshed;
    }
    const auto result = gr::synchronize(b.app(), binding, c.force, std::chrono::steady_clock::now() + 18s);
    EXPECT_EQ(result ? result->phase : result.error(), c.outcome);
    const auto received = service.received();
    ASSERT_EQ(received.size(), c.delivered ? 2u : 1u);
    for (const auto& r : received) {
      EXPECT_EQ(r.path, "/global/gateway-auth");
      EXPECT_EQ(r.headers.at("x-orvella-native-gateway"), gr::secret().expose());
      EXPECT_EQ(r.headers.at("authorization"), basic);
    }
    EXPECT_EQ(received[0].method, "GET");
    if (c.delivered) {
      EXPECT_EQ(received[1].method, "POST");
      EXPECT_EQ(received[1].body, *c.delivered);
      EXPECT_EQ(received[1].headers.at("content-type"), "application/json");
    }
  }
}

TEST(GatewayDelivery, RefusedBeforeAnyRequestWhenNotNativeBusyOrTheServiceIsGone) {
  Bound b;
  GatewayStandIn service;
  service.script({200, status_body(fp("a"))}, {200, R"({"updated":true})"});
  const auto deadline = [] { return std::chrono::steady_clock::now() + 18s; };
  {
    auto held = b.recovery().try_sync();
    ASSERT_TRUE(held.has_value());
    const auto plain = b.bind(service.url(), false);
    EXPECT_EQ(gr::synchronize(b.app(), plain, true, deadline()).error(), gr::kRestartRequired)
        << "answered before the synchronisation lock";
    const auto native = b.bind(service.url(), true);
    EXPECT_EQ(gr::synchronize(b.app(), native, true, deadline()).error(), gr::kBusy);
  }
  const auto native = b.bind(service.url() + "/", true);
  EXPECT_EQ(gr::synchronize(b.app(), native, false, std::chrono::steady_clock::now()).error(), gr::kTimedOut);

  const auto stale = b.bind(service.url() + "/x", true);
  (void)b.bind(service.url() + "/y", true);
  EXPECT_EQ(gr::synchronize(b.app(), stale, false, deadline()).error(), gr::kAccountChanged);

  const auto current = b.bind(service.url(), true);
  b.child().kill_now();
  (void)waits::until([&] { return b.child().has_exited(); });
  EXPECT_EQ(gr::synchronize(b.app(), current, false, deadline()).error(), gr::kServiceChanged)
      << "an exited child fails the guard even with the account unchanged";
  EXPECT_TRUE(service.received().empty());
}

TEST(ModelConnectionBinding, RegistrationsFromBothSides) {
  Bound b;
  const auto generation = [&] {
    return *b.recovery().with_lifecycle([](gr::lifecycle::Lifecycle& l) { return l.generation; });
  };
  const std::string url = "http://127.0.0.1:4096";
  ASSERT_TRUE(gr::account_ready(b.app(), b.revision(), "account-1"));
  EXPECT_EQ(generation(), 1u) << "an account alone binds nothing";

  for (const char* refused : {"http://localhost:4096", "https://127.0.0.1:4096", "http://127.0.0.1",
                              "http://127.0.0.1:80"}) {
    gr::start(b.app(), refused, support::Secret("pw"), b.revision(), false);
    EXPECT_EQ(generation(), 1u) << refused;
  }
  gr::start(b.app(), url, support::Secret("pw"), "another:1", false);
  EXPECT_EQ(generation(), 1u) << "a spawn revision other than the child's registers nothing";

  gr::start(b.app(), url, support::Secret("pw"), b.revision(), false);
  EXPECT_EQ(generation(), 2u);
  gr::start(b.app(), url, support::Secret("pw"), b.revision(), false);
  EXPECT_EQ(generation(), 2u) << "the same service again changes nothing";
  ASSERT_TRUE(gr::account_ready(b.app(), b.revision(), "account-1"));
  EXPECT_EQ(generation(), 2u) << "the same hand-over again changes nothing";

  const auto other = gr::account_ready(b.app(), b.revision(), "account-2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), gr::kAccountChanged) << "the bound account stays fixed";
  ASSERT_TRUE(gr::account_ready(b.app(), "instance:9", "account-1"));
  EXPECT_EQ(generation(), 3u) << "the same account under a new revision binds again";

  EXPECT_TRUE(gr::verified_service(b.app(), "instance:9", b.child(), std::nullopt));
  EXPECT_EQ(gr::verified_service(b.app(), b.revision(), b.child(), std::nullopt).error(), gr::kAccountChanged);
}

TEST(ModelConnectionBinding, ManualRecoveryCommand) {
  Bound b;
  const std::string url = "http://127.0.0.1:4096";
  gr::start(b.app(), url, support::Secret("pw"), b.revision(), false);
  ASSERT_TRUE(gr::account_ready(b.app(), b.revision(), "account-1"));

  struct Case {
    const char* label;
    std::string expected_url;
    std::string reply;
  };
  const Case cases[] = {
      {"license", url, "MODEL_CONNECTION_UNAVAILABLE"},
      {"main-chat-ses_1", url + "//", "MODEL_CONNECTION_RESTART_REQUIRED"},
      {"main", url, "MODEL_CONNECTION_RESTART_REQUIRED"},
      {"main-2", "http://127.0.0.1:4097", "MODEL_CONNECTION_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    auto page = test_support::FakePage::open(b.app(), c.label, "orvella://localhost/");
    const auto reply = page.call("recover_model_connection", {{"expectedUrl", c.expected_url}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error_text(), c.reply) << c.label << " " << c.expected_url;
  }
}

}  // namespace
}  // namespace service_test
