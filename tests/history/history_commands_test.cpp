// The five history commands through the real dispatcher, as pages call them:
// only the main window's own page gets past the caller check, a malformed
// "input" is refused while it is decoded (before that check), refusals of
// the preferences and of a query leave every file as it was, the status in its
// key order, and the records found by a query.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "src/app/commands.hpp"
#include "src/history/computer_history.hpp"
#include "tests/harness/fake_page.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;

constexpr const char* kOwnPage = "orvella://localhost/";

class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.app().set_command_handler(commands::make_command_builder());
    app_.app().manage_shared(state_);
  }
  void TearDown() override {
    (void)runtime::block_on(state_->shutdown());
    app_.stop();
  }
  host::App& app() { return app_.app(); }
  fs::path folder() { return app().dirs().app_data / "computer-history"; }
  std::string preferences_file() {
    std::ifstream in(folder() / "preferences.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FakeApp app_;
  std::shared_ptr<computer_history::ComputerHistoryState> state_ =
      std::make_shared<computer_history::ComputerHistoryState>(computer_history::Neighbours{
          [](host::App&, const std::shared_ptr<computer_history::Runtime>&, std::uint64_t) { return support::ok(); },
          [](host::App&) { return true; }, [](host::App&) { return true; }});
};

const Json kValidPreferences = {
    {"enabled", true}, {"allowedApps", {"org.example.Notes"}}, {"consentRevision", 1}, {"retentionDays", 7}};

TEST_F(HistoryCommands, OnlyTheMainWindowsOwnPageIsAnswered) {
  struct Caller {
    std::string label;
    std::string url;
    std::string refusal;  // empty: answered
  };
  const std::string foreign(computer_history::kMainAppOnly);
  const std::vector<Caller> callers = {
      {"main", kOwnPage, ""},
      {"main-2", kOwnPage, foreign},
      {"license", kOwnPage, foreign},
      {"main", "https://example.org/", foreign},
      {"main", "https://user@orvella.localhost/", foreign},
      {"main", "not a url", std::string(computer_history::kUnverifiedCaller)},
  };
  const std::vector<std::pair<std::string, Json>> calls = {
      {"computer_history_status", Json::object()},
      {"computer_history_pause", Json::object()},
      {"computer_history_clear", Json::object()},
      {"computer_history_update", {{"input", kValidPreferences}}},
      {"computer_history_query", {{"input", Json::object()}}},
  };
  // Another window keeps the application running while each caller's closes.
  auto keeper = FakePage::open(app(), "settings", kOwnPage);
  for (const auto& caller : callers) {
    auto page = FakePage::open(app(), caller.label, caller.url);
    for (const auto& [command, args] : calls) {
      SCOPED_TRACE(caller.label + " " + caller.url + " " + command);
      const auto reply = page.call(command, args);
      if (caller.refusal.empty()) {
        EXPECT_TRUE(reply.ok) << reply.error_text();
      } else {
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error_text(), caller.refusal);
      }
    }
    page.window()->destroy();
    app_.sync();
  }
  EXPECT_FALSE(fs::exists(folder() / "history.sqlite3-journal"));
}

