// The Computer Use helper link against the recording stub helper
// (tests/programs/computer_helper_stub.cpp), started from a scratch bundle.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/computer/control/computer_control.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "support/clock.hpp"
#include "src/computer/link/computer_tasks.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "tests/harness/capturing_sink.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/stub_helper.hpp"
#include "tests/harness/test_paths.hpp"
#include "tests/harness/waits.hpp"

namespace {

using Json = nlohmann::json;
namespace helper = computer_helper;
using namespace std::chrono_literals;

// The link's operations are tasks; a test thread waits for each.
template <class T>
T awaited(runtime::Task<T> task) {
  // The task is moved in and block_on holds the calling thread until it finishes, so a test that
  // must act while an operation is pending runs this inside std::async.
  return runtime::block_on(std::move(task));
}

// Flattens a result to one string so that a single EXPECT_EQ against "ok" or a helper constant
// covers both cases and prints the error text when it differs. The JSON value is lost; tests that
// need it call value().
std::string outcome(const support::Result<Json>& result) { return result ? "ok" : result.error(); }
std::string outcome(const support::Status& status) { return status ? "ok" : status.error(); }

// Reads two hex digits per byte: "2f41" gives "/A". The bound i + 1 < size skips an odd last digit
// and makes an empty string give an empty result; a pair in which stoi finds no digits throws
// std::invalid_argument.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Each test gets its own stub helper, but the link keeps its connection, recorded failure,
// decision and clock in process-wide state. TearDown therefore has to bring that state back before
// the next test runs.
class HelperLink : public ::testing::Test {
 public:
  // The order matters: connections are closed while the module state they belong to still exists,
  // then the references are dropped, then the module is reset, and only then can the reader count
  // be expected to be zero.
  void TearDown() override {
    // A connection is ended only by its close: those made here are closed here.
    for (auto& client : spawned_) {
      // Retired before the close, so that "test over" is not recorded as a link failure.
      client->retire();
      awaited(client->close("test over", false));
    }
    spawned_.clear();
    helper::testing::reset();
    // A reader task still attached here would run on into the next test, so it fails the test that
    // left it behind.
    EXPECT_EQ(helper::testing::readers(), 0u);
  }

  void script(const Json& value) { stub_.script(value); }
  std::vector<Json> records(const std::string& kind) { return stub_.records(kind); }
  std::size_t launches() { return stub_.launches(); }
  std::vector<Json> requests() { return stub_.requests(); }
  std::size_t received(const std::string& action) { return stub_.received(action); }

  // Launches a connection directly, without the request path and its replays. On failure it
  // records a non-fatal failure and returns null, so callers must ASSERT on the pointer before
  // using it. The client is remembered so that TearDown can close it.
  std::shared_ptr<helper::Client> spawn() {
    auto client = awaited(helper::Client::spawn());
    EXPECT_TRUE(client) << client.error();
    if (!client) return nullptr;
    spawned_.push_back(*client);
    return *client;
  }

  test_support::StubHelper stub_;
  // These references bind to what stub_ hands out, so stub_ must stay declared above them: members
  // are initialised in declaration order.
  const std::filesystem::path& scratch_ = stub_.folder();
  const std::filesystem::path& executable_ = stub_.executable();
  // Holds just the connections made through spawn(). One launched by helper::request() is not
  // listed here and is left to helper::testing::reset().
  std::vector<std::shared_ptr<helper::Client>> spawned_;
};

// ---- the launch ----

TEST_F(HelperLink, TheHelperSeesTheLaunchContractAndTheTwoReplaysFirst) {
  // A folder name that is not UTF-8 passes as its bytes.
  const auto temporary = scratch_ / "tmp-\xff";
  // The byte 0xff occurs in no valid UTF-8 text, so TMPDIR would arrive changed if any step on the
  // way treated it as text.
  std::filesystem::create_directories(temporary);
  // The variables are set before the first request, because that request launches the helper and
  // the environment is fixed at launch.
  test_support::ScopedEnv tmpdir("TMPDIR", temporary.native());
  // This name is absent from the expected set below, so the exact comparison fails if the helper
  // inherits it.
  test_support::ScopedEnv secret("ORVELLA_TEST_SECRET_TOKEN", "do-not-pass");
  test_support::ScopedEnv display("DISPLAY", ":77");
  // The desktop's system bus, where the login manager says whether the session is active.
  test_support::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/orvella-test-system-bus");

  // No helper is running yet, so this one request causes the launch, the two replayed control
  // lines and then its own line. Everything below examines those records.
  ASSERT_EQ(outcome(awaited(helper::request("permissions.status", Json::object(), 0))), "ok");

  const auto launched = records("launch");
  ASSERT_EQ(launched.size(), 1u);
  const auto& launch = launched[0];
  const auto args = launch["args"].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "--control-fd");
  EXPECT_EQ(args[2], "--parent");
  EXPECT_EQ(args[3], std::to_string(::getpid()));
  // The control descriptor's number is not fixed, so it is read from the arguments, as in
  // "--control-fd 5 --parent 1234", and then used to check the descriptor lists.
  const int socket = std::stoi(args[1]);
  // The list is exact: any further descriptor of this process that leaked into the helper would
  // show up here. Standard error is open but, unlike 0 and 1, is not one of the sockets.
  EXPECT_EQ(launch["fds"], Json::array({0, 1, 2, socket}));
  EXPECT_EQ(launch["sockets"], Json::array({0, 1, socket}));
  EXPECT_EQ(launch["cwd"], "/");

