// The Computer Use decision told to the stand-in local service through real
// HTTP: what the service receives, which acknowledgements confirm it, and
// every refusal before and after the request. The waits run on a manual clock
// installed as the application's facilities clock.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/facilities.hpp"
#include "src/computer/control/computer_broker.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/service/server_broker.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "tests/harness/capturing_sink.hpp"
#include "tests/harness/stub_helper.hpp"
#include "tests/harness/waits.hpp"
#include "tests/service/service_fixture.hpp"

namespace broker_test {
namespace {

using service_test::Json;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "broker-pass-7Qz";

struct Announced {
  std::optional<std::string> username;
  std::optional<std::string> password = std::string(kPassword);
  bool is_sidecar = true;
  std::string url_tail;  // after the service's base URL
};

template <class Change>
Announced announced(Change change) {
  Announced a;
  change(a);
  return a;
}

// An application with the server state and the broker's view of it, the
// facilities' manual clock and, once started, the stand-in service as its
// owned child.
class BrokerApp {
 public:
  explicit BrokerApp(cli::Pairs switches = {})
      : clock_(std::make_shared<support::ManualClock>()), s_(service_test::with_switches(std::move(switches))) {
    auto facilities = platform::fake_facilities();
    facilities.clock = clock_;
    EXPECT_TRUE(platform::install(s_.app(), std::move(facilities)));
    // The broker reads the service state as the application's assembly registers it.
    s_.app().manage(server_broker::view());
    ready_ = s_.take_ready_promise();
  }
  ~BrokerApp() {
    for (const auto pid : pids_) ::kill(-pid, SIGKILL);
  }

  // Starts a stand-in as the owned service (a later start replaces the
  // child); its base URL.
  std::string start() {
    auto started = cli::try_serve(s_.app(), "127.0.0.1", 0, support::Secret(kPassword));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    if (!started) return {};
    const auto port = service_test::wait_for(started->start.port.recv());
    EXPECT_TRUE(port && *port && **port);
    if (!(port && *port && **port)) return {};
    pids_.push_back(static_cast<pid_t>(started->start.child.pid().value_or(0)));
    terminated_.emplace_back(std::move(started->start.terminated));
    return "http://127.0.0.1:" + std::to_string(***port);
  }
  void ready(const std::string& url, const Announced& r = {}) {
    std::optional<support::Secret> password;
    if (r.password) password.emplace(*r.password);
    ready_.set(server::ServerReadyData{url + r.url_tail, r.username, std::move(password), r.is_sidecar});
  }
  // Starts the service and delivers its readiness.
  std::string serve(const Announced& r = {}) {
    auto url = start();
    ready(url, r);
    return url;
  }
  runtime::Promise<server::ServerReady>& promise() { return ready_; }

  support::Status send(bool paused, std::uint64_t epoch) {
    auto done = service_test::wait_for(computer_broker::request(s_.fake().shared(), paused, epoch));
    return done ? *done : support::fail("the request did not end");
  }

  // Ends the first stand-in and waits until its child reads as exited.
  bool end_service() {
    ::kill(-pids_.at(0), SIGKILL);
    auto ended = service_test::wait_for(terminated_.at(0).recv());
    if (!ended || !*ended) return false;
    const auto child = s_.app().try_state<server::ServerState>()->owned_child();
    return child && child->has_exited();
  }

  // What the stand-ins received at "/global/computer-control", in order.
  std::vector<Json> control_requests() const {
    std::vector<Json> out;
    const auto record = test_support::read_stand_in_record(s_.record_file());
    if (!record) return out;
    for (const auto& r : record->requests)
      if (r.value("path", "") == computer_broker::kEndpointPath) out.push_back(r);
    return out;
  }

  host::App& app() { return s_.app(); }
  support::ManualClock& clock() { return *clock_; }

