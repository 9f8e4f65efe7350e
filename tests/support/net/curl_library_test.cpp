#include "support/net/curl_library.hpp"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "tests/harness/test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using support::http::CurlLibrary;
using testing::HasSubstr;
using testing::StartsWith;

// Checked in a process of its own: a test process may have made a client before.
TEST(CurlLibrary, IsLoadedWithTheFirstRequestNotAtProgramStart) {
  support::process::Options probe;
  probe.executable = test_support::bin_dir() / "curl_loading_probe";
  const auto out = support::process::run(probe, 10s, 4096);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.success()) << out->status.describe() << ": " << out->stderr_text;
  EXPECT_EQ(out->stdout_text, "before a client: no\nafter a client: no\nafter a request: yes\n");
}

TEST(CurlLibrary, ALibraryThatCannotServeIsReportedByNameWithTheLoadersReason) {
  struct Case {
    std::string file;
    std::string message_start;
    std::string reason;  // dlerror()'s part
  };
  const std::vector<Case> cases = {
      {"libcurl-absent.so.9", "the HTTP client needs libcurl-absent.so.9, which could not be loaded: ",
       "libcurl-absent.so.9: cannot open shared object file"},
      // A library that loads but is not libcurl: the first missing function is named.
      {"libc.so.6",
       "the HTTP client needs libc.so.6, which lacks curl_global_init: ", "undefined symbol: curl_global_init"},
  };
  for (const auto& c : cases) {
    const auto library = CurlLibrary::open(c.file);
    ASSERT_FALSE(library) << c.file;
    EXPECT_THAT(library.error(), StartsWith(c.message_start)) << c.file;
    EXPECT_THAT(library.error(), HasSubstr(c.reason)) << c.file;
  }
}

}  // namespace
