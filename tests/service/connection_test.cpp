// The connection task of the start-up with the stand-in service: from the
// start of the process to the record the page receives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/http/http.hpp"
#include "src/app/commands.hpp"
#include "src/service/init_progress.hpp"
#include "src/service/server_connection.hpp"
#include "support/log.hpp"
#include "tests/service/service_fixture.hpp"

namespace service_test {
namespace {

std::string phase_of(const Json& record) { return record.at("phase").get<std::string>(); }

// A start-up's connection task over a ServiceApp, with the page's view of it.
class Startup {
 public:
  // Sets up what the page's command needs (progress state and command handler) and prepares the
  // connection without starting it. The test can thus open its call first and run begin()
  // afterwards.
  explicit Startup(ServiceApp& s, std::shared_ptr<support::Clock> clock = support::Clock::system(),
                   bool migration_expected = false)
      : s_(s) {
    auto [progress, rx] = runtime::watch(server::InitStep{server::InitStep::ServerWaiting{}});
    // The sender is copied: this object, the migration listener and the connection all report into
    // the same channel.
    progress_.emplace(progress);
    s.app().manage(init_progress::InitState(std::move(rx)));
    s.app().set_command_handler(commands::make_command_builder());
    std::optional<std::uint64_t> listener;
    if (migration_expected) {
      // Turns each migration event of the service into a progress step. The listener's id goes to
      // the connection below; without an expected migration it stays empty.
      auto id = events::listen<cli::sqlite_migration::SqliteMigrationProgress>(
          s.app(), [progress](std::uint64_t, const auto&) mutable {
            progress.send(server::InitStep{server::InitStep::SqliteWaiting{}});
          });
      listener = *id;
    }
    const auto ready = s.app().try_state<server::ServerState>()->server_ready;
    // Kept in an optional only until begin() moves it into the task, so begin() may be called once
    // for each object.
    connection_.emplace(server::Connection{s.fake().shared(), progress, s.take_ready_promise(), ready, listener, false,
                                           migration_expected, std::move(clock)});
  }

  // Spawns the connection task, as the start-up does.
  Startup& begin() {
    // The outcome's future is stored before the task is spawned, so outcome() can be called as
    // soon as begin() has returned.
    auto [done_tx, done] = runtime::shared_future<support::Status>();
    outcome_.emplace(done);
    runtime::spawn(
        [connection = std::move(*connection_), tx = std::move(done_tx)]() mutable -> runtime::Task<void> {
          auto task = server::setup_server_connection(std::move(connection));
          // The task's final status is passed on even when the start failed; the future stays
          // without a value only if the coroutine never gets here.
          tx.set(co_await std::move(task));
        },
        "test connection");
    return *this;
  }

  // What the connection task ended with.
  std::optional<support::Status> outcome() {
    // Needs begin() first, and blocks until the task ends. An empty result means that the wait
    // gave up or the task went away without a status, so it equals neither success nor failure.
    auto got = wait_for(outcome_->get());
    if (!got || !*got) return std::nullopt;
    return **got;
  }
  // Takes the start-up's part in closing the progress stream. The tests send it after outcome(),
  // so no step of the connection task can follow it.
  void done() { progress_->send(server::InitStep{server::InitStep::Done{}}); }
  runtime::WatchSender<server::InitStep>& progress() { return *progress_; }

 private:
  ServiceApp& s_;
  std::optional<runtime::WatchSender<server::InitStep>> progress_;
  std::optional<server::Connection> connection_;
  std::optional<runtime::SharedFuture<support::Status>> outcome_;
};

TEST(ServiceConnection, AwaitInitializationStreamsTheProgressAndAnswersWithTheStandInsAddressAndCredentials) {
  ServiceApp s(with_switches({{test_support::kStandInMigration, "10,done"}}));
  auto page = test_support::FakePage::open(s.app(), "main", "orvella://localhost/");
  const auto channel = page.create_channel();
  Startup startup(s, support::Clock::system(), true);
  auto call = page.invoke("await_initialization", {{"events", test_support::FakePage::reference(channel)}});
  // The first message must have arrived before the task starts, because a later step could
  // otherwise replace "server_waiting" before the page sees it.
  ASSERT_TRUE(page.wait_channel(channel, 1));
  startup.begin();

  // The start-up sends "done" once the connection task has ended.
  ASSERT_EQ(startup.outcome(), support::ok());
  startup.done();
  const auto answer = call.wait();
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "no answer");

