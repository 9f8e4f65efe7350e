/*
 * Exercises the commands that open, reveal and copy paths, look for applications and bring up the
 * main window. Where the desktop would be involved, a FakeWorkspace records what reaches it and
 * can be told to fail, so a case can tell a refusal made beforehand from a failure reported by the
 * workspace. Other cases start real processes through LinuxTools, using small scripts that leave a
 * record file behind, and the copy cases work on real files, links, pipes and sockets in a
 * TempDir. Error texts are compared whole, including the prefix each command adds.
 */
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/tools/tools_linux.hpp"
#include "platform/workspace/workspace_fake.hpp"
#include "platform/workspace/workspace_linux.hpp"
#include "src/shell/app_store.hpp"
#include "src/shell/file_commands.hpp"
#include "src/shell/file_openers.hpp"
#include "src/shell/file_reveal.hpp"
#include "src/shell/window_commands.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/waits.hpp"
#include "tests/shell/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::workspace::FakeWorkspace;
using shell_test::read_file;
using shell_test::TempDir;
using shell_test::write_file;
using test_support::ScopedEnv;
using namespace std::chrono_literals;

// An executable script that records its arguments, one per line, in `record`.
fs::path recording_program(const TempDir& dir, const std::string& name, const fs::path& record) {
  // The script writes to a ".tmp" file and then renames it, so a waiter that only looks for the
  // record's existence cannot read a half-written one. Quoting "$@" keeps an argument with spaces
  // on one line. The record path sits inside single quotes in the script, so it must not contain
  // one.
  const auto program = dir / name;
  write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp' && mv '" + record.string() +
                          ".tmp' '" + record.string() + "'\n");
  ::chmod(program.c_str(), 0755);
  return program;
}

// Waits (within the bound) for a detached program to leave its record.
std::string await_record(const fs::path& record) {
  (void)waits::until([&] { return fs::exists(record); });
  return read_file(record);
}

// Without an application the path must exist before the workspace is asked; with one, the path is
// handed over unchecked and the workspace decides.
TEST(OpenPath, MissingPathFailsOnlyWithoutAnApplication) {
  TempDir dir;
  FakeWorkspace workspace;
  const auto missing = (dir / "nope.txt").string();
  EXPECT_EQ(file_commands::open_path(workspace, missing, std::nullopt).error(),
            "Failed to open path: No such file or directory");
  EXPECT_TRUE(workspace.opened().empty());

  EXPECT_TRUE(file_commands::open_path(workspace, missing, "NoSuchApp").has_value());
  write_file(dir / "here.txt", "x");
  EXPECT_TRUE(file_commands::open_path(workspace, (dir / "here.txt").string(), std::nullopt).has_value());
  // Three calls were made but two are recorded, because the first was refused before reaching the
  // workspace.
  EXPECT_EQ(workspace.opened(), (std::vector<FakeWorkspace::OpenCall>{{missing, "NoSuchApp"},
                                                                      {(dir / "here.txt").string(), std::nullopt}}));

  // Naming an application skips the existence check, so this error comes from the workspace even
  // though the path is missing. Both sources share one prefix.
  workspace.fail_open("Permission denied");
  EXPECT_EQ(file_commands::open_path(workspace, missing, "X").error(), "Failed to open path: Permission denied");
}

TEST(LinuxOpener, PathsReachTheOpenerAbsoluteSoNoneReadsAsAnOption) {
  TempDir dir;
  const auto record = dir / "argv";
  const auto gio = recording_program(dir, "fake-gio", record);
  platform::workspace::LinuxWorkspace workspace(std::make_shared<platform::tools::LinuxTools>(), gio.string());
  // Passed on as it stands, this relative name would look like a command-line option to the
  // opener.
  write_file(dir / "-rf", "x");

  // The working directory belongs to the whole process. It is put back before the ASSERT, which
  // could otherwise leave the test early with later cases running inside a deleted folder.
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  const auto opened = file_commands::open_path(workspace, "-rf", std::nullopt);
  fs::current_path(cwd);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(await_record(record), "open\n" + (dir / "-rf").string() + "\n");

  // An application name that names no desktop entry starts nothing and is no error.
  EXPECT_TRUE(workspace.open((dir / "-rf").string(), "no-such-application-xyz").has_value());
  EXPECT_TRUE(workspace.open((dir / "-rf").string(), "../escape").has_value());

  // The file exists this time, so the same "No such file or directory" now means that the opener
  // program could not be started.
  platform::workspace::LinuxWorkspace broken(std::make_shared<platform::tools::LinuxTools>(),
                                             (dir / "no-such-opener").string());
  EXPECT_EQ(file_commands::open_path(broken, (dir / "-rf").string(), std::nullopt).error(),
            "Failed to open path: No such file or directory");
}

