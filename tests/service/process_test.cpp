// The local service as a real child process: the stand-in "ridavavoviz-cli"
// started by the application's own start path.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/http/http.hpp"
#include "src/app/lib.hpp"
#include "src/service/gateway_recovery.hpp"
#include "src/service/cli_relay.hpp"
#include "tests/harness/test_paths.hpp"
#include "tests/harness/waits.hpp"
#include "tests/service/service_fixture.hpp"

namespace service_test {
namespace {

cli::ServeStart serve(ServiceApp& s, std::uint16_t port = 0) {
  auto started = cli::serve_prepared(s.app(), "127.0.0.1", port, support::Secret("per-start-password"), std::nullopt,
                                     s.revision());
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
  return std::move(*started);
}

std::string text_of(const Json& env, const char* name) {
  return env.contains(name) ? env.at(name).get<std::string>() : std::string("<absent>");
}

TEST(ServiceProcess, StartsWithTheArgumentsAndLayeredEnvironmentInAGroupOfItsOwn) {
  // Names of the scrub list and the two addresses go even when this process has them.
  ScopedVariable key("OPENAI_API_KEY", "parent-key");
  ScopedVariable console("ORVELLA_CONSOLE_URL", "https://console.invalid");
  ScopedVariable identity("ORVELLA_EDU_TASK_IDENTITY", "task");
  ScopedVariable upper("NO_PROXY", "localhost,127.0.0.1");
  ScopedVariable inherited("ORVELLA_TEST_INHERITED", "kept");
  Options options =
      with_switches({{"ORVELLA_PRIVATE_ROOT", "/volume"}, {"ORVELLA_AI_GATEWAY_URL", "https://gw.invalid"}});
  options.shell = cli::EnvMap{{"SHELL_ONLY", "from the login shell"},
                              {"RIDAVAVOVIZ_CLIENT", "shell value"},
                              {"ANTHROPIC_API_KEY", "shell-key"}};
  ServiceApp s(options);
  auto start = serve(s);
  const auto port = wait_for(start.port.recv());
  ASSERT_TRUE(port && *port && **port) << "the readiness line gives the port";

  const auto record = s.record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->start.at("argv"),
            Json({"--print-logs", "--log-level", "WARN", "serve", "--hostname", "127.0.0.1", "--port", "0"}));
  EXPECT_EQ(record->start.at("pgid"), record->start.at("pid")) << "the service leads its own process group";
  EXPECT_EQ(start.child.pid(), record->start.at("pid").get<std::uint32_t>());

  const auto& env = record->start.at("env");
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"RIDAVAVOVIZ_SERVER_USERNAME", "ridavavoviz"},
      {"RIDAVAVOVIZ_SERVER_PASSWORD", "per-start-password"},
      {"RIDAVAVOVIZ_CLIENT", "desktop"},  // the application's pair wins over the login shell
      {"RIDAVAVOVIZ_EXPERIMENTAL_ICON_DISCOVERY", "true"},
      {"RIDAVAVOVIZ_EXPERIMENTAL_FILEWATCHER", "true"},
      {"ORVELLA_LOCAL_MODE", "true"},
      {"ORVELLA_PARENT_PID", std::to_string(::getpid())},
      {"ORVELLA_NATIVE_GATEWAY_SECRET", std::string(gateway_recovery::secret().expose())},
      {"XDG_STATE_HOME", "/education/state"},  // the education layer replaces the application's value
      {"SHELL_ONLY", "from the login shell"},
      {"NO_PROXY", "localhost,127.0.0.1"},
      {"ORVELLA_TEST_INHERITED", "kept"},
      {"OPENAI_API_KEY", "<absent>"},
      {"ANTHROPIC_API_KEY", "<absent>"},
      {"ORVELLA_CONSOLE_URL", "<absent>"},
      {"ORVELLA_AI_GATEWAY_URL", "<absent>"},
      {"ORVELLA_EDU_TASK_IDENTITY", "<absent>"},
      {"ORVELLA_PRIVATE_ROOT", "<absent>"},
      {"ORVELLA_LEGACY_DATA_HOME", "<absent>"},  // no private profile was opened
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(env, c.name), c.value) << c.name;
  EXPECT_EQ(gateway_recovery::secret().size(), 72u);
  start.child.kill_now();
}