  // This is the helper's whole environment, not a minimum: the sets are compared for equality, so
  // a missing variable and an extra one both fail. PATH is a fixed value, whatever this process
  // has.
  std::set<std::string> expected{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "TMPDIR=" + temporary.native(), "DISPLAY=:77",
                                 "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/orvella-test-system-bus"};
  if (const char* home = std::getenv("HOME"); home && *home) expected.insert(std::string("HOME=") + home);
  for (const char* name :
       {"XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
    if (const char* value = std::getenv(name)) expected.insert(std::string(name) + "=" + value);
  std::set<std::string> seen;
  // The entries are recorded in hex because a JSON string must be UTF-8, which the TMPDIR entry is
  // not.
  for (const auto& entry : launch["env"]) seen.insert(from_hex(entry.get<std::string>()));
  // With no HOME in this process there is no value to compare with, so whatever HOME the helper
  // was given is left out of the comparison.
  if (!std::getenv("HOME")) std::erase_if(seen, [](const std::string& e) { return e.starts_with("HOME="); });
  EXPECT_EQ(seen, expected);

  // The connection's two readers are tasks attached to the helper: no thread
  // of this process reads its channels.
  EXPECT_EQ(helper::testing::readers(), 2u);
  // Several threads may carry the same name, hence a multiset.
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.insert(name);
  }
  // Linux cuts a thread's name to 15 characters, which is the length of both names here; a longer
  // name with this beginning would read the same.
  EXPECT_EQ(names.count("computer-use-ev"), 0u);
  EXPECT_EQ(names.count("computer-use-co"), 0u);

  const auto lines = records("line");
  // The ids 1, 2 and 3 run on across both channels, so one counter numbers every request of the
  // connection. The raw text is compared, which also pins the key order and shows that no other
  // field is sent.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["channel"], "control");
  // With no decision made yet, the helper is told that it is paused at epoch 0 before any action
  // reaches it.
  EXPECT_EQ(lines[0]["text"], R"({"action":"control.sync","epoch":0,"id":1,"payload":{"paused":true}})");
  EXPECT_EQ(lines[1]["channel"], "control");
  EXPECT_EQ(lines[1]["text"], R"({"action":"preview.scope","epoch":0,"id":2,"payload":{"owner":null,"revision":0}})");
  EXPECT_EQ(lines[2]["channel"], "action");
  EXPECT_EQ(lines[2]["text"], R"({"action":"permissions.status","epoch":0,"id":3,"payload":{}})");
}

// The helper's standard input and output are sockets: another process of the
// same user cannot open them again through /proc to write requests into the
// action channel or read its replies (it could a pipe).
TEST_F(HelperLink, NoOtherProcessCanOpenTheActionChannelThroughProc) {
  // Launches the helper, so that current() below has a connection to return.
  ASSERT_EQ(outcome(awaited(helper::request("permissions.status", Json::object(), 0))), "ok");
  const auto client = helper::testing::current();
  ASSERT_TRUE(client);
  const auto path = [&](int fd) { return "/proc/" + std::to_string(client->pid()) + "/fd/" + std::to_string(fd); };
  // Each descriptor is tried in the direction an intruding process would need: writing to the
  // helper's input, reading from its output.
  for (const auto& [fd, mode] : {std::pair{0, O_WRONLY}, std::pair{1, O_RDONLY}}) {
    SCOPED_TRACE(fd);
    // O_NONBLOCK keeps the open from hanging the test if the descriptor were a pipe with nothing
    // at its other end.
    support::UniqueFd reopened(::open(path(fd).c_str(), mode | O_CLOEXEC | O_NONBLOCK));
    EXPECT_FALSE(reopened) << "opened " << path(fd);
  }
  // The attempts must also leave the connection itself working.
  EXPECT_EQ(outcome(awaited(helper::request("permissions.status", Json::object(), 0))), "ok");
}

// A helper that does not start with its challenge is not served: the launch
// fails, the helper is killed and reaped, and nothing is sent to it. A silent
// one is given ten seconds on the link's clock.
TEST_F(HelperLink, AHelperWithoutItsChallengeIsNotStarted) {
  for (const std::string greeting : {"foreign", "silent"}) {
    SCOPED_TRACE(greeting);
    auto clock = std::make_shared<support::ManualClock>();
    // A fresh clock for each greeting, so the time advanced in one round does not count in the
    // next.
    helper::testing::set_clock(clock);
    script({{"greeting", greeting}});
    const auto before = launches();
    // The spawn runs on its own thread because this one has to move the clock while the spawn
    // waits.
    auto spawned = std::async(std::launch::async, [] { return awaited(helper::Client::spawn()); });
    if (greeting == "silent") {
      ASSERT_TRUE(waits::until([&] { return launches() == before + 1; }));
      // The spawn must already be asleep on the clock before time moves. A deadline set after the
      // advance would be counted from the later time, and the steps below would fall short of it.
      ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
      clock->advance(9999ms);
      // At 9999 ms the spawn must still be waiting; the next millisecond makes exactly ten
      // seconds. The 20 ms is real time, giving an early failure the chance to show.
      EXPECT_EQ(spawned.wait_for(20ms), std::future_status::timeout);
      clock->advance(1ms);
    }
    const auto client = spawned.get();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), helper::kCouldNotStart);
    const pid_t pid = records("launch").back()["pid"].get<pid_t>();
    // Signal 0 delivers nothing and just asks whether the process exists. A killed but unreaped
    // child still exists as a zombie, so a failing kill shows both that it died and that it was
    // reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the helper was left running or unreaped";
    EXPECT_TRUE(requests().empty());
  }
}

