// The command-line copy: the installer script run for real into a scratch
// home, and the start-up sync's version comparison as a table.
#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "src/service/cli_copy.hpp"
#include "support/files.hpp"
#include "tests/service/service_fixture.hpp"

namespace service_test {
namespace {

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether two files hold the same bytes, read a block at a time: the shipped
// service is tens of megabytes.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  if (!left || !right || std::filesystem::file_size(a) != std::filesystem::file_size(b)) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  while (left && right) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount() || !std::equal(x.begin(), x.begin() + left.gcount(), y.begin())) return false;
  }
  return true;
}

// An installed copy that answers --version with `version` (and records each run).
void write_copy(const std::filesystem::path& path, const std::string& version) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(
      support::files::write_atomic(path, "#!/bin/sh\necho run >> \"$0.runs\"\nprintf '%s\\n' '" + version + "'\n"));
  ::chmod(path.c_str(), 0755);
}

TEST(CommandLineCopy, InstallsTheShippedServiceAndAddsItsFolderToTheSearchPathOnce) {
  test_support::ScratchDir home_parent;
  const auto home = home_parent / "a home with spaces";
  std::filesystem::create_directories(home);
  ScopedVariable home_var("HOME", home.c_str());
  ScopedVariable shell("SHELL", "/usr/bin/bash");

  for (int i = 0; i < 2; ++i) {
    const auto installed = cli::install_cli();
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(*installed, (home / ".ovedu/bin/orvellaedu-core").string());
  }
  const auto copy = home / ".ovedu/bin/orvellaedu-core";
  EXPECT_TRUE(same_bytes(copy, test_support::stand_in_path()));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const auto bashrc = read(home / ".bashrc");
  const std::string line = "export PATH=" + (home_parent / "a\\ home\\ with\\ spaces/.ovedu/bin").string() + ":$PATH";
  EXPECT_NE(bashrc.find(line), std::string::npos) << bashrc;
  EXPECT_EQ(bashrc.find(line), bashrc.rfind(line)) << "the line is added once";

  // The copy is the service: it answers --version.
  const auto version = support::process::run(command(copy, {"--version"}), 5s, 1024);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->stdout_text, "0.0.1\n");
}

TEST(CommandLineCopy, InstallerFailuresAreReported) {
  test_support::ScratchDir dir;
  EXPECT_EQ(cli::install_cli_from(dir / "missing").error(), "Sidecar binary not found");
  // Fish needs its configuration folder; without it the script fails with the shell's own words.
  ScopedVariable home_var("HOME", dir.path().c_str());
  ScopedVariable shell("SHELL", "/usr/local/bin/fish");
  const auto failed = cli::install_cli_from(test_support::stand_in_path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Install script failed: ")) << failed.error();
  EXPECT_NE(failed.error().find("config.fish"), std::string::npos) << failed.error();
  EXPECT_TRUE(std::filesystem::exists(dir / ".ovedu/bin/orvellaedu-core")) << "what was copied stays";
}

TEST(CommandLineCopy, TheSyncReinstallsOnlyAnOlderCopy) {
  struct Case {
    std::string copy_version;
    std::string app_version;
    cli::SyncOutcome outcome;
  };
  const Case cases[] = {
      {"3.3.3", "3.3.4", cli::SyncOutcome::synced},
      {"3.3.4-beta.1", "3.3.4", cli::SyncOutcome::synced},
      {"3.3.4", "3.3.4", cli::SyncOutcome::up_to_date},
      {"3.4.0", "3.3.4", cli::SyncOutcome::up_to_date},
      {"3.3.4+build.7", "3.3.4", cli::SyncOutcome::up_to_date},  // build metadata has no precedence
      {"3.3.4", "3.3.4+other", cli::SyncOutcome::up_to_date},
      {"3.3.4-rc.2", "3.3.4-rc.10", cli::SyncOutcome::synced},
      {"v3.3.4", "3.3.4", cli::SyncOutcome::failed},
      {"3.3", "3.3.4", cli::SyncOutcome::failed},
      {"03.3.4", "3.3.4", cli::SyncOutcome::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copy_version + " against " + c.app_version);
    test_support::ScratchDir dir;
    ScopedVariable home_var("HOME", dir.path().c_str());
    ScopedVariable shell("SHELL", "/bin/sh");
    const auto installed = dir / ".ovedu/bin/orvellaedu-core";
    write_copy(installed, c.copy_version);
    const auto shipped = dir / "app/orvellaedu-core";  // only its bytes tell it from the copy
    write_copy(shipped, "shipped");
    EXPECT_EQ(cli::sync_cli(installed, shipped, c.app_version), c.outcome);
    const bool replaced = read(installed) == read(shipped);
    EXPECT_EQ(replaced, c.outcome == cli::SyncOutcome::synced);
  }
}

TEST(CommandLineCopy, TheSyncLeavesAMissingCopyAlone) {
  test_support::ScratchDir dir;
  EXPECT_EQ(cli::sync_cli(std::nullopt, test_support::stand_in_path(), "1.0.0"), cli::SyncOutcome::none_installed);
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_symlink(dir / "nowhere", dir / "bin/orvellaedu-core");
  EXPECT_EQ(cli::sync_cli(dir / "bin/orvellaedu-core", test_support::stand_in_path(), "1.0.0"),
            cli::SyncOutcome::none_installed)
      << "a dangling link counts as nothing";
}

}  // namespace
}  // namespace service_test