 private:
  std::shared_ptr<support::ManualClock> clock_;
  service_test::ServiceApp s_;
  runtime::Promise<server::ServerReady> ready_;
  std::vector<pid_t> pids_;
  std::vector<runtime::OneshotReceiver<cli::TerminatedPayload>> terminated_;
};

// A request on a thread of its own, for tests that move the clock meanwhile.
class Pending {
 public:
  Pending(BrokerApp& b, bool paused, std::uint64_t epoch)
      : thread_([this, &b, paused, epoch] {
          auto status = b.send(paused, epoch);
          std::lock_guard lock(mutex_);
          result_ = std::move(status);
        }) {}
  ~Pending() {
    if (thread_.joinable()) thread_.join();
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }
  std::string outcome() {
    if (thread_.joinable()) thread_.join();
    return !result_ ? "no result" : *result_ ? "confirmed" : result_->error();
  }

 private:
  std::mutex mutex_;
  std::optional<support::Status> result_;
  std::thread thread_;  // last: it starts once the rest is there
};

cli::Pairs answering(std::string mode) { return {{test_support::kStandInComputerControl, std::move(mode)}}; }

// The stand-in's hold on its answer: it answers a decision once released.
class Hold {
 public:
  cli::Pairs switches() const { return {{test_support::kStandInComputerHold, file().string()}}; }
  // Waits (in real time) until the stand-in has received a decision.
  bool received() const {
    return waits::until([&] { return std::filesystem::exists(file().string() + ".received"); });
  }
  void release() const { std::ofstream(file()).flush(); }

 private:
  std::filesystem::path file() const { return dir_ / "hold"; }
  test_support::ScratchDir dir_;
};

std::string outcome(const support::Status& status) { return status ? "confirmed" : status.error(); }

std::string basic(std::string_view username) {
  return "Basic " + support::crypto::base64_encode(std::string(username) + ":" + std::string(kPassword));
}

TEST(ComputerBroker, TheServiceReceivesTheDecisionWithBasicCredentials) {
  BrokerApp b;
  b.serve(announced([](auto& a) { a.url_tail = "/some/path?x=1"; }));
  ASSERT_EQ(outcome(b.send(true, 7)), "confirmed");
  ASSERT_EQ(outcome(b.send(false, 8)), "confirmed");

  const auto requests = b.control_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].at("method"), "POST");
  EXPECT_EQ(requests[0].at("path"), "/global/computer-control") << "the base's path and query are replaced";
  EXPECT_EQ(requests[0].at("body"), R"({"epoch":7,"paused":true})");
  EXPECT_EQ(requests[1].at("body"), R"({"epoch":8,"paused":false})");
  EXPECT_EQ(requests[0].at("authorization"), basic("ridavavoviz"));
  EXPECT_EQ(requests[0].at("contentType"), "application/json");
}

TEST(ComputerBroker, TheServiceUsernameIsUsedWhenGiven) {
  BrokerApp b;
  b.serve(announced([](auto& a) { a.username = "another-user"; }));
  EXPECT_EQ(outcome(b.send(true, 3)), "Computer Use synchronization returned HTTP 401")
      << "the stand-in expects its own user name";
  const auto requests = b.control_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("authorization"), basic("another-user"));
}

