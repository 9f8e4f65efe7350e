// The application's typed events: each event name bound to its payload type,
// in the order they are registered (src/commands/events holds the registry
// and the typed emit and listen).
#pragma once

#include <array>
#include <string_view>

#include "src/commands/events.hpp"
#include "support/result.hpp"

namespace metadata {
class TypeCollection;
}

namespace events {

// The event names in registration order.
extern const std::array<std::string_view, 6> event_names;

// The six typed events, or the duplicate-name error.
support::Result<Registrations> registrations();

// Adds every typed event's payload type description to `types`.
void describe_payloads(metadata::TypeCollection& types);

}  // namespace events
