// Whether a process runs a desktop entry's program, by what the kernel says
// it runs: processes described over a folder of programs, links and scripts of
// the test's own, and this test process read from /proc.
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/window_system/entry_program.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = platform::window_system;

// bin/ holds a program, a link to it, a second program, an interpreter and a
// script for it, and two launcher scripts; lib/ the program a launcher execs.
class EntryPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "lib/app");
    program("bin/notes", "\177ELF notes");
    program("bin/other", "\177ELF other");
    fs::create_symlink(bin("notes"), bin("notes-link"));
    program("bin/python3", "\177ELF interpreter");
    program("bin/notes.py", "#!" + bin("python3") + " -s\nprint('notes')\n");
    program("lib/app/notes-bin", "\177ELF the real program");
    program("bin/notes-launcher", "#!/bin/sh\n# as browsers ship them\nAPPDIR=" + (dir_ / "lib").string() +
                                      "\nAPPNAME=notes-bin\nexport GDK_BACKEND=x11\nif [ -n \"$X\" ]; then :; fi\n"
                                      "exec -a \"$0\" \"$APPDIR/app/$APPNAME\" \"$@\"\n");
    program("bin/unsure-launcher", "#!/bin/sh\nexec \"$NOTES_HOME/notes-bin\" \"$@\"\n");
  }

  std::string bin(const std::string& name) const { return (dir_ / "bin" / name).string(); }

  void program(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name) << bytes;
    fs::permissions(dir_ / name, fs::perms::owner_all);
  }

  // A process of `exe` with `arguments`, as /proc would describe it.
  ws::ProcessImage process(const std::string& exe, std::vector<std::string> arguments = {}) const {
    struct stat file {};
    EXPECT_EQ(::stat(exe.c_str(), &file), 0) << exe;
    ws::ProcessImage image;
    image.exe = fs::canonical(exe);
    image.device = file.st_dev;
    image.inode = file.st_ino;
    image.arguments = arguments.empty() ? std::vector<std::string>{exe} : std::move(arguments);
    image.cwd = dir_.path();
    return image;
  }

  std::string path() const { return (dir_ / "bin").string() + ":/usr/bin:/bin"; }

  test_support::ScratchDir dir_;
};