TEST(ServiceProcess, AnswersItsHealthPathOnlyWithThePerStartCredentials) {
  ServiceApp s;
  auto start = serve(s);
  const auto port = wait_for(start.port.recv());
  ASSERT_TRUE(port && *port && **port);
  const auto url = "http://127.0.0.1:" + std::to_string(***port);
  const auto client = platform::http::client(s.app());
  const auto healthy = wait_for(server::probe_health(client, url, support::Secret("per-start-password")));
  ASSERT_TRUE(healthy);
  EXPECT_TRUE(healthy->has_value());
  const auto wrong = wait_for(server::probe_health(client, url, support::Secret("another")));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->error(), "status 401");
  EXPECT_EQ(wait_for(server::check_health(client, url + "/ignored/path", support::Secret("per-start-password"))), true);
  start.child.kill_now();
  ASSERT_TRUE(wait_for(start.terminated.recv()));  // nothing listens any more
  const auto closed = wait_for(server::probe_health(client, url, support::Secret("per-start-password")));
  ASSERT_TRUE(closed && !closed->has_value());
  EXPECT_TRUE(closed->error().starts_with("connect: ")) << closed->error();
  EXPECT_EQ(*wait_for(server::probe_health(client, "not a url", std::nullopt)),
            support::Status(support::fail("invalid url")));
}

TEST(ServiceProcess, StopKillsTheWholeGroupAndLeavesNothingRunning) {
  ServiceApp s(with_switches({{test_support::kStandInGrandchild, "1"}}));
  auto start = serve(s);
  ASSERT_TRUE(wait_for(start.port.recv()));
  const auto record = s.record();
  ASSERT_TRUE(record && record->start.contains("grandchild"));
  const auto grandchild = record->start.at("grandchild").get<pid_t>();
  ASSERT_FALSE(start.child.has_exited());

  ASSERT_TRUE(start.child.kill().has_value());
  // One request may wait at a time; the waiter may have taken the first
  // already, or carried it out and ended its channel with the child.
  if (const auto second = start.child.kill(); !second) {
    EXPECT_TRUE(second.error() == "no available capacity" || second.error() == "channel closed") << second.error();
  }
  const auto ended = wait_for(start.terminated.recv());
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(**ended, (cli::TerminatedPayload{std::nullopt, SIGKILL}));
  EXPECT_TRUE(start.child.has_exited());
  EXPECT_TRUE(wait_gone(static_cast<pid_t>(*start.child.pid())));
  EXPECT_TRUE(wait_gone(grandchild)) << "what the service started goes with it";
  // The waiter has finished: a later request has nobody to take it.
  (void)waits::until([&] { return !start.child.kill().has_value(); });
  EXPECT_EQ(start.child.kill().error(), "channel closed");
  start.child.kill_now();  // after the exit: no signal, no failure
  EXPECT_EQ(start.child.authorize(s.revision()).error(), cli::kNotOwned);
}

TEST(ServiceProcess, ALeaderThatExitsTakesItsGroupAlongAndItsLastLinesAreKept) {
  ServiceApp s(with_switches({{test_support::kStandInExit, "3"}, {test_support::kStandInGrandchild, "1"}}));
  auto spawned = cli::spawn_with_gateway(s.app(), "--print-logs --log-level WARN serve --hostname 127.0.0.1 --port 0",
                                         {}, std::nullopt);
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  const auto events = drain(spawned->events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<cli::TerminatedPayload>(events.back()), (cli::TerminatedPayload{3, std::nullopt}));
  const auto lines = stdout_lines(events);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stand-in last words before exit"), lines.end())
      << "the last line written before the exit reaches the stream before its end";
  const auto has_stderr = std::any_of(events.begin(), events.end(), [](const auto& e) {
    const auto* line = std::get_if<cli::StderrLine>(&e);
    return line && line->line == "stand-in: a line on standard error";
  });
  EXPECT_TRUE(has_stderr);
  const auto record = s.record();
  ASSERT_TRUE(record && record->start.contains("grandchild"));
  EXPECT_TRUE(wait_gone(record->start.at("grandchild").get<pid_t>()));
}

TEST(ServiceProcess, AFloodOfOutputArrivesWholeAndInOrder) {
  constexpr int kLines = 20000;  // far more than the stream holds at once
  ServiceApp s(
      with_switches({{test_support::kStandInFlood, std::to_string(kLines)}, {test_support::kStandInExit, "0"}}));
  auto spawned = cli::spawn_with_gateway(s.app(), "--print-logs --log-level WARN serve --hostname 127.0.0.1 --port 0",
                                         {}, std::nullopt);
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  const auto lines = stdout_lines(drain(spawned->events));
  std::vector<std::string> flood;
  for (const auto& l : lines)
    if (l.starts_with("flood line ")) flood.push_back(l);
  ASSERT_EQ(flood.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; i += 4999) EXPECT_EQ(flood[i], "flood line " + std::to_string(i));
}

