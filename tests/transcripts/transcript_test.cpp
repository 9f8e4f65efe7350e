// Transcript tests: each file tests/transcripts/<folder>/<name>.txt is one run of
// `orvella-dev session` (src/orvella_dev.cpp), written in the session's own line
// format, and is one test here, named <folder>_<name>. The files are found when
// this program starts, so a new transcript needs no change to the build. The
// folder is the src/ folder whose commands the transcript is about; every src/
// folder with command rows has one (checked below).
//
// The format, a line at a time:
//
//   # a comment            ignored, as are blank lines
//   {"command":...}        a call: a JSON object with a "command" member, exactly
//                          the line the session reads ("window", "webview", "url",
//                          "args" as `orvella-dev session --help` says); the calls
//                          go to the session in file order, numbered from 1
//   {"command":...,"overlap":true}
//                          a call sent at once, without waiting for the answers
//                          of the calls before it (as a page sends overlapping
//                          calls); its answer keeps its number and is printed
//                          when it is made, so it may come before theirs. Only
//                          calls whose answers come in one fixed order belong
//                          in a transcript (for example a call refused at once
//                          while an earlier one holds what it needs)
//   {"call":N,"ok":...}    everything else is a line the session prints: an answer
//   {"call":N,"error":...} ({"call":N,...}, N the number of the call it answers), a
//   {"event":...}          page event, or a page-channel record
//   {"channel":...}
//
// The lines the session prints must be the transcript's printed lines one for one,
// in order: nothing missing and nothing more, up to the session's end (the notices
// it sends as it quits included). They are compared as parsed JSON: spaces,
// escapes and the spelling of numbers do not matter; an object's members must come
// in the order given (the order the page reads them in). The one placeholder is the
// string "*": as a value anywhere in a printed line it matches any value at that
// place (an id, a time, a path under the session's temporary home); nothing else
// is loosened.
//
// A transcript may give the session options of its own on one comment line:
//
//   # session: --computer-use fake --window-system ./worlds/desktop.json
//
// the words after "session:" are added to `orvella-dev session --home HOME`, and
// a word that starts with "./" is a path relative to the transcript's folder (so
// a transcript and the files it names move together).
//
// Each transcript runs in a session of its own under a fresh temporary home,
// headless, with 60 s for the whole session. A difference is reported against the
// file: each expected line not printed ("-") and each printed line not expected
// ("+"), with the line number of the transcript.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/json.hpp"
#include "support/process.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using support::json::OrderedJson;
using namespace std::chrono_literals;

constexpr auto kSessionLimit = 60s;
constexpr std::size_t kMaxLine = 1 << 20;

fs::path transcripts_dir() { return test_support::source_dir() / "tests" / "transcripts"; }

// ---- reading a transcript ----------------------------------------------------------------------

struct Line {
  std::size_t number = 0;  // in the file, from 1
  std::string text;
  OrderedJson value;
};

struct Transcript {
  std::vector<Line> calls;
  std::vector<Line> printed;
  std::vector<std::string> options;  // from its "# session:" line
};

constexpr std::string_view kSessionLine = "session:";

// The options of a "# session:" comment, "./" words made paths beside `file`.
std::vector<std::string> session_options(std::string_view words, const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in{std::string(words)};
  for (std::string word; in >> word;)
    out.push_back(word.starts_with("./") ? (file.parent_path() / word.substr(2)).string() : word);
  return out;
}

