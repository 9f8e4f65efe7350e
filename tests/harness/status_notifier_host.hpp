// The desktop's side of status items, standing in for a panel: the watcher
// ("org.kde.StatusNotifierWatcher") that records every item's registration,
// and a host that reads an item's properties and its dbusmenu layout and sends
// clicks, on a session bus of the test's own (session_bus_of_run_session).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "tests/harness/waits.hpp"

namespace test_support {

// The address of a session bus that `dbus-run-session` runs for this process,
// started on the first call and named in DBUS_SESSION_BUS_ADDRESS; it ends
// when the process does (its stdin closes). Call it before anything in the
// process talks to the session bus.
support::Result<std::string> session_bus_of_run_session();

// One entry of an item's menu as a host reads it ("type" is "standard" or
// "separator"; the label is as sent, access-key marks included).
struct MenuNode {
  std::int32_t id = 0;
  std::string type = "standard";
  std::string label;
  bool enabled = true;
  std::size_t icon_bytes = 0;
  std::string children_display;
  std::vector<MenuNode> children;
};

struct Pixmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> argb;  // ARGB32, network byte order
};

struct ToolTip {
  std::string icon_name;
  std::string title;
  std::string description;
};

class StatusNotifierStandIn {
 public:
  // Takes the watcher's name on the session bus at `address`; with `host`, a
  // host has registered with it from the start.
  static support::Result<std::unique_ptr<StatusNotifierStandIn>> start(const std::string& address, bool host);
  // Leaves the bus: for the items, the watcher vanishes.
  ~StatusNotifierStandIn();
  StatusNotifierStandIn(const StatusNotifierStandIn&) = delete;
  StatusNotifierStandIn& operator=(const StatusNotifierStandIn&) = delete;

  // Every RegisterStatusNotifierItem call's argument, in order.
  std::vector<std::string> registrations() const;
  // Waits (at most `limit`) until `count` registrations arrived.
  bool wait_for_registrations(std::size_t count, std::chrono::milliseconds limit = waits::bound()) const;
  // A host registers, or the last one leaves (with the watcher's signals).
  void set_host(bool host);
  // How often an item asked whether a host is registered.
  int host_reads() const;
  // How often the items sent `signal` (NewToolTip, NewTitle, LayoutUpdated, …).
  int signals(const std::string& signal) const;

  // The last registered item's properties, read as a host reads them.
  support::Result<std::string> string_property(const std::string& name) const;
  support::Result<bool> bool_property(const std::string& name) const;
  support::Result<std::vector<Pixmap>> icon_pixmap() const;
  support::Result<ToolTip> tooltip() const;
  // The item's whole menu (the root's children).
  support::Result<std::vector<MenuNode>> layout() const;
  // A click on the menu entry `id`, as a host sends it.
  support::Status click(std::int32_t id) const;

  struct Bus;

 private:
  explicit StatusNotifierStandIn(std::unique_ptr<Bus> bus);
  std::unique_ptr<Bus> bus_;
};

// The first entry (depth first) whose label is `label`, or null.
const MenuNode* find_entry(const std::vector<MenuNode>& menu, const std::string& label);

}  // namespace test_support
