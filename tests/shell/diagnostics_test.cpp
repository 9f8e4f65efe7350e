#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <zip.h>

#include <gtest/gtest.h>

#include "support/utf8.hpp"

#include "platform/archive/archive_fake.hpp"
#include "platform/system_info/system_info_fake.hpp"
#include "platform/tools/tools_linux.hpp"
#include "platform/workspace/workspace_fake.hpp"
#include "src/shell/diagnostics.hpp"
#include "tests/shell/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using shell_test::read_file;
using shell_test::TempDir;
using shell_test::write_file;
using support::json::Json;
using namespace std::chrono_literals;

void set_mtime(const fs::path& path, long long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The archive's entries, name → contents.
std::map<std::string, std::string> read_zip(const fs::path& path) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(zip, nullptr) << path;
  if (!zip) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    const std::string name = zip_get_name(zip, i, 0);
    zip_stat_t st;
    zip_stat_index(zip, i, 0, &st);
    std::string data(st.size, '\0');
    if (zip_file_t* f = zip_fopen_index(zip, i, 0)) {
      zip_fread(f, data.data(), st.size);
      zip_fclose(f);
    }
    out[name] = data;
  }
  zip_close(zip);
  return out;
}

std::vector<std::string> names_of(const std::map<std::string, std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& [name, _] : entries) out.push_back(name);
  return out;
}

// "orvella-diagnostics-" YYYYMMDD "-" HHMMSS "-" nanoseconds ".zip"
bool matches_archive_name(std::string_view name, std::string_view nanos) {
  const std::string_view prefix = "orvella-diagnostics-";
  const std::string suffix = "-" + std::string(nanos) + ".zip";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const auto stamp = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (stamp.size() != 15 || stamp[8] != '-') return false;
  for (std::size_t i = 0; i < stamp.size(); ++i)
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return false;
  return true;
}

