// What the application accepts from the local service, read without a
// network: the endpoint, the strict reply, the lease window, the permit's
// margin and the attempt counter.
#include <gtest/gtest.h>

#include "src/quit/task_shutdown.hpp"
#include "src/quit/task_shutdown_exchange.hpp"
#include "support/net/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using task_shutdown::Action;

constexpr std::string_view kId = "0b5d2c1e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";

TEST(CheckpointEndpoint, OnlyPlainHttpOnTheLoopbackAddress) {
  struct Case {
    const char* base;
    const char* result;  // the endpoint, or the error text
  };
  const Case cases[] = {
      {"http://127.0.0.1:4096", "http://127.0.0.1:4096/global/shutdown"},
      {"http://127.0.0.1:4096/some/path?x=1", "http://127.0.0.1:4096/global/shutdown"},
      {"http://localhost:4096", "Task shutdown requires the owned loopback sidecar"},
      {"https://127.0.0.1:4096", "Task shutdown requires the owned loopback sidecar"},
      {"http://[::1]:4096", "Task shutdown requires the owned loopback sidecar"},
      {"http://user:pw@127.0.0.1:4096", "Task shutdown requires the owned loopback sidecar"},
      {"http://127.0.0.1:4096/#top", "Task shutdown requires the owned loopback sidecar"},
      {"http://127.0.0.1:65536", "Invalid local task endpoint"},
      {"not a url", "Invalid local task server"},
  };
  for (const auto& c : cases) {
    const auto url = task_shutdown::endpoint(c.base);
    EXPECT_EQ(url ? *url : url.error(), c.result) << c.base;
  }
}

