// A page that left the application's own pages for another origin (a link the
// Markdown kept, a redirect) loses the command channel: its documents get no
// invocation key, its events and channel openings are refused, and the
// application's events no longer reach it.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/app.hpp"
#include "tests/harness/fake_page.hpp"

namespace {

using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;

constexpr const char* kForeignPage = "https://evil.example/phish.html";

// The application's own pages as a configuration names them: the asset origin's.
bool name_asset_pages(host::App& app) {
  app.set_own_pages(
      {{"orvella://localhost"}, [](std::string_view url) { return url.starts_with("orvella://localhost/"); }});
  return true;
}

std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')); }

// A main window whose page is about to follow a link elsewhere, beside the
// loading window's page, which stays at home.
class LeftTheOrigin : public ::testing::Test {
 protected:
  FakeApp app_;
  const bool named_ = name_asset_pages(app_.app());
  FakePage main_ = FakePage::open(app_.app(), "main", "orvella://localhost/index.html");
  FakePage loading_ = FakePage::open(app_.app(), "loading", "orvella://localhost/loading.html");
};

TEST_F(LeftTheOrigin, ItsDocumentsAreGivenNoKey) {
  EXPECT_TRUE(main_.record().key_given);
  main_.follow_link(kForeignPage);
  EXPECT_FALSE(main_.record().key_given) << "a page that left by itself kept the key";
  ASSERT_TRUE(main_.webview().navigate("orvella://localhost/index.html"));
  EXPECT_TRUE(main_.record().key_given) << "the page the host brought back has no key";
  ASSERT_TRUE(main_.webview().navigate(kForeignPage));
  EXPECT_FALSE(main_.record().key_given) << "a foreign page the host was asked for got the key";
  ASSERT_TRUE(main_.webview().reload());
  EXPECT_FALSE(main_.record().key_given);
  auto panel = main_.window()->add_child_webview({.label = "browser-panel", .url = "https://example.com/"});
  ASSERT_TRUE(panel);
  EXPECT_FALSE(FakePage(*panel).record().key_given);
  EXPECT_TRUE(loading_.record().key_given);

  // While the application names no pages of its own, every page is given the key.
  FakeApp bare;
  EXPECT_TRUE(FakePage::open(bare.app(), "main", kForeignPage).record().key_given);
}

TEST_F(LeftTheOrigin, ItsEventsReachNoListenerAndNoPage) {
  std::vector<std::string> heard;
  for (const char* name : {"oauth-ticket", "loading-window-complete"}) {
    app_.app().listen(name, [&heard](const host::Event& e) { heard.push_back(e.name + " from " + e.source); });
  }
  main_.follow_link(kForeignPage);
  testing::internal::CaptureStderr();
  main_.emit("oauth-ticket", {{"ticket", "forged"}, {"port", 1}});
  main_.emit("loading-window-complete");
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(heard.empty()) << heard.front();
  EXPECT_TRUE(loading_.events().empty()) << "a foreign page's event reached another window";
  EXPECT_TRUE(main_.events().empty());
  EXPECT_EQ(lines(err), 2u) << err;
  EXPECT_NE(err.find("refused a page's emit message from web view `main`"), std::string::npos) << err;

  // The page at home still speaks, and only to pages at home.
  loading_.emit("loading-window-complete");
  EXPECT_EQ(heard, std::vector<std::string>{"loading-window-complete from loading"});
  EXPECT_EQ(loading_.events("loading-window-complete").size(), 1u);
  EXPECT_TRUE(main_.events().empty());
}

TEST_F(LeftTheOrigin, ItCannotOpenAChannel) {
  const auto opened = main_.open_channel();
  ASSERT_TRUE(opened);
  main_.follow_link(kForeignPage);
  testing::internal::CaptureStderr();
  EXPECT_EQ(main_.open_channel(), std::nullopt);
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(err), 1u) << err;
  EXPECT_NE(err.find("refused a page's channel message from web view `main`"), std::string::npos) << err;
  EXPECT_TRUE(main_.record().channels.empty());
  EXPECT_TRUE(loading_.open_channel());
}

TEST_F(LeftTheOrigin, TheApplicationsEventsDoNotReachIt) {
  std::vector<Json> heard;
  app_.app().listen("edu-session-changed", [&heard](const host::Event& e) { heard.push_back(e.payload); });
  main_.follow_link(kForeignPage);
  ASSERT_TRUE(app_.app().emit("edu-session-changed", {{"status", {{"username", "ada"}}}}));
  ASSERT_TRUE(app_.app().emit_to("main", "task-shutdown-notice", {{"pending", 1}}));
  EXPECT_TRUE(main_.events().empty()) << "the student's data reached a foreign page";
  EXPECT_EQ(loading_.events("edu-session-changed").size(), 1u);
  EXPECT_EQ(heard.size(), 1u) << "core listeners still hear core events";

  // Back at home, the page hears events again.
  ASSERT_TRUE(main_.webview().navigate("orvella://localhost/index.html"));
  ASSERT_TRUE(app_.app().emit_to("main", "task-shutdown-notice", {{"pending", 0}}));
  EXPECT_EQ(main_.events("task-shutdown-notice").size(), 1u);
}

// The key check of a page's events and channel openings is that of a call:
// a wrong key gets nothing, and one line on standard error without the key.
TEST(PageMessages, AWrongKeyGetsNothingAndOneLine) {
  FakeApp app;
  auto page = FakePage::open(app.app(), "main", "orvella://localhost/");
  int heard = 0;
  app.app().listen("loading-window-complete", [&heard](const host::Event&) { ++heard; });
  const std::string key(host::App::invocation_key().expose());
  for (const std::string& wrong : {std::string(), std::string("not-the-key"), key + "0"}) {
    testing::internal::CaptureStderr();
    app.app().page_emit(page.webview(), "loading-window-complete", nullptr, wrong);
    EXPECT_EQ(app.app().page_open_channel(page.webview(), wrong), std::nullopt);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err), 2u) << err;
    EXPECT_NE(err.find("the invocation key does not match"), std::string::npos) << err;
    EXPECT_EQ(err.find(key), std::string::npos) << "the key leaked to standard error";
  }
  EXPECT_EQ(heard, 0);
  EXPECT_TRUE(page.record().channels.empty());
}

// A page's event is held to the access check of the framework's event
// operation, with the calling web view.
TEST(PageMessages, AnEventPassesTheAccessCheckOfTheEventOperation) {
  FakeApp app;
  std::vector<std::string> asked;
  app.app().set_access_check([&asked](const host::Webview& caller, std::string_view command) {
    asked.push_back(caller.label() + " " + std::string(command));
    return caller.label() == "loading" ? std::nullopt : std::optional(host::errors::command_not_allowed(command));
  });
  auto loading = FakePage::open(app.app(), "loading", "orvella://localhost/loading.html");
  auto orb = FakePage::open(app.app(), "voice-orb", "orvella://localhost/voice-orb.html");
  int heard = 0;
  app.app().listen("loading-window-complete", [&heard](const host::Event&) { ++heard; });

  testing::internal::CaptureStderr();
  orb.emit("loading-window-complete");
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(heard, 0);
  EXPECT_TRUE(loading.events().empty());
  EXPECT_EQ(err, "refused a page's emit message from web view `voice-orb`: Command event.emit not allowed by ACL\n");

  loading.emit("loading-window-complete");
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(asked, (std::vector<std::string>{"voice-orb event.emit", "loading event.emit"}));
}

}  // namespace
