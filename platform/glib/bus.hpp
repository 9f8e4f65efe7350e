// The desktop's D-Bus buses as every GLib user of platform/ and the helper
// reaches them: which addresses may be connected to, one connect bounded by a
// deadline on the injectable clock, and where the accessibility bus is.
//
// Nothing here starts a program: an address that would launch a bus (any
// "autolaunch:" entry of its semicolon-separated list) is refused, and the
// accessibility bus's address is asked for without D-Bus activation.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/glib/glib.hpp"
#include "support/clock.hpp"

namespace platform::glib::bus {

// Whether GDBus can connect to `address` without starting a program: a
// supported, non-empty address none of whose entries is of the autolaunch
// transport.
bool usable_address(std::string_view address);

// A connection to the message bus at `address` (authenticated, registered with
// Hello), or none: an address that is not usable, a bus that refused, or one
// that had not answered when `clock` read `deadline`. The wait is on `clock`;
// at the deadline the attempt is cancelled and its end awaited, so nothing of
// it runs on after the return. The connection's own signals ("closed", and the
// subscriptions made on it later) are heard in the calling thread's default
// main context, as with GDBus's own connect; it never ends the process when it
// closes.
Object<GDBusConnection> connect(const std::string& address, const support::Clock& clock,
                                support::Clock::Monotonic deadline);

// The address an environment variable names; none when unset or empty.
std::optional<std::string> address_in_environment(const char* variable);

struct AccessibilityAddress {
  std::string address;
  bool from_environment = false;  // $AT_SPI_BUS_ADDRESS named it
};

// Where the accessibility bus is: $AT_SPI_BUS_ADDRESS when set, else what
// org.a11y.Bus on the session bus answers to GetAddress within `call_limit`
// (never started for the question). `session_bus` gives the session bus
// connection to ask over, or null when there is none; it is called only when
// the environment names no accessibility bus. None when neither answers.
std::optional<AccessibilityAddress> accessibility_address(const std::function<GDBusConnection*()>& session_bus,
                                                          std::chrono::milliseconds call_limit);

}  // namespace platform::glib::bus