// A reader that takes its time (a pause after every thousand lines, each far
// shorter than the drain limit, all of them far longer) still gets every line
// the service wrote before it ended: the drain goes on while lines keep moving.
TEST(ServiceProcess, AReaderThatTakesItsTimeStillGetsEveryLine) {
  constexpr int kLines = 8000;  // the pipe and the stream hold about half of them at the exit
  ServiceApp s(
      with_switches({{test_support::kStandInFlood, std::to_string(kLines)}, {test_support::kStandInExit, "0"}}));
  auto spawned = cli::spawn_with_gateway(s.app(), "--print-logs --log-level WARN serve --hostname 127.0.0.1 --port 0",
                                         {}, std::nullopt);
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  const auto flood = runtime::block_on([&]() -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::size_t events = 1;; ++events) {
      auto next = runtime::with_timeout(support::Clock::system(), waits::bound(), spawned->events.next());
      auto event = co_await std::move(next);
      if (!event || !*event) break;
      if (const auto* line = std::get_if<cli::StdoutLine>(&**event); line && line->line.starts_with("flood line "))
        out.push_back(line->line);
      if (events % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    co_return out;
  }());
  ASSERT_EQ(flood.size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(flood.back(), "flood line " + std::to_string(kLines - 1));
}

TEST(ServiceProcess, AMissingExecutableIsSaidPlainly) {
  ServiceApp s;
  const auto path = cli::get_sidecar_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, test_support::stand_in_path()) << "the service is looked for beside the running executable";
  // A copy of this program elsewhere has no service beside it.
  test_support::ScratchDir elsewhere;
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), elsewhere / "copy");
  auto copy = command(elsewhere / "copy", {"--gtest_filter=ServiceProcess.ReportsItsMissingService"});
  // The copy runs that one test whichever share of the suite this process runs.
  copy.environment = support::process::current_environment();
  std::erase_if(*copy.environment, [](const std::string& entry) { return entry.starts_with("GTEST_"); });
  const auto ran = support::process::run(std::move(copy), 30s, 64 * 1024);
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->status.success()) << ran->stdout_text;
  EXPECT_NE(ran->stdout_text.find("[       OK ] ServiceProcess.ReportsItsMissingService"), std::string::npos)
      << ran->stdout_text;
}

// Run by AMissingExecutableIsSaidPlainly from a copy of this program.
TEST(ServiceProcess, ReportsItsMissingService) {
  if (cli::get_sidecar_path()->parent_path() == test_support::bin_dir()) GTEST_SKIP() << "runs from a copy only";
  ServiceApp s;
  const auto started = cli::serve_prepared(s.app(), "127.0.0.1", 0, support::Secret("p"), std::nullopt, s.revision());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Cannot start the local service: the local service executable " +
                                 cli::get_sidecar_path()->string() +
                                 " is missing (an installed package ships it beside OrvellaEdu)");
}

TEST(ServiceProcess, OwnershipFollowsTheSpawnRevisionWhileTheProcessRuns) {
  ServiceApp s;
  auto start = serve(s);
  EXPECT_TRUE(start.child.authorize(s.revision()).has_value());
  EXPECT_EQ(start.child.authorize("another revision").error(), cli::kNotOwned);
  EXPECT_EQ(start.child.revision().value(), s.revision());
  auto spawned = cli::spawn_with_gateway(s.app(), "--version", {}, std::nullopt);
  ASSERT_TRUE(spawned.has_value());
  EXPECT_EQ(spawned->child.authorize(s.revision()).error(), cli::kNoOwnership);
  EXPECT_EQ(spawned->child.revision().error(), cli::kNoOwnership);
  (void)drain(spawned->events);
  start.child.kill_now();
}

TEST(ServiceProcess, WithoutTheEducationSessionTheStartFailsBeforeAnythingRuns) {
  // The shipped layers, and no education session is installed.
  test_support::FakeApp bare;
  bare.app().manage(lib::real_neighbours().service.launcher);
  const auto started = cli::serve_prepared(bare.app(), "127.0.0.1", 0, support::Secret("p"), std::nullopt, "revision");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Cannot start the local service: EDU_UNAVAILABLE");
}

}  // namespace
}  // namespace service_test