TEST_F(HelperLink, AMissingHelperSpawnsNothingRecordsTheFailureAndAdvancesTheGeneration) {
  helper::set_helper_path(scratch_ / "absent");
  // Taken before the request, since even an attempt that starts no process moves the generation on
  // by one.
  const auto before = helper::GENERATION.load();
  EXPECT_EQ(outcome(awaited(helper::request("permissions.status", Json::object(), 0))), helper::kMissing);
  EXPECT_EQ(helper::GENERATION.load(), before + 1);
  EXPECT_EQ(helper::testing::recorded_failure(), std::string(helper::kMissing));
  // A failed link also leaves the decision paused, not merely an error for this one caller.
  EXPECT_TRUE(helper::testing::decision().paused);
  // The recorded failure refuses the next request without another launch.
  EXPECT_EQ(outcome(awaited(helper::request("input.act", Json::object(), 0))), helper::kMissing);
  // Still one step on: the refused request made no second attempt, although the path is still
  // missing.
  EXPECT_EQ(helper::GENERATION.load(), before + 1);
  EXPECT_EQ(launches(), 0u);
}

TEST_F(HelperLink, TwoThreadsFindingNoHelperLaunchItOnce) {
  // Delaying the answer to the launch's own control.sync keeps that launch unfinished for 150 ms,
  // time for the second thread to arrive and find it in progress.
  script({{"actions", {{"control.sync", {{"delay_ms", 150}}}}}});
  auto first =
      std::async(std::launch::async, [] { return awaited(helper::request("permissions.status", Json::object(), 0)); });
  auto second =
      std::async(std::launch::async, [] { return awaited(helper::request("permissions.status", Json::object(), 0)); });
  EXPECT_EQ(outcome(first.get()), "ok");
  EXPECT_EQ(outcome(second.get()), "ok");
  // One launch and one set of replays, yet both requests are delivered: the thread that did not
  // launch shares the new connection.
  EXPECT_EQ(launches(), 1u);
  EXPECT_EQ(received("control.sync"), 1u);
  EXPECT_EQ(received("preview.scope"), 1u);
  EXPECT_EQ(received("permissions.status"), 2u);
}

TEST_F(HelperLink, ARequestWaitsForAnotherLaunchAtMostTenSeconds) {
  auto clock = std::make_shared<support::ManualClock>();
  helper::testing::set_clock(clock);
  {
    // Holding the slot stands in for another launch that is still in progress; it is given back at
    // the end of this block.
    auto slot = helper::testing::hold_launch_slot();
    auto waiting = std::async(std::launch::async,
                              [] { return awaited(helper::request("permissions.status", Json::object(), 0)); });
    ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
    clock->advance(9990ms);
    // The waiter has to be asleep again after the first advance before time moves once more. 9990
    // ms and 10 ms add up to the ten-second limit.
    ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    clock->advance(10ms);
    EXPECT_EQ(outcome(waiting.get()), helper::kNotInTime);
  }
  EXPECT_EQ(launches(), 0u);
  EXPECT_EQ(helper::testing::recorded_failure(), std::nullopt) << "a busy slot is no link failure";
  // Once the slot is free the next request launches.
  helper::testing::set_clock(support::Clock::system());
  // Giving up on the slot left nothing recorded that would refuse this request, so it launches
  // normally.
  EXPECT_EQ(outcome(awaited(helper::request("permissions.status", Json::object(), 0))), "ok");
  EXPECT_EQ(launches(), 1u);
}

// ---- one connection ----

TEST_F(HelperLink, The33rdWaitingRequestIsRefusedAndTheOthersAreUndisturbed) {
  // With "hold" the stub keeps each input.act unanswered until it gets SIGUSR1, so the waiting
  // requests pile up under the test's control.
  script({{"actions", {{"input.act", {{"do", "hold"}}}}}});
  auto client = spawn();
  ASSERT_TRUE(client);
  std::vector<std::future<support::Result<Json>>> waiting;
  for (int i = 0; i < 32; ++i)
    waiting.push_back(
        std::async(std::launch::async, [&] { return awaited(client->call("input.act", Json::object(), 0)); }));
  // The 33rd call is made once all 32 places are taken; earlier, it could itself take a place and
  // wait.
  ASSERT_TRUE(waits::until([&] { return client->waiting() == 32; }));
  EXPECT_EQ(outcome(awaited(client->call("input.act", Json::object(), 0))), helper::kBusy);
  // waiting() counts on this side, while "held" counts what the stub has read. Signalling before
  // all 32 are held would leave the later ones unanswered.
  ASSERT_TRUE(waits::until([&] { return records("held").size() == 32; }));
  ::kill(client->pid(), SIGUSR1);  // the stub answers what it holds
  for (auto& request : waiting) EXPECT_EQ(outcome(request.get()), "ok");
  // The places are free again once the replies are in, and the refusal did not end the connection.
  EXPECT_EQ(outcome(awaited(client->call("permissions.status", Json::object(), 0))), "ok");
  EXPECT_FALSE(client->closed());
}