support::Result<Transcript> read_transcript(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return support::fail("cannot read " + file.string());
  Transcript transcript;
  std::string text;
  for (std::size_t number = 1; std::getline(in, text); ++number) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first != std::string::npos && text[first] == '#') {
      const auto comment = std::string_view(text).substr(first + 1);
      const auto start = comment.find_first_not_of(" \t");
      if (start != std::string_view::npos && comment.substr(start).starts_with(kSessionLine)) {
        if (!transcript.options.empty())
          return support::fail(file.filename().string() + ":" + std::to_string(number) + ": a second session line");
        transcript.options = session_options(comment.substr(start + kSessionLine.size()), file);
      }
      continue;
    }
    if (first == std::string::npos) continue;
    const auto where = file.filename().string() + ":" + std::to_string(number) + ": ";
    auto value = support::json::parse_strict_ordered(text);
    if (!value) return support::fail(where + "not JSON: " + value.error());
    if (!value->is_object()) return support::fail(where + "not a JSON object");
    Line line{number, text, std::move(*value)};
    if (line.value.contains("command")) {
      transcript.calls.push_back(std::move(line));
    } else if (line.value.contains("call") || line.value.contains("event") || line.value.contains("channel")) {
      transcript.printed.push_back(std::move(line));
    } else {
      return support::fail(where +
                           "neither a call (\"command\") nor a printed line (\"call\", \"event\", \"channel\")");
    }
  }
  return transcript;
}

// Whether a printed value is what the transcript expects: the same JSON, members
// in the same order, where the string "*" stands for any value.
bool matches(const OrderedJson& expected, const OrderedJson& printed) {
  if (expected.is_string() && expected.get_ref<const std::string&>() == "*") return true;
  if (expected.is_object()) {
    if (!printed.is_object() || expected.size() != printed.size()) return false;
    auto p = printed.begin();
    for (auto e = expected.begin(); e != expected.end(); ++e, ++p)
      if (e.key() != p.key() || !matches(e.value(), p.value())) return false;
    return true;
  }
  if (expected.is_array()) {
    if (!printed.is_array() || expected.size() != printed.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i)
      if (!matches(expected[i], printed[i])) return false;
    return true;
  }
  return expected == printed;
}

// ---- running the session ------------------------------------------------------------------

struct Run {
  std::vector<std::string> lines;  // what the session printed on standard output
  std::string failure;             // why the run itself went wrong; empty when it did not
  std::string errors;              // its standard error
};

Run run_session(const Transcript& transcript, const fs::path& home) {
  Run run;
  support::process::Options options;
  options.executable = test_support::bin_dir() / "orvella-dev";
  options.arguments = {"session", "--home", home.string()};
  options.arguments.insert(options.arguments.end(), transcript.options.begin(), transcript.options.end());
  options.stdin_ = support::process::Stdio::pipe;
  options.stdout_ = support::process::Stdio::pipe;
  options.stderr_ = support::process::Stdio::pipe;
  auto child = support::process::spawn(options);
  if (!child) {
    run.failure = "cannot start orvella-dev: " + child.error();
    return run;
  }
  std::string input;
  for (const auto& call : transcript.calls) input += call.text + "\n";
  // Standard input closes once every call is written: the session ends when it
  // has answered them.
  std::thread writer(
      [in = child->take_stdin(), input = std::move(input)] { (void)support::write_all(in.get(), input); });
  std::thread reader([err = child->take_stderr(), &run] {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(err.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (run.errors.size() < 65536) run.errors.append(chunk, static_cast<std::size_t>(n));
    }
  });
  support::process::LineReader out(child->take_stdout(), kMaxLine);
  const auto deadline = std::chrono::steady_clock::now() + kSessionLimit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = out.next(std::max(left, 0ms));
    if (!line) {
      run.failure = "reading the session's output: " + line.error();
      break;
    }
    if (line->kind == support::process::LineReader::Kind::timed_out) {
      run.failure = "the session did not end within 60 s";
      break;
    }
    if (line->kind == support::process::LineReader::Kind::end) break;
    run.lines.push_back(std::move(line->text));
  }
  if (!run.failure.empty()) (void)child->kill(SIGKILL);
  auto status = child->wait_for(30s);
  writer.join();
  reader.join();
  if (run.failure.empty()) {
    if (!status || !*status)
      run.failure = "the session did not exit";
    else if (!(*status)->success())
      run.failure = "the session ended with " + (*status)->describe();
  }
  return run;
}

// ---- the difference ---------------------------------------------------------------------

