// The application's typed events: each event name bound to its payload type,
// in the order they are registered (the rows in src/app/event_rows.hpp;
// src/commands/events holds the registry and the typed emit and listen).
#pragma once

#include <array>
#include <string_view>

#include "src/commands/events.hpp"
#include "support/result.hpp"

namespace events {

// The event names in registration order.
extern const std::array<std::string_view, 6> event_names;

// The six typed events, or the duplicate-name error.
support::Result<Registrations> registrations();

}  // namespace events
