#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "src/computer/computer_control.hpp"
#include "support/files.hpp"
#include "tests/harness/fake_page.hpp"

namespace {

using computer::control::change;
using computer::control::status;
using test_support::Json;

// An application whose control-state events are recorded.
class ControlGate : public ::testing::Test {
 protected:
  void SetUp() override {
    app().listen(std::string(computer::control::kStateEvent), [this](const host::Event& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event.payload);
    });
  }
  void TearDown() override { fake_.stop(); }

  host::App& app() { return fake_.app(); }
  std::filesystem::path file() { return app().dirs().app_data / "computer-control.json"; }
  void write(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  std::optional<std::string> stored() {
    auto text = support::files::read_bounded(file(), 4096);
    return text ? std::optional(*text) : std::nullopt;
  }
  std::vector<Json> events() {
    fake_.sync();
    std::lock_guard lock(mutex_);
    return events_;
  }
  static Json decision(bool paused, std::uint64_t epoch, Json error = nullptr) {
    return {{"paused", paused}, {"epoch", epoch}, {"error", std::move(error)}};
  }

 private:
  test_support::FakeApp fake_;
  std::mutex mutex_;
  std::vector<Json> events_;
};

TEST_F(ControlGate, StartsRunningAtEpochZeroWithoutWritingAndEachChangeIsSavedAndSent) {
  auto first = status(app());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, decision(false, 0));
  EXPECT_FALSE(stored()) << "reading the decision writes nothing";

  auto paused = change(app(), true, std::nullopt);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->value, decision(true, 1));
  EXPECT_EQ(stored(), R"({"paused":true,"epoch":1,"error":null})");
  EXPECT_EQ(computer::control::EPOCH.load(), 1u);
  EXPECT_EQ(computer::control::AUTHORITY.load(), 3u) << "odd while paused";

  ASSERT_TRUE(change(app(), false, std::nullopt));
  EXPECT_EQ(computer::control::AUTHORITY.load(), 4u);
  EXPECT_EQ(events(), (std::vector<Json>{decision(true, 1), decision(false, 2)}));
}

TEST_F(ControlGate, UnusableFilesKeepTheGateClosed) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"too large", R"({"paused":false,"epoch":0})" + std::string(1000, ' '),
       "Computer control settings cannot be read; input remains disabled"},
      {"extra key", R"({"paused":false,"epoch":0,"mode":1})",
       "Computer control settings are invalid; input remains disabled"},
      {"text after", R"({"paused":false,"epoch":0} x)",
       "Computer control settings are invalid; input remains disabled"},
      {"negative epoch", R"({"paused":false,"epoch":-1})",
       "Computer control settings are invalid; input remains disabled"},
      {"epoch beyond the safe range", R"({"paused":false,"epoch":9007199254740992})",
       "Computer control settings contain an invalid generation"},
  };
  for (const auto& c : cases) {
    write(c.text);
    const auto read = status(app());
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
    const auto changed = change(app(), std::nullopt, std::nullopt);
    ASSERT_FALSE(changed) << c.name;
    EXPECT_EQ(changed.error(), c.error) << c.name << ": a change does not fall back to a default decision";
  }
  EXPECT_TRUE(events().empty());

  write(R"({"paused":true,"epoch":9007199254740991})");
  ASSERT_TRUE(status(app())) << "the file is read again while it was unusable";
  const auto exhausted = change(app(), std::nullopt, std::nullopt);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "Computer control generation is exhausted; input remains disabled");
}

TEST_F(ControlGate, ExpectedEpochsDecideWhetherAChangeApplies) {
  // Resume at 1, then cancellations (pause state kept) to 3.
  write(R"({"paused":true,"epoch":0,"error":null})");
  ASSERT_TRUE(change(app(), false, std::nullopt));
  ASSERT_TRUE(change(app(), std::nullopt, 1));
  ASSERT_TRUE(change(app(), std::nullopt, 2));
  ASSERT_EQ(status(app())->value, decision(false, 3));
  const auto sent = events().size();

  struct Case {
    std::optional<bool> paused;
    std::uint64_t expected;
    Json answer;
  };
  const std::vector<Case> stale = {
      {std::nullopt, 2, decision(false, 3)},  // a cancellation for an epoch that moved on
      {false, 4, decision(false, 3)},         // an epoch from the future
      {true, 0, decision(false, 3)},          // a pause seen before the resume in force
  };
  for (const auto& c : stale) {
    auto answer = change(app(), c.paused, c.expected);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, c.answer) << c.expected;
  }
  EXPECT_EQ(events().size(), sent) << "a change that does not apply sends nothing";

  // A pause whose caller saw the resume still applies after the cancellations.
  auto paused = change(app(), true, 1);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->value, decision(true, 4));
}

TEST_F(ControlGate, APauseHoldsInMemoryWhenItCannotBeSavedAndAResumeDoesNot) {
  ASSERT_TRUE(status(app()));
  std::filesystem::create_directories(file() / "in-the-way");
  const auto paused = change(app(), true, std::nullopt);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), "Could not save computer control state");
  EXPECT_EQ(status(app())->value, decision(true, 1, "Could not save computer control state"));

  const auto resumed = change(app(), false, std::nullopt);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(status(app())->value["paused"], true);
  EXPECT_EQ(events().back(), decision(true, 1, "Could not save computer control state"));
}

}  // namespace