TEST_F(EntryPrograms, AProcessRunsAnEntryOnlyThroughItsProgramsFile) {
  struct Case {
    const char* what;
    std::string try_exec, exec;
    std::function<ws::ProcessImage()> process;
    bool runs;
  };
  const auto python = bin("python3");
  const Case cases[] = {
      {"the program, found on PATH", "", "notes %U", [&] { return process(bin("notes")); }, true},
      {"the program by its path", "", bin("notes"), [&] { return process(bin("notes")); }, true},
      {"TryExec names it", "notes", "gone-from-path", [&] { return process(bin("notes")); }, true},
      {"a link to the program", "", "notes-link", [&] { return process(bin("notes")); }, true},
      {"after an env prefix", "", "env GDK_BACKEND=x11 NO_AT_BRIDGE=1 notes --new-window",
       [&] { return process(bin("notes")); }, true},
      {"another program", "notes", "notes", [&] { return process(bin("other")); }, false},
      {"a link's name is not its file", "", "notes-link", [&] { return process(bin("other")); }, false},
      {"a program not on PATH", "", "absent-program", [&] { return process(bin("notes")); }, false},
      {"a relative path", "", "bin/notes", [&] { return process(bin("notes")); }, false},
      {"env with an option", "", "env -i notes", [&] { return process(bin("notes")); }, false},
      {"no program at all", "", "", [&] { return process(bin("notes")); }, false},
      {"a file replaced while it ran", "", "notes",
       [&] {
         auto image = process(bin("other"));
         image.exe = fs::canonical(bin("notes")).string() + " (deleted)";
         image.deleted = true;
         return image;
       },
       true},
      {"a deleted name that is not the program's", "", "notes",
       [&] {
         auto image = process(bin("other"));
         image.exe = bin("other") + " (deleted)";
         image.deleted = true;
         return image;
       },
       false},
      {"a live file whose name ends like a deleted one's", "", "notes",
       [&] {
         auto image = process(bin("other"));
         image.exe = fs::canonical(bin("notes")).string() + " (deleted)";
         return image;
       },
       false},
      // An interpreter running the entry's script.
      {"the script's interpreter on it", "", "notes.py",
       [&] {
         return process(python, {python, "-s", bin("notes.py")});
       },
       true},
      {"the script named relative to the process's folder", "", "notes.py",
       [&] {
         return process(python, {python, "-s", "bin/notes.py"});
       },
       true},
      {"the interpreter on another script", "", "notes.py",
       [&] {
         return process(python, {python, "-s", bin("notes-launcher")});
       },
       false},
      {"the interpreter with code of its own", "", "notes.py",
       [&] {
         return process(python, {python, "-c", "evil()", bin("notes.py")});
       },
       false},
      {"an interpreter and its script in Exec", "", python + " " + bin("notes.py"),
       [&] {
         return process(python, {"python3", bin("notes.py")});
       },
       true},
      {"an interpreter alone proves nothing", "python3", "python3",
       [&] {
         return process(python, {"python3", bin("notes.py")});
       },
       false},
      {"an interpreter with an option first", "", python + " -O " + bin("notes.py"),
       [&] {
         return process(python, {"python3", "-O", bin("notes.py")});
       },
       false},
      {"a shell's command line", "", "sh -c 'exec notes'", [&] { return process(bin("notes")); }, false},
      // A launcher script that execs the real program elsewhere.
      {"the program the launcher execs", "", "notes-launcher %U",
       [&] { return process((dir_ / "lib/app/notes-bin").string(), {bin("notes-launcher")}); }, true},
      {"the launcher's shell itself", "", "notes-launcher",
       [&] {
         return process("/bin/sh", {"/bin/sh", bin("notes-launcher")});
       },
       true},
      {"another program beside the launcher's", "", "notes-launcher", [&] { return process(bin("notes")); }, false},
      {"a launcher whose program comes from outside", "", "unsure-launcher",
       [&] { return process((dir_ / "lib/app/notes-bin").string()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ws::DesktopEntry entry{"org.example.Notes.desktop", "Notes", (dir_ / "notes.desktop").string()};
    entry.try_exec = c.try_exec;
    entry.exec = c.exec;
    EXPECT_EQ(ws::runs_entry(c.process(), entry, path()), c.runs);
  }
}

// A FIFO named as the program is read as no script, and costs no wait.
TEST_F(EntryPrograms, AFifoAsTheProgramIsNoScript) {
  ASSERT_EQ(::mkfifo((dir_ / "bin/fifo").c_str(), 0700), 0);
  ws::DesktopEntry entry{"org.example.Notes.desktop", "Notes", ""};
  entry.exec = bin("fifo");
  EXPECT_FALSE(ws::runs_entry(process(bin("notes")), entry, path()));
}

TEST(ProcessImage, ThisProcessRunsItsOwnProgramAndAGoneOneNothing) {
  const auto image = ws::process_image(::getpid());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->exe, fs::read_symlink("/proc/self/exe"));
  EXPECT_FALSE(image->deleted);
  ASSERT_FALSE(image->arguments.empty());
  EXPECT_EQ(image->cwd, fs::current_path());
  ws::DesktopEntry entry{"org.example.Tests.desktop", "Tests", ""};
  entry.exec = image->exe.string() + " --gtest_filter=*";
  EXPECT_TRUE(ws::runs_entry(*image, entry, ""));
  entry.exec = "/bin/sh";
  EXPECT_FALSE(ws::runs_entry(*image, entry, ""));

  // A pid past the kernel's largest is nobody's.
  EXPECT_FALSE(ws::process_image(4'194'305));
  EXPECT_FALSE(ws::process_image(0));
}

// The environment a process started with: the parent's PATH is where the
// Computer Use helper looks up entry programs.
TEST(ProcessImage, AProcessEnvironmentNamesItsVariablesExactly) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(ws::process_environment_value(::getpid(), "PATH"), std::optional<std::string>(path));
  EXPECT_EQ(ws::process_environment_value(::getpid(), "PAT"), std::nullopt);
  EXPECT_EQ(ws::process_environment_value(::getpid(), "ORVELLA_NO_SUCH_VARIABLE"), std::nullopt);
  EXPECT_EQ(ws::process_environment_value(4'194'305, "PATH"), std::nullopt);
}

}  // namespace
