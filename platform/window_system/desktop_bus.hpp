// What the desktop's buses say of this process's desktop, kept and followed:
// the login manager's session (org.freedesktop.login1 on the system bus) and
// whether the accessibility bus answers.
//
// A watch owns one owner thread (support/owner_thread) that runs a GLib main
// context of its own, and on it one connection per bus, kept from the first
// question on. An answer comes from the kept state while the bus's change
// signals are followed, and is asked for again, over the kept connection, on
// the first read, after a change signal that does not carry the new value,
// after the connection was lost (the next read connects again), and on every
// read while the signals could not be subscribed:
// - the session: PropertiesChanged of the session, its user and the seats,
//   SessionNew and SessionRemoved of the manager, and the login manager's name
//   changing owner;
// - the accessibility bus: its connection closing, and org.a11y.Bus changing
//   owner on the session bus. Only "it answers" is kept; a bus that did not
//   answer is asked again at the next read.
// Every bus call has a time limit and starts no service, and no address that
// would launch a bus is connected to (platform/glib/bus); no question waits
// longer than the watch's limit on the watch's clock, and a late answer is
// dropped.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/clock.hpp"

namespace platform::window_system {

// What logind says of a session; `found` false when there is none.
struct LogindSession {
  bool found = false;
  std::optional<bool> active;
  std::optional<bool> locked;
  std::optional<std::string> type;
  bool operator==(const LogindSession&) const = default;
};

namespace desktop_bus {

struct Options {
  // The system bus; default: $DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
  std::optional<std::string> system_bus;
  // The longest a question waits for its answer.
  std::chrono::milliseconds limit{2000};
  // Times the questions and the connects; default: the system clock.
  std::shared_ptr<support::Clock> clock = nullptr;
};

class Watch {
 public:
  explicit Watch(Options options = {});
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // This process's session (GetSessionByPID), else the user's display
  // session; not found when the login manager does not answer in time.
  LogindSession session();

  // Whether the accessibility bus ($AT_SPI_BUS_ADDRESS, else the address the
  // session bus's org.a11y.Bus gives) answers a ping.
  bool accessibility_answers();

 private:
  struct Owner;
  std::unique_ptr<Owner> owner_;
};

}  // namespace desktop_bus
}  // namespace platform::window_system
