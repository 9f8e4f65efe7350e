// Work for the helper's main thread: steps posted from any thread, and
// repeating timers started and stopped on the main thread. In the helper the
// scheduler is the default GLib main context the main loop runs; a test uses
// ManualScheduler, which runs what was posted and fires its timers only when
// told to, on the thread that made it, by a manual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/clock.hpp"

namespace computer_use_helper::main_scheduler {

class MainScheduler {
 public:
  using TimerId = std::uint64_t;
  virtual ~MainScheduler() = default;

  // Runs the step on the main thread later, without waiting. Any thread.
  virtual void post(std::function<void()> step) = 0;
  // Whether the calling thread is the main thread.
  virtual bool on_main() = 0;
  // Main thread: calls `tick` every `interval` (give or take `tolerance`)
  // until cancelled.
  virtual TimerId repeat(std::chrono::milliseconds interval, std::chrono::milliseconds tolerance,
                         std::function<void()> tick) = 0;
  // Main thread: stops the timer; an unknown or cancelled id does nothing.
  virtual void cancel(TimerId timer) = 0;
};

// The default GLib main context (the helper's main loop).
std::shared_ptr<MainScheduler> glib_scheduler();

// Steps and timers run by hand on the thread that made the scheduler.
class ManualScheduler final : public MainScheduler {
 public:
  explicit ManualScheduler(std::shared_ptr<support::ManualClock> clock);

  void post(std::function<void()> step) override;
  bool on_main() override { return std::this_thread::get_id() == main_; }
  TimerId repeat(std::chrono::milliseconds interval, std::chrono::milliseconds tolerance,
                 std::function<void()> tick) override;
  void cancel(TimerId timer) override;

  // Runs the posted steps, also those they post, until none is left.
  void run_posted();
  // How many posted steps wait to run.
  std::size_t pending() const;
  // Moves the clock on by `by`, stopping at every timer's due time to fire it
  // (earliest first) and running the posted steps at each stop.
  void advance(std::chrono::nanoseconds by);
  std::size_t timers() const;

 private:
  struct Timer {
    std::chrono::nanoseconds interval;
    support::Clock::Monotonic due;
    std::function<void()> tick;
  };

  std::shared_ptr<support::ManualClock> clock_;
  std::thread::id main_;
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
  std::map<TimerId, Timer> timers_;
  TimerId next_ = 1;
};

}  // namespace computer_use_helper::main_scheduler
