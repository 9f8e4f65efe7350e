// A private profile is open for the rest of a process once set, so these cases
// live in a test program of their own.
#include <gtest/gtest.h>

#include "src/workspace/private_storage.hpp"
#include "src/windows/windows.hpp"
#include "tests/harness/shell_harness.hpp"

namespace startup_test {
namespace {

TEST(FinalExit, LocksPrivateStorageLastAndRecordsAFailedLock) {
  private_storage::Profile profile;
  profile.storage_root = "/Volumes/OrvellaPrivate";
  profile.revision = "revision";
  ASSERT_TRUE(private_storage::PROFILE.set(std::move(profile)));
  struct Case {
    const char* what;
    std::string detach_error;
    bool locked;
  };
  for (const auto& c :
       {Case{"the detach fails", "hdiutil: couldn't eject", false}, Case{"the detach works", "", true}}) {
    SCOPED_TRACE(c.what);
    Harness h({.detach_error = c.detach_error});
    ASSERT_TRUE(h.wait_window(windows::kMainLabel));
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.fake().stop(0), 0);
    const std::string console = testing::internal::GetCapturedStderr();
    auto calls = h.calls().all();
    std::vector<std::string> tail = {"edu_shutdown", "lock_log", "detach_volume /Volumes/OrvellaPrivate"};
    // A volume that stays attached gets its log file back, so the failure is recorded.
    if (!c.locked) tail.push_back("reopen_log");
    ASSERT_GE(calls.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<std::ptrdiff_t>(tail.size()), calls.end()), tail)
        << "the log closes before the volume goes";
    EXPECT_EQ(private_storage::LOCKED.load(), c.locked);
    if (c.locked) {
      EXPECT_EQ(console.find("Private storage could not be locked"), std::string::npos) << console;
    } else {
      EXPECT_NE(console.find("Private storage could not be locked: hdiutil: couldn't eject"), std::string::npos)
          << console;
    }
  }
}

}  // namespace
}  // namespace startup_test