class CollectDiagnostics : public testing::Test {
 public:
  TempDir home;
  fs::path logs_dir = home / "logs";
  fs::path desktop = home / "Desktop";
  fs::path temp = home / "tmp";
  fs::path sidecar = home / "bin" / "ridavavoviz-cli";
  platform::system_info::FakeSystemInfo system;
  platform::archive::FakeArchiver archiver;
  platform::workspace::FakeWorkspace workspace;
  platform::tools::LinuxTools tools;
  support::ManualClock clock{support::Clock::Wall{std::chrono::seconds{1'700'000'000}} + 123456789ns};
  diagnostics::Environment env;

  void SetUp() override {
    fs::create_directories(temp);
    write_file(sidecar, "#!/bin/sh\n");
    ::chmod(sidecar.c_str(), 0750);
    env.build = {"6f1c2a3b-0000-4000-8000-000000000001",
                 "edu.orvella.desk",
                 "edu.orvella.desk",
                 std::string(40, 'a'),
                 "https://console.example.test",
                 "3.3.4"};
    env.private_root = [] { return support::Result<std::optional<fs::path>>(std::nullopt); };
    env.log_dir = [this] { return support::Result<fs::path>(logs_dir); };
    env.desktop_dir = [this] { return support::Result<fs::path>(desktop); };
    env.sidecar_path = [this] { return support::Result<fs::path>(sidecar); };
    env.current_exe = [] { return support::Result<fs::path>("/proc/self/exe"); };
    env.temp_dir = temp;
  }

  support::Result<std::string> collect() {
    return diagnostics::collect(env, {system, archiver, workspace, clock, tools});
  }

  Json report_of(const std::map<std::string, std::string>& entries) { return Json::parse(entries.at("report.json")); }
};

TEST_F(CollectDiagnostics, ArchivesTheThreeNewestDesktopLogsAndTheReport) {
  for (int i = 1; i <= 4; ++i) {
    const auto log = logs_dir / ("ridavavoviz-desktop_" + std::to_string(i) + ".log");
    write_file(log, "log " + std::to_string(i));
    set_mtime(log, 1'000 + i);
  }
  // Look-alikes that never count, all newer than every real log.
  write_file(logs_dir / "ridavavoviz-desktop_9.log.txt", "no");
  write_file(logs_dir / "notes.log", "no");
  write_file(logs_dir / "ridavavoviz-desktop_8.LOG", "no");
  fs::create_directories(logs_dir / "ridavavoviz-desktop_7.log");
  fs::create_symlink(logs_dir / "ridavavoviz-desktop_4.log", logs_dir / "ridavavoviz-desktop_6.log");
  for (const char* name : {"ridavavoviz-desktop_9.log.txt", "notes.log", "ridavavoviz-desktop_8.LOG",
                           "ridavavoviz-desktop_7.log", "ridavavoviz-desktop_6.log"})
    set_mtime(logs_dir / name, 5'000);

  const auto path = collect();
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_TRUE(matches_archive_name(fs::path(*path).filename().string(), "123456789")) << *path;
  EXPECT_EQ(fs::path(*path).parent_path(), desktop);
  EXPECT_EQ(workspace.revealed(), std::vector<std::string>{*path});

  const auto entries = read_zip(*path);
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"desktop/", "desktop/ridavavoviz-desktop_2.log",
                                                         "desktop/ridavavoviz-desktop_3.log",
                                                         "desktop/ridavavoviz-desktop_4.log", "report.json"}));
  EXPECT_EQ(entries.at("desktop/ridavavoviz-desktop_4.log"), "log 4");
  EXPECT_TRUE(fs::is_empty(temp)) << "the staging folder is removed";
}

TEST_F(CollectDiagnostics, ReportKeysAscendingIndentedByTwoWithoutFinalLineFeed) {
  const auto path = collect();
  ASSERT_TRUE(path.has_value()) << path.error();
  const auto text = read_zip(*path).at("report.json");
  EXPECT_TRUE(text.starts_with("{\n  \"build_id\": \"6f1c2a3b-0000-4000-8000-000000000001\",\n  \"bundle_id\""))
      << text;
  EXPECT_EQ(text.back(), '}');
  const auto report = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, _] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"build_id", "bundle_id", "channel", "commit", "console", "cpu_arch",
                                            "entitlements", "errors", "os", "os_version", "rosetta_probe",
                                            "rosetta_translated", "sidecar", "version"}));
  // The order in the text itself, not only after parsing.
  std::size_t at = 0;
  for (const auto& key : keys) {
    const auto found = text.find("\n  \"" + key + "\": ", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }

  EXPECT_EQ(report["channel"], "stable");
  EXPECT_EQ(report["os"], "linux");
  EXPECT_EQ(report["cpu_arch"], "x86_64");
  EXPECT_EQ(report["errors"], Json::array());
  EXPECT_EQ(report["os_version"], (Json{{"stderr", ""}, {"stdout", "12.5"}, {"success", true}}));
  EXPECT_EQ(report["entitlements"], (Json{{"error", "Code signing is not available on this system"}}));
  EXPECT_EQ(report["rosetta_translated"], false);
  EXPECT_EQ(report["rosetta_probe"], (Json{{"error", "No such file or directory"}, {"value", 0}}));
  EXPECT_EQ(report["sidecar"],
            (Json{{"error", nullptr},
                  {"executable", true},
                  {"logs", "desktop/ridavavoviz-desktop_*.log"},
                  {"logs_description",
                   "Live sidecar stderr is captured in the desktop logs. Standalone CLI log files are not collected."},
                  {"path", sidecar.string()},
                  {"size", 10}}));
  // Without a logs directory the archive holds the report only.
  EXPECT_EQ(names_of(read_zip(*path)), std::vector<std::string>{"report.json"});
}

