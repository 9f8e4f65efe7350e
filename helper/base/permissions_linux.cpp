// The desktop session's answers: an X image for Screen Recording, the
// accessibility bus for Accessibility. Nothing here starts a program: bus
// addresses that would launch one ("autolaunch:", platform/glib/bus) and D-Bus
// activation are refused, and every wait has a time limit.
#include "helper/base/permissions.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "platform/glib/bus.hpp"
#include "platform/glib/glib.hpp"
#include "platform/window_system/x11_desktop.hpp"
#include "support/clock.hpp"

namespace computer_use_helper::permissions {

namespace {

constexpr auto kConnectLimit = std::chrono::milliseconds(1000);
constexpr auto kCallLimit = std::chrono::milliseconds(500);

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// An image of the X display (DISPLAY) can be read.
bool display_readable() {
  const auto name = variable("DISPLAY");
  return name && platform::window_system::x11::DesktopConnection(*name).image_readable();
}

namespace glib = platform::glib;

glib::Object<GDBusConnection> connect_bus(const std::string& address) {
  const auto& clock = *support::Clock::system();
  return glib::bus::connect(address, clock, clock.now() + kConnectLimit);
}

void close_bus(GDBusConnection* connection) {
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
}

bool accessibility_bus_answers() {
  // A session bus connected for the question alone.
  glib::Object<GDBusConnection> session;
  const auto address = glib::bus::accessibility_address(
      [&]() -> GDBusConnection* {
        const auto session_address = glib::bus::address_in_environment("DBUS_SESSION_BUS_ADDRESS");
        if (session_address) session = connect_bus(*session_address);
        return session.get();
      },
      kCallLimit);
  if (session) close_bus(session.get());
  if (!address) return false;
  auto bus = connect_bus(address->address);
  if (!bus) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(kCallLimit.count()), nullptr, &error);
  close_bus(bus.get());
  const glib::Error failure(error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// Screen Recording is probed once and kept. Accessibility is asked again,
// by the rule the application's accessibility facility connects by: while it
// is not granted, every call probes again, so an accessibility bus that
// starts after the helper is found at the next call; calls that come during
// a probe take its answer. Once granted, it is kept until a request probes
// again.
class DesktopPermissions final : public Permissions {
 public:
  bool granted(PermissionKind kind) override {
    if (kind == PermissionKind::accessibility) return probe_accessibility(false);
    std::lock_guard hold(lock_);
    if (!screen_recording_) screen_recording_ = display_readable();
    return *screen_recording_;
  }
  void request(PermissionKind kind) override {
    if (kind == PermissionKind::accessibility) {
      (void)probe_accessibility(true);
      return;
    }
    const bool found = display_readable();
    std::lock_guard hold(lock_);
    screen_recording_ = found;
  }

 private:
  // The accessibility answer: the kept grant, else (or when `again`) a probe,
  // or the answer of the one under way.
  bool probe_accessibility(bool again) {
    std::unique_lock hold(lock_);
    if (accessibility_ && !again) return true;
    if (probing_) {
      const auto round = rounds_;
      probed_.wait(hold, [&] { return rounds_ != round; });
      return accessibility_;
    }
    probing_ = true;
    hold.unlock();
    const bool found = accessibility_bus_answers();
    hold.lock();
    accessibility_ = found;
    probing_ = false;
    ++rounds_;
    probed_.notify_all();
    return found;
  }

  std::mutex lock_;
  std::condition_variable probed_;
  std::optional<bool> screen_recording_;
  bool accessibility_ = false;
  bool probing_ = false;
  std::uint64_t rounds_ = 0;  // probes of accessibility ended
};

}  // namespace

std::unique_ptr<Permissions> make_desktop_permissions() { return std::make_unique<DesktopPermissions>(); }

}  // namespace computer_use_helper::permissions