TEST(CheckpointReply, IsReadStrictly) {
  const std::string id = "\"id\":\"" + std::string(kId) + "\"";
  struct Case {
    std::string body;
    bool valid;
  };
  const Case cases[] = {
      {"{" + id + ",\"ready\":true,\"expiresAt\":5,\"other\":[1]}", true},
      {"{" + id + ",\"ready\":true,\"expiresAt\":5}  \n", true},
      {"", false},
      {"{" + id + ",\"ready\":true}", false},
      {"{" + id + ",\"ready\":true,\"ready\":false,\"expiresAt\":5}", false},
      {"{" + id + ",\"ready\":\"yes\",\"expiresAt\":5}", false},
      {"{" + id + ",\"ready\":true,\"expiresAt\":-5}", false},
      {"{" + id + ",\"ready\":true,\"expiresAt\":5.5}", false},
      {"{" + id + ",\"ready\":false,\"expiresAt\":0,\"terminals\":[4294967296]}", false},
      {"{" + id + ",\"ready\":true,\"expiresAt\":5} x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(task_shutdown::parse_reply(c.body).has_value(), c.valid) << c.body;
}

TEST(CheckpointReply, ALeaseMustLeaveBetweenTwoAndThirtyOneSeconds) {
  support::ManualClock clock;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count());
  struct Case {
    std::uint64_t left;
    bool ready;
    const char* outcome;  // "prepared", "not ready" or the error text
  };
  const Case cases[] = {
      {2000, true, "Task checkpoint acknowledgement has expired"},
      {2001, true, "prepared"},
      {31000, true, "prepared"},
      {31001, true, "Task checkpoint acknowledgement has expired"},
      {20000, false, "not ready"},
  };
  for (const auto& c : cases) {
    const auto ack = task_shutdown::acknowledgement({std::string(kId), c.ready, now + c.left, std::nullopt}, kId,
                                                    Action::prepare, clock);
    std::string outcome = !ack                                                    ? ack.error()
                          : std::holds_alternative<task_shutdown::Prepared>(*ack) ? "prepared"
                                                                                  : "not ready";
    EXPECT_EQ(outcome, c.outcome) << c.left;
    if (ack && c.ready) {
      EXPECT_EQ(std::get<task_shutdown::Prepared>(*ack).deadline, clock.now() + c.left * 1ms);
    }
  }
  const auto idle =
      task_shutdown::acknowledgement({std::string(kId), false, 0, std::nullopt}, kId, Action::prepare, clock);
  EXPECT_EQ(idle.error(), "Task checkpoint acknowledgement has expired") << "\"not ready\" needs a lease too";
}

TEST(CheckpointReply, InspectAndCancelAnswersAreChecked) {
  support::ManualClock clock;
  const auto reply = [](bool ready, std::uint64_t expires, std::optional<std::vector<std::uint32_t>> ids) {
    return task_shutdown::Reply{std::string(kId), ready, expires, std::move(ids)};
  };
  const auto inspect = [&](const task_shutdown::Reply& r) {
    const auto ack = task_shutdown::acknowledgement(r, kId, Action::inspect, clock);
    return ack ? std::to_string(std::get<task_shutdown::Inspected>(*ack).terminals.size()) : ack.error();
  };
  const std::string refused = "Cannot inspect owned terminal processes";
  EXPECT_EQ(inspect(reply(false, 0, std::vector<std::uint32_t>(128, 7))), "128");
  EXPECT_EQ(inspect(reply(false, 0, std::vector<std::uint32_t>(129, 7))), refused);
  EXPECT_EQ(inspect(reply(false, 0, std::vector<std::uint32_t>{})), "0");
  EXPECT_EQ(inspect(reply(false, 0, std::vector<std::uint32_t>{5, 1})), refused);
  EXPECT_EQ(inspect(reply(false, 0, std::nullopt)), refused);
  EXPECT_EQ(inspect(reply(true, 0, std::vector<std::uint32_t>{5})), refused);

  const auto cancel = [&](const task_shutdown::Reply& r) {
    const auto ack = task_shutdown::acknowledgement(r, kId, Action::cancel, clock);
    return ack ? std::string("cancelled") : ack.error();
  };
  EXPECT_EQ(cancel(reply(false, 0, std::nullopt)), "cancelled");
  EXPECT_EQ(cancel(reply(true, 0, std::nullopt)), "Task checkpoint cancellation was not confirmed");
  EXPECT_EQ(cancel(reply(false, 5, std::nullopt)), "Task checkpoint cancellation was not confirmed");

  auto other = reply(false, 0, std::nullopt);
  other.id = "0B5D2C1E-6F7A-4B8C-9D0E-1F2A3B4C5D6E";
  EXPECT_EQ(cancel(other), "Task checkpoint acknowledgement did not match this request");
}

TEST(CheckpointRequest, TransportFailuresNameWhereTheyHappened) {
  using support::http::ErrorKind;
  EXPECT_EQ(task_shutdown::request_error({ErrorKind::connect_failed, "refused"}, false),
            "Task checkpoint could not connect to the local service (tcp connect error)");
  EXPECT_EQ(task_shutdown::request_error({ErrorKind::timed_out, ""}, false),
            "Task checkpoint request timed out (operation timed out)");
  EXPECT_EQ(task_shutdown::request_error({ErrorKind::timed_out, ""}, true),
            "Task checkpoint reply timed out (operation timed out)");
  EXPECT_EQ(task_shutdown::request_error({ErrorKind::failed, ""}, true),
            "Task checkpoint reply was incomplete (error reading a body from connection)");
}

TEST(AttemptCounter, RisesByOneAndNeverWraps) {
  support::ManualClock clock;
  task_shutdown::State state;
  const auto first = state.prepare(std::nullopt, clock);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->attempt->generation(), 1u);
  EXPECT_EQ(state.prepare(std::nullopt, clock).error(), "Orvella is already preparing to quit");

  state.phase = task_shutdown::Ready{task_shutdown::Permit{}, first->attempt};
  const auto resumed = state.prepare(std::nullopt, clock);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->attempt, first->attempt) << "a valid permit is reused with its attempt";
  EXPECT_TRUE(resumed->reused.has_value());

  state.phase = task_shutdown::Idle{};
  state.last_generation = UINT32_MAX;
  EXPECT_EQ(state.prepare(std::nullopt, clock).error(), "Task shutdown generation is exhausted");
  EXPECT_TRUE(std::holds_alternative<task_shutdown::Idle>(state.phase));
}

}  // namespace
