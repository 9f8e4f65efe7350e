/*
 * Expands one row list, ORVELLA_TYPED_EVENTS, into both the event name array and the
 * registrations, so names, payload types and order come from the same rows.
 */
#include "src/app/typed_events.hpp"

#include "src/app/event_rows.hpp"
#include "src/app/metadata.hpp"

namespace events {

#define ORVELLA_EVENT_NAME(event_name, Payload) std::string_view(event_name),
const std::array<std::string_view, 6> event_names{ORVELLA_TYPED_EVENTS(ORVELLA_EVENT_NAME)};
#undef ORVELLA_EVENT_NAME
// Turns each row into +1, so six rows give 0 +1 +1 +1 +1 +1 +1 == 6. With fewer rows the array
// would still compile, ending in empty names.
#define ORVELLA_EVENT_COUNT(event_name, Payload) +1
static_assert(0 ORVELLA_TYPED_EVENTS(ORVELLA_EVENT_COUNT) == std::tuple_size_v<decltype(event_names)>,
              "event_names has a place for every typed event");
#undef ORVELLA_EVENT_COUNT

namespace {

template <class T>
void describe_payload(metadata::TypeCollection& types) {
  metadata::describe<T>(types);
}

}  // namespace

support::Result<Registrations> registrations() {
  Registrations out;
#define ORVELLA_REGISTER_EVENT(event_name, Payload) \
  TRY_STATUS(out.add(Registration{event_name, std::type_index(typeid(Payload)), &describe_payload<Payload>}));
  ORVELLA_TYPED_EVENTS(ORVELLA_REGISTER_EVENT)
#undef ORVELLA_REGISTER_EVENT
  return out;
}

}  // namespace events