TEST_F(HelperLink, AHelperThatDiesFailsEveryWaitingRequestAndIsReaped) {
  script({{"actions", {{"input.act", {{"do", "hang"}}}, {"quit.now", {{"do", "exit"}, {"code", 3}}}}}});
  auto client = spawn();
  ASSERT_TRUE(client);
  std::vector<std::future<support::Result<Json>>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(
        std::async(std::launch::async, [&] { return awaited(client->call("input.act", Json::object(), 0)); }));
  // All three must have reached the helper before it is told to exit, so that they fail as waiting
  // requests and not as late calls on a closed connection.
  ASSERT_TRUE(waits::until([&] { return received("input.act") == 3; }));
  EXPECT_EQ(outcome(awaited(client->call("quit.now", Json::object(), 0))), helper::kDisconnected);
  for (auto& request : waiting) EXPECT_EQ(outcome(request.get()), helper::kDisconnected);
  EXPECT_TRUE(client->closed());
  support::Result<std::optional<support::process::ExitStatus>> status = std::nullopt;
  // The end of the channels can be seen before the process has been reaped, so the status is
  // polled. It has two layers: the outer says whether the query worked, the inner is empty while
  // the helper is still running.
  ASSERT_TRUE(waits::until([&] {
    status = client->process().try_wait();
    return status && *status;
  }));
  EXPECT_EQ((*status)->code, 3);
  // A call made after the close gets kUnavailable; kDisconnected goes to those that were waiting
  // when the helper went away.
  EXPECT_EQ(outcome(awaited(client->call("permissions.status", Json::object(), 0))), helper::kUnavailable);
  // The failure of the current connection is recorded once, by the first close.
  EXPECT_EQ(helper::testing::recorded_failure(), std::string(helper::kDisconnected));
}

