/*
 * Reads the machine's monotonic, wall and boot-time clocks through one stateless object that the
 * whole process shares.
 */
#include "support/clock.hpp"

#include <time.h>

namespace support {
namespace {
class SystemClock final : public Clock {
 public:
  Monotonic now() const override { return std::chrono::steady_clock::now(); }
  Wall wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::nanoseconds continuous() const override {
    timespec at{};
    ::clock_gettime(CLOCK_BOOTTIME, &at);
    return std::chrono::seconds{at.tv_sec} + std::chrono::nanoseconds{at.tv_nsec};
  }
};
}  // namespace

std::shared_ptr<Clock> Clock::system() {
  // Built on the first call; the language runs this initialisation once even when threads race
  // here.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}
}  // namespace support
