// The clocks' readings: the continuous reading keeps counting while the
// machine sleeps, the uptime does not.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>

#include "support/clock.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Clock, TheSystemsContinuousReadingIsTheBootTime) {
  const auto clock = support::Clock::system();
  timespec before{};
  ::clock_gettime(CLOCK_BOOTTIME, &before);
  const auto continuous = clock->continuous();
  timespec after{};
  ::clock_gettime(CLOCK_BOOTTIME, &after);
  const auto of = [](const timespec& at) { return std::chrono::seconds{at.tv_sec} + std::chrono::nanoseconds{at.tv_nsec}; };
  EXPECT_GE(continuous, of(before));
  EXPECT_LE(continuous, of(after));
  // Boot time includes every sleep: never behind the uptime.
  const auto uptime = clock->now().time_since_epoch();
  EXPECT_GE(clock->continuous(), uptime);
}

TEST(Clock, AManualSleepMovesOnlyTheContinuousReading) {
  support::ManualClock clock;
  clock.advance(5s);
  clock.sleep(60s);
  EXPECT_EQ(clock.now().time_since_epoch(), 5s);
  EXPECT_EQ(clock.wall_now(), support::Clock::Wall{std::chrono::seconds{1'700'000'005}});
  EXPECT_EQ(clock.continuous(), 65s);
}

}  // namespace
