// The calling-window check of Computer Use on real web views, and the SSH
// forwards' caller rule, which asks the same test.
#include <gtest/gtest.h>

#include <string>

#include "src/commands/row.hpp"
#include "src/computer/computer_caller.hpp"
#include "tests/harness/fake_page.hpp"

namespace {

using test_support::FakeApp;
using test_support::FakePage;

TEST(ComputerCaller, OnlyTheMainWindowShowingTheApplicationsOwnOriginPasses) {
  constexpr const char* pass = nullptr;
  const char* foreign = computer::kMainAppOnly.data();
  const char* unverified = computer::kUnverifiedCaller.data();
  struct Case {
    std::string label;
    std::string url;
    const char* refusal;
  };
  const Case cases[] = {
      {"main", "orvella://localhost/", pass},
      {"main", "orvella://localhost/index.html?x=1#/computer", pass},
      {"main", "http://orvella.localhost/", pass},
      {"main", "https://orvella.localhost/settings", pass},
      {"main", "https://orvella.localhost:8443/", foreign},
      {"main", "http://orvella.localhost:3000/", foreign},
      {"main", "orvella://localhost:1/", foreign},
      {"main", "orvella://orvella.localhost/", foreign},
      {"main", "https://localhost/", foreign},
      {"main", "https://evil.example/", foreign},
      {"main", "https://user@orvella.localhost/", foreign},
      {"main", "https://:secret@orvella.localhost/", foreign},
      {"main", "ftp://orvella.localhost/", foreign},
      {"main-2", "orvella://localhost/", foreign},
      {"Main", "orvella://localhost/", foreign},
      {"license", "orvella://localhost/", foreign},
      {"main", "", unverified},
      {"main", "not a url", unverified},
      {"main-2", "not a url", unverified},
  };
  FakeApp app;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.url);
    auto page = FakePage::open(app.app(), c.label, c.url);
    const auto checked = computer::caller(app.app(), page.webview());
    if (c.refusal) {
      EXPECT_EQ(checked ? std::string("passed") : checked.error(), c.refusal);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
    EXPECT_EQ(commands::admits(command_table::main_app("refused"), page.webview()), c.refusal == pass)
        << "the SSH forwards' rule asks the same test";
    page.window()->destroy();
  }
}

TEST(ComputerCaller, AClosedWebViewCannotBeVerified) {
  FakeApp app;
  // Another window keeps the application running once "main" is gone: closing
  // the last window would end its loop.
  auto other = FakePage::open(app.app(), "settings", "orvella://localhost/");
  auto page = FakePage::open(app.app(), "main", "orvella://localhost/");
  ASSERT_TRUE(computer::caller(app.app(), page.webview()));
  page.window()->destroy();
  app.sync();
  EXPECT_EQ(computer::caller(app.app(), page.webview()).error(), computer::kUnverifiedCaller);
}

}  // namespace
