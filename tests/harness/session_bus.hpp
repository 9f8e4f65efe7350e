// A D-Bus session bus of the test process's own, for tests of the desktop's
// accessibility: the accessibility bus is started on it on demand (D-Bus
// activation of at-spi2-core's launcher), as a desktop session does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace test_support {

// This process's environment with XDG_RUNTIME_DIR naming a new folder of its
// own (removed when the process ends): a bus started with it, and what the bus
// starts on demand, keep their sockets apart from other test processes'.
// Call it from the main thread.
support::Result<std::vector<std::string>> environment_with_own_runtime_folder();

// The dbus-daemon program on PATH, if any.
std::optional<std::filesystem::path> find_dbus_daemon();

// The address of a session bus started on the first call and shared by every
// later call in this process; the first call also names it in this process's
// DBUS_SESSION_BUS_ADDRESS. The bus lives as long as the process and ends
// with it. Call it from the main thread.
support::Result<std::string> shared_session_bus(const std::filesystem::path& dbus_daemon);

}  // namespace test_support