  const auto& record = answer->value;
  const auto url = record.at("url").get<std::string>();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_EQ(record.at("username"), "ridavavoviz");
  EXPECT_EQ(record.at("is_sidecar"), true);
  const auto password = record.at("password").get<std::string>();
  EXPECT_EQ(password.size(), 36u);
  // Index 14 follows eight digits, a dash, four digits and a dash, which is where a UUID keeps its
  // version.
  EXPECT_EQ(password[14], '4') << "a version-4 UUID";
  // Checked on the raw text, since a parsed value need not tell in which order the members were
  // written.
  EXPECT_TRUE(answer->text.starts_with(R"({"url":)")) << "the members keep their declared order";

  // It is the stand-in that answers there, and it was given these credentials.
  const auto stand_in = s.record();
  ASSERT_TRUE(stand_in.has_value());
  EXPECT_EQ(stand_in->start.at("env").at("RIDAVAVOVIZ_SERVER_PASSWORD"), password);
  // This probe adds a request of its own, so the record is read again below instead of reusing the
  // first copy.
  EXPECT_EQ(wait_for(server::check_health(platform::http::client(s.app()), url, support::Secret(password))), true);
  const auto stand_in_after = s.record();
  ASSERT_FALSE(stand_in_after->requests.empty());
  EXPECT_EQ(stand_in_after->requests.front().at("path"), "/global/health");
  for (const auto& r : stand_in_after->requests) EXPECT_EQ(r.at("status"), 200) << "every probe carried the password";

  std::vector<std::string> phases;
  for (const auto& m : page.channel_messages(channel)) phases.push_back(phase_of(m));
  // At least the first step, one connecting step and the last; this keeps the range over the
  // middle steps valid.
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), "server_waiting");
  EXPECT_EQ(phases.back(), "done");
  const auto connecting = std::find(phases.begin(), phases.end(), "server_connecting");
  ASSERT_NE(connecting, phases.end());
  // Between the first and the last step, migration and connecting may come in any order and
  // number, so only their names are checked.
  for (auto it = phases.begin() + 1; it != phases.end() - 1; ++it) {
    EXPECT_TRUE(*it == "server_connecting" || *it == "sqlite_waiting") << *it;
  }
  for (const auto& m : page.channel_messages(channel)) {
    if (phase_of(m) == "server_connecting") {
      // The page gets the whole record already while connecting, and it must not differ from the
      // final answer.
      EXPECT_EQ(m.at("connection"), record);
    }
  }

  // Later callers get the same value.
  const auto late =
      page.call("await_initialization", {{"events", test_support::FakePage::reference(page.create_channel())}});
  EXPECT_EQ(late.value, record);
  // The start succeeded, so nothing else in this test ends the service.
  s.app().try_state<server::ServerState>()->owned_child()->kill_now();
}

// A failed start: the page's error names the cause; the task ends with the could-not-start text.
void expect_failed_start(Startup& startup, test_support::FakePage& page, const std::string& cause) {
  // The order matters: the task's end is awaited, then the stream is closed, then a new call asks
  // for the result. The task ends with a general text, while the page's error carries the cause;
  // only its beginning is compared because the log lines after it vary.
  EXPECT_EQ(startup.outcome(), support::Status(support::fail(std::string(server::kCouldNotStart))));
  startup.done();
  const auto answer =
      page.call("await_initialization", {{"events", test_support::FakePage::reference(page.create_channel())}});
  EXPECT_FALSE(answer.ok);
  const auto text = answer.error_text();
  EXPECT_TRUE(text.starts_with("The Orvella service did not start (" + cause + "). Logs:\n")) << text;
}

