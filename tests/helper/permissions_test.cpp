// The desktop's Accessibility answer when the accessibility bus starts after
// the helper: not granted while there is none, granted at the next call once
// it answers, with no request and no restart. The bus is named either by
// AT_SPI_BUS_ADDRESS or by the session bus's org.a11y.Bus, and both buses are
// private ones that the test starts late.
#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/base/permissions.hpp"
#include "tests/harness/daemon.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/session_bus.hpp"

namespace {

namespace permissions = computer_use_helper::permissions;

// Starts a bus of dbus-daemon's session kind listening at `address`.
support::Status start_bus(const std::filesystem::path& daemon, const std::string& address) {
  support::process::Options options;
  options.executable = daemon;
  auto environment = test_support::environment_with_own_runtime_folder();
  if (!environment) return support::fail(environment.error());
  options.environment = std::move(*environment);
  options.stdout_ = support::process::Stdio::null;
  options.stderr_ = support::process::Stdio::null;
  auto started = test_support::start_daemon(
      std::move(options),
      [&](int fd) {
        return std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=" + address,
                                        "--print-address=" + std::to_string(fd)};
      },
      4096, "dbus-daemon gave no address");
  if (!started) return support::fail(started.error());
  return support::ok();
}

// Asks the session bus at `address` for its accessibility bus, starting it
// there as a desktop's first accessible application does.
support::Status start_accessibility_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* session = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (session == nullptr) {
    std::string why = error->message;
    g_error_free(error);
    return support::fail("the session bus did not take a connection: " + why);
  }
  GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 60'000,
                                                nullptr, &error);
  g_object_unref(session);
  if (reply == nullptr) {
    std::string why = error->message;
    g_error_free(error);
    return support::fail("the session bus started no accessibility bus: " + why);
  }
  g_variant_unref(reply);
  return support::ok();
}

TEST(DesktopPermissions, AccessibilityTurnsGrantedOnceTheBusStartsLate) {
  const auto daemon = test_support::find_dbus_daemon();
  if (!daemon) GTEST_SKIP() << "no dbus-daemon on PATH (Debian package dbus-daemon)";
  for (const bool through_session : {false, true}) {
    SCOPED_TRACE(through_session ? "the session bus names the accessibility bus" : "AT_SPI_BUS_ADDRESS names it");
    test_support::ScratchDir folder;
    const std::string address = "unix:path=" + (folder / "bus").string();
    std::optional<test_support::ScopedEnv> named;
    std::optional<test_support::ScopedEnv> session;
    if (through_session) {
      named.emplace("AT_SPI_BUS_ADDRESS", std::nullopt);
      session.emplace("DBUS_SESSION_BUS_ADDRESS", address);
    } else {
      named.emplace("AT_SPI_BUS_ADDRESS", address);
      session.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    }
    test_support::ScopedEnv display("DISPLAY", std::nullopt);
    auto desktop = permissions::make_desktop_permissions();

    EXPECT_FALSE(desktop->granted(permissions::PermissionKind::accessibility));
    EXPECT_FALSE(desktop->granted(permissions::PermissionKind::accessibility));

    const auto bus = start_bus(*daemon, address);
    ASSERT_TRUE(bus) << bus.error();
    if (through_session) {
      EXPECT_FALSE(desktop->granted(permissions::PermissionKind::accessibility))
          << "granted while the session bus had no accessibility bus";
      const auto accessibility = start_accessibility_bus(address);
      ASSERT_TRUE(accessibility) << accessibility.error();
    }
    EXPECT_TRUE(desktop->granted(permissions::PermissionKind::accessibility));
    EXPECT_FALSE(desktop->granted(permissions::PermissionKind::screen_recording));
  }
}

}  // namespace