TEST_F(HelperLink, AMissedDeadlineStopsTheHelperKillingItAfterHalfASecond) {
  auto clock = std::make_shared<support::ManualClock>();
  helper::testing::set_clock(clock);
  // Neither request is answered, one on each channel, and "linger" keeps the helper alive after
  // its channels close, so that the kill is needed.
  script({{"actions", {{"control.sync", {{"do", "hang"}}}, {"input.act", {{"do", "hang"}}}}}, {"linger", true}});
  auto client = spawn();
  ASSERT_TRUE(client);
  auto control =
      std::async(std::launch::async, [&] { return awaited(client->call("control.sync", Json::object(), 0)); });
  auto action = std::async(std::launch::async, [&] { return awaited(client->call("input.act", Json::object(), 0)); });
  ASSERT_TRUE(waits::until([&] { return received("control.sync") == 1 && received("input.act") == 1; }));
  // Both calls must be asleep on the clock before it moves, or their time would be counted from a
  // later start. 9999 ms and 1 ms then make the ten seconds.
  ASSERT_TRUE(runtime::await_sleepers(*clock, 2));
  clock->advance(9999ms);
  EXPECT_EQ(action.wait_for(50ms), std::future_status::timeout);
  clock->advance(1ms);
  // The action call fails at once with the reason for the stop. The control call returns only when
  // the helper is gone, and then with kCancelled.
  EXPECT_EQ(outcome(action.get()), helper::kStopped);

  // The helper ignores its closed channels: half a second on the clock, then SIGKILL.
  ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
  // 490 ms and 10 ms make the half second; between the two steps the helper must still exist and
  // the control call must still be pending.
  clock->advance(490ms);
  ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
  EXPECT_EQ(control.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(::kill(client->pid(), 0), 0) << "still running";
  clock->advance(10ms);
  EXPECT_EQ(outcome(control.get()), helper::kCancelled);
  // One query is enough here, without polling, because the control call does not return until the
  // helper has been reaped.
  const auto status = client->process().try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
  EXPECT_EQ(helper::testing::recorded_failure(), std::string(helper::kStopped));
}

TEST_F(HelperLink, RepliesNobodyWaitsForAreDroppedAndTheLinkStaysOpen) {
  // The stub answers input.act twice, and adds lines whose id is -1 or the string "7" to the other
  // two; neither can be the id of a waiting request.
  script({{"actions",
           {{"input.act", {{"repeat", 2}, {"result", {{"n", 1}}}}},
            {"permissions.status", {{"event", {{"id", -1}}}}},
            {"picker.configure", {{"event", {{"id", "7"}}}}}}}});
  auto client = spawn();
  ASSERT_TRUE(client);
  // The second copy of the first reply arrives when nothing waits for its id.
  EXPECT_EQ(awaited(client->call("input.act", Json::object(), 0)).value(), Json({{"n", 1}}));
  // The spare copy of the first reply may arrive while this call waits. It carries the first
  // call's id, so it must not be taken for this one's answer.
  EXPECT_EQ(awaited(client->call("input.act", Json::object(), 0)).value(), Json({{"n", 1}}));
  // Lines that are not replies and name no known event change nothing.
  EXPECT_EQ(outcome(awaited(client->call("permissions.status", Json::object(), 0))), "ok");
  EXPECT_EQ(outcome(awaited(client->call("picker.configure", Json::object(), 0))), "ok");
  EXPECT_FALSE(client->closed());
  EXPECT_EQ(helper::testing::recorded_failure(), std::nullopt);
}

// The action chooses the channel: input.act travels on the action channel and control.sync on the
// control channel, so the cases cover the reader of each.
TEST_F(HelperLink, FaultyLinesFromTheHelperEndTheLink) {
  struct Case {
    const char* action;
    const char* what;
  };
  // "cut": a whole reply, but the stream ends before its line feed.
  for (const Case c : {Case{"input.act", "broken"}, Case{"input.act", "empty"}, Case{"control.sync", "overlong"},
                       Case{"control.sync", "broken"}, Case{"input.act", "cut"}, Case{"control.sync", "cut"}}) {
    SCOPED_TRACE(std::string(c.action) + " " + c.what);
    script({{"actions", {{c.action, {{"do", c.what}}}}}});
    // spawn() sends no replays. A launch through request() would send control.sync itself and meet
    // the scripted reply before the call under test was made.
    auto client = spawn();
    ASSERT_TRUE(client);
    EXPECT_EQ(outcome(awaited(client->call(c.action, Json::object(), 0))), helper::kDisconnected);
    EXPECT_TRUE(client->closed());
  }
}

TEST_F(HelperLink, CloseActsOnce) {
  script({{"actions", {{"input.act", {{"do", "hang"}}}}}});
  auto client = spawn();
  ASSERT_TRUE(client);
  auto waiting = std::async(std::launch::async, [&] { return awaited(client->call("input.act", Json::object(), 0)); });
  // The request must be waiting before the close, or it would be refused with kUnavailable and not
  // receive the close reason.
  ASSERT_TRUE(waits::until([&] { return client->waiting() == 1; }));
  awaited(client->close("first reason", true));
  awaited(client->close("second reason", true));
  EXPECT_EQ(outcome(waiting.get()), "first reason");
  // Both readers end with their channels and close again: nothing more happens.
  ASSERT_TRUE(waits::until([] { return helper::testing::readers() == 0; }));
  // The first reason stands, both for the waiting call and in the record; neither the second close
  // nor those of the readers replace it.
  EXPECT_EQ(helper::testing::recorded_failure(), std::string("first reason"));
  EXPECT_EQ(outcome(awaited(client->call("input.act", Json::object(), 0))), helper::kUnavailable);
}

TEST_F(HelperLink, AWriteToAFullPipeTimesOutAtTheDeadline) {
  auto clock = std::make_shared<support::ManualClock>();
  helper::testing::set_clock(clock);
  script({{"read_input", false}});
  auto client = spawn();
  ASSERT_TRUE(client);
  // 1 << 20 is 1,048,576 bytes, more than the channel buffers while the helper reads nothing, so
  // part of the line stays unwritten and the write has to be retried.
  const Json payload = {{"data", std::string(1 << 20, 'x')}};
  auto writing = std::async(std::launch::async, [&] { return awaited(client->call("input.act", payload, 0)); });
  ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
  clock->advance(44s);
  // Waiting for the sleeper again shows that the writer woke, found no room and went back to
  // sleep. 44 s and 1 s make the 45-second deadline.
  ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
  EXPECT_EQ(writing.wait_for(20ms), std::future_status::timeout) << "still retrying";
  clock->advance(1s);
  EXPECT_EQ(outcome(writing.get()), helper::kInputTimedOut);
  EXPECT_TRUE(client->closed());
  EXPECT_EQ(helper::testing::recorded_failure(), std::string(helper::kInputTimedOut));
}

TEST_F(HelperLink, AWriteToAClosedInputFailsWithoutEndingTheApplication) {
  // This process keeps SIGPIPE's default action: the write must not raise it.
  auto old = ::signal(SIGPIPE, SIG_DFL);
  script({{"close_input", true}});
  auto client = spawn();
  ASSERT_TRUE(client);
  ASSERT_TRUE(waits::until([&] { return launches() == 1; }));
  // The error names the input side: the failure is met while writing the request, not while
  // waiting for its reply.
  EXPECT_EQ(outcome(awaited(client->call("input.act", Json::object(), 0))), helper::kInputDisconnected);
  EXPECT_TRUE(client->closed());
  EXPECT_EQ(helper::testing::recorded_failure(), std::string(helper::kInputDisconnected));
  ::signal(SIGPIPE, old);
}

TEST_F(HelperLink, AConnectionClosedAfterANewerLaunchRecordsNothing) {
  auto older = spawn();
  auto newer = spawn();
  ASSERT_TRUE(older && newer);
  EXPECT_LT(older->generation(), newer->generation());
  // The older connection is no longer the current one, so its reason is dropped even though it was
  // not retired.
  awaited(older->close("gone", true));
  EXPECT_EQ(helper::testing::recorded_failure(), std::nullopt);
  // The same rule holds for a direct call: a failure counts only if its generation is still the
  // current one.
  helper::unavailable("stale", older->generation());
  EXPECT_EQ(helper::testing::recorded_failure(), std::nullopt);
  helper::unavailable("current", helper::GENERATION.load());
  EXPECT_EQ(helper::testing::recorded_failure(), std::string("current"));
  EXPECT_TRUE(helper::testing::decision().paused);
  // A retired connection (one the module replaces on purpose) records nothing either.
  newer->retire();
  // This connection is the current one, so it is the retirement alone that keeps "done" from
  // replacing "current".
  awaited(newer->close("done", true));
  EXPECT_EQ(helper::testing::recorded_failure(), std::string("current"));
}

// The gate is told just when a handler is installed, the application is not quitting and the
// failure belongs to the current generation. Each of the other three rows breaks one of these
// conditions.
TEST_F(HelperLink, ACurrentFailureReachesTheControlGateOnComputerUsesPool) {
  struct Case {
    const char* name;
    bool initialized;
    bool shutting_down;
    bool current;
    bool gate_told;
  };
  for (const Case c : {Case{"current", true, false, true, true}, Case{"superseded", true, false, false, false},
                       Case{"quitting", true, true, true, false}, Case{"no application", false, false, true, false}}) {
    SCOPED_TRACE(c.name);
    // Work left over from the previous round is finished before the reset; otherwise it could
    // still write into the state of this one.
    ASSERT_TRUE(computer::control::testing::settle());
    computer::control::testing::reset();
    helper::testing::reset();
    test_support::FakeApp fake;
    // Atomic because the listener may run on another thread than the one that reads the count.
    std::atomic<int> told{0};
    fake.app().listen(std::string(computer::control::kStateEvent), [&](const host::Event&) { ++told; });
    if (c.initialized) helper::initialize(fake.app(), {.failed = &computer::control::reconnect_task});
    helper::SHUTTING_DOWN.store(c.shutting_down);
    // One less than the current generation stands for a connection that a newer launch has
    // replaced.
    const auto generation = helper::GENERATION.load() - (c.current ? 0 : 1);
    helper::unavailable(std::string(helper::kDisconnected), generation);
    // These waits follow the path of the failure: the pool task that calls the gate, the gate's
    // own work, then the delivery of its event. Reading the count earlier would let the rows that
    // expect silence pass without proving anything.
    ASSERT_TRUE(computer_tasks::wait_idle());
    ASSERT_TRUE(computer::control::testing::settle());
    fake.sync();
    EXPECT_EQ(told.load() > 0, c.gate_told) << "the gate sends its state once it was told";
    // Recording depends on the generation alone: a failure is kept while quitting or without an
    // application, even though the gate hears nothing.
    EXPECT_EQ(helper::testing::recorded_failure().has_value(), c.current);
    fake.stop();
  }
}

// ---- the link operations ----

enum class Start { idle, live, failed, live_waiting };

// One row of the table: the state to set up, the operation as a function returning text, and what
// must hold afterwards. The same test body runs every row.
struct Operation {
  const char* name;
  Start start;
  bool awaiting_grant;
  bool granted;
  std::function<std::string()> act;
  std::string expected;
  // The total for the test, including the launch made by the start state: 1 for a live helper that
  // is kept, 2 for one that is replaced.
  std::size_t launches;
  std::optional<std::string> failure_after;
  std::function<void(HelperLink&)> check = {};
  // The helper exits once it has answered "shutdown" (as the real one does);
  // otherwise it waits for its channels to close.
  bool exits_after_shutdown = false;
};

class LinkOperations : public HelperLink, public ::testing::WithParamInterface<Operation> {};

// Brings the link into the row's start state, runs the operation, and then checks its text, the
// launch count, the recorded failure and the row's own extras.
TEST_P(LinkOperations, FollowTheTable) {
  const auto& row = GetParam();
  script({{"permissions", {{"screenRecording", row.granted}, {"accessibility", row.granted}}},
          {"actions", {{"input.act", {{"do", "hold"}}}, {"shutdown", {{"stay", !row.exits_after_shutdown}}}}}});
  std::future<support::Result<Json>> held;
  if (row.start != Start::idle) {
    // Resuming at epoch 1 is why the rows with a running helper pass 1 to their own requests.
    ASSERT_EQ(outcome(awaited(helper::synchronize(false, 1))), "ok");  // resumed: launches through "permissions.status"
    ASSERT_EQ(launches(), 1u);
  }
  // Here the process keeps running and just the failure is recorded, so a row can tell a refusal
  // by the record from a dead connection.
  if (row.start == Start::failed) helper::unavailable("link failed", helper::GENERATION.load());
  if (row.start == Start::live_waiting) {
    held = std::async(std::launch::async, [] { return awaited(helper::request("input.act", Json::object(), 1)); });
    ASSERT_TRUE(waits::until([&] { return records("held").size() == 1; }));
  }
  // Set last, just before the operation, so that the start steps above cannot change it.
  helper::AWAITING_GRANT.store(row.awaiting_grant);

  EXPECT_EQ(row.act(), row.expected);
  EXPECT_EQ(launches(), row.launches);
  EXPECT_EQ(helper::testing::recorded_failure(), row.failure_after);
  if (row.check) row.check(*this);
  // Valid only for live_waiting. The held request must still be answered, which shows that the
  // operation did not replace the helper under it.
  if (held.valid()) {
    if (auto client = helper::testing::current()) ::kill(client->pid(), SIGUSR1);
    EXPECT_EQ(outcome(held.get()), "ok");
  }
}

std::string refresh_outcome() { return outcome(awaited(helper::refresh(1))); }

INSTANTIATE_TEST_SUITE_P(
    Table, LinkOperations,
    ::testing::Values(
        Operation{"RefreshRelaunchesAnIdleHelperWhileAGrantIsAwaited", Start::live, true, false, refresh_outcome, "ok",
                  2, std::nullopt,
                  [](HelperLink& t) {
                    EXPECT_EQ(t.received("shutdown"), 1u);
                    EXPECT_FALSE(helper::testing::decision().paused) << "the restart pauses nothing";
                    // The stub still reports both permissions as missing, so the restart does not
                    // end the waiting for a grant.
                    EXPECT_TRUE(helper::AWAITING_GRANT.load());
                    // The old helper's exit after "shutdown" is no failure, even once
                    // its two readers have seen it end (the new helper keeps its two).
                    ASSERT_TRUE(waits::until([] { return helper::testing::readers() <= 2; }));
                    EXPECT_EQ(helper::testing::recorded_failure(), std::nullopt);
                  },
                  true},
        Operation{"RefreshKeepsAHelperThatHasARequestWaiting", Start::live_waiting, true, false, refresh_outcome, "ok",
                  1, std::nullopt, [](HelperLink& t) { EXPECT_EQ(t.received("shutdown"), 0u); }},
        Operation{"RefreshWithoutAnAwaitedGrantKeepsTheHelper", Start::live, false, false, refresh_outcome, "ok", 1,
                  std::nullopt},
        Operation{"RefreshSeeingBothGrantsStopsAwaiting", Start::live, true, true, refresh_outcome, "ok", 1,
                  std::nullopt, [](HelperLink&) { EXPECT_FALSE(helper::AWAITING_GRANT.load()); }},
        Operation{"InspectCaptureNeverLaunches", Start::idle, false, false,
                  [] {
                    // Three outcomes are kept apart: an error, success without an answer because
                    // no helper runs, and an answer from a helper.
                    auto result = awaited(helper::inspect_capture(4, 0));
                    return result ? (*result ? "helper" : "none") : result.error();
                  },
                  "none", 0, std::nullopt},
        Operation{"InspectCaptureAsksARunningHelper", Start::live, false, false,
                  [] {
                    auto result = awaited(helper::inspect_capture(4, 1));
                    return result && *result ? (*result)->dump() : std::string("none");
                  },
                  R"({"active":false,"epoch":4,"error":null,"image":null,"pauseReason":null,"phase":"stopped",)"
                  R"("recoverable":false,"revision":0,"starting":false})",
                  1, std::nullopt,
                  [](HelperLink& t) {
                    // The one argument 4 fills both epoch fields of the payload.
                    EXPECT_EQ(t.requests().back()["payload"],
                              Json({{"action", "inspect"}, {"captureEpoch", 4}, {"expectedEpoch", 4}}));
                  }},
        Operation{"InspectCaptureIgnoresARecordedFailure", Start::failed, false, false,
                  [] {
                    // The inspection goes to the running helper although requests would be
                    // refused, and it leaves the recorded failure in place.
                    auto result = awaited(helper::inspect_capture(4, 1));
                    return result ? (*result ? "helper" : "none") : result.error();
                  },
                  "helper", 1, "link failed"},
        Operation{"ARecordedFailureRefusesRequests", Start::failed, false, false,
                  [] { return outcome(awaited(helper::request("permissions.status", Json::object(), 1))); },
                  "link failed", 1, "link failed"},
        Operation{"APermissionRequestClearsTheFailure", Start::failed, false, false,
                  [] {
                    // No second launch is needed: the helper of the failed start is still
                    // connected and serves the request once the record is cleared.
                    return outcome(awaited(helper::request("permissions.request", {{"kind", "accessibility"}}, 1)));
                  },
                  "ok", 1, std::nullopt, [](HelperLink&) { EXPECT_TRUE(helper::AWAITING_GRANT.load()); }},
        Operation{"AResumeAtTheFailuresEpochClearsItAndLaunches", Start::idle, false, false,
                  [] {
                    // The failure is recorded while the decision is at epoch 0, so a resume at
                    // that same epoch is enough to clear it.
                    helper::unavailable("link failed", helper::GENERATION.load());
                    return outcome(awaited(helper::synchronize(false, 0)));
                  },
                  "ok", 1, std::nullopt,
                  [](HelperLink& t) {
                    // The first line the new helper receives already carries the resumed state, so
                    // it is not told to pause first.
                    EXPECT_EQ(t.requests().front()["payload"], Json({{"paused", false}}));
                  }},
        Operation{"APauseStartsNoHelper", Start::idle, false, false,
                  [] { return outcome(awaited(helper::suspend(3))); }, "ok", 0, std::nullopt,
                  [](HelperLink&) {
                    // The pause is kept on this side only, at epoch 3, with no process started to
                    // hear it.
                    EXPECT_TRUE(helper::testing::decision().paused);
                    EXPECT_EQ(helper::testing::decision().epoch, 3u);
                  }},
        Operation{"AStaleDecisionSendsNothing", Start::live, false, false,
                  [] {
                    auto newer = awaited(helper::synchronize(true, 5));
                    // Epochs 4 and 2 are older than 5, so both calls report "ok" and change
                    // nothing: being overtaken is not an error. Repeating epoch 5 is not stale and
                    // is sent again.
                    auto stale = awaited(helper::synchronize(false, 4));
                    auto stale_pause = awaited(helper::suspend(2));
                    auto again = awaited(helper::synchronize(true, 5));
                    return outcome(newer) + " " + outcome(stale) + " " + outcome(stale_pause) + " " + outcome(again);
                  },
                  "ok ok ok ok", 1, std::nullopt,
                  [](HelperLink& t) {
                    EXPECT_EQ(t.received("control.sync"), 3u);  // the replay, then epoch 5 twice
                    EXPECT_EQ(helper::testing::decision().epoch, 5u);
                  }},
        Operation{"RequestsFailAfterShutdown", Start::live, false, false,
                  [] {
                    auto stopped = awaited(helper::shutdown());
                    auto after = awaited(helper::request("permissions.status", Json::object(), 1));
                    return outcome(stopped) + " / " + outcome(after);
                  },
                  "ok / Computer Use is shutting down", 1, std::string(helper::kStoppedAtExit),
                  [](HelperLink& t) { EXPECT_EQ(t.received("shutdown"), 1u); }}),
    [](const ::testing::TestParamInfo<Operation>& info) { return std::string(info.param.name); });

TEST_F(HelperLink, ThePreviewScopeFollowsItsRules) {
  struct Step {
    std::optional<std::string> owner;
    std::uint64_t revision;
    std::string expected;
  };
  // The rows share state, so their order matters. After owner "a" is set at revision 6, "b" at 5
  // is ignored with "ok", while "b" or no owner at 6 is refused because that revision already
  // belongs to "a"; repeating "a" at 6 is accepted.
  const std::vector<Step> steps{
      {"p", helper::kMaxRevision + 1, std::string(helper::kInvalidScope)},
      {"", 1, std::string(helper::kInvalidScope)},
      {std::string(helper::kMaxOwnerBytes + 1, 'a'), 1, std::string(helper::kInvalidScope)},
      {std::string(helper::kMaxOwnerBytes, 'a'), 1, "ok"},
      {"a", 6, "ok"},
      {"b", 5, "ok"},  // older: no effect
      {"b", 6, std::string(helper::kScopeChanged)},
      {std::nullopt, 6, std::string(helper::kScopeChanged)},
      {"a", 6, "ok"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(step.revision));
    EXPECT_EQ(outcome(awaited(helper::set_preview_scope(step.owner, step.revision))), step.expected);
  }
  EXPECT_EQ(launches(), 0u);
  // The recorded scope is what a new helper is given, under the recorded epoch.
  ASSERT_EQ(outcome(awaited(helper::synchronize(false, 2))), "ok");
  auto all = requests();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[1]["action"], "preview.scope");
  // Still "a" at revision 6, so neither the ignored row nor the refused ones left a trace.
  EXPECT_EQ(all[1]["payload"], Json({{"owner", "a"}, {"revision", 6}}));
  EXPECT_EQ(all[1]["epoch"], 2);
  // A running helper is sent a change, and an equal one again.
  EXPECT_EQ(outcome(awaited(helper::set_preview_scope(std::nullopt, helper::kMaxRevision))), "ok");
  EXPECT_EQ(outcome(awaited(helper::set_preview_scope(std::nullopt, helper::kMaxRevision))), "ok");
  all = requests();
  // The highest revision is itself valid, whereas one above it was refused in the table. A missing
  // owner is sent as null.
  EXPECT_EQ(all.back()["payload"], Json({{"owner", nullptr}, {"revision", helper::kMaxRevision}}));
  // One replay at the launch and two changes sent to the running helper.
  EXPECT_EQ(received("preview.scope"), 3u);
}

