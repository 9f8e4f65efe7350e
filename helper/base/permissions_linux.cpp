// The desktop session's answers: an X image for Screen Recording, the
// accessibility bus for Accessibility. Nothing here starts a program: bus
// addresses that would launch one ("autolaunch:") and D-Bus activation are
// refused, and every wait has a time limit.
#include "helper/base/permissions.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "platform/glib/glib.hpp"
#include "platform/window_system/x11_desktop.hpp"

namespace computer_use_helper::permissions {

namespace {

constexpr auto kConnectLimit = std::chrono::milliseconds(1000);
constexpr int kCallLimitMs = 500;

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

// A cancellable that cancels itself when the time limit passes.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock hold(lock_);
      if (!done_.wait_for(hold, limit, [this] { return finished_; })) g_cancellable_cancel(cancellable_.get());
    });
  }
  ~Deadline() {
    {
      std::lock_guard hold(lock_);
      finished_ = true;
    }
    done_.notify_one();
    watcher_.join();
  }
  GCancellable* get() const { return cancellable_.get(); }

 private:
  glib::Object<GCancellable> cancellable_;
  std::mutex lock_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread watcher_;
};

bool usable_address(const std::string& address) {
  return g_dbus_is_supported_address(address.c_str(), nullptr) && address.rfind("autolaunch:", 0) != 0 &&
         address.find(";autolaunch:") == std::string::npos;
}

glib::Object<GDBusConnection> connect_bus(const std::string& address) {
  if (!usable_address(address)) return nullptr;
  Deadline deadline(kConnectLimit);
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, deadline.get(), &error);
  const glib::Error failure(error);
  return glib::Object<GDBusConnection>(connection);
}

void close_bus(GDBusConnection* connection) {
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
}

std::optional<std::string> accessibility_bus_address() {
  if (auto address = variable("AT_SPI_BUS_ADDRESS")) return address;
  const auto session_address = variable("DBUS_SESSION_BUS_ADDRESS");
  if (!session_address) return std::nullopt;
  auto session = connect_bus(*session_address);
  if (!session) return std::nullopt;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, nullptr, &error);
  close_bus(session.get());
  const glib::Error failure(error);
  if (reply == nullptr) return std::nullopt;
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  std::optional<std::string> address;
  if (text != nullptr && *text != '\0') address = std::string(text);
  g_variant_unref(reply);
  return address;
}

bool accessibility_bus_answers() {
  const auto address = accessibility_bus_address();
  if (!address) return false;
  auto bus = connect_bus(*address);
  if (!bus) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, nullptr, &error);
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
