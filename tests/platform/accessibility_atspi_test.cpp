// The AT-SPI facility in a process without a session bus: it says why it
// cannot read trees and refuses every call as disabled, without starting a
// bus of its own; and a session bus that comes after the facility's first
// use, whose accessibility bus it finds at the next use. (Reading real trees
// is tested under Xvfb with a private bus, in tests/window_system, and on
// GTK's main loop in tests/platform/atspi_main_loop.) The process's one
// facility is made for the main loop only when that is claimed first.
#include <gtest/gtest.h>

#include "platform/accessibility/accessibility_atspi.hpp"
#include "platform/accessibility/accessibility_linux.hpp"
#include "tests/harness/daemon.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/session_bus.hpp"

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
    const ax::Element element;

    const auto available = facility.available();
    ASSERT_FALSE(available);
    EXPECT_EQ(available.error(), "Accessibility needs the desktop session's bus, and this process has none");
    EXPECT_FALSE(facility.trusted());
    EXPECT_EQ(facility.application(::getpid()), std::nullopt);
    EXPECT_EQ(facility.attribute(element, ax::kRole, deadline), std::unexpected(ax::kApiDisabled));
    EXPECT_EQ(facility.values(element, ax::kChildren, 0, 64, deadline), std::unexpected(ax::kApiDisabled));
    EXPECT_EQ(facility.perform(element, "AXPress", deadline), std::unexpected(ax::kApiDisabled));
    EXPECT_EQ(facility.set_value(element, ax::kValue, "text", deadline), std::unexpected(ax::kApiDisabled));
    EXPECT_EQ(facility.observer(::getpid()), std::unexpected(ax::kApiDisabled));
    EXPECT_FALSE(facility.is_element(element));
  }
}

TEST(AtspiAccessibility, ABusThatComesAfterTheFirstUseIsFoundAtTheNextOne) {
  const auto daemon = test_support::find_dbus_daemon();
  if (!daemon) GTEST_SKIP() << "no dbus-daemon on PATH (Debian package dbus-daemon)";
  // The session bus's address is set before anything listens there; the
  // accessibility bus is found through it alone.
  test_support::ScratchDir folder;
  const std::string address = "unix:path=" + (folder / "bus").string();
  test_support::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", address);
  test_support::ScopedEnv accessibility_bus("AT_SPI_BUS_ADDRESS", std::nullopt);
  test_support::ScopedEnv display("DISPLAY", std::nullopt);
  auto clock = std::make_shared<support::ManualClock>();
  ax::AtspiAccessibility facility(clock);

  const auto before = facility.available();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "The desktop's accessibility bus cannot be reached");
  EXPECT_FALSE(facility.trusted());
  EXPECT_EQ(facility.perform(ax::Element{}, "AXPress", clock->now() + 1s), std::unexpected(ax::kApiDisabled));

  support::process::Options options;
  options.executable = *daemon;
  auto environment = test_support::environment_with_own_runtime_folder();
  ASSERT_TRUE(environment) << environment.error();
  options.environment = std::move(*environment);
  options.stdout_ = support::process::Stdio::null;
  options.stderr_ = support::process::Stdio::null;
  const auto started = test_support::start_daemon(
      std::move(options),
      [&](int fd) {
        return std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=" + address,
                                        "--print-address=" + std::to_string(fd)};
      },
      4096, "dbus-daemon gave no address");
  ASSERT_TRUE(started) << started.error();

  const auto after = facility.available();
  EXPECT_TRUE(after) << after.error();
  EXPECT_TRUE(facility.trusted());
}

}  // namespace

// The process's one facility is made once: for the main loop when that is
// claimed first (each test in a process of its own, tests/CMakeLists.txt),
// and a claim after a facility with a thread of its own was handed out is
// refused, that facility kept.
TEST(AtspiProcessFacility, TheMainLoopsClaimMadeFirstMakesTheFacilityHandedOut) {
  ASSERT_TRUE(ax::use_main_loop());
  const auto made = ax::linux_accessibility();
  EXPECT_TRUE(ax::use_main_loop());
  EXPECT_EQ(ax::linux_accessibility(), made);
}

TEST(AtspiProcessFacility, TheMainLoopsClaimIsRefusedOnceAThreadOfItsOwnWasMade) {
  const auto made = ax::linux_accessibility();
  EXPECT_EQ(ax::use_main_loop(),
            support::Status(support::fail(
                "the accessibility facility was made on a thread of its own before the main loop took libatspi")));
  EXPECT_EQ(ax::linux_accessibility(), made);
}
