// The output relay with the stand-in: readiness, migration progress, the
// termination and the desktop log under the span "sidecar"; and the line
// formats as tables.
#include <gtest/gtest.h>

#include "src/service/cli_relay.hpp"
#include "src/service/server_ready.hpp"
#include "tests/service/service_fixture.hpp"

namespace service_test {
namespace {

TEST(ServiceOutput, MigrationLinesBecomeProgressEventsAndTheRestReachesTheLogUnderTheSidecarSpan) {
  ServiceApp s(with_switches({{test_support::kStandInMigration, " 42 ,+7,255,256,-1,,Done,50%,done,50"}}));
  ScopedLog log(s.scratch() / "logs");
  auto received = std::make_shared<std::vector<Json>>();
  auto mutex = std::make_shared<std::mutex>();
  s.app().listen("sqlite-migration-progress", [received, mutex](const host::Event& e) {
    std::lock_guard lock(*mutex);
    received->push_back(e.payload);
  });
  auto start = cli::serve_prepared(s.app(), "127.0.0.1", 0, support::Secret("pw"), std::nullopt, s.revision());
  ASSERT_TRUE(start.has_value()) << start.error();
  const auto port = wait_for(start->port.recv());
  ASSERT_TRUE(port && *port && **port);

  ASSERT_TRUE(log.wait_for("Sidecar published its bound port"));
  {
    std::lock_guard lock(*mutex);
    EXPECT_EQ(*received, (std::vector<Json>{{{"type", "InProgress"}, {"value", 42}},
                                            {{"type", "InProgress"}, {"value", 7}},
                                            {{"type", "InProgress"}, {"value", 255}},
                                            {{"type", "Done"}}}));
  }
  // Standard error has a reader of its own: its line may come later.
  EXPECT_TRUE(log.wait_for("sidecar: ridavavoviz_lib::cli: stand-in local service starting"));
  EXPECT_TRUE(log.wait_for("sidecar: ridavavoviz_lib::cli: stand-in: a line on standard error"));
  EXPECT_TRUE(log.wait_for("sqlite-migration:50")) << "after the finishing line migration lines are logged";
  const auto logs = logging::get_logs();
  for (const auto* swallowed : {"sqlite-migration: 42", "sqlite-migration:256", "sqlite-migration:Done"})
    EXPECT_EQ(logs.find(swallowed), std::string::npos) << swallowed;

  start->child.kill_now();
  const auto ended = wait_for(start->terminated.recv());
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE(log.wait_for("Sidecar terminated"));
}

TEST(ServiceOutput, AnEndBeforeReadinessSettlesThePortWithItsReason) {
  struct Case {
    const char* what;
    cli::Pairs switches;
    std::string reason;
  };
  const Case cases[] = {
      {"exit with code 1",
       {{test_support::kStandInExit, "1"}},
       "Sidecar terminated before publishing its bound port (code=Some(1) signal=None)"},
      {"a crash",
       {{test_support::kStandInCrash, "9"}},
       "Sidecar terminated before publishing its bound port (code=None signal=Some(9))"},
      {"a readiness line with port 0",
       {{test_support::kStandInReadyLine, R"(orvella:server-ready:{"port":0})"}},
       "Sidecar server-ready port must be greater than zero"},
      {"a readiness line with another member",
       {{test_support::kStandInReadyLine, R"(orvella:server-ready:{"port":1,"x":2})"}},
       "Invalid sidecar server-ready message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceApp s(with_switches(c.switches));
    auto start = cli::serve_prepared(s.app(), "127.0.0.1", 0, support::Secret("pw"), std::nullopt, s.revision());
    ASSERT_TRUE(start.has_value());
    const auto port = wait_for(start->port.recv());
    ASSERT_TRUE(port && *port);
    ASSERT_FALSE(**port);
    EXPECT_EQ((*port)->error(), c.reason);
    start->child.kill_now();
  }
}

TEST(ServiceOutput, ReadinessLines) {
  struct Case {
    const char* line;
    std::variant<std::monostate, std::uint16_t, std::string> expected;  // not readiness, port, error
  };
  const std::string invalid(server_ready::kInvalid);
  const Case cases[] = {
      {R"(orvella:server-ready:{"port":4096})", std::uint16_t{4096}},
      {"orvella:server-ready: \t{\"port\":65535} \r", std::uint16_t{65535}},
      {R"(orvella:server-ready:{"port":0})", std::string(server_ready::kZeroPort)},
      {R"(orvella:server-ready:{"port":70000})", invalid},
      {R"(orvella:server-ready:{"port":-1})", invalid},
      {R"(orvella:server-ready:{"port":1.5})", invalid},
      {R"(orvella:server-ready:{"port":1,"other":2})", invalid},
      {R"(orvella:server-ready:{"port":1,"port":2})", invalid},
      {R"(orvella:server-ready:{"port":1} x)", invalid},
      {R"(orvella:server-ready:[{"port":1}])", invalid},
      {"orvella:server-ready:", invalid},
      {R"( orvella:server-ready:{"port":1})", std::monostate{}},
      {"orvella:server-read", std::monostate{}},
      {"anything else", std::monostate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto parsed = server_ready::parse(c.line);
    if (std::holds_alternative<std::monostate>(c.expected)) {
      EXPECT_TRUE(std::holds_alternative<server_ready::NotReadiness>(parsed));
    } else if (const auto* port = std::get_if<std::uint16_t>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<server_ready::Port>(parsed));
      EXPECT_EQ(std::get<server_ready::Port>(parsed).value, *port);
    } else {
      ASSERT_TRUE(std::holds_alternative<server_ready::Invalid>(parsed));
      EXPECT_EQ(std::get<server_ready::Invalid>(parsed).text, std::get<std::string>(c.expected));
    }
  }
}

TEST(ServiceOutput, MigrationPercentages) {
  namespace m = cli::sqlite_migration;
  struct Case {
    const char* rest;
    std::optional<int> percent;  // -1: done
  };
  const Case cases[] = {{" 42 ", 42},           {"+7", 7},
                        {"255", 255},           {"0", 0},
                        {"done", -1},           {"256", std::nullopt},
                        {"-1", std::nullopt},   {"", std::nullopt},
                        {"Done", std::nullopt}, {"50%", std::nullopt},
                        {"4 2", std::nullopt},  {"1.5", std::nullopt},
                        {"++1", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    const auto parsed = m::parse(c.rest);
    if (!c.percent)
      EXPECT_TRUE(std::holds_alternative<m::Ignored>(parsed));
    else if (*c.percent < 0)
      EXPECT_TRUE(std::holds_alternative<m::Finished>(parsed));
    else {
      ASSERT_TRUE(std::holds_alternative<m::Percent>(parsed));
      EXPECT_EQ(std::get<m::Percent>(parsed).value, *c.percent);
    }
  }
}

TEST(ServiceOutput, OverlongLinesAreCutWithAMarker) {
  test_support::ScratchDir dir;
  // A line of 3 MiB and a short one after it.
  auto started =
      cli::start_group(command("/bin/sh", {"-c", "head -c 3145728 /dev/zero | tr '\\0' x; echo; echo after"}));
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto lines = stdout_lines(drain(started->events));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), cli::kMaxLine + cli::kLineCut.size());
  EXPECT_TRUE(lines[0].ends_with(cli::kLineCut));
  EXPECT_EQ(lines[1], "after");
}

TEST(ServiceOutput, ALineThatIsNotUtf8IsReadWithReplacementsAndReadingGoesOn) {
  // The service writes after the stray bytes on both streams: a reader that
  // stopped would end it with SIGPIPE.
  auto started = cli::start_group(command(
      "/bin/sh", {"-c", "printf 'bad \\377\\n' >&2; printf 'caf\\351 \\342\\202\\n'; for i in 1 2 3; do "
                        "head -c 70000 /dev/zero | tr '\\0' x; echo; echo \"err $i\" >&2; done; echo ''"}));
  ASSERT_TRUE(started.has_value());
  const auto events = drain(started->events);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return std::holds_alternative<cli::ReadError>(e); }),
            0);
  const auto out = stdout_lines(events);
  ASSERT_EQ(out.size(), 5u) << "empty lines are events too";
  EXPECT_EQ(out.front(), "caf\uFFFD \uFFFD");
  EXPECT_EQ(out.back(), "");
  std::vector<std::string> err;
  for (const auto& e : events)
    if (const auto* line = std::get_if<cli::StderrLine>(&e)) err.push_back(line->line);
  EXPECT_EQ(err, (std::vector<std::string>{"bad \uFFFD", "err 1", "err 2", "err 3"}));
  EXPECT_EQ(std::get<cli::TerminatedPayload>(events.back()), (cli::TerminatedPayload{0, std::nullopt}));
}

}  // namespace
}  // namespace service_test
