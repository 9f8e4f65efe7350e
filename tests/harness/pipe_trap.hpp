// A named pipe planted where a program expects one of its files, with nobody
// at its other end: an open that waits for the other end would wait for ever.
// So that a test of such a path fails by its own bound rather than hanging the
// suite, the trap opens the other end itself once `release_after` has passed
// (and keeps doing so until it is destroyed), and once more as it is destroyed,
// before it removes the pipe: a waiting open then goes on, a reader finding the
// pipe empty. Give it a bound longer than the waits of the test, so that the
// test's own wait is what fails.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace test_support {

class PipeTrap {
 public:
  explicit PipeTrap(std::filesystem::path path, std::chrono::milliseconds release_after = std::chrono::seconds(15))
      : path_(std::move(path)) {
    std::error_code ignored;
    std::filesystem::create_directories(path_.parent_path(), ignored);
    planted_ = ::mkfifo(path_.c_str(), 0600) == 0;
    EXPECT_TRUE(planted_) << "no named pipe at " << path_;
    if (!planted_) return;
    watch_ = std::thread([this, release_after] {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, release_after, [this] { return done_; })) return;
      sprung_ = true;
      while (!changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return done_; })) release();
    });
  }
  PipeTrap(const PipeTrap&) = delete;
  PipeTrap& operator=(const PipeTrap&) = delete;
  ~PipeTrap() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (watch_.joinable()) watch_.join();
    if (!planted_) return;
    release();
    ::unlink(path_.c_str());
  }

  const std::filesystem::path& path() const { return path_; }
  // Whether the bound passed and the trap had to open the other end.
  bool sprung() const { return sprung_; }

 private:
  // Both ends at once (Linux opens a pipe for reading and writing without
  // waiting): whoever waits at the open goes on.
  void release() const {
    const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

  std::filesystem::path path_;
  bool planted_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::atomic<bool> sprung_ = false;
  std::thread watch_;
};

// What a test may put at a file's path in place of the regular file a
// program reads there.
enum class Planted { pipe, link_to_pipe, link_to_file, folder };
inline constexpr Planted kPlanted[] = {Planted::pipe, Planted::link_to_pipe, Planted::link_to_file, Planted::folder};

inline const char* planted_name(Planted planted) {
  switch (planted) {
    case Planted::pipe:
      return "a named pipe nobody writes to";
    case Planted::link_to_pipe:
      return "a link to such a pipe";
    case Planted::link_to_file:
      return "a link to a file holding valid bytes";
    case Planted::folder:
      return "a folder";
  }
  return "?";
}

// Makes `planted` at `at` (whose folder is made when missing); a pipe goes
// into `trap`, a link's target (beside `at`) holds `bytes`.
inline void plant(Planted planted, const std::filesystem::path& at, std::string_view bytes,
                  std::optional<PipeTrap>& trap) {
  namespace fs = std::filesystem;
  fs::create_directories(at.parent_path());
  const auto target = at.parent_path() / (at.filename().string() + ".target");
  switch (planted) {
    case Planted::pipe:
      trap.emplace(at);
      break;
    case Planted::link_to_pipe:
      trap.emplace(target);
      fs::create_symlink(target, at);
      break;
    case Planted::link_to_file:
      std::ofstream(target, std::ios::binary) << bytes;
      fs::create_symlink(target, at);
      break;
    case Planted::folder:
      fs::create_directory(at);
      break;
  }
}

}  // namespace test_support
