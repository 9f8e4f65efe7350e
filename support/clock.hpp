// The injectable clock: deadlines, leases and back-offs read time from a Clock
// so that tests move it by hand instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace support {

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // The system uptime: does not count while the machine sleeps.
  virtual Monotonic now() const = 0;
  virtual Wall wall_now() const = 0;
  // Time since boot that keeps counting while the machine sleeps
  // (CLOCK_BOOTTIME). Defaults to now() for clocks that know no sleep.
  virtual std::chrono::nanoseconds continuous() const { return now().time_since_epoch(); }

  // The process-wide real clock.
  static std::shared_ptr<Clock> system();
};

// A clock that moves only when told to. Safe to read from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Wall wall_start = Wall{std::chrono::seconds{1'700'000'000}}) : wall_start_(wall_start) {}

  Monotonic now() const override { return Monotonic{elapsed()}; }
  Wall wall_now() const override { return wall_start_ + std::chrono::duration_cast<Wall::duration>(elapsed()); }
  std::chrono::nanoseconds continuous() const override {
    return elapsed() + std::chrono::nanoseconds{slept_ns_.load()};
  }
  void advance(std::chrono::nanoseconds by) { elapsed_ns_.fetch_add(by.count()); }
  // The machine sleeps for `by`: only the continuous reading moves.
  void sleep(std::chrono::nanoseconds by) { slept_ns_.fetch_add(by.count()); }

 private:
  std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds{elapsed_ns_.load()}; }
  Wall wall_start_;
  std::atomic<long long> elapsed_ns_{0};
  std::atomic<long long> slept_ns_{0};
};

}  // namespace support