TEST(RevealPath, ResolvesTheItemBeforeTheFileManagerSeesIt) {
  TempDir dir;
  FakeWorkspace workspace;
  write_file(dir / "target.txt", "x");
  fs::create_symlink(dir / "target.txt", dir / "link.txt");
  // The expected path is made canonical too, because the temporary folder may itself be reached
  // through a link.
  const auto canonical = fs::canonical(dir / "target.txt").string();

  EXPECT_TRUE(file_reveal::reveal(workspace, (dir / "link.txt").string()).has_value());
  EXPECT_TRUE(file_reveal::reveal(workspace, (dir / "." / ".." / dir.path().filename() / "target.txt").string()));
  EXPECT_EQ(workspace.revealed(), (std::vector<std::string>{canonical, canonical}));

  // A path that cannot be resolved gets its own prefix, distinct from that of a file manager that
  // fails.
  EXPECT_EQ(file_reveal::reveal(workspace, (dir / "gone.txt").string()).error(),
            "Cannot find the file: No such file or directory");
  workspace.fail_reveal("no file manager");
  EXPECT_EQ(file_reveal::reveal(workspace, canonical).error(), "Failed to reveal path: no file manager");
}

TEST(CopyFileTo, ReplacesContentsTakesModeAndReportsFailures) {
  TempDir dir;
  write_file(dir / "src.txt", "new contents");
  ::chmod((dir / "src.txt").c_str(), 0640);
  // Longer than the new contents on purpose: overwriting in place without truncating would leave a
  // tail of the old text.
  write_file(dir / "dst.txt", "old contents that are longer");

  ASSERT_TRUE(file_commands::copy_file_to((dir / "src.txt").string(), (dir / "dst.txt").string()).has_value());
  EXPECT_EQ(read_file(dir / "dst.txt"), "new contents");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dst.txt").c_str(), &st), 0);
  // The copy takes the source's mode, even over an existing file. Saving through the dialog does
  // the opposite and keeps the target's mode.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Through a link to a regular file.
  fs::create_symlink(dir / "src.txt", dir / "src-link");
  ASSERT_TRUE(file_commands::copy_file_to((dir / "src-link").string(), (dir / "fresh.txt").string()).has_value());
  EXPECT_EQ(read_file(dir / "fresh.txt"), "new contents");

  struct Row {
    fs::path from, to;
    std::string error;
  };
  fs::create_directory(dir / "folder");
  // A folder is refused on either side. As a target it is not entered, so unlike cp no "src.txt"
  // appears inside it.
  for (const auto& row : std::vector<Row>{
           {dir / "folder", dir / "out.txt", "Failed to copy file: Is a directory"},
           {dir / "src.txt", dir / "no-folder" / "out.txt", "Failed to copy file: No such file or directory"},
           {dir / "missing.txt", dir / "out.txt", "Failed to copy file: No such file or directory"},
           {dir / "src.txt", dir / "folder", "Failed to copy file: Is a directory"},
       })
    EXPECT_EQ(file_commands::copy_file_to(row.from.string(), row.to.string()).error(), row.error) << row.from;
}

// Truncating the target before reading the source would empty the file. The second copy reaches
// the same file under another path, which comparing the two strings would not reveal.
TEST(CopyFileTo, ACopyOntoItselfKeepsTheContents) {
  TempDir dir;
  write_file(dir / "same.txt", "precious");
  fs::create_symlink(dir / "same.txt", dir / "alias.txt");
  EXPECT_TRUE(file_commands::copy_file_to((dir / "same.txt").string(), (dir / "same.txt").string()).has_value());
  EXPECT_TRUE(file_commands::copy_file_to((dir / "same.txt").string(), (dir / "alias.txt").string()).has_value());
  EXPECT_EQ(read_file(dir / "same.txt"), "precious");
}

