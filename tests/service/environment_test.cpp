// The login-shell probe with small shells of our own, and the layers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/service/cli_environment.hpp"
#include "support/files.hpp"
#include "tests/service/service_fixture.hpp"

namespace service_test {
namespace {

// A "shell" that runs `body` with its arguments in "$@".
std::filesystem::path fake_shell(const test_support::ScratchDir& dir, const std::string& name,
                                 const std::string& body) {
  const auto path = dir / name;
  EXPECT_TRUE(support::files::write_atomic(path, "#!/bin/sh\n" + body + "\n"));
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ServiceEnvironment, ParsingTheProbesOutput) {
  using std::string_literals::operator""s;
  const auto parsed = cli::parse_shell_env("A=1\0B=x=y\0=skipped\0no-equals\0\0EMPTY=\0A=2\0"s);
  EXPECT_EQ(parsed, (cli::EnvMap{{"A", "2"}, {"B", "x=y"}, {"EMPTY", ""}}));
  EXPECT_EQ(cli::parse_shell_env("BAD=\xff"s).at("BAD"), "\xEF\xBF\xBD");
}

TEST(ServiceEnvironment, TheLoginShellIsProbedInteractiveFirstThenAsLoginShell) {
  test_support::ScratchDir dir;
  const auto calls = dir / "calls";
  struct Case {
    const char* what;
    std::string body;
    std::optional<cli::EnvMap> result;
    std::string calls;
    std::chrono::milliseconds limit = 2s;  // the shell's time limit
  };
  const std::string log = "echo \"$1\" >> '" + calls.string() + "'; ";
  const Case cases[] = {
      {"-il answers", log + "printf 'FROM=il\\0'", cli::EnvMap{{"FROM", "il"}}, "-il\n"},
      {"-il fails, -l answers", log + "[ \"$1\" = -l ] || exit 1; printf 'FROM=l\\0'", cli::EnvMap{{"FROM", "l"}},
       "-il\n-l\n"},
      {"both fail", log + "exit 1", std::nullopt, "-il\n-l\n"},
      {"empty output", log + "true", std::nullopt, "-il\n-l\n"},
      {"-il times out: no second probe", log + "exec sleep 30", std::nullopt, "-il\n", 500ms},
      {"a large output is read while the shell runs",
       log + "i=0; while [ $i -lt 3000 ]; do printf 'V%d=%0200d\\0' $i 0; i=$((i+1)); done", std::nullopt, "-il\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(calls);
    const auto shell = fake_shell(dir, "shell", c.body);
    const auto loaded = cli::load_shell_env_uncached(shell, c.limit);
    if (std::string(c.what).starts_with("a large")) {
      ASSERT_TRUE(loaded.has_value());
      EXPECT_EQ(loaded->size(), 3000u);
    } else {
      EXPECT_EQ(loaded, c.result);
    }
    std::ifstream in(calls);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.calls);
  }
}

TEST(ServiceEnvironment, NushellIsNeverProbed) {
  test_support::ScratchDir dir;
  for (const char* name : {"nu", "NU", "nu.exe"}) {
    const auto shell = fake_shell(dir, name, "touch '" + (dir / "ran").string() + "'; printf 'A=1\\0'");
    EXPECT_EQ(cli::load_shell_env_uncached(shell, 2s), std::nullopt) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(ServiceEnvironment, LayersForAStartWithAnOpenedPrivateProfile) {
  ServiceApp s;
  cli::Launcher launcher;
  launcher.education = [](host::App&) -> support::Result<cli::Pairs> {
    return cli::Pairs{{"XDG_DATA_HOME", "/student/data"}, {"ORVELLA_CONSOLE_URL", "https://console.invalid"}};
  };
  launcher.profile_opened = [] { return true; };
  launcher.private_volume = []() -> support::Result<cli::Pairs> {
    return cli::Pairs{{"XDG_DATA_HOME", "/volume/data"}, {"XDG_STATE_HOME", "/volume/state"}};
  };
  launcher.shell_environment = [] {
    return std::optional<cli::EnvMap>(cli::EnvMap{{"XDG_DATA_HOME", "/home/me/data"}, {"PATH", "/shell/bin"}});
  };
  cli::OwnValues own = cli::own_values(s.app());
  own.own_variable = [](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_CACHE_HOME") return "/home/me/cache";
    return std::nullopt;
  };
  const auto map = cli::layered_environment(launcher, s.app(), own, "gateway-token", {{"EXTRA", "1"}});
  ASSERT_TRUE(map.has_value()) << map.error();
  EXPECT_EQ(map->at("XDG_DATA_HOME"), "/volume/data");
  EXPECT_EQ(map->at("XDG_STATE_HOME"), "/volume/state");
  EXPECT_EQ(map->at("ORVELLA_LEGACY_DATA_HOME"), "/home/me/data") << "the user's own folder, from the login shell";
  EXPECT_EQ(map->at("ORVELLA_LEGACY_CACHE_HOME"), "/home/me/cache") << "else from the application's environment";
  EXPECT_FALSE(map->contains("ORVELLA_LEGACY_CONFIG_HOME"));
  EXPECT_EQ(map->at("PATH"), "/shell/bin");
  EXPECT_EQ(map->at("ORVELLA_GATEWAY_TOKEN"), "gateway-token");
  EXPECT_EQ(map->at("ORVELLA_AI_GATEWAY_BILLING"), "trusted");
  EXPECT_FALSE(map->contains("ORVELLA_CONSOLE_URL"));
  // The scrub list takes the token out of what the child finally gets.
  const auto env = cli::child_environment({"ORVELLA_EDU_TASK_IDENTITY=x", "KEEP=1"}, *map);
  EXPECT_EQ(support::process::get_variable(env, "ORVELLA_GATEWAY_TOKEN"), std::nullopt);
  EXPECT_EQ(support::process::get_variable(env, "ORVELLA_EDU_TASK_IDENTITY"), std::nullopt);
  EXPECT_EQ(support::process::get_variable(env, "KEEP"), "1");
  EXPECT_EQ(support::process::get_variable(env, "EXTRA"), "1");

  launcher.private_volume = []() -> support::Result<cli::Pairs> { return support::fail("Private storage is locked"); };
  EXPECT_EQ(cli::layered_environment(launcher, s.app(), own, std::nullopt, {}).error(), "Private storage is locked");
}

}  // namespace
}  // namespace service_test
