// The Linux browser hands the address to xdg-open as its one argument: nothing
// in the address (blanks, quotes, shell syntax) is read by a shell.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/browser/browser_linux.hpp"
#include "platform/tools/tools_linux.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"

namespace {

using namespace std::chrono_literals;

using test_support::ScopedEnv;

// The whole file once it ends with the script's last line; empty when nothing came in time.
std::string wait_for_record(const std::filesystem::path& file) {
  std::string whole;
  (void)waits::until([&] {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    if (!text.str().ends_with("end\n")) return false;
    whole = text.str();
    return true;
  });
  return whole;
}

TEST(LinuxBrowser, TheAddressIsXdgOpensOnlyArgumentWhateverItHolds) {
  test_support::ScratchDir dir;
  const auto record = dir / "record";
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" end > \"$ORVELLA_TEST_BROWSER_RECORD\"\n";
  }
  ::chmod((dir / "xdg-open").c_str(), 0755);
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  ScopedEnv out("ORVELLA_TEST_BROWSER_RECORD", record.string());

  const std::string url = "https://account.example/desktop/oauth/start?provider=github&state=a b'\"$(touch " +
                          (dir / "pwned").string() + ");x";
  platform::browser::LinuxBrowser browser(std::make_shared<platform::tools::LinuxTools>());
  ASSERT_TRUE(browser.open(url).has_value());
  EXPECT_EQ(wait_for_record(record), "1\n" + url + "\nend\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(LinuxBrowser, AMissingOpenerIsAFailure) {
  test_support::ScratchDir empty;
  ScopedEnv path("PATH", empty.path().string());
  platform::browser::LinuxBrowser browser(std::make_shared<platform::tools::LinuxTools>());
  EXPECT_FALSE(browser.open("https://account.example/").has_value());
}

}  // namespace