TEST(ServiceConnection, AStartThatEndsBeforeItIsReadyFailsWithItsCause) {
  struct Case {
    const char* what;
    cli::Pairs switches;
    std::string cause;
  };
  // A signal and an exit code exclude each other in the text: signal 11 gives code=None
  // signal=Some(11), exit code 4 gives code=Some(4) signal=None.
  const Case cases[] = {
      {"a crash during start",
       {{test_support::kStandInCrash, "11"}},
       "Sidecar terminated before publishing its bound port (code=None signal=Some(11))"},
      {"an early exit",
       {{test_support::kStandInExit, "4"}},
       "Sidecar terminated before publishing its bound port (code=Some(4) signal=None)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceApp s(with_switches(c.switches));
    auto page = test_support::FakePage::open(s.app(), "main", "orvella://localhost/");
    Startup startup(s);
    startup.begin();
    expect_failed_start(startup, page, c.cause);
    EXPECT_TRUE(s.app().try_state<server::ServerState>()->owned_child().has_value())
        << "the failed start's handle stays in the slot";
  }
}

TEST(ServiceConnection, AServiceThatDiesBeforeItIsHealthyFailsWithItsTermination) {
  ServiceApp s(with_switches({{test_support::kStandInUnhealthy, "1"}}));
  auto page = test_support::FakePage::open(s.app(), "main", "orvella://localhost/");
  Startup startup(s);
  startup.begin();
  // The connection record goes out before the service is healthy.
  auto receiver = startup.progress().subscribe();
  ASSERT_TRUE(wait_for([&]() -> runtime::Task<bool> {
                // The current step is looked at before waiting for a change, so a step sent before
                // the subscription is not missed. If the senders are gone, changed() yields false
                // and the loop ends instead of waiting for ever.
                while (!std::holds_alternative<server::InitStep::ServerConnecting>(receiver.borrow_and_update().step)) {
                  auto changed = receiver.changed();
                  if (!co_await std::move(changed)) co_return false;
                }
                co_return true;
              }())
                  .value_or(false));
  // Killed only after the connecting step, when the port is known. An earlier kill would end in
  // the "before publishing its bound port" cause of the test above.
  s.app().try_state<server::ServerState>()->owned_child()->kill_now();
  expect_failed_start(startup, page, "Sidecar terminated before becoming healthy (code=None signal=Some(9))");
}

TEST(ServiceConnection, TheStartDeadlineBoundsThePortAndTheHealthWaits) {
  struct Case {
    const char* what;
    cli::Pairs switches;
    std::size_t sleepers;  // the port wait; or the deadline and the probe spacing
    std::string cause;
  };
  const Case cases[] = {
      {"no port announced", {{test_support::kStandInHang, "1"}}, 1, std::string(server_ready::kDeadline)},
      {"never healthy", {{test_support::kStandInUnhealthy, "1"}}, 2, "Health check timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceApp s(with_switches(c.switches));
    auto page = test_support::FakePage::open(s.app(), "main", "orvella://localhost/");
    auto clock = std::make_shared<support::ManualClock>();
    Startup startup(s, clock);
    // The service is a real process while the deadline follows the manual clock, so neither case
    // takes 30 real seconds.
    startup.begin();
    // The deadline's wait is in place (with the probe spacing, when probing).
    ASSERT_TRUE(runtime::await_sleepers(*clock, c.sleepers));
    // Read while the service runs, because its pid is needed after the start has failed.
    const auto record = s.record();  // the service runs
    ASSERT_TRUE(record.has_value());
    // One second past the 30 s start limit that the last test of these pins for a start without
    // extra time.
    clock->advance(31s);
    expect_failed_start(startup, page, c.cause);
    EXPECT_TRUE(wait_gone(record->start.at("pid").get<pid_t>())) << "the late service was stopped";
  }
}

TEST(ServiceConnection, WithoutASignedInAccountNothingStartsAndTheErrorCarriesTheLastHundredLogLines) {
  Options options;
  options.signed_in = false;
  ServiceApp s(options);
  ScopedLog log(s.scratch() / "logs");
  for (int i = 0; i < 150; ++i) support::log::info("ridavavoviz_lib", "earlier line " + std::to_string(i));
  // The last line must be in the log before the start fails, since the error text is made from the
  // log's end.
  ASSERT_TRUE(log.wait_for("earlier line 149"));
  auto page = test_support::FakePage::open(s.app(), "main", "orvella://localhost/");
  Startup startup(s);
  startup.begin();
  expect_failed_start(startup, page, std::string(cli::kNotSignedIn));
  EXPECT_FALSE(std::filesystem::exists(s.record_file()));

  const auto answer =
      page.call("await_initialization", {{"events", test_support::FakePage::reference(page.create_channel())}});
  const auto text = answer.error_text();
  // Skips the six characters of the marker itself: "Logs:" and its line break.
  const auto logs = text.substr(text.find("Logs:\n") + 6);
  // One hundred lines have 99 breaks between them, with none after the last.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), '\n'), 99) << "100 lines";
  EXPECT_TRUE(log.wait_for("The local service did not start")) << "the log says why";
  EXPECT_EQ(logs.find("earlier line 0\n"), std::string::npos);
}

// A loopback port that nobody listens on (bound and released again).
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port field stays zero, so bind lets the system choose; getsockname then reads the number
  // back in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Another program's listener on a loopback port of the system's choice (this
// test process, which is not in the service's group); it accepts nothing.
class OtherListener {
 public:
  // Non-blocking, so that reached() can ask for a connection without waiting for one.
  OtherListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~OtherListener() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  OtherListener(const OtherListener&) = delete;
  OtherListener& operator=(const OtherListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Whether a connection has arrived (and waits to be accepted).
  bool reached() const {
    // The system completes a connection to a listening socket before anyone accepts it, so an
    // attempt shows up here even though the listener never answered. Each call takes one waiting
    // connection off the queue.
    const int connection = ::accept(fd_, nullptr, nullptr);
    if (connection < 0) return false;
    ::close(connection);
    return true;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(ServiceConnection, AFixedPortIsUsedWithoutAwaitingAnAnnouncement) {
  const auto port = free_port();
  // The leading plus is accepted by the port parser. The variable is set before the application
  // exists and lasts until the end of the test.
  ScopedVariable fixed("RIDAVAVOVIZ_PORT", ("+" + std::to_string(port)).c_str());
  // The readiness line would name another port; with a fixed port it is not read.
  ServiceApp s(with_switches({{test_support::kStandInReadyLine, R"(orvella:server-ready:{"port":1})"}}));
  auto page = test_support::FakePage::open(s.app(), "main", "orvella://localhost/");
  Startup startup(s);
  startup.begin();
  ASSERT_EQ(startup.outcome(), support::ok());
  startup.done();
  const auto answer =
      page.call("await_initialization", {{"events", test_support::FakePage::reference(page.create_channel())}});
  ASSERT_TRUE(answer.ok) << answer.error_text();
  EXPECT_EQ(answer.value.at("url"), "http://127.0.0.1:" + std::to_string(port));
  // The service gets the parsed number, not the variable's text: "+8080" would arrive as "8080".
  EXPECT_EQ(s.record()->start.at("argv").back(), std::to_string(port));
  s.app().try_state<server::ServerState>()->owned_child()->kill_now();
}

TEST(ServiceConnection, AFixedPortInUseIsRefusedBeforeAnythingStarts) {
  // Stays in scope for the whole test, so the port is taken when the start looks at it.
  const OtherListener holder;
  const auto port = std::to_string(holder.port());
  ScopedVariable fixed("RIDAVAVOVIZ_PORT", port.c_str());
  ServiceApp s;
  auto page = test_support::FakePage::open(s.app(), "main", "orvella://localhost/");
  Startup startup(s);
  startup.begin();
  expect_failed_start(startup, page, "port " + port + " on 127.0.0.1 is already in use by another program");
  EXPECT_FALSE(std::filesystem::exists(s.record_file())) << "no service was started";
}

// A readiness line is believed only for a port that the service's own group
// listens on (a genuine one: AwaitInitializationStreams... above). A line that
// names another program's port, or a port nobody listens on, leaves the start
// waiting for its port: nothing is published and nothing is sent there, until
// the deadline or the service's end ends the start.
TEST(ServiceConnection, AReadinessLineNamingAPortTheServiceDoesNotListenOnIsNotBelieved) {
  // One listener serves all cases; its queue is checked after each of them, so a connection is
  // noticed in the case that made it.
  const OtherListener other;
  struct Case {
    const char* what;
    std::uint16_t port;
    bool service_ends;  // else the deadline passes
    std::string cause;
  };
  const std::string deadline(server_ready::kDeadline);
  const Case cases[] = {
      {"another program's port", other.port(), false, deadline},
      {"a port nobody listens on", free_port(), false, deadline},
      {"another program's port, and the service ends", other.port(), true,
       std::string(server_ready::kTerminatedBeforePort) + " (code=None signal=Some(9))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The line has the form of a genuine one; only the port in it is wrong.
    const auto line = R"(orvella:server-ready:{"port":)" + std::to_string(c.port) + "}";
    ServiceApp s(with_switches({{test_support::kStandInReadyLine, line}}));
    auto page = test_support::FakePage::open(s.app(), "main", "orvella://localhost/");
    const auto channel = page.create_channel();
    auto clock = std::make_shared<support::ManualClock>();
    Startup startup(s, clock);
    auto call = page.invoke("await_initialization", {{"events", test_support::FakePage::reference(channel)}});
    ASSERT_TRUE(page.wait_channel(channel, 1));
    startup.begin();
    const auto record = s.record();  // the service runs
    ASSERT_TRUE(record.has_value());
    // The deadline's wait and the pause between two looks at the port.
    ASSERT_TRUE(runtime::await_sleepers(*clock, 2));
    // The two ways to end the start: killing the service gives the termination cause with signal
    // 9, while 31 s pass the 30 s limit and give the deadline's text.
    if (c.service_ends)
      s.app().try_state<server::ServerState>()->owned_child()->kill_now();
    else
      clock->advance(31s);
    expect_failed_start(startup, page, c.cause);
    EXPECT_TRUE(wait_gone(record->start.at("pid").get<pid_t>())) << "the service was stopped";
    // The early call must have been answered before its channel is read, so that the messages
    // checked are complete.
    ASSERT_TRUE(call.wait().has_value());
    for (const auto& m : page.channel_messages(channel))
      EXPECT_NE(phase_of(m), "server_connecting") << "no connection record names the port";
    EXPECT_FALSE(other.reached()) << "nothing was sent to the other program";
  }
}

TEST(ServiceConnection, PortsAndStartTimeouts) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint16_t port;
  };
  // The result 0 stands for "no fixed port". It is given for an unset or empty value, spaces, a
  // minus, a second plus and numbers above 65535; "0" itself gives the same result. One leading
  // plus is allowed.
  const Case cases[] = {{std::nullopt, 0}, {"8080", 8080}, {"+8080", 8080},  {" 8080", 0},
                        {"8080 ", 0},      {"-1", 0},      {"70000", 0},     {"", 0},
                        {"0", 0},          {"++1", 0},     {"65535", 65535}, {"65536", 0}};
  for (const auto& c : cases) EXPECT_EQ(server::parse_sidecar_port(c.value), c.port) << c.value.value_or("<unset>");
  // Two hours, three minutes and thirty seconds: each flag that is dropped shortens the limit. The
  // deadline tests above rely on the shortest one.
  EXPECT_EQ(server::start_timeout(true, true), 7200s);
  EXPECT_EQ(server::start_timeout(false, true), 180s);
  EXPECT_EQ(server::start_timeout(false, false), 30s);
}

}  // namespace
}  // namespace service_test
