// gateway-serve run as a person runs it: its first line, its signals, its end.
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/cpus.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "tests/harness/http_probe.hpp"
#include "tests/harness/https_stand_in.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::HttpsStandIn;
using test_support::ProbeConnection;
using test_support::Reply;

class GatewayServe : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream.on("/v1/models", Reply::json(200, R"({"data":[]})"));
    write_credential(upstream.origin());
    launch();
  }

  // Starts gateway-serve (again) with `extra` arguments, from a thread that may
  // run on `cpus` only (the child takes its mask); it has printed its first line.
  void launch(const std::vector<std::string>& extra = {}, const cpu_set_t* cpus = nullptr) {
    support::process::Options o;
    o.executable = test_support::bin_dir() / "gateway-serve";
    o.arguments = {"--gateway",         upstream.origin(), "--credential",
                   credential.string(), "--ca-file",       upstream.ca_file().string()};
    o.arguments.insert(o.arguments.end(), extra.begin(), extra.end());
    o.stdout_ = support::process::Stdio::pipe;
    o.stderr_ = support::process::Stdio::pipe;
    support::Result<support::process::Child> spawned = std::unexpected(std::string("not spawned"));
    std::thread spawner([&] {
      if (cpus && ::sched_setaffinity(0, sizeof *cpus, cpus) != 0) {
        spawned = std::unexpected(std::string("sched_setaffinity failed"));
        return;
      }
      spawned = support::process::spawn(o);
    });
    spawner.join();
    ASSERT_TRUE(spawned) << spawned.error();
    child.emplace(std::move(*spawned));
    out.emplace(child->take_stdout(), 4096);
    err.emplace(child->take_stderr(), 64 * 1024);
    auto first = out->next(20s);
    ASSERT_TRUE(first && first->kind == support::process::LineReader::Kind::line) << "no first line";
    const auto ready = nlohmann::json::parse(first->text);
    const std::string base = ready.at("baseUrl");  // http://127.0.0.1:PORT/v1
    port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    key = ready.at("localKey");
  }

  void write_credential(const std::string& gateway) {
    std::ofstream(credential, std::ios::trunc) << nlohmann::json{
        {"gatewayBaseUrl", gateway},
        {"key", "upstream-key"},
        {"expiresAt", "2200-01-01T00:00:00Z"},
        {"sessionExpiresAt", "2200-01-01T00:00:00Z"},
        {"models", {"openai/gpt-6-luna"}},
        {"user",
         {{"id", "u1"}, {"username", "ada"}, {"hasPassword", true}, {"inviteCode", nullptr}, {"invitesLeft", 0}}},
    }.dump();
  }

  std::string models_request() const {
    return test_support::http_request(
        "GET", "/v1/models", {{"host", "127.0.0.1:" + std::to_string(port)}, {"authorization", "Bearer " + key}});
  }

  test_support::ProbeAnswer models() const { return test_support::exchange(port, models_request()); }

  // The next line on standard error; empty when none came in time or it ended.
  std::string said() {
    auto line = err->next(10s);
    return line && line->kind == support::process::LineReader::Kind::line ? line->text : "";
  }

  void signal(int number) { ASSERT_TRUE(child->kill(number)); }

  HttpsStandIn upstream;
  test_support::ScratchDir dir;
  std::filesystem::path credential = dir / "credential.json";
  std::optional<support::process::Child> child;
  std::optional<support::process::LineReader> out, err;
  std::uint16_t port = 0;
  std::string key;
};

TEST_F(GatewayServe, SignalsCloseTheSessionAndReadTheCredentialAgain) {
  EXPECT_EQ(models().status, 200);

  signal(SIGUSR1);
  EXPECT_EQ(said(), "gateway-serve: the session is closed (SIGUSR1)");
  const auto closed = models();
  EXPECT_EQ(closed.status, 401);
  EXPECT_NE(closed.body.find("edu_session_expired"), std::string::npos) << closed.body;

  signal(SIGHUP);
  EXPECT_EQ(said(), "gateway-serve: the credential was read again (SIGHUP)");
  EXPECT_EQ(models().status, 200);

  // A credential that no longer reads leaves the one in use in place.
  std::ofstream(credential, std::ios::trunc) << "{";
  signal(SIGHUP);
  const auto refused = said();
  EXPECT_TRUE(refused.starts_with("gateway-serve: SIGHUP: ")) << refused;
  EXPECT_TRUE(refused.ends_with("(the credential in use is kept)")) << refused;
  EXPECT_EQ(models().status, 200);
}

// Connections still open when it is told to stop (one silent, one part-way
// through a head, one kept alive after an answer) end with it, and it exits
// cleanly, saying nothing.
TEST_F(GatewayServe, EndsCleanlyOnSigtermWithConnectionsOpen) {
  ProbeConnection silent(port), partial(port), kept(port);
  ASSERT_TRUE(partial.send("GET /v1/models HTTP/1.1\r\nhost: 127.0.0.1\r\n"));
  ASSERT_TRUE(kept.send(models_request()));
  EXPECT_EQ(kept.read().status, 200);

  signal(SIGTERM);
  const auto status = child->wait_for(20s);
  ASSERT_TRUE(status && status->has_value()) << "still running 20 s after SIGTERM";
  EXPECT_EQ((*status)->describe(), "exit status 0");
  std::string rest;
  for (std::string line; !(line = said()).empty();) rest += line + "\n";
  EXPECT_EQ(rest, "");
}

// Its connection threads are the processors it may use, at least 2 and at most
// 8; it says how many in its log. Rows that need more processors than this
// machine lets the test use are left out.
TEST_F(GatewayServe, ConnectionThreadsFollowTheProcessorsItMayUse) {
  struct Case {
    int cpus;
    std::uint64_t threads;
  };
  const Case cases[] = {{1, 2}, {3, 3}, {12, 8}};
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  const unsigned usable = support::cpus::usable_processors();
  bool ran = false;
  for (const auto& c : cases) {
    if (static_cast<unsigned>(c.cpus) > usable) continue;
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < c.cpus; ++cpu) {
      if (!CPU_ISSET(cpu, &own)) continue;
      CPU_SET(cpu, &pinned);
      ++taken;
    }
    launch({"--log-stderr"}, &pinned);
    std::optional<std::uint64_t> threads;
    const std::string prefix = "INFO gateway-serve: gateway threads ";
    for (std::string line; !threads && !(line = said()).empty();)
      if (line.starts_with(prefix)) threads = nlohmann::json::parse(line.substr(prefix.size())).at("threads");
    EXPECT_EQ(threads, c.threads) << "on " << c.cpus << " CPUs";
    ran = true;
  }
  if (!ran) GTEST_SKIP() << "no row fits the " << usable << " processors here";
}

}  // namespace
