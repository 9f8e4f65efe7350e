// The shell's desktop commands as a page calls them: each reaches the facility
// that start-up installed (fakes here, the host's own save dialog scripted like a
// user), runs its work off the main thread and answers in the command's shape.
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <time.h>
#include <zip.h>

#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "platform/archive/archive_fake.hpp"
#include "platform/facilities.hpp"
#include "platform/save_dialog/save_dialog_linux.hpp"
#include "platform/tools/tools_linux.hpp"
#include "platform/workspace/workspace_fake.hpp"
#include "src/app/commands.hpp"
#include "src/shell/diagnostics.hpp"
#include "src/app/lib.hpp"
#include "support/crypto.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/shell/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using shell_test::read_file;
using shell_test::TempDir;
using shell_test::write_file;
using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;
using namespace std::chrono_literals;

constexpr auto kPage = "orvella://localhost/";

// GLib returns a newly allocated string, or null when it cannot convert the path, for instance a
// relative one. Null becomes an empty string here, and g_free accepts null, so both cases share
// one way out.
std::string file_url(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// A desktop whose application query fails the way a crashing library call would.
class CrashingWorkspace final : public platform::workspace::Workspace {
 public:
  std::optional<std::string> default_application(const std::string&) override {
    // An exception and not an error value, so the lookup job itself fails. The text reappears at
    // the end of the error that the page gets.
    throw std::runtime_error("desktop query crashed");
  }
  std::vector<std::optional<std::string>> applications(const std::string&) override { return {}; }
  std::optional<std::string> icon_png(const std::string&, int) override { return std::nullopt; }
  support::Status open(const std::string&, const std::optional<std::string>&) override { return support::ok(); }
  support::Status reveal(const std::string&) override { return support::ok(); }
  support::Status launch(const std::string&) override { return support::ok(); }
};

class ShellCommands : public testing::Test {
 protected:
  // Only the commands are set up here, not the facilities they need. Each test calls install()
  // itself, which leaves room to call a command before that step.
  void SetUp() override { app.app().set_command_handler(commands::make_command_builder()); }

  // What start-up does, with fakes for the desktop and the host's own save dialog.
  void install(std::shared_ptr<platform::workspace::Workspace> desktop = nullptr) {
    // Starts from a complete set of fakes, because install_facilities refuses a set with a missing
    // facility, and then replaces five of them. A null desktop stands for the fixture's own
    // workspace. The fakes stay shared with the fixture, so a test can script them and read their
    // records after installation.
    auto facilities = platform::fake_facilities();
    facilities.tools = std::make_shared<platform::tools::LinuxTools>();
    facilities.workspace = desktop ? std::move(desktop) : workspace;
    facilities.archiver = archiver;
    facilities.clock = clock;
    // Passes a weak reference, since the application receives the facilities and an owning pointer
    // back to it would form a cycle.
    facilities.save_dialog = std::make_shared<platform::save_dialog::HostSaveDialog>(app.app().weak_from_this());
    const auto installed = lib::install_facilities(app.app(), std::move(facilities));
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_TRUE(installed.has_value()) << installed.error();
  }

  // The user's answers to the save dialogs, in order: a location, or none (cancel).
  void answer_dialogs(std::deque<std::optional<std::string>> answers) {
    // The mutex guards the answers and the record, as the presenter may run on another thread than
    // the test. It is not recursive, so a caller must not hold it already.
    std::lock_guard lock(mutex);
    answers_ = std::move(answers);
    // Calling the function again replaces the remaining answers but keeps the record of dialogs,
    // so a test that wants a fresh record clears presented itself.
    app.app().set_save_dialog_presenter([this](const host::SaveDialogRequest& request, host::SaveDialogAnswer answer) {
      std::lock_guard lock(mutex);
      // Recorded before the answer is given, so cancelled dialogs appear in the list as well.
      presented.push_back(request.title + " / " + request.proposed_name);
      // Returning without calling answer is one way to cancel; the other is a queued nullopt,
      // which is passed on below.
      if (answers_.empty()) return;  // dropped: cancelled
      answer(answers_.front());
      answers_.pop_front();
    });
  }

  std::vector<std::string> presented_dialogs() {
    std::lock_guard lock(mutex);
    return presented;
  }

  // Opens a page at its first use and returns the same one afterwards. The reference stays valid
  // when more pages are added, because std::map does not move its elements.
  FakePage& page(const std::string& label) {
    auto it = pages.find(label);
    if (it == pages.end()) it = pages.emplace(label, FakePage::open(app.app(), label, kPage)).first;
    return it->second;
  }

  TempDir dir;
  FakeApp app;
  std::map<std::string, FakePage> pages;
  std::shared_ptr<platform::workspace::FakeWorkspace> workspace =
      std::make_shared<platform::workspace::FakeWorkspace>();
  std::shared_ptr<platform::archive::FakeArchiver> archiver = std::make_shared<platform::archive::FakeArchiver>();
  // Time stands still until a test calls advance(), which makes archive names and cache expiry
  // predictable.
  std::shared_ptr<support::ManualClock> clock =
      std::make_shared<support::ManualClock>(support::Clock::Wall{std::chrono::seconds{1'700'000'000}} + 42ns);
  std::mutex mutex;
  std::deque<std::optional<std::string>> answers_;
  std::vector<std::string> presented;
};

TEST_F(ShellCommands, BeforeStartUpInstallsTheFacilitiesTheyAnswerTheStateError) {
  struct Call {
    std::string command;
    Json args;
    // For list_openers this is its own state, openers; the other six commands name facilities.
    std::string state;  // the key the error names
  };
  const Call calls[] = {
      {"open_path", {{"path", "/tmp"}}, "facilities"},
      {"reveal_path", {{"path", "/tmp"}}, "facilities"},
      {"check_app_exists", {{"appName", "sh"}}, "facilities"},
      {"list_openers", {{"path", "/tmp/a.pdf"}}, "openers"},
      {"collect_diagnostics", Json::object(), "facilities"},
      {"save_image", {{"filename", "a.png"}, {"data", "data:image/png;base64,iQ=="}}, "facilities"},
      {"save_conversation", {{"filename", "a.md"}, {"content", "# a"}}, "facilities"},
  };
  for (const auto& [command, args, state] : calls) {
    SCOPED_TRACE(command);
    const auto reply = page("main").call(command, args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error_text(), host::errors::state_not_managed(state, command));
  }
  // The declared arguments are still decoded, and reported, first.
  EXPECT_EQ(
      page("main").call("list_openers").error_text(),
      host::errors::invalid_argument("path", "list_openers", host::errors::missing_key_reason("list_openers", "path")));

  auto incomplete = platform::fake_facilities();
  // One null facility is enough for a refusal, and nothing is kept from the refused set:
  // reveal_path still fails, and the full installation further down succeeds.
  incomplete.tools = nullptr;
  EXPECT_EQ(lib::install_facilities(app.app(), std::move(incomplete)).error(),
            "the platform facilities need every facility");
  EXPECT_FALSE(page("main").call("reveal_path", {{"path", dir.path().string()}}).ok);

  install();
  // A second installation is refused and leaves the first in place. The reveal below shows it,
  // since the path arrives at the fixture's fake workspace.
  const auto again = lib::install_facilities(app.app(), platform::linux_facilities(app.app()));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "the platform facilities are installed already");
  EXPECT_TRUE(page("main").call("reveal_path", {{"path", dir.path().string()}}).ok);
  EXPECT_EQ(workspace->revealed(), std::vector<std::string>{dir.path().string()});
}

TEST_F(ShellCommands, OpenAndRevealGoToTheInstalledWorkspace) {
  install();
  const auto file = dir / "report.pdf";
  write_file(file, "%PDF");
  fs::create_symlink(file, dir / "link.pdf");

  EXPECT_TRUE(page("main").call("open_path", {{"path", file.string()}}).ok);
  // An explicit null for appName means the same as leaving it out; both calls are recorded with
  // nullopt.
  EXPECT_TRUE(page("main").call("open_path", {{"path", file.string()}, {"appName", nullptr}}).ok);
  // With a named application the path is handed on even if nothing exists there. Without one, a
  // missing path is refused before it reaches the workspace, so the record holds three calls and
  // not four.
  EXPECT_TRUE(page("main").call("open_path", {{"path", (dir / "gone.pdf").string()}, {"appName", "Viewer"}}).ok);
  const auto missing = page("main").call("open_path", {{"path", (dir / "gone.pdf").string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error_text(), "Failed to open path: No such file or directory");
  using Open = platform::workspace::FakeWorkspace::OpenCall;
  EXPECT_EQ(workspace->opened(), (std::vector<Open>{{file.string(), std::nullopt},
                                                    {file.string(), std::nullopt},
                                                    {(dir / "gone.pdf").string(), "Viewer"}}));

  EXPECT_TRUE(page("main").call("reveal_path", {{"path", (dir / "link.pdf").string()}}).ok);
  const auto unknown = page("main").call("reveal_path", {{"path", (dir / "gone.pdf").string()}});
  EXPECT_EQ(unknown.error_text(), "Cannot find the file: No such file or directory");
  workspace->fail_reveal("No file manager");
  EXPECT_EQ(page("main").call("reveal_path", {{"path", file.string()}}).error_text(),
            "Failed to reveal path: No file manager");
  // The link's target is the item shown.
  EXPECT_EQ(workspace->revealed(), std::vector<std::string>{file.string()});
}

TEST_F(ShellCommands, ListOpenersAnswersRecordsFromTheApplicationsOneCache) {
  install();
  const std::string png = "\x89PNG\r\n\x1a\nfake";
  // Viewer is the default and also appears in the list of applications. The answer names it once,
  // first and marked as default; Editor was given no icon, so its icon is null.
  workspace->set_listing("/d/a.pdf", {"/apps/Viewer.desktop", {"/apps/Editor.desktop", "/apps/Viewer.desktop"}});
  workspace->set_icon("/apps/Viewer.desktop", png);
  const Json expected = Json::array({Json{{"name", "Viewer"},
                                          {"icon", "data:image/png;base64," + support::crypto::base64_encode(png)},
                                          {"default", true}},
                                     Json{{"name", "Editor"}, {"icon", nullptr}, {"default", false}}});

  const auto first = page("main").call("list_openers", {{"path", "/d/a.pdf"}});
  ASSERT_TRUE(first.ok) << first.error_text();
  EXPECT_EQ(first.value, expected);
  // Snapshot after the first lookup. At 59 seconds the count must not have moved, although the
  // listing is now empty, so the answer came from the cache. One second later, at 60, the entry
  // has expired and the empty listing shows.
  const int queries = workspace->queries();

  // A second page of the same application is answered from the same cache.
  workspace->set_listing("/d/a.pdf", {std::nullopt, {}});
  clock->advance(59s);
  EXPECT_EQ(page("main-2").call("list_openers", {{"path", "/d/a.pdf"}}).value, expected);
  EXPECT_EQ(workspace->queries(), queries);
  clock->advance(1s);
  EXPECT_EQ(page("main").call("list_openers", {{"path", "/d/a.pdf"}}).value, Json::array());

  EXPECT_EQ(page("main").call("list_openers", {{"path", "d/a.pdf"}}).error_text(),
            "Application lookup requires an absolute file path.");
}

TEST_F(ShellCommands, AFailedLookupJobIsReportedAsTheLookupFailing) {
  install(std::make_shared<CrashingWorkspace>());
  const auto reply = page("main").call("list_openers", {{"path", "/d/a.pdf"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error_text(), "Application lookup failed: desktop query crashed");
}

// The archive's entry names and its report.
std::pair<std::vector<std::string>, Json> read_archive(const fs::path& path) {
  // If the archive cannot be opened, the names stay empty and ADD_FAILURE marks the test as failed
  // without ending it. Without a report.json the report stays a null JSON value.
  std::pair<std::vector<std::string>, Json> out;
  int err = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!zip) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    const std::string name = zip_get_name(zip, i, 0);
    out.first.push_back(name);
    if (name != "report.json") continue;
    zip_stat_t st;
    zip_stat_index(zip, i, 0, &st);
    // The size is the entry's uncompressed length, so one read of that many bytes can take the
    // whole report.
    std::string text(st.size, '\0');
    zip_file_t* f = zip_fopen_index(zip, i, 0);
    zip_fread(f, text.data(), st.size);
    zip_fclose(f);
    out.second = Json::parse(text);
  }
  zip_close(zip);
  std::sort(out.first.begin(), out.first.end());
  return out;
}

TEST_F(ShellCommands, CollectDiagnosticsArchivesTheApplicationsOwnLogsOntoItsDesktop) {
  install();
  const auto& dirs = app.app().dirs();
  for (int day = 1; day <= 4; ++day) {
    const auto log = dirs.app_log / ("ridavavoviz-desktop_2024-01-0" + std::to_string(day) + "_10-00-00.log");
    write_file(log, "day " + std::to_string(day));
    // Files written in a row would have nearly equal times, so both times are set one second apart
    // per day. Names and times rise together, which makes day 1 the oldest by either measure.
    const struct timespec times[2] = {{1'700'000'000 + day, 0}, {1'700'000'000 + day, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
  }

  const auto reply = page("main").call("collect_diagnostics");
  ASSERT_TRUE(reply.ok) << reply.error_text();
  // Computed from the same standing clock that the command used, so the names match; the clock may
  // not move before this line.
  const auto archive = dirs.desktop / diagnostics::archive_name(clock->wall_now());
  EXPECT_EQ(reply.value, archive.string());
  EXPECT_EQ(workspace->revealed(), std::vector<std::string>{archive.string()});

  const auto [names, report] = read_archive(archive);
  // Four logs went in but three come out: day 1, the oldest, is left behind. The list is in sorted
  // order, where desktop/ comes first because it is a prefix of the log names.
  EXPECT_EQ(names, (std::vector<std::string>{"desktop/", "desktop/ridavavoviz-desktop_2024-01-02_10-00-00.log",
                                             "desktop/ridavavoviz-desktop_2024-01-03_10-00-00.log",
                                             "desktop/ridavavoviz-desktop_2024-01-04_10-00-00.log", "report.json"}));
  // This build's facts.
  EXPECT_EQ(report["bundle_id"], "edu.orvella.desk");
  EXPECT_EQ(report["channel"], "stable");
  EXPECT_EQ(report["version"], "3.3.4");
  EXPECT_EQ(report["console"], "https://account.orvella.app");
  EXPECT_EQ(report["errors"], Json::array());
  // Commit and build identifier are checked by form, not value: 40 lower-case hex digits, and 36
  // characters with dashes after groups of 8, 4, 4 and 4. The second length is asserted first
  // because the loop indexes into the text.
  const auto commit = report["commit"].get<std::string>();
  EXPECT_EQ(commit.size(), 40u);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
  const auto build_id = report["build_id"].get<std::string>();
  ASSERT_EQ(build_id.size(), 36u);
  for (const std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(build_id[dash], '-') << build_id;
  EXPECT_TRUE(report["sidecar"]["path"].get<std::string>().ends_with("/ridavavoviz-cli"));

  archiver->failure = "disk full";
  clock->advance(1ms);
  EXPECT_EQ(page("main").call("collect_diagnostics").error_text(),
            R"(Failed to create diagnostics archive: {"error":"disk full"})");
}

TEST_F(ShellCommands, ExportsAskTheHostsSaveDialogAndWriteWhereTheUserChose) {
  install();
  struct Case {
    const char* what;
    std::string window;
    std::string command;
    Json args;
    std::optional<std::string> answer;  // the user's choice; none: cancel
    bool ok;
    Json value;           // the reply, or its error text
    std::string dialog;   // the dialog presented; empty: none
    fs::path target;      // the file written; empty: none
    std::string written;  // what it holds
  };
  const auto image = dir / "chosen.png";
  const auto notes = dir / "notes.md";
  const auto migration = dir / "all.orvella-projects.json";
  // iVBO is base64 for the three bytes 0x89, P and N, so the image row expects exactly those in
  // the file. The suffix .orvella-projects.json switches the dialog's title from conversation to
  // project migration. Cancelling is a success with the value false, whereas a location that is
  // not a file path is an error.
  const Case cases[] = {
      {"image saved",
       "main",
       "save_image",
       {{"filename", "photo.png"}, {"data", "data:image/png;base64,iVBO"}},
       file_url(image),
       true,
       true,
       "Save image / photo.png",
       image,
       "\x89PN"},
      {"conversation saved from a chat window",
       "main-chat-ses_7",
       "save_conversation",
       {{"filename", "chat.md"}, {"content", "# Chat"}},
       file_url(notes),
       true,
       true,
       "Save conversation / chat.md",
       notes,
       "# Chat"},
      {"migration under its own title",
       "main",
       "save_conversation",
       {{"filename", "x.orvella-projects.json"}, {"content", "{}"}},
       file_url(migration),
       true,
       true,
       "Save project migration / x.orvella-projects.json",
       migration,
       "{}"},
      {"cancelled",
       "main",
       "save_image",
       {{"filename", "photo.png"}, {"data", "data:image/png;base64,iVBO"}},
       std::nullopt,
       true,
       false,
       "Save image / photo.png",
       {},
       ""},
      {"a location that is no file",
       "main",
       "save_conversation",
       {{"filename", "chat.md"}, {"content", "x"}},
       "https://example.org/chat.md",
       false,
       host::errors::location_not_a_path("https://example.org/chat.md"),
       "Save conversation / chat.md",
       {},
       ""},
      {"not a chat window: no dialog",
       "license",
       "save_image",
       {{"filename", "photo.png"}, {"data", "data:image/png;base64,iVBO"}},
       file_url(image),
       false,
       "Image exports are available in chat windows only",
       "",
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& file : {image, notes, migration}) fs::remove(file);
    {
      // The inner block releases the mutex before answer_dialogs locks it again.
      std::lock_guard lock(mutex);
      presented.clear();
    }
    answer_dialogs({c.answer});
    const auto reply = page(c.window).call(c.command, c.args);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.value, c.value);
    EXPECT_EQ(presented_dialogs(), c.dialog.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.dialog});
    // All three locations are checked in each row, so a file written to the wrong one is noticed
    // too. An empty target equals none of them, so then no file may exist.
    for (const auto& file : {image, notes, migration}) {
      EXPECT_EQ(fs::exists(file), file == c.target) << file;
      if (file == c.target) {
        EXPECT_EQ(read_file(file), c.written);
      }
    }
  }
}

// The exports' caller column: a window that is not a chat window is refused
// before any dialog shows, whatever its label looks like.
TEST_F(ShellCommands, ExportsRefuseOtherWindowsBeforeAnyDialog) {
  install();
  // No answers are needed, but the presenter is still installed: it records a dialog shown by
  // mistake, which the last check would then find.
  answer_dialogs({});
  const Json image{{"filename", "photo.png"}, {"data", "data:image/png;base64,iVBO"}};
  const Json chat{{"filename", "chat.md"}, {"content", "x"}};
  struct Case {
    const char* window;
    const char* command;
    Json args;
    const char* refusal;
  };
  // mainx and Main show that neither a shared beginning nor a match that ignores case makes a chat
  // window, while main and main-chat-ses_7 were accepted in the test above.
  const Case cases[] = {
      {"workflow-42", "save_image", image, "Image exports are available in chat windows only"},
      {"mainx", "save_image", image, "Image exports are available in chat windows only"},
      {"Main", "save_image", image, "Image exports are available in chat windows only"},
      {"license", "save_conversation", chat, "Conversation exports are available in chat windows only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    EXPECT_EQ(page(c.window).call(c.command, c.args).error_text(), c.refusal);
  }
  EXPECT_TRUE(presented_dialogs().empty());
}

}  // namespace
