/*
 * Runs the page commands error_report_context and frontend_log against a desktop log in a scratch
 * folder, and checks the text rules behind them. SetUp starts logging, takes the path of the log
 * file and opens a fake page, whose calls go through the application's command handler. For the
 * report the test overwrites the log file itself and reads the excerpt back; a page message goes
 * through the writer thread, so the test polls the log until it appears. The tests outside the
 * fixture call the functions directly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "src/app/commands.hpp"
#include "src/app/lib.hpp"
#include "src/shell/start_commands.hpp"
#include "src/log/logging.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"

namespace {

using test_support::FakePage;
using test_support::Json;
using namespace std::chrono_literals;

// An application whose desktop log is a file the test prepares.
class ErrorReport : public testing::Test {
 protected:
  void SetUp() override {
    // Logging starts once per process until it is reset, so a start left by another test would
    // make init fail.
    logging::reset_for_tests();
    auto started = logging::init(dir_.path(), logging::InitOptions{.console_fd = -1, .panic_hook = false});
    ASSERT_TRUE(started.has_value()) << started.error();
    guard_.emplace(std::move(*started));
    file_ = *logging::LOG_PATH.current();
    app_.app().set_command_handler(commands::make_command_builder());
    page_.emplace(FakePage::open(app_.app(), "main", "orvella://localhost/index.html"));
  }
  void TearDown() override {
    // The page closes while the application still exists, and releasing the guard writes the
    // queued lines before the logging state is reset.
    page_.reset();
    guard_.reset();
    logging::reset_for_tests();
  }
  void write_log(const std::string& bytes) { std::ofstream(file_, std::ios::binary | std::ios::trunc) << bytes; }
  std::string excerpt() {
    const auto reply = page_->call("error_report_context");
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value.is_string() ? reply.value.get<std::string>() : std::string("<not text>");
  }
  // The log once it holds `text` (bounded wait for the writer thread).
  std::string log_with(std::string_view text) {
    // Returns the last text read even when the wait runs out, so the caller's assertion fails with
    // the log at hand.
    std::string logs;
    (void)waits::until([&] {
      logs = logging::get_logs();
      return logs.find(text) != std::string::npos;
    });
    return logs;
  }

  test_support::ScratchDir dir_;
  std::optional<logging::Guard> guard_;
  std::filesystem::path file_;
  test_support::FakeApp app_;
  std::optional<FakePage> page_;
};

std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST_F(ErrorReport, CutsTheEndOfTheLogWithinItsLimits) {
  // Holds 5996 bytes, so that a three-byte U+FFFD and a line feed before them make exactly 6000.
  // With one x more the total is 6001 and the earlier line is left out.
  const std::string x6996(5996, 'x');
  struct Case {
    const char* what;
    std::string log;
    std::string excerpt;
  };
  // The joining line feed counts: two lines of 3000 bytes need 6001, so only one fits. In the
  // 64000 byte window, 5 + 63994 + 1 keeps head whole, while one byte more cuts off its h and the
  // broken line is dropped.
  const Case cases[] = {
      {"100 short lines give the last 80", lines(1, 100), lines(21, 100).substr(0, lines(21, 100).size() - 1)},
      {"a line above 6000 bytes is skipped", "a\nb\n" + std::string(7000, 'x') + "\n", "a\nb"},
      {"three lines of 3000 bytes give the last",
       std::string(3000, 'a') + "\n" + std::string(3000, 'b') + "\n" + std::string(3000, 'c') + "\n",
       std::string(3000, 'c')},
      {"a log of exactly 64000 bytes keeps its first line", "head\n" + std::string(63994, 'x') + "\n", "head"},
      {"a log of 64001 bytes loses its first line", "head\n" + std::string(63995, 'x') + "\n", ""},
      {"no line feed in the last 64000 bytes gives nothing", "head\n" + std::string(70000, 'x'), ""},
      {"carriage returns go with their line feeds", "a\r\nb\r\n", "a\nb"},
      {"an invalid sequence is one U+FFFD of three bytes", "\xff\n" + x6996 + "\n", "\xEF\xBF\xBD\n" + x6996},
      {"the U+FFFD counts towards the 6000 bytes", "\xff\n" + x6996 + "x\n", x6996 + "x"},
      {"a truncated sequence is one U+FFFD", "a\xE2\x82\nb\n", "a\xEF\xBF\xBD\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_log(c.log);
    EXPECT_EQ(excerpt(), c.excerpt);
  }
  std::filesystem::remove(file_);
  EXPECT_EQ(excerpt(), "") << "a removed log file gives empty text";
}

TEST(ReportContext, IsEmptyBeforeLoggingStarts) {
  logging::reset_for_tests();
  EXPECT_EQ(logging::report_context(), "");
}

TEST_F(ErrorReport, FrontendLogWritesThePageTextAsOneLine) {
  EXPECT_TRUE(page_->call("frontend_log", {{"message", "white screen\nfake 2025-01-01T00:00:00Z ERROR x\x1b[31m"}}).ok);
  const auto logs = log_with("white screen");
  EXPECT_NE(logs.find("INFO sidecar: [frontend] white screen\\nfake 2025-01-01T00:00:00Z ERROR x\\u{1b}[31m"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("\nfake"), std::string::npos) << "the page cannot start a line of its own";

  EXPECT_TRUE(page_->call("frontend_log", {{"message", ""}}).ok);
  // Lines are written in order, so once this one is in the log the empty one before it is too.
  EXPECT_TRUE(page_->call("frontend_log", {{"message", "after the empty one"}}).ok);
  EXPECT_NE(log_with("after the empty one").find("sidecar: [frontend] \n"), std::string::npos);

  const auto refused = page_->call("frontend_log", {{"message", 42}});
  EXPECT_FALSE(refused.ok) << "a message that is not text is the dispatcher's argument error";
}

TEST(FrontendLogText, EscapesControlsAndCutsLongTextAtAWholeCharacter) {
  struct Case {
    const char* what;
    std::string message;
    std::string logged;
  };
  // The limit counts bytes: é takes two, so LIMIT - 1 x and é are one byte over, and the cut moves
  // back before é. The explicit length 4 keeps the zero byte inside the string.
  const Case cases[] = {
      {"plain text stays", "Ünïcode ok", "Ünïcode ok"},
      {"line breaks and tabs are escaped", "a\r\nb\tc", "a\\r\\nb\\tc"},
      {"other controls as code points", std::string("a\0b\x7f", 4), "a\\u{0}b\\u{7f}"},
      {"exactly at the limit nothing is cut", std::string(shell_commands::FRONTEND_LOG_LIMIT, 'x'),
       std::string(shell_commands::FRONTEND_LOG_LIMIT, 'x')},
      {"over the limit it is cut with a marker", std::string(shell_commands::FRONTEND_LOG_LIMIT + 1, 'x'),
       std::string(shell_commands::FRONTEND_LOG_LIMIT, 'x') + " [cut]"},
      {"a character is never split", std::string(shell_commands::FRONTEND_LOG_LIMIT - 1, 'x') + "é",
       std::string(shell_commands::FRONTEND_LOG_LIMIT - 1, 'x') + " [cut]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shell_commands::frontend_log_text(c.message), c.logged);
  }
}

}  // namespace
