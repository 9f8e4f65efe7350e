// The desktop session's answers: an X image for Screen Recording, the
// accessibility bus for Accessibility. Nothing here starts a program: bus
// addresses that would launch one ("autolaunch:") and D-Bus activation are
// refused, and every wait has a time limit.
#include "helper/base/permissions.hpp"

#include <chrono>
#include <condition_variable>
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

bool probe(PermissionKind kind) {
  return kind == PermissionKind::screen_recording ? display_readable() : accessibility_bus_answers();
}

class DesktopPermissions final : public Permissions {
 public:
  bool granted(PermissionKind kind) override {
    std::lock_guard hold(lock_);
    auto& known = slot(kind);
    if (!known) known = probe(kind);
    return *known;
  }
  void request(PermissionKind kind) override {
    const bool found = probe(kind);
    std::lock_guard hold(lock_);
    slot(kind) = found;
  }

 private:
  std::optional<bool>& slot(PermissionKind kind) {
    return kind == PermissionKind::screen_recording ? screen_recording_ : accessibility_;
  }
  std::mutex lock_;
  std::optional<bool> screen_recording_;
  std::optional<bool> accessibility_;
};

}  // namespace

std::unique_ptr<Permissions> make_desktop_permissions() { return std::make_unique<DesktopPermissions>(); }

}  // namespace computer_use_helper::permissions
