#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "support/process.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/test_paths.hpp"
#include "tests/harness/waits.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when `text` has the shape of `pattern`: each '9' there stands for one
// digit, every other character for itself.
bool has_shape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

// The one desktop log file in `dir` once it holds a whole line; empty when the
// application ended first or nothing came in time.
std::string wait_for_log(const fs::path& dir, support::process::Child& app) {
  std::string found;
  (void)waits::until([&] {
    if (app.try_wait()) return true;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string text = read_file(entry.path());
      if (text.find('\n') != std::string::npos) {
        found = entry.path().string();
        return true;
      }
    }
    return false;
  });
  return found;
}

// The process options of OrvellaEdu with its per-user folders under `home`.
support::process::Options edu_options(const test_support::ScratchDir& home) {
  support::process::Options o;
  o.executable = test_support::bin_dir() / "OrvellaEdu";
  o.environment = std::vector<std::string>{
      "HOME=" + home.path().string(),
      "XDG_STATE_HOME=" + (home / "state").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "PATH=/usr/bin:/bin",
  };
  return o;
}

// Waits until the log file holds `text`; false when the application ended or
// nothing came in time.
bool wait_for_line(const std::string& file, std::string_view text, support::process::Child& app) {
  bool found = false;
  (void)waits::until([&] {
    if (app.try_wait()) return true;
    return found = read_file(file).find(text) != std::string::npos;
  });
  return found;
}

TEST(OrvellaEdu, SecondLaunchHandsOverAndExits) {
  test_support::ScratchDir home;
  auto first = support::process::spawn(edu_options(home));
  ASSERT_TRUE(first.has_value()) << first.error();
  const fs::path logs = home / "state/edu.orvella.desk/logs";
  const std::string file = wait_for_log(logs, *first);
  ASSERT_FALSE(file.empty()) << "the first launch wrote no desktop log";
  // Nobody is signed in: the start-up waits with the sign-in window shown.
  ASSERT_TRUE(wait_for_line(file, "Initializing app", *first)) << read_file(file);

  auto second_options = edu_options(home);
  second_options.arguments = {"ovedu://open"};  // handed over and ignored
  second_options.stderr_ = support::process::Stdio::pipe;
  auto second = support::process::spawn(second_options);
  ASSERT_TRUE(second.has_value()) << second.error();
  const auto ended = second->wait_for(30s);
  ASSERT_TRUE(ended.has_value() && ended->has_value()) << "the second launch is still running";
  EXPECT_EQ((*ended)->code, 0) << (*ended)->describe();

  EXPECT_FALSE(first->try_wait().has_value()) << "the first instance keeps running";
  EXPECT_TRUE(wait_for_line(file, "Another launch handed over to the running instance", *first)) << read_file(file);
  EXPECT_TRUE(wait_for_line(file, "Reopened the application window label=\"license\"", *first)) << read_file(file);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(logs)) ++files;
  EXPECT_EQ(files, 1u) << "the second launch started no desktop log of its own";

  ASSERT_TRUE(first->kill(SIGTERM).has_value());
  const auto status = first->wait_for(30s);
  ASSERT_TRUE(status.has_value() && status->has_value()) << "still running after the signal";
  EXPECT_EQ((*status)->code, 0) << (*status)->describe();
  EXPECT_NE(read_file(file).find("Received Exit"), std::string::npos) << read_file(file);
}