TEST(HelperAcknowledged, AcceptsANewerEpochOrTheSameDecision) {
  struct Case {
    Json result;
    bool paused;
    std::uint64_t epoch;
    bool accepted;
  };
  // Each row gives the helper's answer, then the decision that was sent. Epoch 8 against 7 is
  // accepted whatever its paused value, while epoch 7 must also match it. The number 7.0 is no
  // integer, -1 must not turn into a huge unsigned epoch, and a newer epoch does not make up for a
  // missing paused field.
  const std::vector<Case> cases{
      {{{"paused", false}, {"epoch", 8}}, true, 7, true},
      {{{"paused", true}, {"epoch", 7}}, true, 7, true},
      {{{"paused", false}, {"epoch", 7}}, true, 7, false},
      {{{"paused", true}, {"epoch", 6}}, true, 7, false},
      {{{"paused", true}, {"epoch", 7.0}}, true, 7, false},
      {{{"paused", true}, {"epoch", -1}}, true, 0, false},
      {{{"paused", "true"}, {"epoch", 7}}, true, 7, false},
      {{{"epoch", 9}}, true, 7, false},
      {Json(nullptr), true, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    // The answer is whatever JSON the helper sent, null included, so a wrong shape has to come
    // back as an error and not as an exception.
    const auto status = helper::acknowledged(c.result, c.paused, c.epoch);
    EXPECT_EQ(status.has_value(), c.accepted);
    if (!status) {
      EXPECT_EQ(status.error(), helper::kNotAccepted);
    }
  }
}

}  // namespace
