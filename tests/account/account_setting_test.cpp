// The account service given at start: only an https origin with nothing after
// its host and port, and a certificate authority file that can be read; each
// refusal names the value at fault.
#include <fstream>

#include <gtest/gtest.h>

#include "src/account_store/account_services.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

TEST(AccountServiceSetting, OnlyABareHttpsOriginIsTaken) {
  struct Case {
    const char* origin;
    bool taken;
  };
  const Case cases[] = {
      {"https://localhost:8443", true},
      {"https://account.example", true},
      {"http://localhost:8443", false},           // TLS verification is never given up
      {"https://localhost:8443/", false},         // a path
      {"https://localhost:8443/api", false},
      {"https://user@localhost:8443", false},     // a user name
      {"https://localhost:8443?x=1", false},      // a query
      {"https://localhost:8443#top", false},      // a fragment
      {"localhost:8443", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto setting = account_services::checked(c.origin, std::nullopt);
    EXPECT_EQ(setting.has_value(), c.taken) << c.origin;
    if (setting) {
      EXPECT_EQ(setting->origin, c.origin);
    } else {
      EXPECT_NE(setting.error().find(std::string("\"") + c.origin + "\""), std::string::npos);
    }
  }
}

TEST(AccountServiceSetting, TheAuthorityFileMustBeReadable) {
  test_support::ScratchDir dir;
  const auto pem = dir / "authority.pem";
  std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\n";
  const auto taken = account_services::checked("https://localhost:8443", pem);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->ca_file, pem);

  for (const auto& bad : {dir / "missing.pem", dir.path()}) {
    const auto refused = account_services::checked("https://localhost:8443", bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find(bad.string()), std::string::npos) << refused.error();
  }
}

TEST(AccountServiceSetting, TheBuiltInServiceIsTheShippedOneWithTheSystemAuthorities) {
  const auto shipped = account_services::built_in();
  EXPECT_EQ(shipped.origin, "https://account.orvella.app");
  EXPECT_FALSE(shipped.ca_file.has_value());
}

}  // namespace