// Empty when the printed lines are the transcript's; otherwise the lines of both
// with "-" before each expected line not printed and "+" before each printed
// line not expected (their longest common run kept in place).
std::string difference(const Transcript& transcript, const std::vector<std::string>& printed) {
  const auto& expected = transcript.printed;
  std::vector<std::optional<OrderedJson>> values;
  for (const auto& text : printed) {
    auto value = support::json::parse_strict_ordered(text, {.max_bytes = kMaxLine, .max_depth = 64});
    values.push_back(value ? std::optional<OrderedJson>(std::move(*value)) : std::nullopt);
  }
  const auto same = [&](std::size_t e, std::size_t p) { return values[p] && matches(expected[e].value, *values[p]); };
  const std::size_t n = expected.size(), m = printed.size();
  // common[e][p]: the longest common run of expected[e..] and printed[p..].
  std::vector<std::vector<std::size_t>> common(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t e = n; e-- > 0;)
    for (std::size_t p = m; p-- > 0;)
      common[e][p] = same(e, p) ? common[e + 1][p + 1] + 1 : std::max(common[e + 1][p], common[e][p + 1]);
  if (common[0][0] == n && n == m) return {};
  std::ostringstream out;
  std::size_t e = 0, p = 0;
  while (e < n || p < m) {
    if (e < n && p < m && same(e, p)) {
      out << "    " << printed[p] << "    (line " << expected[e].number << ")\n";
      ++e, ++p;
    } else if (e < n && (p == m || common[e + 1][p] >= common[e][p + 1])) {
      out << "  - " << expected[e].text << "    (line " << expected[e].number << ")\n";
      ++e;
    } else {
      out << "  + " << printed[p] << "\n";
      ++p;
    }
  }
  return out.str();
}

// ---- the tests -----------------------------------------------------------------------------

std::vector<fs::path> transcripts() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& folder : fs::directory_iterator(transcripts_dir(), ec)) {
    if (!folder.is_directory()) continue;
    for (const auto& entry : fs::directory_iterator(folder.path(), ec))
      if (entry.is_regular_file() && entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string test_name(const fs::path& file) {
  std::string name = file.parent_path().filename().string() + "_" + file.stem().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class Transcripts : public ::testing::TestWithParam<fs::path> {
 protected:
  // A session that has ended while calls are still being written must not end
  // this program with SIGPIPE: the write fails and the difference says the rest.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_P(Transcripts, TheSessionPrintsWhatTheTranscriptSays) {
  const auto& file = GetParam();
  const auto name = fs::relative(file, test_support::source_dir()).string();
  auto transcript = read_transcript(file);
  ASSERT_TRUE(transcript.has_value()) << name << ": " << transcript.error();
  ASSERT_FALSE(transcript->calls.empty()) << name << ": no call";
  const test_support::ScratchDir home;
  const auto run = run_session(*transcript, home.path());
  EXPECT_TRUE(run.failure.empty()) << name << ": " << run.failure << "\nits standard error:\n" << run.errors;
  const auto diff = difference(*transcript, run.lines);
  EXPECT_TRUE(diff.empty()) << name << ": the session's output differs from the transcript "
                            << "(- expected, not printed; + printed, not expected):\n"
                            << diff;
}

INSTANTIATE_TEST_SUITE_P(Files, Transcripts, ::testing::ValuesIn(transcripts()),
                         [](const auto& info) { return test_name(info.param); });

// Each coming command lands with its row, its body and a transcript: every src/
// folder whose command_rows.hpp holds a row has a transcript folder with a file.
TEST(TranscriptFolders, EveryFolderWithCommandsHasATranscript) {
  for (const auto& folder : fs::directory_iterator(test_support::source_dir() / "src")) {
    std::ifstream rows(folder.path() / "command_rows.hpp");
    if (!rows) continue;
    const std::string text((std::istreambuf_iterator<char>(rows)), std::istreambuf_iterator<char>());
    if (text.find("\n  X(") == std::string::npos) continue;
    const auto name = folder.path().filename().string();
    const auto files = transcripts();
    EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                            [&](const fs::path& file) { return file.parent_path().filename() == name; }))
        << "src/" << name << " has commands but tests/transcripts/" << name << "/ has no transcript";
  }
}

}  // namespace