TEST_F(CollectDiagnostics, ReportFactsFollowTheirSources) {
  struct Row {
    const char* name;
    std::function<void(CollectDiagnostics&)> arrange;
    const char* key;
    Json expected;
  };
  const std::vector<Row> rows{
      {"OtherBundleIsLocal", [](auto& t) { t.env.build.bundle_id = "edu.orvella.dev"; }, "channel", "local"},
      {"TranslatedReadsOne", [](auto& t) { t.system.translated = 1; }, "rosetta_translated", true},
      {"TranslatedReadsOther", [](auto& t) { t.system.translated = 7; }, "rosetta_translated", false},
      {"ProbeValueKept", [](auto& t) { t.system.translated = 7; }, "rosetta_probe",
       Json{{"error", nullptr}, {"value", 7}}},
      {"ProbeFailsOtherwise",
       [](auto& t) {
         t.system.translated = std::unexpected(platform::system_info::ProbeError{1, "denied"});
       },
       "rosetta_translated", nullptr},
      {"ExecutableUnresolved",
       [](auto& t) { t.env.current_exe = [] { return support::Result<fs::path>(support::fail("no exe")); }; },
       "entitlements", Json{{"error", "no exe"}}},
      {"ToolMissing",
       [](auto& t) {
         t.system.os_version = platform::tools::Command{"/no/such/sw_vers", {}};
       },
       "os_version", Json{{"error", "No such file or directory"}}},
      {"SidecarNotExecutable", [](auto& t) { ::chmod(t.sidecar.c_str(), 0640); }, "sidecar",
       Json{{"error", nullptr}, {"executable", false}, {"size", 10}}},
      {"SidecarMissing", [](auto& t) { fs::remove(t.sidecar); }, "sidecar",
       Json{{"error", "No such file or directory"}, {"executable", false}, {"size", nullptr}}},
  };
  for (const auto& row : rows) {
    SetUp();
    clock.advance(1ms);  // each run names its own archive
    row.arrange(*this);
    const auto path = collect();
    ASSERT_TRUE(path.has_value()) << row.name << ": " << path.error();
    auto got = report_of(read_zip(*path))[row.key];
    if (std::string_view(row.key) == "sidecar")
      got = Json{{"error", got["error"]}, {"executable", got["executable"]}, {"size", got["size"]}};
    EXPECT_EQ(got, row.expected) << row.name;
  }
}

TEST_F(CollectDiagnostics, EmptyLogsFolderGivesAnEmptyDesktopFolder) {
  fs::create_directories(logs_dir);
  const auto path = collect();
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(names_of(read_zip(*path)), (std::vector<std::string>{"desktop/", "report.json"}));
}

TEST_F(CollectDiagnostics, LogFailuresGoIntoTheReportAndTheRunGoesOn) {
  env.log_dir = [] { return support::Result<fs::path>(support::fail("no log directory")); };
  const auto path = collect();
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(report_of(read_zip(*path))["errors"], Json::array({"desktop: no log directory"}));
}

TEST_F(CollectDiagnostics, AFailedArchiveLeavesNothingBehind) {
  archiver.failure = "No space left on device";
  const auto result = collect();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), R"(Failed to create diagnostics archive: {"error":"No space left on device"})");
  EXPECT_TRUE(fs::is_empty(desktop));
  EXPECT_TRUE(fs::is_empty(temp));
  EXPECT_TRUE(workspace.revealed().empty());
}

TEST_F(CollectDiagnostics, AnArchiveNameAlreadyTakenIsNotRemoved) {
  write_file(desktop / diagnostics::archive_name(clock.wall_now()), "someone else's file");
  const auto result = collect();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to create diagnostics archive: ")) << result.error();
  EXPECT_EQ(read_file(desktop / diagnostics::archive_name(clock.wall_now())), "someone else's file");
}

TEST_F(CollectDiagnostics, AFailedRevealKeepsTheArchive) {
  workspace.fail_reveal("no file manager");
  const auto result = collect();
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(std::distance(fs::directory_iterator(desktop), fs::directory_iterator{}), 1);
  const auto archive = fs::directory_iterator(desktop)->path().string();
  EXPECT_EQ(result.error(), "Saved " + archive + ", but failed to reveal it: no file manager");
}

TEST_F(CollectDiagnostics, DesktopAndStagingFailuresEndTheRun) {
  env.desktop_dir = [] { return support::Result<fs::path>(support::fail("no Desktop folder")); };
  EXPECT_EQ(collect().error(), "no Desktop folder");
  EXPECT_TRUE(fs::is_empty(temp));

  SetUp();
  write_file(home / "file", "");
  env.desktop_dir = [this] { return support::Result<fs::path>(home / "file" / "Desktop"); };
  EXPECT_FALSE(collect().has_value());

  SetUp();
  env.temp_dir = home / "no-such-temp";
  EXPECT_EQ(collect().error(), "No such file or directory");
}

TEST_F(CollectDiagnostics, AnOpenProfileStagesAndReadsInsideTheVolume) {
  const auto root = home / "volume";
  fs::create_directories(root / "tmp");
  write_file(root / "logs" / "ridavavoviz-desktop_private.log", "inside");
  write_file(logs_dir / "ridavavoviz-desktop_outside.log", "outside");
  env.private_root = [&] { return support::Result<std::optional<fs::path>>(root); };

  const auto path = collect();
  ASSERT_TRUE(path.has_value()) << path.error();
  ASSERT_EQ(archiver.folders.size(), 1u);
  EXPECT_EQ(archiver.folders[0].parent_path(), root / "tmp");
  EXPECT_TRUE(fs::is_empty(root / "tmp"));
  EXPECT_EQ(names_of(read_zip(*path)),
            (std::vector<std::string>{"desktop/", "desktop/ridavavoviz-desktop_private.log", "report.json"}));

  env.private_root = [] {
    return support::Result<std::optional<fs::path>>(support::fail("Private storage is locked"));
  };
  EXPECT_EQ(collect().error(), "Private storage is locked");
}

