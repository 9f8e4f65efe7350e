// The desktop's folders as the application reads them from user-dirs.dirs.
#include "host/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "tests/harness/pipe_trap.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The file is read on the main thread as a download starts: only a regular
// file (a link to one is followed) is read, and nothing put in its place holds
// the reader.
TEST(UserDirs, OnlyARegularFileIsReadAndNothingIsWaitedFor) {
  test_support::ScratchDir scratch;
  const auto config = scratch / "config";
  const auto home = scratch / "home";
  test_support::ScopedEnv no_variable("XDG_DOWNLOAD_DIR", std::nullopt);
  test_support::ScopedEnv config_home("XDG_CONFIG_HOME", config.string());
  const auto file = config / "user-dirs.dirs";
  for (const auto planted : test_support::kPlanted) {
    SCOPED_TRACE(test_support::planted_name(planted));
    fs::remove_all(config);
    std::optional<test_support::PipeTrap> trap;
    test_support::plant(planted, file, "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", trap);
    const auto folder = paths::user_dir("XDG_DOWNLOAD_DIR", home);
    if (planted == test_support::Planted::link_to_file) {
      EXPECT_EQ(folder, std::optional<fs::path>(home / "Fetched"));
    } else {
      EXPECT_EQ(folder, std::nullopt);
    }
    if (trap) {
      EXPECT_FALSE(trap->sprung()) << "the reader waited at the pipe";
    }
  }
}

}  // namespace