TEST(CopyFileTo, AnythingButARegularFileOrAPathWithANulIsRefusedAtOnce) {
  TempDir dir;
  write_file(dir / "src.txt", "contents");
  // Opening a pipe for reading normally blocks until a writer appears, and this one never gets a
  // writer, so a plain open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto socket_path = (dir / "sock").string();
  // sun_path is a fixed-size array. Strictly less leaves room for the terminating zero, which the
  // zero-initialised struct already holds.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink(dir / "pipe", dir / "pipe-link");

  const std::string not_regular =
      "Failed to copy file: the source path is neither a regular file nor a symlink to a regular file";
  const std::string nul = "Failed to copy file: the path contains a NUL character";
  const std::string out = (dir / "out.txt").string();
  struct Row {
    const char* name;
    std::string from, to, error;
  };
  // The NUL rows give the length 5 explicitly, since a plain literal would end at its first
  // character. A C call would cut such a path back to "src.txt" or "out.txt" and succeed on the
  // wrong file, which the check that "out.txt" does not exist would catch. Reading /dev/zero would
  // never reach an end.
  for (const auto& row : std::vector<Row>{
           {"named pipe without a writer", (dir / "pipe").string(), out, not_regular},
           {"link to a named pipe", (dir / "pipe-link").string(), out, not_regular},
           {"socket", socket_path, out, not_regular},
           {"character device", "/dev/zero", out, not_regular},
           {"NUL in the source", (dir / "src.txt").string() + std::string("\0.png", 5), out, nul},
           {"NUL in the target", (dir / "src.txt").string(), out + std::string("\0.png", 5), nul},
       }) {
    EXPECT_EQ(file_commands::copy_file_to(row.from, row.to).error(), row.error) << row.name;
    EXPECT_FALSE(fs::exists(out)) << row.name;
  }
  ::close(sock);
}

TEST(CopyFileTo, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
  TempDir dir;
  write_file(dir / "src.txt", "copied");
  ::chmod((dir / "src.txt").c_str(), 0640);
  write_file(dir / "victim.txt", "untouched");
  ::chmod((dir / "victim.txt").c_str(), 0600);
  fs::create_symlink(dir / "victim.txt", dir / "planted");
  // Writing through this link would create "nowhere.txt".
  fs::create_symlink(dir / "nowhere.txt", dir / "dangling");

  for (const char* target : {"planted", "dangling"}) {
    ASSERT_TRUE(file_commands::copy_file_to((dir / "src.txt").string(), (dir / target).string()).has_value()) << target;
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a surviving link and report a regular
    // file.
    ASSERT_EQ(::lstat((dir / target).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << target;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << target;
    EXPECT_EQ(read_file(dir / target), "copied") << target;
  }
  struct stat victim {};
  ASSERT_EQ(::stat((dir / "victim.txt").c_str(), &victim), 0);
  // The victim's 0600 differs from the source's 0640, so a mode change made through the link would
  // show as well.
  EXPECT_EQ(victim.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(dir / "victim.txt"), "untouched");
  EXPECT_FALSE(fs::exists(dir / "nowhere.txt"));

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "planted", "src.txt", "victim.txt"}))
      << "no temporary file is left";
}