TEST(OrvellaEdu, WritesItsDesktopLogAndQuitsInOrderOnSignal) {
  struct Case {
    int signal;
    bool console_reader_gone;
  };
  // With nobody reading standard error any more, the console copy fails
  // quietly instead of killing the application with SIGPIPE.
  const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}};
  for (const auto& [signal, console_reader_gone] : cases) {
    test_support::ScratchDir home;
    auto o = edu_options(home);
    o.stderr_ = support::process::Stdio::pipe;
    support::process::UniqueFd broken;
    if (console_reader_gone) {
      // Standard error is a pipe whose reading end is closed before the start.
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ::close(fds[0]);
      broken.reset(fds[1]);
      o.arguments = {"-c", "exec \"$0\" 2>&" + std::to_string(broken.get()), o.executable.string()};
      o.executable = "/bin/sh";
      o.keep_fds = {broken.get()};
    }
    auto app = support::process::spawn(o);
    ASSERT_TRUE(app.has_value()) << app.error();
    broken.reset();
    support::process::LineReader console(app->take_stderr(), 4096);

    const fs::path logs = home / "state/edu.orvella.desk/logs";
    const std::string file = wait_for_log(logs, *app);
    ASSERT_FALSE(file.empty()) << "no desktop log in " << logs << "; "
                               << (app->try_wait() ? app->try_wait()->describe() : "still running");
    EXPECT_TRUE(has_shape(fs::path(file).filename().string(), "ridavavoviz-desktop_9999-99-99_99-99-99.log")) << file;
    const std::string text = read_file(file);
    EXPECT_TRUE(has_shape(text.substr(0, text.find('\n') + 1),
                          "9999-99-99T99:99:99.999999Z  INFO ridavavoviz_lib: "
                          "Startup preserves sidecars owned by existing windows\n"))
        << text;
    struct stat st {};
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    if (!console_reader_gone) {
      const auto copy = console.next(10s);
      ASSERT_TRUE(copy.has_value());
      EXPECT_TRUE(copy->text.ends_with("INFO ridavavoviz_lib: Startup preserves sidecars owned by existing windows"))
          << "the console copy: " << copy->text;
      EXPECT_EQ(copy->text.find("\x1b["), std::string::npos) << "no colour codes into a pipe: " << copy->text;
    }
    // The exit comes while the start-up waits at the sign-in step.
    EXPECT_TRUE(wait_for_line(file, "Initializing app", *app)) << read_file(file);

    EXPECT_FALSE(app->try_wait().has_value()) << "it stays up until asked to quit";
    ASSERT_TRUE(app->kill(signal).has_value());
    const auto status = app->wait_for(30s);
    ASSERT_TRUE(status.has_value() && status->has_value()) << "still running after the signal";
    EXPECT_EQ((*status)->code, 0) << (*status)->describe();
    const std::string record = read_file(file);
    EXPECT_NE(record.find("Received Exit"), std::string::npos) << record;
    EXPECT_EQ(record.find(" ERROR "), std::string::npos) << "a normal exit is no error: " << record;
  }
}

TEST(OrvellaEdu, AnswersHelpAndRefusesUnknownOptions) {
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string out_has, err_has;
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: OrvellaEdu [OPTIONS]", ""},
      {{"-h"}, 0, "SIGTERM", ""},
      {{"--frobnicate"}, 2, "", "OrvellaEdu: unknown option --frobnicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    test_support::ScratchDir home;
    auto o = edu_options(home);
    o.arguments = c.arguments;
    const auto run = support::process::run(o, 30s, 1 << 20);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->status.code, c.code) << run->status.describe();
    EXPECT_NE(run->stdout_text.find(c.out_has), std::string::npos) << run->stdout_text;
    EXPECT_NE(run->stderr_text.find(c.err_has), std::string::npos) << run->stderr_text;
    EXPECT_FALSE(fs::exists(home / "state")) << "nothing started";
  }
}