TEST(DiagnosticsLogs, ACopyFailureKeepsTheNewerCopiesAndNamesTheSource) {
  TempDir dir;
  for (int i = 1; i <= 3; ++i) {
    const auto log = dir / "logs" / ("ridavavoviz-desktop_" + std::to_string(i) + ".log");
    write_file(log, std::to_string(i));
    set_mtime(log, 100 + i);
  }
  // The second-newest cannot be copied: a folder already holds its name.
  fs::create_directories(dir / "desktop" / "ridavavoviz-desktop_2.log");
  const auto result = diagnostics::logs(dir / "logs", dir / "desktop", diagnostics::kLogPrefix);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with((dir / "logs" / "ridavavoviz-desktop_2.log").string() + ": "))
      << result.error();
  EXPECT_EQ(read_file(dir / "desktop" / "ridavavoviz-desktop_3.log"), "3");
  EXPECT_FALSE(fs::exists(dir / "desktop" / "ridavavoviz-desktop_1.log"));
}

TEST(DiagnosticsLogs, EqualTimesOrderByPathDescending) {
  TempDir dir;
  for (const char* name : {"a", "b", "c", "d"}) {
    const auto log = dir / "logs" / (std::string("ridavavoviz-desktop_") + name + ".log");
    write_file(log, name);
    set_mtime(log, 100);
  }
  ASSERT_TRUE(diagnostics::logs(dir / "logs", dir / "out", diagnostics::kLogPrefix).has_value());
  std::vector<std::string> copied;
  for (const auto& e : fs::directory_iterator(dir / "out")) copied.push_back(e.path().filename().string());
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{"ridavavoviz-desktop_b.log", "ridavavoviz-desktop_c.log",
                                              "ridavavoviz-desktop_d.log"}));
  // A missing logs folder copies nothing and creates nothing.
  EXPECT_TRUE(diagnostics::logs(dir / "none", dir / "out2", diagnostics::kLogPrefix).has_value());
  EXPECT_FALSE(fs::exists(dir / "out2"));
}

TEST(DiagnosticsOutput, ToolResultsAndTheTimeLimit) {
  platform::tools::LinuxTools tools;
  EXPECT_EQ(diagnostics::output(tools, {"/bin/sh", {"-c", "printf '  a\\377b \\n'; printf ' err ' >&2; exit 3"}}),
            (Json{{"stderr", "err"},
                  {"stdout",
                   "a\xEF\xBF\xBD"
                   "b"},
                  {"success", false}}));
  EXPECT_EQ(diagnostics::output(tools, {"/no/such/tool", {}}), (Json{{"error", "No such file or directory"}}));
  const auto slow = diagnostics::output(tools, {"/bin/sh", {"-c", "exec sleep 30"}}, 50ms);
  ASSERT_TRUE(slow.contains("error")) << slow.dump();
  EXPECT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow["error"], "/bin/sh did not finish within 0.05 s");
}

TEST(DiagnosticsText, ArchiveNameAndLossyText) {
  const char* old_tz = std::getenv("TZ");
  const std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(diagnostics::archive_name(support::Clock::Wall{std::chrono::seconds{1'700'000'000}} + 5ns),
            "orvella-diagnostics-20231114-221320-000000005.zip");
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  struct Row {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  for (const auto& row : std::vector<Row>{{"plain", "plain"},
                                          {"caf\xC3\xA9", "caf\xC3\xA9"},
                                          {"a\xFF"
                                           "b",
                                           "a" + r + "b"},
                                          {"\xE2\x82", r},
                                          {"\xE2\x82"
                                           "x",
                                           r + "x"},
                                          {"\xED\xA0\x80", r + r + r},
                                          {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                                          {"\xC0\xAF", r + r}})
    EXPECT_EQ(support::utf8::lossy(row.in), row.out) << row.in;
}

}  // namespace