TEST(PathCommands, ANulInAnyPathIsRefusedWithAClearError) {
  TempDir dir;
  write_file(dir / "file.txt", "x");
  // Cut at the NUL, this path names "file.txt", which exists, so a mere existence check on the C
  // string would pass.
  const std::string cut = (dir / "file.txt").string() + std::string("\0.png", 5);
  FakeWorkspace workspace;
  file_openers::Openers openers(std::make_shared<FakeWorkspace>(), support::Clock::system());
  struct Row {
    const char* command;
    support::Status outcome;
    std::string error;
  };
  // The commands return results of different types. This drops the value and keeps the error, so
  // that all of them fit one Row.
  auto status = [](auto result) -> support::Status {
    if (!result) return support::fail(result.error());
    return support::ok();
  };
  // The commands run while this list is being built, before the first check in the loop.
  for (const auto& row : std::vector<Row>{
           {"open_path", file_commands::open_path(workspace, cut, std::nullopt),
            "Failed to open path: the path contains a NUL character"},
           {"open_path with an application", file_commands::open_path(workspace, cut, "Editor"),
            "Failed to open path: the path contains a NUL character"},
           {"reveal_path", file_reveal::reveal(workspace, cut),
            "Cannot find the file: the path contains a NUL character"},
           {"list_openers", status(openers.list(cut)), "Application lookup failed: the path contains a NUL character"},
           {"wsl_path", status(file_commands::wsl_path(cut, std::nullopt)),
            "Invalid path: the path contains a NUL character"},
           {"resolve_app_path", status(file_commands::resolve_app_path(std::string("Editor\0x", 8))),
            "Invalid application name: it contains a NUL character"},
       }) {
    ASSERT_FALSE(row.outcome.has_value()) << row.command;
    EXPECT_EQ(row.outcome.error(), row.error) << row.command;
  }
  EXPECT_TRUE(workspace.opened().empty());
  EXPECT_TRUE(workspace.revealed().empty());
}

// Points the application search at two folders inside the TempDir and replaces "which" with a
// recording script, so a case can tell from the record file whether "which" was run. dir must stay
// declared before which_record, whose initialiser uses it. The candidates function captures the
// fixture and must not outlive it.
class CheckAppExists : public testing::Test {
 protected:
  TempDir dir;
  platform::tools::LinuxTools tools;
  fs::path which_record = dir / "which-ran";
  file_commands::AppSearch search() {
    file_commands::AppSearch s;
    s.candidates = [this](const std::string& name) {
      return std::vector<fs::path>{dir / "first" / (name + ".desktop"), dir / "second" / (name + ".desktop")};
    };
    s.which_program = recording_program(dir, "which-recorder", which_record).string();
    return s;
  }
};

TEST_F(CheckAppExists, ACandidateAnswersWithoutRunningWhich) {
  // The file is in the second folder only, so the search has to go past the first candidate.
  write_file(dir / "second" / "Editor.desktop", "");
  // A directory with the right name counts as well: the candidate has to exist, not be a regular
  // file.
  fs::create_directories(dir / "first" / "Folder.desktop");
  EXPECT_TRUE(file_commands::check_app_exists(tools, search(), "Editor"));
  EXPECT_TRUE(file_commands::check_app_exists(tools, search(), "Folder"));
  EXPECT_FALSE(fs::exists(which_record));
}

TEST_F(CheckAppExists, WhichDecidesOtherwiseWithinItsTimeLimit) {
  auto s = search();
  // The real program, found by its bare name. No candidate files are created in this case, so the
  // answer rests on "which".
  s.which_program = "which";
  EXPECT_TRUE(file_commands::check_app_exists(tools, s, "sh"));
  EXPECT_FALSE(file_commands::check_app_exists(tools, s, "no-such-tool-anywhere-xyz"));

  // A "which" that cannot be started means not found rather than an error.
  s.which_program = (dir / "missing-which").string();
  EXPECT_FALSE(file_commands::check_app_exists(tools, s, "sh"));

  const auto slow = dir / "slow-which";
  // exec turns the shell into the sleep, so the process that was started is the one still running
  // when the 50 ms limit ends, not a child of it.
  write_file(slow, "#!/bin/sh\nexec sleep 30\n");
  ::chmod(slow.c_str(), 0755);
  s.which_program = slow.string();
  s.which_limit = 50ms;
  EXPECT_FALSE(file_commands::check_app_exists(tools, s, "sh"));
}

TEST_F(CheckAppExists, NamesThatCouldBeOptionsOrPathsAreRefused) {
  // "-a" would be an option to "which", "../Editor" would climb out of the candidate folders, and
  // an empty name would look for a bare ".desktop". The answer would be false for most of these
  // anyway, so the missing record is what shows they were refused early.
  for (const std::string& name : {std::string("-a"), std::string("--help"), std::string("../Editor"),
                                  std::string("a/b"), std::string("a\0b", 3), std::string()}) {
    EXPECT_FALSE(file_commands::check_app_exists(tools, search(), name)) << name;
  }
  EXPECT_FALSE(fs::exists(which_record));
}

