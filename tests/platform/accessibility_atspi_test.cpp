// The AT-SPI facility in a process without a session bus: it says why it
// cannot read trees and refuses every call as disabled, without starting a
// bus of its own. (Reading real trees is tested under Xvfb with a private bus,
// in tests/window_system.)
#include <gtest/gtest.h>

#include "platform/accessibility/accessibility_atspi.hpp"
#include "tests/harness/scoped_env.hpp"

namespace {

namespace ax = platform::accessibility;
using namespace std::chrono_literals;

TEST(AtspiAccessibility, WithoutASessionBusEveryCallIsRefusedAsDisabled) {
  for (const char* address : {static_cast<const char*>(nullptr), ""}) {
    std::optional<test_support::ScopedEnv> bus;
    if (address == nullptr)
      bus.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    else
      bus.emplace("DBUS_SESSION_BUS_ADDRESS", std::string(address));
    auto clock = std::make_shared<support::ManualClock>();
    ax::AtspiAccessibility facility(clock);
    const auto deadline = clock->now() + 1s;

    const auto available = facility.available();
    ASSERT_FALSE(available);
    EXPECT_EQ(available.error(), "Accessibility needs the desktop session's bus, and this process has none");
    EXPECT_FALSE(facility.trusted());
    EXPECT_EQ(facility.application(::getpid()), std::nullopt);
    EXPECT_EQ(facility.attribute(1, ax::kRole, deadline), std::unexpected(ax::kApiDisabled));
    EXPECT_EQ(facility.values(1, ax::kChildren, 0, 64, deadline), std::unexpected(ax::kApiDisabled));
    EXPECT_EQ(facility.perform(1, "AXPress", deadline), ax::kApiDisabled);
    EXPECT_EQ(facility.set_value(1, ax::kValue, "text", deadline), ax::kApiDisabled);
    EXPECT_EQ(facility.observer(::getpid()), std::unexpected(ax::kApiDisabled));
    EXPECT_FALSE(facility.is_element(1));
  }
}

}  // namespace
