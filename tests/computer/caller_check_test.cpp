// The calling-window rule of Computer Use (commands::computer_access) on real
// web views, and the SSH forwards' caller rule, which asks the same test.
#include <gtest/gtest.h>

#include <string>

#include "src/commands/caller.hpp"
#include "src/commands/row.hpp"
#include "tests/harness/fake_page.hpp"

namespace {

using test_support::FakeApp;
using test_support::FakePage;

// The rule's answer as text: "passed", or the refusal.
std::string answer(const host::Webview& webview) {
  const auto checked = commands::check(commands::computer_access, webview);
  return checked ? std::string("passed") : checked.error();
}

// The label is compared with its case, so "Main" is refused. Scheme, host and port must all fit,
// while path, query and fragment play no part: the second row passes with all three present.
TEST(ComputerCaller, OnlyTheMainWindowShowingTheApplicationsOwnOriginPasses) {
  const std::string pass = "passed";
  const std::string foreign(commands::kComputerAccessOnly);
  const std::string unverified(commands::kUnverifiedCaller);
  struct Case {
    std::string label;
    std::string url;
    std::string answer;
  };
  // The last two rows show which answer wins. A URL that cannot be parsed gives the unverified
  // refusal even under the label "main-2", where a readable URL gives the foreign one.
  const Case cases[] = {
      {"main", "orvella://localhost/", pass},
      {"main", "orvella://localhost/index.html?x=1#/computer", pass},
      {"main", "http://orvella.localhost/", foreign},
      {"main", "https://orvella.localhost/settings", foreign},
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
    EXPECT_EQ(answer(page.webview()), c.answer);
    // admits() answers yes or no, so both refusal texts come out as false here.
    EXPECT_EQ(commands::admits(command_table::main_app("refused"), page.webview()), c.answer == pass)
        << "the SSH forwards' rule asks the same test";
    // Most rows reuse the label "main" in one application, so the window has to go before the next
    // page opens under the same label.
    page.window()->destroy();
  }
}

TEST(ComputerCaller, AClosedWebViewCannotBeVerified) {
  FakeApp app;
  // Another window keeps the application running once "main" is gone: closing
  // the last window would end its loop.
  auto other = FakePage::open(app.app(), "settings", "orvella://localhost/");
  auto page = FakePage::open(app.app(), "main", "orvella://localhost/");
  ASSERT_EQ(answer(page.webview()), "passed");
  // The page object outlives its window. sync() follows destroy() so that the closing has been
  // handled before the same page, which passed a moment ago, is checked again.
  page.window()->destroy();
  app.sync();
  EXPECT_EQ(answer(page.webview()), commands::kUnverifiedCaller);
}

}  // namespace
