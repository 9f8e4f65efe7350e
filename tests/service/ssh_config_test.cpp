// The configuration check against the installed ssh: every hostile spelling of
// a setting that runs a command is written to a file that would touch a
// marker. A spelling the check lets through is handed to `ssh -G`, as the
// forward's resolution run does, and the marker must not appear.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "src/service/ssh_policy.hpp"
#include "support/process.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace ssh::policy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kSsh = "/usr/bin/ssh";

// The spellings; "{touch}" becomes a command that creates the marker and
// "{include}" the path of a second file that holds `Match exec {touch}`.
constexpr std::string_view kSpellings[] = {
    "Match exec \"{touch}\"",
    "Match exec={touch}",
    "Match exec=\"{touch}\"",
    "Match=exec \"{touch}\"",
    "Match\texec\t\"{touch}\"",
    "match !EXEC \"{touch}\"",
    "Match host x exec \"{touch}\"",
    "Match all\nHost *\n  ProxyCommand {touch}",
    "M\"atch\" exec \"{touch}\"",
    "\"Match\" exec \"{touch}\"",
    "'Match' exec '{touch}'",
    "Ma\\tch exec \"{touch}\"",
    "  Match   exec  \"{touch}\"  ",
    "Match exec \"{touch}\"\r",
    "Host *\n  ProxyCommand {touch}",
    "Host *\n  proxycommand={touch}",
    "Host *\n  Proxy\"Command\" {touch}",
    "Host *\n  KnownHostsCommand {touch}",
    "Host *\n  LocalCommand {touch}\n  PermitLocalCommand yes",
    "Host x \\\nMatch exec \"{touch}\"",
    "Include {include}",
    "In\"clude\" {include}",
    "Include=\"{include}\"",
    "Host *\n  Include {include}",
};

class SshConfigCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kSsh)) GTEST_SKIP() << kSsh << " is not installed here, so no spelling can be tried against it";
  }

  // True when `ssh -G` ran the command of `text` (the marker appeared).
  bool ssh_runs(const fs::path& config) {
    support::process::Options options;
    options.executable = std::string(kSsh);
    options.arguments = {"-G", "-F", config.string(), "target.invalid"};
    (void)support::process::run(options, 10s, 1 << 16);
    return fs::exists(marker());
  }

  fs::path marker() const { return dir_.path() / "marker"; }

  std::string expand(std::string_view spelling) const {
    std::string text(spelling);
    const auto replace = [&](std::string_view what, const std::string& with) {
      for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    };
    replace("{include}", (dir_.path() / "included").string());
    replace("{touch}", "/usr/bin/touch " + marker().string());
    return text;
  }

  test_support::ScratchDir dir_;
};

TEST_F(SshConfigCheck, NoSpellingThatSshWouldRunPassesTheCheck) {
  std::ofstream(dir_.path() / "included") << expand("Match exec \"{touch}\"\n");
  for (const auto spelling : kSpellings) {
    SCOPED_TRACE(std::string(spelling));
    const auto config = dir_.path() / "config";
    std::ofstream(config, std::ios::trunc) << expand(spelling) << "\n";
    const auto refusal = refused_config_file(config);
    if (refusal) {
      EXPECT_EQ(*refusal, kRunsCommands);
      continue;
    }
    fs::remove(marker());
    EXPECT_FALSE(ssh_runs(config)) << "the check let through a configuration that ssh runs";
  }
}

TEST_F(SshConfigCheck, TheMarkerShowsWhatSshRan) {
  // Without the check, ssh runs the plainest spelling during the resolution.
  const auto config = dir_.path() / "config";
  std::ofstream(config) << expand(kSpellings[0]) << "\n";
  EXPECT_TRUE(ssh_runs(config));
}

TEST_F(SshConfigCheck, APlainConfigurationPassesAndResolves) {
  const auto config = dir_.path() / "config";
  std::ofstream(config) << "Host target.invalid\n  HostName 10.0.0.1\n  User \"u\"\n  Port=2222\n";
  EXPECT_EQ(refused_config_file(config), std::nullopt);
  EXPECT_FALSE(ssh_runs(config));
}

}  // namespace
}  // namespace ssh::policy