TEST(CheckAppExistsSystem, TheHomeCandidateNeedsHome) {
  {
    // The inner scope ends this override before the next one removes HOME.
    ScopedEnv home("HOME", "/home/someone");
    const auto c = file_commands::AppSearch::system().candidates("Editor");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[2], fs::path("/home/someone/.local/share/applications/Editor.desktop"));
  }
  ScopedEnv home("HOME", std::nullopt);
  // Without HOME the third candidate is left out instead of being built from an empty folder.
  EXPECT_EQ(file_commands::AppSearch::system().candidates("Editor").size(), 2u);
}

// The commands that answer their input: tests/transcripts/shell/path_commands.txt.

TEST(DisplayBackend, OnlyTheTwoValuesDecodeAndNothingIsKept) {
  using Backend = window_commands::LinuxDisplayBackend;
  EXPECT_EQ(support::json::decode<Backend>(support::json::Json("auto")), Backend::automatic);
  EXPECT_EQ(support::json::decode<Backend>(support::json::Json("wayland")), Backend::wayland);
  EXPECT_FALSE(support::json::decode<Backend>(support::json::Json("Auto")).has_value());
  EXPECT_FALSE(support::json::decode<Backend>(support::json::Json(1)).has_value());
  EXPECT_EQ(support::json::Json(Backend::automatic).dump(), R"("auto")");
  // Setting is accepted, yet reading still gives no value, so callers cannot use this pair to
  // store a preference.
  window_commands::set_display_backend(Backend::wayland);
  EXPECT_EQ(window_commands::get_display_backend(), std::nullopt);
  EXPECT_EQ(app_store::app_store_remember({}).error(), "File bookmarks are only enabled in the App Store build");
}

// Records the calls made to it in order. Its visibility can be set to true, false or an error,
// while show always fails, so a case can see what happens after that failure.
class FakeWindow final : public window_commands::Window {
 public:
  support::Result<bool> visible = false;
  std::vector<std::string> calls;
  support::Result<bool> is_visible() override { return visible; }
  support::Status show() override {
    calls.push_back("show");
    return support::fail("cannot show");
  }
  support::Status set_focus() override {
    calls.push_back("focus");
    return support::ok();
  }
};

TEST(RevealMainWindow, ShowsThenFocusesOnlyAHiddenMainWindow) {
  auto window = std::make_shared<FakeWindow>();
  std::vector<std::string> asked;
  const window_commands::FindWindow find = [&](std::string_view label) -> std::shared_ptr<window_commands::Window> {
    asked.emplace_back(label);
    return label == "main" ? window : nullptr;
  };
  window_commands::reveal_main_window(find);
  EXPECT_EQ(window->calls, (std::vector<std::string>{"show", "focus"}));  // a failed show does not stop the focus

  window->calls.clear();
  window->visible = true;
  window_commands::reveal_main_window(find);
  // An unknown visibility is treated like a visible window: neither show nor focus is called.
  window->visible = support::fail("gone");
  window_commands::reveal_main_window(find);
  EXPECT_TRUE(window->calls.empty());
  // The window is looked up again on each call, and under no other label.
  EXPECT_EQ(asked, (std::vector<std::string>{"main", "main", "main"}));

  // A lookup that finds nothing must be tolerated; the case passes by not crashing.
  window_commands::reveal_main_window([](std::string_view) { return nullptr; });  // no main window yet
}

// A missing program and a file without execute permission are both reported to the caller. A
// program that starts and then exits with 3 still counts as success, because nobody waits for its
// status.
TEST(DetachedTools, OnlyAFailureToStartIsReported) {
  platform::tools::LinuxTools tools;
  EXPECT_EQ(tools.spawn_detached({"no-such-program-xyz", {}}).error(), "No such file or directory");
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\n");
  EXPECT_EQ(tools.spawn_detached({(dir / "not-executable").string(), {}}).error(), "Permission denied");
  EXPECT_TRUE(tools.spawn_detached({"/bin/sh", {"-c", "exit 3"}}).has_value());
}

}  // namespace
