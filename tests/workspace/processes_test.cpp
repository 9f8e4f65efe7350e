/*
 * Checks how the processes that hold private files open are found, filtered and reported. Crafted
 * lsof output goes through holders, which yields a sorted list or one fixed error; external then
 * drops the holders that belong to the shutdown itself, using a table of parents and groups;
 * message turns the remaining ones into the text for the user. The last two tests replace crafted
 * input with the real /proc and a real lsof run. The tests share no state beyond the expected
 * error text.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "src/workspace/private_storage_processes.hpp"
#include "support/process.hpp"
#include "tests/harness/run_coroutine.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace workspace_test {
namespace {

namespace processes = private_storage::processes;
using processes::Holder;
using namespace std::string_literals;

// Unusable lsof output and an unusable process table both have to give this same error.
const std::string M1(processes::kCannotCheck);

// In this output each field is a letter plus its value, ended by a NUL: p is the process id, c the
// command name, f a descriptor. In the second case p20 comes before p7, yet the result is {7,
// "Editor"}, {20, "preview"}.
TEST(HoldersCheck, LsofFieldsBecomeOneHolderPerProcessInAscendingOrder) {
  struct Case {
    const char* what;
    std::string output;
    std::optional<std::vector<Holder>> holders;  // nullopt: M1
  };
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one. Literals are
  // split after \x01 and \x7f because a following b or c would be read as another hex digit. The
  // id limits are 4294967295, the largest 32-bit value, and 4294967296, one past it.
  const Case cases[] = {
      {"no fields", "", std::vector<Holder>{}},
      {"two processes, printed out of order", "p20\0cpreview\0\nf5\0\np7\0cEditor\0\nf3\0\n"s,
       std::vector<Holder>{{7, "Editor"}, {20, "preview"}}},
      {"a leading plus sign", "p+42\0cvim\0\n"s, std::vector<Holder>{{42, "vim"}}},
      {"no name", "p9\0\nf1\0\n"s, std::vector<Holder>{{9, "Application"}}},
      {"a later name replaces the first", "p9\0ca\0cb\0\n"s, std::vector<Holder>{{9, "b"}}},
      {"control characters are dropped",
       "p9\0ca\x01"
       "b\x7f"
       "c\xc2\x85"
       "d\0\n"s,
       std::vector<Holder>{{9, "abcd"}}},
      {"nothing usable in the name", "p9\0c\x01\x02\0\n"s, std::vector<Holder>{{9, "Application"}}},
      {"a long name keeps 80 characters", "p9\0c"s + std::string(100, 'n') + "\0\n"s,
       std::vector<Holder>{{9, std::string(80, 'n')}}},
      {"80 characters, not bytes",
       "p9\0c"s + std::string(30, 'x') +
           [] {
             std::string s;
             // Each of these characters takes two bytes, so the name has 30 + 60 = 90 characters
             // in 150 bytes.
             for (int i = 0; i < 60; ++i) s += "\xc3\xa9";
             return s;
           }() +
           "\0\n"s,
       std::vector<Holder>{{9, std::string(30, 'x') +
                                   [] {
                                     std::string s;
                                     // 30 + 50 = 80 characters remain, in 130 bytes. A cut at 80
                                     // bytes would keep only 25 of the two-byte ones.
                                     for (int i = 0; i < 50; ++i) s += "\xc3\xa9";
                                     return s;
                                   }()}}},
      {"an empty id", "p\0\n"s, std::nullopt},
      {"a sign alone", "p+\0\n"s, std::nullopt},
      {"a minus sign", "p-4\0\n"s, std::nullopt},
      {"id 0", "p0\0\n"s, std::nullopt},
      {"trailing letters", "p12ab\0\n"s, std::nullopt},
      {"past 32 bits", "p4294967296\0\n"s, std::nullopt},
      {"the largest id", "p4294967295\0\n"s, std::vector<Holder>{{4294967295u, "Application"}}},
      {"a name before any process", "cvim\0\n"s, std::nullopt},
      {"a descriptor before any process", "f3\0\n"s, std::nullopt},
      {"an unknown field", "p9\0n/file\0\n"s, std::nullopt},
      {"not UTF-8", "p9\0c\xff\0\n"s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = processes::holders(c.output);
    if (!c.holders) {
      // Stops here on an unexpected success, since error() may only be read when there is no
      // value.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), M1);
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, *c.holders);
    }
  }
}

// The table maps each process id to its parent and its group. A holder is dropped for its place in
// this table, not for its name or its group id alone.
TEST(HoldersCheck, OnlyTheShutdownsOwnGroupsAreExempt) {
  // 100 is the application; 200 the local service (its own group); 300 a
  // terminal it started in a group of its own; 400 a preview server it started
  // in a group of its own; 500 a process outside the application's tree that
  // happens to carry the service's group id; 600 a terminal of the wrong parent.
  const processes::Table table = {
      {100, {1, 100}},   {200, {100, 200}}, {201, {200, 200}}, {300, {200, 300}}, {301, {300, 300}},
      {400, {200, 400}}, {500, {1, 200}},   {600, {100, 600}}, {700, {200, 650}},
  };
  const std::vector<Holder> all = {{100, "Orvella"},  {200, "service"}, {201, "worker"},
                                   {300, "zsh"},      {301, "vim"},     {400, "vite"},
                                   {500, "stranger"}, {600, "bash"},    {700, "not-leader"}};
  // 100 is the application, 200 and 201 are the service's group, and 300 and 301 are a listed
  // terminal and its child, so these five go. 400 stays because it is not listed, 600 because its
  // parent is 100, and 700 because its group is 650, so it does not lead one. The repeated 300 and
  // the unknown 999 change nothing.
  const auto kept = processes::external(all, table, 100, 200, {300, 300, 600, 700, 999});
  EXPECT_EQ(kept, (std::vector<Holder>{{400, "vite"}, {500, "stranger"}, {600, "bash"}, {700, "not-leader"}}));
  // Without a service, no group is exempt (terminals need it as their parent).
  EXPECT_EQ(processes::external(all, table, 100, std::nullopt, {300}).size(), all.size() - 1);
}

// Tries one, eight and nine holders, since the wording changes between eight and nine.
TEST(HoldersCheck, TheMessageNamesEightHoldersAndCountsTheRest) {
  const std::string tail =
      ". Close those applications or their preview/server tasks, then retry quitting. Orvella remains open and your "
      "work is preserved.";
  std::vector<Holder> nine;
  for (std::uint32_t i = 1; i <= 9; ++i) nine.push_back({i, "app" + std::to_string(i)});
  EXPECT_EQ(processes::message({nine[0]}), "Private files are still in use by app1 (PID 1)" + tail);
  const std::string eight_names =
      "app1 (PID 1), app2 (PID 2), app3 (PID 3), app4 (PID 4), app5 (PID 5), app6 (PID 6), app7 (PID 7), app8 (PID 8)";
  // Exactly eight are all named, with no count after them; the ninth below turns into ", and 1
  // more".
  EXPECT_EQ(processes::message({nine.begin(), nine.begin() + 8}),
            "Private files are still in use by " + eight_names + tail);
  EXPECT_EQ(processes::message(nine), "Private files are still in use by " + eight_names + ", and 1 more" + tail);
}

TEST(HoldersCheck, TheProcessTableComesFromProc) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  const auto table = processes::parents("/proc", own);
  ASSERT_TRUE(table.has_value()) << table.error();
  ASSERT_TRUE(table->contains(own));
  EXPECT_EQ(table->at(own).parent, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(table->at(own).group, static_cast<std::uint32_t>(::getpgrp()));
  // /proc has no entry for process 0, so the table is refused even though the folder itself can be
  // read.
  EXPECT_EQ(processes::parents("/proc", 0).error(), M1) << "this process must be listed";
  test_support::ScratchDir empty;
  // An empty folder lists no processes and has to be an error too, not an empty table.
  EXPECT_EQ(processes::parents(empty.path(), own).error(), M1);
}

TEST(HoldersCheck, ReadsRealLsofOutput) {
  if (::access("/usr/bin/lsof", X_OK) != 0) GTEST_SKIP() << "lsof is not installed (scripts/bootstrap installs it)";
  test_support::ScratchDir dir;
  // The temporary stream closes at the end of this statement, so the test process is not itself a
  // holder when lsof runs. The space in the name checks that the path is passed on whole.
  std::ofstream(dir / "open file") << "x";
  support::process::Options options;
  options.executable = "/bin/sh";
  // The argument after the script becomes $0. Descriptor 3 opens before "ready" is printed, and
  // exec replaces the shell while keeping its process id and the open descriptor, so child->pid()
  // is still the holder.
  options.arguments = {"-c", "exec 3<\"$0\"; echo ready; exec sleep 30", (dir / "open file").string()};
  options.stdout_ = support::process::Stdio::pipe;
  auto child = support::process::spawn(options);
  ASSERT_TRUE(child.has_value());
  support::process::LineReader lines(child->take_stdout(), 64);
  // Without this wait lsof could run before the file is open and find no holder.
  const auto ready = lines.next(std::chrono::seconds(10));
  ASSERT_TRUE(ready && ready->text == "ready");

  // The same fields the check asks for, on one file instead of a whole volume.
  support::process::Options lsof;
  lsof.executable = "/usr/bin/lsof";
  // -nP turns off host and port name lookups, and -Fpc0 asks for process id and command with NUL
  // endings. The -- keeps the path from being read as an option.
  lsof.arguments = {"-nP", "-Fpc0", "--", (dir / "open file").string()};
  const auto ran = support::process::run(lsof, std::chrono::seconds(10), processes::kOutputLimit);
  ASSERT_TRUE(ran.has_value());
  ASSERT_EQ(ran->status.code, 0) << ran->stderr_text;
  const auto found = processes::holders(ran->stdout_text);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().pid, static_cast<std::uint32_t>(child->pid()));
  EXPECT_EQ(found->front().name, "sleep");
}

}  // namespace
}  // namespace workspace_test