TEST(ComputerBroker, AcknowledgementsAreReadStrictlyAndMatchedToTheDecision) {
  struct Case {
    const char* reply;
    bool paused;
    std::uint64_t epoch;
    const char* result;
  };
  const std::string invalid(computer_broker::kInvalid);
  const std::string mismatch(computer_broker::kMismatch);
  const Case cases[] = {
      {R"({"paused":true,"epoch":7,"cancelled":0})", true, 7, "confirmed"},
      {R"({"paused":false,"epoch":7,"cancelled":0})", true, 7, mismatch.c_str()},
      {R"({"paused":false,"epoch":8,"cancelled":0})", true, 7, "confirmed"},
      {R"({"paused":true,"epoch":6,"cancelled":0})", true, 7, mismatch.c_str()},
      {R"({"paused":true,"epoch":9007199254740991,"cancelled":0})", false, 7, "confirmed"},
      {R"({"paused":true,"epoch":9007199254740992,"cancelled":0})", false, 7, mismatch.c_str()},
      {R"({"paused":true,"epoch":7})", true, 7, invalid.c_str()},
      {R"({"paused":true,"epoch":7,"cancelled":-1})", true, 7, invalid.c_str()},
      {R"({"paused":true,"epoch":7,"cancelled":4294967296})", true, 7, invalid.c_str()},
      {R"({"paused":true,"epoch":7,"cancelled":4294967295,"note":{"x":[1]}})", true, 7, "confirmed"},
      {R"({"paused":true,"epoch":7,"cancelled":0.5})", true, 7, invalid.c_str()},
      {R"({"paused":"true","epoch":7,"cancelled":0})", true, 7, invalid.c_str()},
      {R"({"paused":true,"epoch":-7,"cancelled":0})", true, 7, invalid.c_str()},
      {R"({"paused":true,"epoch":7,"cancelled":0} x)", true, 7, invalid.c_str()},
      {"{\"paused\":true,\"epoch\":7,\"cancelled\":0} \r\n\t", true, 7, "confirmed"},
      {R"({"paused":true,"paused":true,"epoch":7,"cancelled":0})", true, 7, invalid.c_str()},
      {R"([true,7,0])", true, 7, invalid.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    BrokerApp b(answering(std::string("reply:") + c.reply));
    b.serve();
    EXPECT_EQ(outcome(b.send(c.paused, c.epoch)), c.result);
  }
}

TEST(ComputerBroker, RefusingAnswersOfTheServiceFail) {
  struct Case {
    const char* mode;
    const char* result;
  };
  const Case cases[] = {
      {"status:503", "Computer Use synchronization returned HTTP 503"},
      {"status:302", "Computer Use synchronization returned HTTP 302"},
      {"mismatch", "Computer control acknowledgement did not match the current decision"},
      {"large", "Computer Use acknowledgement was too large"},
      {"reply:", "Computer Use acknowledgement was invalid"},
      {"cut", "Computer Use acknowledgement was incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    BrokerApp b(answering(c.mode));
    b.serve();
    EXPECT_EQ(outcome(b.send(true, 7)), c.result);
    EXPECT_EQ(b.control_requests().size(), 1u) << "one request, never repeated here";
  }
}

TEST(ComputerBroker, TheEndpointIsPlainHttpOnTheLoopbackAddress) {
  struct Case {
    const char* url;
    const char* result;  // the endpoint, or the error text
  };
  const Case cases[] = {
      {"http://127.0.0.1:4096", "http://127.0.0.1:4096/global/computer-control"},
      {"http://127.0.0.1:4096/some/path?x=1", "http://127.0.0.1:4096/global/computer-control"},
      {"http://127.0.0.1", "http://127.0.0.1/global/computer-control"},
      {"http://localhost:4096", "Computer control requires the owned loopback sidecar"},
      {"https://127.0.0.1:4096", "Computer control requires the owned loopback sidecar"},
      {"http://[::1]:4096", "Computer control requires the owned loopback sidecar"},
      {"http://user:pw@127.0.0.1:4096", "Computer control requires the owned loopback sidecar"},
      {"http://user@127.0.0.1:4096", "Computer control requires the owned loopback sidecar"},
      {"http://127.0.0.1:4096/#top", "Computer control requires the owned loopback sidecar"},
      {"http://127.0.0.1:65536", "Invalid local computer endpoint"},
      {"127.0.0.1:4096", "Invalid local computer service"},
      {"not a url", "Invalid local computer service"},
  };
  for (const auto& c : cases) {
    const auto url = computer_broker::endpoint(c.url);
    EXPECT_EQ(url ? *url : url.error(), c.result) << c.url;
  }
}

TEST(ComputerBroker, OnlyTheApplicationsOwnServiceIsInformed) {
  {
    test_support::FakeApp no_service;
    auto done = service_test::wait_for(computer_broker::request(no_service.shared(), true, 1));
    ASSERT_TRUE(done);
    EXPECT_EQ(outcome(*done), "confirmed") << "no server state: nobody to inform";
  }
  BrokerApp b;
  b.serve(announced([](auto& a) { a.is_sidecar = false; }));
  EXPECT_EQ(outcome(b.send(true, 1)), "confirmed");
  EXPECT_TRUE(b.control_requests().empty());
}

TEST(ComputerBroker, AServiceThatCannotBeInformedSendsNothing) {
  {
    BrokerApp b;
    b.serve(announced([](auto& a) { a.password.reset(); }));
    EXPECT_EQ(outcome(b.send(true, 1)), "The owned computer service has no authentication");
    EXPECT_TRUE(b.control_requests().empty());
  }
  {
    BrokerApp b;
    b.ready("http://127.0.0.1:4096");
    EXPECT_EQ(outcome(b.send(true, 1)), "The owned computer service is not running") << "no child at all";
  }
  {
    BrokerApp b;
    b.serve();
    ASSERT_TRUE(b.end_service());
    EXPECT_EQ(outcome(b.send(true, 1)), "The owned computer service is not running");
  }
  {
    BrokerApp b;
    b.start();
    b.promise().set(support::fail("the service could not start"));
    EXPECT_EQ(outcome(b.send(true, 1)), "The local computer service did not start");
  }
  {
    BrokerApp b;
    b.start();
    { auto dropped = std::move(b.promise()); }
    EXPECT_EQ(outcome(b.send(true, 1)), "The local computer service is unavailable");
  }
  {
    BrokerApp b;
    b.start();
    b.ready("http://localhost:1");
    EXPECT_EQ(outcome(b.send(true, 1)), "Computer control requires the owned loopback sidecar");
  }
  {
    BrokerApp b;
    b.start();
    b.ready("http://127.0.0.1:1");
    EXPECT_EQ(outcome(b.send(true, 1)),
              "The local service did not confirm Computer Use state. Computer input remains protected.")
        << "nothing listens there";
  }
}

TEST(ComputerBroker, TheReadinessWaitEndsAfterFiveSecondsOnTheClock) {
  BrokerApp b;
  const auto url = b.start();
  {
    Pending pending(b, true, 1);
    ASSERT_TRUE(runtime::await_sleepers(b.clock(), 1));
    b.clock().advance(computer_broker::kReadyLimit - 1ms);
    ASSERT_TRUE(runtime::await_sleepers_past(b.clock(), 1, b.clock().now(), waits::bound()))
        << "the readiness wait saw the clock just under its limit and waited on";
    EXPECT_FALSE(pending.ended()) << "still within the limit";
    b.clock().advance(1ms);
    EXPECT_EQ(pending.outcome(), "The local computer service is still starting");
    EXPECT_TRUE(b.control_requests().empty());
  }
  // Readiness that comes within the limit is waited for.
  Pending pending(b, true, 2);
  ASSERT_TRUE(runtime::await_sleepers(b.clock(), 1));
  b.clock().advance(computer_broker::kReadyLimit - 1ms);
  b.ready(url);
  EXPECT_EQ(pending.outcome(), "confirmed");
}

TEST(ComputerBroker, AnUnansweredRequestEndsAfterFiveSecondsOnTheClock) {
  Hold hold;
  BrokerApp b(hold.switches());
  b.serve();
  Pending pending(b, false, 4);
  ASSERT_TRUE(hold.received());
  ASSERT_TRUE(runtime::await_sleepers(b.clock(), 1));
  b.clock().advance(computer_broker::kRequestLimit);
  EXPECT_EQ(pending.outcome(),
            "The local service did not confirm Computer Use state. Computer input remains protected.");
  hold.release();
}

TEST(ComputerBroker, AServiceReplacedDuringTheRequestIsNotTrusted) {
  Hold hold;
  BrokerApp b(hold.switches());
  b.serve();
  Pending pending(b, true, 5);
  ASSERT_TRUE(hold.received());
  b.start();  // the owned child is now another start
  hold.release();
  EXPECT_EQ(pending.outcome(), "The owned computer service changed during synchronization");
}

TEST(ComputerBroker, NoLogLineCarriesTheCredentials) {
  auto sink = std::make_shared<test_support::CapturingSink>();
  support::log::reset_for_tests();
  ASSERT_TRUE(support::log::install(sink));
  {
    BrokerApp b;
    b.serve();
    EXPECT_EQ(outcome(b.send(true, 7)), "confirmed");
  }
  {
    BrokerApp b(answering("status:503"));
    b.serve();
    EXPECT_EQ(outcome(b.send(false, 9)), "Computer Use synchronization returned HTTP 503");
  }
  support::log::reset_for_tests();
  const auto lines = sink->lines();
  const auto header = basic("ridavavoviz");
  const auto encoded = header.substr(std::string_view("Basic ").size());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("computer control sent") != std::string::npos; }))
      << "the exchange is logged";
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(encoded), std::string::npos) << line;
    EXPECT_EQ(line.find("Basic "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace broker_test

namespace broker_test {
namespace {

// The whole road of a decision: the gate, the stub helper and the stand-in
// service answering 503. The gate reconnects at the next epoch with the HTTP
// text reported once, and tries again after 1, 2, 4, 8, 16 and 16 s.
TEST(ComputerBroker, AServiceAnswering503KeepsTheGateReconnectingWithGrowingPauses) {
  test_support::StubHelper helper;
  computer::control::testing::reset();
  std::mutex mutex;
  std::vector<Json> errors;
  BrokerApp b(answering("status:503"));
  b.serve();
  b.app().listen(std::string(computer::control::kSyncErrorEvent), [&](const host::Event& event) {
    std::lock_guard lock(mutex);
    errors.push_back(event.payload);
  });

  ASSERT_TRUE(computer::control::change(b.app(), true, std::nullopt));  // a pause at 1
  (void)waits::until([&] { return computer::control::status(b.app())->epoch == 2; });
  ASSERT_TRUE(computer::control::testing::settle());
  auto now = computer::control::status(b.app());
  ASSERT_TRUE(now);
  EXPECT_EQ(Json(*now), (Json{{"paused", true}, {"epoch", 2}, {"error", "Computer Use synchronization returned HTTP 503"}}));
  EXPECT_EQ(b.control_requests().size(), 1u);
  EXPECT_EQ(b.control_requests()[0]["body"], R"({"epoch":1,"paused":true})");

  std::size_t sent = 1;
  for (const auto pause : {1s, 2s, 4s, 8s, 16s, 16s}) {
    b.clock().advance(pause - 1ms);
    EXPECT_TRUE(computer::control::testing::settle());
    EXPECT_EQ(b.control_requests().size(), sent) << "nothing before " << pause.count() << " s";
    b.clock().advance(1ms);
    (void)waits::until([&] { return b.control_requests().size() != sent; });
    ASSERT_EQ(b.control_requests().size(), ++sent) << "an attempt after " << pause.count() << " s";
    EXPECT_EQ(b.control_requests().back()["body"], R"({"epoch":2,"paused":true})") << "the new epoch";
    ASSERT_TRUE(computer::control::testing::settle());
  }
  EXPECT_EQ(computer::control::status(b.app())->epoch, 2u) << "one new epoch per reconnection";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(errors, (std::vector<Json>{"Computer Use synchronization returned HTTP 503"})) << "reported once";
  }
  // A newer decision ends the waiting task; its own first failure is a new reconnection.
  ASSERT_TRUE(computer::control::change(b.app(), std::nullopt, std::nullopt));
  EXPECT_TRUE(computer::control::testing::settle());
  EXPECT_EQ(computer::control::status(b.app())->epoch, 4u);
}

}  // namespace
}  // namespace broker_test
