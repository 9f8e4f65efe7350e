// The pet log in the application's log folder on the manual clock: the line,
// the file's mode, the rate limit per kind, the rotation at exactly 65,536
// bytes, and the standard-error line when the folder cannot be made or the
// log is a link (whose target stays untouched) or a pipe.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "src/pet/companion_window.hpp"
#include "tests/harness/pipe_trap.hpp"
#include "tests/pet/pet_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pet = companion_window;
using Event = companion_window::diagnostics::Event;
using pet_test::PetCommands;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class PetLog : public PetCommands {
 public:
  fs::path folder() { return app().dirs().app_log; }
  fs::path current() { return folder() / "orvella-desktop-pet.log"; }
  fs::path previous() { return folder() / "orvella-desktop-pet.previous.log"; }
  // The line an event gives now with all four flags false.
  std::string line(const char* event) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wall_now().time_since_epoch());
    return std::to_string(ms.count()) + " pid=" + std::to_string(::getpid()) + " event=" + event +
           " lease=false payload=false voice=false expanded=false\n";
  }
  void log(Event event) { pet::diagnostic(app(), event); }
};

TEST_F(PetLog, LineFormatFlagsAndMode) {
  fs::remove_all(folder());
  clock_->advance(1'234ms);
  const auto expected = line("SyncLease");
  log(Event::SyncLease);
  EXPECT_EQ(read_file(current()), expected);
  struct stat info {};
  ASSERT_EQ(::stat(current().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // The flags are the state's at the moment of the event (a clear logs first).
  const auto lease = claim();
  ASSERT_EQ(outcome(sync(lease)), "");
  fs::remove(current());
  ASSERT_EQ(outcome(main_page().call("companion_window_hide", {{"lease", lease}})), "");
  const auto text = read_file(current());
  EXPECT_NE(text.find(" event=RendererHide lease=true payload=true voice=false expanded=false\n"), std::string::npos)
      << text;
}

TEST_F(PetLog, OneLinePerKindInFiveSeconds) {
  fs::remove_all(folder());
  log(Event::SyncLease);
  log(Event::SyncCaller);  // its own limit
  clock_->advance(1s);
  log(Event::SyncLease);
  clock_->advance(3'999ms);  // 4.999 s after the first
  log(Event::SyncLease);
  clock_->advance(1ms);  // 5 s
  log(Event::SyncLease);
  const auto text = read_file(current());
  std::size_t lease_lines = 0;
  for (std::size_t at = text.find("event=SyncLease"); at != std::string::npos; at = text.find("event=SyncLease", at + 1))
    ++lease_lines;
  EXPECT_EQ(lease_lines, 2u);
  EXPECT_NE(text.find("event=SyncCaller"), std::string::npos);
}

TEST_F(PetLog, RotatesAtExactly65536Bytes) {
  fs::create_directories(folder());
  const auto next = line("Shown");
  {
    std::ofstream out(current(), std::ios::binary);
    out << std::string(pet::kPetLogLimit - next.size(), 'x');
  }
  log(Event::Shown);
  EXPECT_EQ(fs::file_size(current()), pet::kPetLogLimit);
  EXPECT_FALSE(fs::exists(previous()));

  {
    std::ofstream out(current(), std::ios::binary | std::ios::trunc);
    out << std::string(pet::kPetLogLimit - next.size() + 1, 'y');
  }
  clock_->advance(5s);
  const auto again = line("Shown");
  log(Event::Shown);
  EXPECT_EQ(read_file(current()), again);
  EXPECT_EQ(fs::file_size(previous()), pet::kPetLogLimit - next.size() + 1);
}

TEST_F(PetLog, WriteFailuresReachStandardErrorOnce) {
  // The log folder cannot be made: a file stands in its place.
  fs::remove_all(folder());
  std::ofstream(folder()) << "not a folder";
  ::testing::internal::CaptureStderr();
  log(Event::WatchFailed);
  log(Event::WatchFailed);  // within 5 s: dropped before any file work
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Desktop pet diagnostic write failed: WatchFailed\n");
  fs::remove(folder());
}

TEST_F(PetLog, ALinkedLogIsRefusedAndItsTargetUntouched) {
  fs::create_directories(folder());
  const auto target = folder().parent_path() / "elsewhere.txt";
  std::ofstream(target) << "keep";
  fs::remove(current());
  fs::create_symlink(target, current());
  ::testing::internal::CaptureStderr();
  log(Event::Claimed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Desktop pet diagnostic write failed: Claimed\n");
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_TRUE(fs::is_symlink(current()));
}

// A pipe nobody reads in the log's place is refused at its open, which never
// waits for a reader: the claim that logs is answered and the line is lost.
TEST_F(PetLog, APipeInTheLogsPlaceIsRefusedWithoutWaiting) {
  fs::create_directories(folder());
  fs::remove(current());
  test_support::PipeTrap trap(current());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(claim().empty());
  const auto printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Desktop pet diagnostic write failed: Claimed\n"), std::string::npos) << printed;
  EXPECT_FALSE(fs::exists(previous()));
}

}  // namespace