TEST_F(HistoryCommands, AMalformedInputIsRefusedWhileItIsDecodedBeforeTheCallerCheck) {
  auto foreign = FakePage::open(app(), "main-3", kOwnPage);
  for (const auto& [command, input] : std::vector<std::pair<std::string, Json>>{
           {"computer_history_update", {{"enabled", true}}},
           {"computer_history_update", {{"enabled", false}, {"allowedApps", Json::array()}, {"consentRevision", 0},
                                        {"retentionDays", 7}, {"extra", 1}}},
           {"computer_history_query", {{"unknown", 1}}},
           {"computer_history_query", {{"search", nullptr}}},
       }) {
    SCOPED_TRACE(command + " " + input.dump());
    const auto reply = foreign.call(command, {{"input", input}});
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.error_text().find("invalid args `input` for command `" + command + "`"), std::string::npos)
        << reply.error_text();
  }
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(HistoryCommands, RefusedPreferencesAndQueriesChangeNothing) {
  auto page = FakePage::open(app(), "main", kOwnPage);
  const auto started = page.call("computer_history_update", {{"input", kValidPreferences}});
  ASSERT_TRUE(started.ok) << started.error_text();
  EXPECT_TRUE(started.value["collecting"].get<bool>());
  const auto before = preferences_file();

  Json many = Json::array();
  for (int i = 0; i < 129; ++i) many.push_back("org.example.App" + std::to_string(i % 100));
  const auto with = [](const char* key, Json value) {
    Json p = kValidPreferences;
    p[key] = std::move(value);
    return p;
  };
  struct Case {
    Json input;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {with("allowedApps", many), computer_history::policy::kOutOfBounds},
      {with("retentionDays", 0), computer_history::policy::kOutOfBounds},
      {with("retentionDays", 91), computer_history::policy::kOutOfBounds},
      {with("allowedApps", {"edu.orvella.desk"}), computer_history::policy::kInvalidApplications},
      {with("allowedApps", Json::array()), computer_history::policy::kReviewFirst},
      {with("consentRevision", 0), computer_history::policy::kReviewFirst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    const auto reply = page.call("computer_history_update", {{"input", c.input}});
    EXPECT_EQ(reply.error_text(), c.error);
    EXPECT_EQ(preferences_file(), before);
  }
  for (const Json& query : {Json{{"search", std::string(513, 'a')}}, Json{{"limit", 0}}, Json{{"limit", 101}},
                            Json{{"since", 5}, {"until", 4}}}) {
    const auto reply = page.call("computer_history_query", {{"input", query}});
    EXPECT_EQ(reply.error_text(), computer_history::policy::kInvalidQuery) << query.dump();
  }
  const auto status = page.call("computer_history_status");
  ASSERT_TRUE(status.ok);
  EXPECT_TRUE(status.value["collecting"].get<bool>()) << "a refused update leaves collection running";
}

TEST_F(HistoryCommands, TheStatusInItsKeyOrderAndTheOwnerOnlyFolder) {
  auto page = FakePage::open(app(), "main", kOwnPage);
  const auto status = page.call("computer_history_status");
  ASSERT_TRUE(status.ok) << status.error_text();
  EXPECT_EQ(status.text,
            R"({"supported":true,"accessibility":true,"collecting":false,"preferences":{"enabled":false,)"
            R"("allowedApps":[],"consentRevision":0,"retentionDays":7},"consentRevision":1,"recordCount":0,)"
            R"("lastRecordedAt":null,"error":null})");
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700);
  ASSERT_EQ(::stat((folder() / "history.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);

  const auto cleared = page.call("computer_history_clear");
  ASSERT_TRUE(cleared.ok) << cleared.error_text();
  EXPECT_EQ(cleared.value["recordCount"], 0);
  ASSERT_EQ(::stat((folder() / "preferences.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
}

TEST_F(HistoryCommands, AQueryWhilePausedAnswersTheStoredRecords) {
  auto page = FakePage::open(app(), "main", kOwnPage);
  ASSERT_TRUE(page.call("computer_history_pause").ok);
  auto history = state_->existing();
  ASSERT_TRUE(history);
  const computer_history::policy::ComputerHistoryRecord record{"00000000-0000-4000-8000-00000000000a", history->now_ms(), "org.example.Notes",
                               "Notes", "Dear Reader", false};
  ASSERT_TRUE(history->store().append_authorized(record, history->now_ms(), 7, [] { return support::ok(); },
                                                 *history, history->generation()));
  const auto found = page.call("computer_history_query", {{"input", {{"search", "READER"}}}});
  ASSERT_TRUE(found.ok) << found.error_text();
  ASSERT_EQ(found.value["records"].size(), 1u);
  EXPECT_EQ(found.value["records"][0]["text"], "Dear Reader");
  EXPECT_EQ(found.value["cursor"], nullptr);
}

}  // namespace
