// The local service's readiness announcement: the line
// "orvella:server-ready:{"port":N}" on its standard output, and the wait for
// the port it carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace server_ready {

inline constexpr std::string_view kPrefix = "orvella:server-ready:";
inline constexpr std::string_view kInvalid = "Invalid sidecar server-ready message";
inline constexpr std::string_view kZeroPort = "Sidecar server-ready port must be greater than zero";
inline constexpr std::string_view kOutputEnded = "Local service startup output ended before publishing its bound port";
inline constexpr std::string_view kDeadline =
    "Local service did not publish its bound port before the startup deadline";
// Followed by how it ended, in parentheses.
inline constexpr std::string_view kTerminatedBeforePort = "Sidecar terminated before publishing its bound port";

struct NotReadiness {};
struct Port {
  std::uint16_t value;
};
struct Invalid {
  std::string text;
};
using Parsed = std::variant<NotReadiness, Port, Invalid>;

// What one standard-output line says about readiness.
Parsed parse(std::string_view line);

// The announced port, or the reason why none came, delivered once per start.
using PortResult = support::Result<std::uint16_t>;
using PortReceiver = runtime::OneshotReceiver<PortResult>;

// Waits for the port until `deadline` on `clock`.
runtime::Task<support::Result<std::uint16_t>> wait(PortReceiver receiver, std::shared_ptr<support::Clock> clock,
                                                   support::Clock::Monotonic deadline);

}  // namespace server_ready