// Real windows come from the module beside the program, loaded only by a start
// that shows them. The program is copied (a hard link where it can be) into a
// folder of its own, with a module that is missing or is not a library beside it.
TEST(OrvellaEdu, ItsWindowModuleIsLoadedFromBesideItOrTheFaultIsNamed) {
  enum class Module { built, missing, not_a_library };
  struct Case {
    const char* name;
    Module module;
    std::vector<std::string> environment;
    bool runs_headless;  // else it ends with status 1
    std::string said;    // on standard error; "MODULE" stands for the module's path
  };
  const Case cases[] = {
      // Every name the module needs (GTK's, WebKit's, the
      // application's) is bound when it loads (RTLD_NOW): what stops this start
      // is the display, which the module's backend opens.
      {"built module, no display",
       Module::built,
       {"ORVELLA_HOST_BACKEND=webkitgtk"},
       false,
       "no display could be opened (DISPLAY=\"\", WAYLAND_DISPLAY=\"\")"},
      {"missing module, a display named",
       Module::missing,
       {"DISPLAY=:0"},
       true,
       "the webkitgtk backend (real windows) could not be loaded from MODULE: MODULE: cannot open shared object "
       "file: No such file or directory; running without windows (headless)"},
      {"missing module, asked for by name",
       Module::missing,
       {"DISPLAY=:0", "ORVELLA_HOST_BACKEND=webkitgtk"},
       false,
       "the webkitgtk backend (real windows) could not be loaded from MODULE: MODULE: cannot open shared object "
       "file: No such file or directory"},
      {"not a library, asked for by name",
       Module::not_a_library,
       {"ORVELLA_HOST_BACKEND=webkitgtk"},
       false,
       "the webkitgtk backend (real windows) could not be loaded from MODULE: MODULE: invalid ELF header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScratchDir home;
    auto o = edu_options(home);
    fs::path module = test_support::bin_dir() / "OrvellaEdu-webkitgtk.so";
    if (c.module != Module::built) {
      fs::create_directory(home / "bin");
      o.executable = home / "bin/OrvellaEdu";
      std::error_code linked;
      fs::create_hard_link(test_support::bin_dir() / "OrvellaEdu", o.executable, linked);
      if (linked) fs::copy_file(test_support::bin_dir() / "OrvellaEdu", o.executable);
      module = home / "bin/OrvellaEdu-webkitgtk.so";
      if (c.module == Module::not_a_library) std::ofstream(module) << std::string(128, 'x');
    }
    auto& environment = *o.environment;
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    std::string said = c.said;
    for (auto at = said.find("MODULE"); at != std::string::npos; at = said.find("MODULE", at))
      said.replace(at, 6, module.string());

    if (!c.runs_headless) {
      const auto run = support::process::run(o, 30s, 1 << 20);
      ASSERT_TRUE(run.has_value()) << run.error();
      EXPECT_EQ(run->status.code, 1) << run->status.describe();
      EXPECT_EQ(run->stderr_text, said + "\n");
      continue;
    }
    o.stderr_ = support::process::Stdio::pipe;
    auto app = support::process::spawn(o);
    ASSERT_TRUE(app.has_value()) << app.error();
    support::process::LineReader console(app->take_stderr(), 1 << 16);
    bool seen = false;
    while (!seen) {
      const auto line = console.next(30s);
      if (!line || line->kind != support::process::LineReader::Kind::line) break;
      seen = line->text == said;
    }
    EXPECT_TRUE(seen) << "no line saying: " << said;
    // It goes on without windows: the start-up waits at the sign-in step.
    const std::string file = wait_for_log(home / "state/edu.orvella.desk/logs", *app);
    ASSERT_FALSE(file.empty()) << "no desktop log";
    EXPECT_TRUE(wait_for_line(file, "Initializing app", *app)) << read_file(file);
    ASSERT_TRUE(app->kill(SIGTERM).has_value());
    const auto status = app->wait_for(30s);
    ASSERT_TRUE(status.has_value() && status->has_value()) << "still running after the signal";
    EXPECT_EQ((*status)->code, 0) << (*status)->describe();
  }
}

// Whether the dynamic section of a built file records `library` as needed
// (readelf, of binutils, which g++ brings, prints "Shared library: [NAME]" for
// NEEDED entries alone).
testing::AssertionResult records_library(const char* file, const char* library) {
  support::process::Options o;
  o.executable = "readelf";
  o.arguments = {"-d", (test_support::bin_dir() / file).string()};
  o.stdout_ = support::process::Stdio::pipe;
  o.stderr_ = support::process::Stdio::pipe;
  const auto run = support::process::run(o, 30s, 1 << 20);
  if (!run) return testing::AssertionFailure() << "readelf: " << run.error();
  if (run->status.code != 0) return testing::AssertionFailure() << "readelf: " << run->stderr_text;
  if (run->stdout_text.find(std::string("Shared library: [") + library + "]") == std::string::npos)
    return testing::AssertionFailure() << file << " does not record " << library;
  return testing::AssertionSuccess() << file << " records " << library;
}

// The desktop's libraries are the window module's alone: a headless start of
// the application records none of them.
TEST(OrvellaEdu, OnlyItsWindowModuleRecordsTheDesktopLibraries) {
  struct Case {
    const char* file;
    bool records;
  };
  const Case cases[] = {{"OrvellaEdu-webkitgtk.so", true}, {"OrvellaEdu", false}};
  const char* desktop[] = {"libgtk-3.so.0", "libwebkit2gtk-4.1.so.0"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    for (const char* library : desktop) {
      if (c.records) {
        EXPECT_TRUE(records_library(c.file, library));
      } else {
        EXPECT_FALSE(records_library(c.file, library));
      }
    }
  }
}

// Speech recognition and the sound server's libraries are opened by the first
// recording or recognition, not by every start: the application records none.
TEST(OrvellaEdu, RecordsNeitherTheSpeechNorTheSoundLibraries) {
  for (const char* library : {"libpocketsphinx.so.3", "libsphinxbase.so.3", "libpulse.so.0"})
    EXPECT_FALSE(records_library("OrvellaEdu", library));
}

}  // namespace
