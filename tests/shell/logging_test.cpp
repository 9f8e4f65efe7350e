/*
 * Covers the desktop log from the text of one line to the record a dying process leaves. The first
 * tests call the formatter, filter, file naming, purge, writer and queue on their own, with fixed
 * times and small limits. The DesktopLog fixture then runs the whole path: a log call passes the
 * filter, is queued, and the writer thread puts it into the file, with a copy to a console
 * descriptor. Logging state is global to the process, so the fixture releases its guard and resets
 * that state after each test. Crashes run in a child process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/log/cell_access.hpp"
#include "src/log/logging.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/test_paths.hpp"
#include "tests/harness/waits.hpp"
#include "tests/shell/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::log::Field;
using support::log::Level;
using support::log::SpanData;

using Wall = std::chrono::system_clock::time_point;

// 2025-03-07T13:05:09.123456Z
const Wall kTime = Wall{std::chrono::seconds{1741352709}} + 123456us;

// Formats with the fixed time, so expected lines can be written out in full; colour is off unless
// asked for.
std::string line(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {},
                 std::vector<SpanData> spans = {}, bool colour = false) {
  return logging::format_line(kTime, support::log::Event{level, target, message, fields, spans}, colour);
}

using shell_test::read_file;

// The mode of the entry itself, not of what a link names.
mode_t own_mode_of(const fs::path& path) {
  // Zeroed first, so a failed lstat gives mode 0, which matches none of the expected modes.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(LogLine, Format) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // Levels are padded on the left to five columns, so INFO and WARN have two spaces before them. A
  // double keeps its point (2.0 stays 2.0, not 2), and string values are quoted and escaped while
  // numbers and booleans are not. A byte that is not UTF-8 becomes U+FFFD in the message but
  // \x{fe} in a quoted field value. Spans come before the target, outermost first, joined by
  // colons, and braces appear only when a span has fields.
  const Case cases[] = {
      {line(Level::info, "sidecar", "[frontend] hello"),
       "2025-03-07T13:05:09.123456Z  INFO sidecar: [frontend] hello\n"},
      {line(Level::trace, "t", "m"), "2025-03-07T13:05:09.123456Z TRACE t: m\n"},
      {line(Level::debug, "t", "m"), "2025-03-07T13:05:09.123456Z DEBUG t: m\n"},
      {line(Level::warn, "t", "m"), "2025-03-07T13:05:09.123456Z  WARN t: m\n"},
      {line(Level::error, "t", "m"), "2025-03-07T13:05:09.123456Z ERROR t: m\n"},
      {line(Level::info, "ridavavoviz_lib::cli", "started",
            {{"port", 8080}, {"pid", -3}, {"ok", true}, {"ratio", 0.5}, {"whole", 2.0}, {"name", "a \"b\"\\\n\t"}}),
       "2025-03-07T13:05:09.123456Z  INFO ridavavoviz_lib::cli: started port=8080 pid=-3 ok=true ratio=0.5 "
       "whole=2.0 name=\"a \\\"b\\\"\\\\\\n\\t\"\n"},
      {line(Level::info, "ridavavoviz_lib", "line", {}, {{"sidecar", {}}}),
       "2025-03-07T13:05:09.123456Z  INFO sidecar: ridavavoviz_lib: line\n"},
      {line(Level::warn, "ridavavoviz_lib::server", "probe failed", {{"error", "refused"}},
            {{"outer", {{"id", 7u}}}, {"inner", {{"a", "x"}, {"b", false}}}}),
       "2025-03-07T13:05:09.123456Z  WARN outer{id=7}:inner{a=\"x\" b=false}: ridavavoviz_lib::server: "
       "probe failed error=\"refused\"\n"},
      {line(Level::info, "t", "bad \xff byte", {{"v", "\x01\xfe"}}),
       "2025-03-07T13:05:09.123456Z  INFO t: bad \xEF\xBF\xBD byte v=\"\\u{1}\\x{fe}\"\n"},
      // Controls in the message, the target and span names cannot forge a line or reach a terminal.
      {line(Level::info, "t", "first\nsecond"), "2025-03-07T13:05:09.123456Z  INFO t: first\\nsecond\n"},
      {line(Level::info, "t\r", "a\x1b[31mred\tb\x7f"),
       "2025-03-07T13:05:09.123456Z  INFO t\\r: a\\u{1b}[31mred\\tb\\u{7f}\n"},
      {line(Level::info, "t", "m", {}, {{"s\n", {}}}), "2025-03-07T13:05:09.123456Z  INFO s\\n: t: m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

  // Whole seconds still carry six digits; before the epoch the fraction counts up.
  EXPECT_EQ(logging::format_line(Wall{std::chrono::seconds{0}}, {Level::info, "t", "m", {}, {}}),
            "1970-01-01T00:00:00.000000Z  INFO t: m\n");
  // The seconds must round down, not towards zero: -1 us is second -1 plus 999999 us, which prints
  // as 23:59:59.999999 of the day before.
  EXPECT_EQ(logging::format_line(Wall{} - 1us, {Level::info, "t", "m", {}, {}}),
            "1969-12-31T23:59:59.999999Z  INFO t: m\n");
}

TEST(LogLine, ColourIsOnlyDecoration) {
  const std::vector<Field> fields{{"k", "v"}, {"n", 1}};
  const std::vector<SpanData> spans{{"s", {{"id", 1}}}};
  const std::string coloured = line(Level::error, "sidecar", "m", fields, spans, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  std::string plain;
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      // Stops on the closing m of the sequence, and the loop's own increment then moves past it.
      // The m of the message is not taken for it, since a colour sequence holds only digits and
      // semicolons before its m.
      i = coloured.find('m', i);  // skip the whole escape sequence
      continue;
    }
    plain += coloured[i];
  }
  EXPECT_EQ(plain, line(Level::error, "sidecar", "m", fields, spans, false));
}

TEST(Filter, DefaultPassesOwnTargetsAtInfo) {
  // With no variable set, own targets pass from info upwards, while edu_gateway::proxy is held
  // back even at error.
  const auto filter = logging::Filter::choose(std::nullopt);
  struct Case {
    Level level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      {Level::info, "sidecar", true},
      {Level::error, "sidecar", true},
      {Level::debug, "sidecar", false},
      {Level::info, "ridavavoviz_lib::cli", true},
      {Level::warn, "ridavavoviz_lib", true},
      {Level::debug, "ridavavoviz_lib::cli", false},
      {Level::info, "ridavavoviz_desktop", true},
      {Level::error, "edu_gateway::proxy", false},
      {Level::info, "hyper::client", false},
      {Level::info, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.enabled(c.level, c.target), c.passes) << c.target;
}

TEST(Filter, VariableReplacesTheDefaultOnlyWhenValid) {
  struct Case {
    std::optional<std::string> variable;
    Level level;
    const char* target;
    bool passes;
  };
  // Lines that share a variable tell the outcomes apart. With sidecar=loud, info passes and debug
  // does not, which is the default filter at work and not a partly read variable. A bare level
  // such as warn applies to targets that no other entry names. In " Sidecar = INFO , " blanks are
  // trimmed, the level may be in capitals and the empty last entry is ignored, while the target
  // keeps its capital.
  const Case cases[] = {
      // A valid variable replaces the default entirely.
      {"edu_gateway=debug", Level::debug, "edu_gateway::proxy", true},
      {"edu_gateway=debug", Level::info, "sidecar", false},
      {"debug", Level::debug, "anything", true},
      {"debug", Level::trace, "anything", false},
      {"warn,sidecar=trace", Level::trace, "sidecar", true},
      {"warn,sidecar=trace", Level::info, "ridavavoviz_lib", false},
      {"warn,sidecar=trace", Level::warn, "ridavavoviz_lib", true},
      // The longest matching target decides, whatever the order.
      {"ridavavoviz_lib::cli=error,ridavavoviz_lib=debug", Level::warn, "ridavavoviz_lib::cli", false},
      {"ridavavoviz_lib::cli=error,ridavavoviz_lib=debug", Level::debug, "ridavavoviz_lib::server", true},
      {"trace,sidecar=off", Level::error, "sidecar", false},
      {" Sidecar = INFO , ", Level::info, "Sidecar", true},
      // Invalid or empty: the default stays.
      {"sidecar=loud", Level::info, "sidecar", true},
      {"sidecar=loud", Level::debug, "sidecar", false},
      {"=info", Level::info, "ridavavoviz_lib", true},
      {"verbose", Level::info, "sidecar", true},
      {"", Level::info, "sidecar", true},
      {" , ", Level::info, "other", false},
      {std::nullopt, Level::info, "sidecar", true},
  };
  for (const auto& c : cases) {
    const auto filter = logging::Filter::choose(c.variable);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.passes) << c.variable.value_or("<unset>") << " / " << c.target;
  }
}

TEST(FileName, LocalTimeOfTheStart) {
  const char* old = std::getenv("TZ");
  // Copied because the later setenv calls may change or free what getenv returned.
  const std::string saved = old ? old : "";
  // The 999 ms must not round the second up: the name ends in 20, not 21.
  const Wall start = Wall{std::chrono::seconds{1700000000}} + 999ms;  // 2023-11-14 22:13:20 UTC
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(logging::file_name(start), "ridavavoviz-desktop_2023-11-14_22-13-20.log");
  ::setenv("TZ", "XXX-3", 1);  // three hours east of UTC: the date turns
  ::tzset();
  // In POSIX notation the offset is what must be added to local time to get UTC, so -3 means
  // ahead: 22:13 becomes 01:13 on the 15th.
  EXPECT_EQ(logging::file_name(start), "ridavavoviz-desktop_2023-11-15_01-13-20.log");
  // A variable that was unset is removed again, since an empty TZ is not the same as none.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Sets access and modification time to the nanosecond, on a link itself and not on its target. The
// split into seconds and remainder needs a time at or after the epoch, because the nanosecond part
// may not be negative.
void set_wall_mtime(const fs::path& path, Wall time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(Purge, RemovesEntriesOlderThanSevenDaysWhateverTheirName) {
  test_support::ScratchDir dir;
  const Wall now = Wall{std::chrono::seconds{1700000000}} + 500ms;
  // 604800 s are seven days. The half second in now puts the cutoff between whole seconds, so
  // comparing seconds alone would keep the entry that is 1 ns too old.
  const Wall cutoff = now - 604800s;
  const fs::path outside = dir / "outside.txt";
  std::ofstream(outside) << "target of a link";
  set_wall_mtime(outside, now);
  fs::create_directory(dir / "logs");

  struct Case {
    const char* name;
    Wall mtime;
    bool kept;
  };
  const Case cases[] = {
      {"ridavavoviz-desktop_old.log", cutoff - 1ns, false},
      {"notes.txt", cutoff - 24h, false},
      {"ridavavoviz-desktop_at-cutoff.log", cutoff, true},
      {"recent.log", cutoff + 1ns, true},
      {"future.log", now + 1h, true},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / c.name) << "x";
    // Set after the temporary stream has closed the file, because writing would move the time to
    // the present.
    set_wall_mtime(dir / c.name, c.mtime);
  }
  fs::create_directory(dir / "logs/old-folder");
  set_wall_mtime(dir / "logs/old-folder", cutoff - 24h);
  fs::create_symlink(outside, dir / "logs/old-link");
  set_wall_mtime(dir / "logs/old-link", cutoff - 24h);

  logging::purge(dir.path(), now);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;

  logging::purge(dir / "logs", now);
  EXPECT_TRUE(fs::exists(dir / "logs/old-folder")) << "a folder is not removed";
  // symlink_status looks at the link itself. Plain exists follows it and would also be false for a
  // link left behind with its target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "logs/old-link"))) << "an old link goes";
  EXPECT_TRUE(fs::exists(outside)) << "but not what it points to";

  logging::purge(dir / "missing", now);  // an unreadable folder is ignored
}

TEST(Writer, AStartStopsGrowingAtItsLimitWithOneLineThatSaysSo) {
  test_support::ScratchDir dir;
  const auto file = dir.path() / "log";
  logging::FileCell cell;
  // Opened by hand through the test access, so the writer is tried without init, queue or thread.
  logging::CellAccess::fd(cell) = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(logging::CellAccess::fd(cell), 0);
  {
    // The first two lines take 11 + 10 = 21 bytes and just fit, so the limit itself is allowed.
    // The line past is the first one over it and brings the notice in its place; more is dropped
    // as well. The inner scope ends the writer before its descriptor is closed.
    logging::Writer writer(cell, 21);
    for (const auto line : {"0123456789\n", "abcdefghi\n", "past\n", "more\n"}) {
      const auto written = writer.write(line);
      ASSERT_TRUE(written.has_value()) << written.error();
      EXPECT_EQ(*written, std::string_view(line).size()) << "a dropped line counts as written";
    }
  }
  ::close(logging::CellAccess::fd(cell));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const auto lines = text.str();
  EXPECT_TRUE(lines.starts_with("0123456789\nabcdefghi\n")) << lines;
  EXPECT_NE(lines.find("The desktop log of this start reached its size limit; later lines are not written "
                       "limit_bytes=21\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("past"), std::string::npos);
  EXPECT_EQ(lines.find("more"), std::string::npos);
}

TEST(Queue, DropsNewLinesWhenFull) {
  // Room for three lines: when it is full the new line is refused, no old one is pushed out, and
  // each refusal is counted.
  logging::LineQueue queue(3);
  for (const char* l : {"1", "2", "3"}) EXPECT_TRUE(queue.push(l));
  EXPECT_FALSE(queue.push("4"));
  EXPECT_FALSE(queue.push("5"));
  EXPECT_EQ(queue.dropped(), 2u);
  EXPECT_EQ(queue.take_all(), (std::deque<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(queue.push("6")) << "room again once the writer took the lines";
  queue.close();
  EXPECT_EQ(queue.take_all(), (std::deque<std::string>{"6"})) << "queued lines survive closing";
  EXPECT_TRUE(queue.take_all().empty());
  EXPECT_FALSE(queue.push("7"));
}

// The desktop log started in a scratch folder with a fixed clock and the
// console copy going into a pipe.
class DesktopLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(logging::FILTER_VARIABLE);
    int fds[2];
    // Non-blocking, so that console() ends its read when the pipe is empty; the write end stays
    // open here and would otherwise keep it waiting.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    console_read_.reset(fds[0]);
    console_write_.reset(fds[1]);
  }
  void TearDown() override {
    guard_.reset();
    logging::reset_for_tests();
  }

  void start() {
    logging::InitOptions options;
    options.clock = clock_;
    options.console_fd = console_write_.get();
    options.panic_hook = false;
    auto guard = logging::init(dir_ / "logs", options);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    guard_.emplace(std::move(*guard));
  }
  // Releasing the guard writes every queued line.
  void drain() { guard_.reset(); }
  // Waits (bounded) until the writer thread has put `text` into the file.
  bool written(const std::string& text) {
    return waits::until([&] { return read_file(path()).find(text) != std::string::npos; });
  }
  // Reads until nothing is waiting. What was read is gone from the pipe, so a second call returns
  // only newer text.
  std::string console() {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(console_read_.get(), buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
  fs::path path() const { return logging::LOG_PATH.current().value_or(fs::path()); }
  // The clock stands still, so this name can be worked out before start() and still match the file
  // init opens.
  fs::path expected_path() const { return dir_ / "logs" / logging::file_name(clock_->wall_now()); }

  test_support::ScratchDir dir_;
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>(kTime);
  support::process::UniqueFd console_read_, console_write_;
  std::optional<logging::Guard> guard_;
};

TEST_F(DesktopLog, WritesFilteredLinesToAnOwnerOnlyFile) {
  start();
  EXPECT_EQ(path(), expected_path());
  support::log::info("sidecar", "kept one");
  support::log::debug("sidecar", "too detailed");
  support::log::info("edu_gateway::proxy", "not ours");
  support::log::info("ridavavoviz_lib::cli", "kept two", {{"port", 1}});
  drain();
  EXPECT_EQ(read_file(path()),
            "2025-03-07T13:05:09.123456Z  INFO sidecar: kept one\n"
            "2025-03-07T13:05:09.123456Z  INFO ridavavoviz_lib::cli: kept two port=1\n");
  EXPECT_EQ(own_mode_of(dir_ / "logs"), 0700u);
  EXPECT_EQ(own_mode_of(path()), 0600u);
}

TEST_F(DesktopLog, FilterVariableReplacesTheDefault) {
  ::setenv(logging::FILTER_VARIABLE, "edu_gateway=debug", 1);
  // The variable is read at the start: it is removed right after, yet the lines below are still
  // filtered by it.
  start();
  ::unsetenv(logging::FILTER_VARIABLE);
  support::log::info("sidecar", "dropped now");
  support::log::debug("edu_gateway::proxy", "shown now");
  drain();
  EXPECT_EQ(read_file(path()), "2025-03-07T13:05:09.123456Z DEBUG edu_gateway::proxy: shown now\n");
}

TEST_F(DesktopLog, SameSecondRestartAppendsInsteadOfEmptying) {
  fs::create_directories(dir_ / "logs");
  // File names have a resolution of one second, so a restart within it finds the file of the
  // earlier run, whose record must survive.
  std::ofstream(expected_path()) << "earlier run\nNative panic diagnostic: thread=\"main\"\n";
  fs::permissions(expected_path(), fs::perms(0644));
  start();
  support::log::info("ridavavoviz_lib", "this run");
  drain();
  EXPECT_EQ(read_file(expected_path()),
            "earlier run\nNative panic diagnostic: thread=\"main\"\n"
            "2025-03-07T13:05:09.123456Z  INFO ridavavoviz_lib: this run\n");
  EXPECT_EQ(own_mode_of(expected_path()), 0600u);
}

TEST_F(DesktopLog, InitPurgesOldFilesAndRunsOnce) {
  fs::create_directories(dir_ / "logs");
  const fs::path stale = dir_ / "logs/ridavavoviz-desktop_2025-02-01_10-00-00.log";
  std::ofstream(stale) << "old";
  set_wall_mtime(stale, clock_->wall_now() - 604800s - 1s);
  start();
  EXPECT_FALSE(fs::exists(stale));
  // The first start is still active, so this one is refused even for another folder.
  const auto again = logging::init(dir_ / "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "logging already initialized");
}

TEST_F(DesktopLog, InitFailsWhenTheFolderCannotBeMade) {
  // A regular file where a parent folder is needed makes creating the folder fail, whatever rights
  // the test runs with.
  std::ofstream(dir_ / "file") << "in the way";
  logging::InitOptions options;
  options.panic_hook = false;
  const auto guard = logging::init(dir_ / "file" / "logs", options);
  ASSERT_FALSE(guard.has_value());
  EXPECT_TRUE(guard.error().starts_with("failed to create log directory: ")) << guard.error();
}

TEST_F(DesktopLog, ConsoleCopyStopsOnceAProfileIsOpened) {
  start();
  support::log::info("sidecar", "before the profile");
  // Affects the console copy of lines logged from here on; the file goes on receiving them.
  logging::set_profile_opened();
  support::log::info("sidecar", "after the profile");
  drain();
  const std::string seen = console();
  EXPECT_NE(seen.find("before the profile"), std::string::npos);
  EXPECT_EQ(seen.find("after the profile"), std::string::npos);
  const std::string file = read_file(path());
  EXPECT_NE(file.find("after the profile"), std::string::npos);
  EXPECT_EQ(file.find("\x1b["), std::string::npos) << "no colour codes in the file";
}

// Colour codes only reach a console that is a terminal: a copy redirected into
// a file or a pipe stays plain text, and NO_COLOR turns them off on a terminal.
TEST_F(DesktopLog, ConsoleCopyIsColouredOnlyOnATerminal) {
  ::unsetenv("NO_COLOR");
  start();
  support::log::error("sidecar", "to a pipe");
  drain();
  const std::string piped = console();
  EXPECT_NE(piped.find("to a pipe"), std::string::npos);
  EXPECT_EQ(piped.find("\x1b["), std::string::npos) << piped;
  logging::reset_for_tests();

  // A pseudo-terminal gives the copy a real terminal to write to: the log writes to one side and
  // the test reads the master side. O_NOCTTY keeps it from becoming the controlling terminal of
  // the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  support::process::UniqueFd master_fd(master);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  support::process::UniqueFd terminal(::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(terminal.get(), 0);
  // Lets the read below end when the output is used up, since terminal keeps the other side open.
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  // Each run starts logging afresh and returns what reached the terminal. NO_COLOR is set just
  // around start(), so it has to be read there, and dup keeps the terminal open for the second
  // run, as console_write_ closes the copy it holds.
  const auto on_terminal = [&](bool no_color) {
    if (no_color) ::setenv("NO_COLOR", "1", 1);
    console_write_.reset(::dup(terminal.get()));
    start();
    if (no_color) ::unsetenv("NO_COLOR");
    support::log::error("sidecar", "to a terminal");
    drain();
    logging::reset_for_tests();
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
  };
  const std::string coloured = on_terminal(false);
  EXPECT_NE(coloured.find("to a terminal"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b["), std::string::npos) << coloured;
  const std::string asked_plain = on_terminal(true);
  EXPECT_NE(asked_plain.find("to a terminal"), std::string::npos) << asked_plain;
  EXPECT_EQ(asked_plain.find("\x1b["), std::string::npos) << asked_plain;
}

TEST_F(DesktopLog, GetLogsReturnsTheLastThousandLines) {
  EXPECT_EQ(logging::get_logs(), "") << "before init";
  start();
  EXPECT_EQ(logging::get_logs(), "") << "empty file";
  for (int i = 1; i <= 2500; ++i) support::log::info("ridavavoviz_lib", "line " + std::to_string(i));
  drain();
  const std::string tail = logging::get_logs();
  std::vector<std::string> lines;
  std::istringstream in(tail);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_TRUE(lines.front().ends_with(" INFO ridavavoviz_lib: line 1501")) << lines.front();
  EXPECT_TRUE(lines.back().ends_with(" INFO ridavavoviz_lib: line 2500")) << lines.back();
  EXPECT_FALSE(tail.ends_with("\n"));
}

TEST_F(DesktopLog, GetLogsStopsAtTheFirstLineThatIsNotText) {
  start();
  // The writer is finished before the file is changed by hand, so no line of its own mixes in.
  drain();
  std::ofstream(path(), std::ios::app) << "one\r\ntwo\n\xff\xfe\nthree\n";
  // Reading ends at the bytes that are not UTF-8, so three is left out although it is valid; one
  // loses its carriage return.
  EXPECT_EQ(logging::get_logs(), "one\ntwo");
  fs::remove(path());
  EXPECT_EQ(logging::get_logs(), "") << "a missing file reads as nothing";
}

TEST_F(DesktopLog, MakePrivateMovesTheLogIntoTheProfile) {
  start();
  const fs::path plain = path();
  support::log::info("ridavavoviz_lib", "start-up line");
  // The line must be in the first file before the move; otherwise the test could pass without any
  // old text being carried over.
  ASSERT_TRUE(written("start-up line"));
  const fs::path root = dir_ / "volume";
  const auto moved = logging::make_private(root);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  support::log::info("ridavavoviz_lib", "later line");
  drain();

  const fs::path target = root / "logs" / plain.filename();
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_EQ(path(), target);
  // Old and new text stand in one file in order: the writer goes on at the end of the moved log.
  EXPECT_EQ(read_file(target),
            "2025-03-07T13:05:09.123456Z  INFO ridavavoviz_lib: start-up line\n"
            "2025-03-07T13:05:09.123456Z  INFO ridavavoviz_lib: later line\n");
  EXPECT_EQ(own_mode_of(root / "logs"), 0700u);
  EXPECT_EQ(own_mode_of(target), 0600u);
  EXPECT_TRUE(logging::get_logs().ends_with("later line"));
}

TEST_F(DesktopLog, MakePrivateFailures) {
  EXPECT_EQ(logging::make_private(dir_ / "volume").error(), "Logs are unavailable");
  start();
  std::ofstream(dir_ / "not-a-folder") << "x";
  EXPECT_EQ(logging::make_private(dir_ / "not-a-folder").error(), "Cannot create encrypted logs");
  fs::remove(path());
  // The target folder can be made here, but the log to move is gone.
  EXPECT_EQ(logging::make_private(dir_ / "volume").error(), "Cannot protect startup log");
}

TEST_F(DesktopLog, LockSilencesTheFileButNotTheCallers) {
  start();
  support::log::info("ridavavoviz_lib", "before lock");
  // Waits until the line is in the file, because lock() keeps later writes out of it and could
  // overtake a line that is still queued.
  ASSERT_TRUE(written("before lock"));
  logging::lock();
  support::log::info("ridavavoviz_lib", "after lock");
  drain();
  EXPECT_EQ(read_file(path()), "2025-03-07T13:05:09.123456Z  INFO ridavavoviz_lib: before lock\n");
  EXPECT_EQ(logging::get_logs(), "2025-03-07T13:05:09.123456Z  INFO ridavavoviz_lib: before lock");
  logging::lock();  // a second lock does nothing
}

TEST_F(DesktopLog, NoSinkBeforeInit) {
  support::log::info("ridavavoviz_lib", "nobody listens");  // no crash, nothing written
  EXPECT_FALSE(logging::LOG_PATH.current().has_value());
  EXPECT_FALSE(logging::WRITER.is_set());
}

// ---------------------------------------------------------------------------
// The panic record, written by a child process that dies.

struct Crash {
  std::string record;  // the log file
  std::string stderr_text;
  support::process::ExitStatus status;
};

// Starts the helper program with a scratch folder and a mode, waits for it to end and gathers what
// it left. A child is needed because the modes end the process they run in.
Crash crash(const std::string& mode) {
  test_support::ScratchDir dir;
  support::process::Options o;
  o.executable = test_support::bin_dir() / "crash_with_log";
  o.arguments = {dir.path().string(), mode};
  auto env = support::process::current_environment();
  support::process::set_variable(env, "NO_COLOR", "1");
  o.environment = env;
  const auto out = support::process::run(o, 30s, 1 << 20);
  // EXPECT and not ASSERT, as ASSERT works only in functions that return nothing; the empty result
  // then fails the caller's checks.
  EXPECT_TRUE(out.has_value());
  Crash result;
  if (!out) return result;
  result.stderr_text = out->stderr_text;
  result.status = out->status;
  // The name of the log depends on the child's start time, so whatever lies in the folder is
  // taken.
  for (const auto& entry : fs::directory_iterator(dir.path())) result.record += read_file(entry.path());
  return result;
}

// The crash ended the process through `signal`'s default action, or, in a
// sanitizer build, through the sanitizer's own fault handler (the previous
// handler the hook passes on to), which exits with a failure status.
#if defined(__SANITIZE_ADDRESS__)  // g++
#define ORVELLA_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)  // clang
#if __has_feature(address_sanitizer)
#define ORVELLA_TEST_ADDRESS_SANITIZER 1
#endif
#endif
bool ended_by(const support::process::ExitStatus& status, int signal) {
#if defined(ORVELLA_TEST_ADDRESS_SANITIZER)
  // Applies to SIGSEGV alone; an abort must still show as a signal in such a build.
  if (signal == SIGSEGV && status.code && *status.code != 0) return true;
#endif
  return status.signal == signal;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PanicRecord, CrashesLeaveOneRecordWithThreadSourceAndBacktrace) {
  struct Case {
    const char* mode;
    int signal;
    const char* thread;
    const char* source;
    const char* previous_hook;
    // A function of the program's own, named in one of its frames: the program
    // exports none of its symbols, so only its file's symbol table names it.
    const char* own_function;
  };
  // An uncaught exception or a panic ends in SIGABRT too, a signal that gets a record of its own
  // in the abort case; the count of one below shows that the two do not both write. An empty
  // previous_hook is found in any text, so the signal cases ask nothing of stderr.
  const Case cases[] = {
      {"segv", SIGSEGV, "\"main\"", "unknown (fatal signal SIGSEGV)", "", "segfault"},
      {"abort", SIGABRT, "\"main\"", "unknown (fatal signal SIGABRT)", "", "on_fatal_signal"},
      {"throw", SIGABRT, "\"main\"", "unknown (uncaught exception)", "terminate called after throwing", "on_terminate"},
      {"throw-named", SIGABRT, "\"worker-7\"", "unknown (uncaught exception)", "terminate called", "throw_on_thread"},
      {"throw-unnamed", SIGABRT, "\"unnamed\"", "unknown (uncaught exception)", "terminate called", "throw_on_thread"},
      {"panic", SIGABRT, "\"main\"", "tests/programs/crash_with_log.cpp:", "set-up failed", "logging5panic"},
  };
  for (const auto& c : cases) {
    const Crash got = crash(c.mode);
    EXPECT_TRUE(ended_by(got.status, c.signal))
        << c.mode << ": the crash still ends the process, " << got.status.describe();
    EXPECT_EQ(count(got.record, "Native panic diagnostic"), 1u) << c.mode << "\n" << got.record;
    // The leading line feed requires the record to begin on a fresh line, with the source on the
    // line after the thread.
    const std::string head = std::string("\nNative panic diagnostic: thread=") + c.thread + "\nSource: ";
    const auto at = got.record.find(head);
    ASSERT_NE(at, std::string::npos) << c.mode << "\n" << got.record;
    std::istringstream rest(got.record.substr(at + head.size()));
    std::string source, label, frame;
    std::getline(rest, source);
    std::getline(rest, label);
    std::getline(rest, frame);
    EXPECT_NE(source.find(c.source), std::string::npos) << c.mode << ": " << source;
    if (std::string_view(c.mode) == "panic") {
      // Adding 5 steps over .cpp: and leaves line and column, such as 42:7, which is digits and
      // one colon.
      const auto line_and_column = source.substr(source.find(".cpp:") + 5);
      EXPECT_EQ(line_and_column.find_first_not_of("0123456789:"), std::string::npos) << source;
      EXPECT_EQ(std::count(line_and_column.begin(), line_and_column.end(), ':'), 1) << source;
    }
    EXPECT_EQ(label, "Backtrace:") << c.mode;
    EXPECT_FALSE(frame.empty()) << c.mode << ": at least one frame";
    bool named = false;
    // Goes through the frames until one names the function or the empty line after the backtrace
    // is reached. The position of that frame does not matter.
    for (std::string line = frame; !named && !line.empty(); std::getline(rest, line)) {
      // "FILE(NAME+0xOFFSET)[0xADDRESS]", FILE the program as started.
      named = line.starts_with((test_support::bin_dir() / "crash_with_log").string() + "(") &&
              line.find(c.own_function) != std::string::npos && line.ends_with("]");
    }
    EXPECT_TRUE(named) << c.mode << ": no frame of the program names " << c.own_function << "\n" << got.record;
    EXPECT_TRUE(got.record.ends_with("\n\n")) << c.mode << ": the record ends with a line feed after the backtrace";
    EXPECT_EQ(got.record.find("the message stays out of the record"), std::string::npos) << c.mode;
    EXPECT_NE(got.stderr_text.find(c.previous_hook), std::string::npos) << c.mode << ": the previous hook ran\n"
                                                                        << got.stderr_text;
  }
}

TEST(PanicRecord, NoRecordOnceTheLogIsLocked) {
  // The child must still die of SIGSEGV, so the missing record comes from the lock and not from a
  // crash that never happened.
  const Crash got = crash("locked-segv");
  EXPECT_TRUE(ended_by(got.status, SIGSEGV)) << got.status.describe();
  EXPECT_EQ(got.record.find("Native panic diagnostic"), std::string::npos) << got.record;
}

}  // namespace
