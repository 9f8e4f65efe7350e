#include "src/events.hpp"

#include "src/metadata.hpp"

namespace events {

support::Status Registrations::add(Registration registration) {
  if (entries_.contains(registration.name))
    return support::fail("Another event with name " + registration.name + " is already registered!");
  auto name = registration.name;
  entries_.emplace(std::move(name), std::move(registration));
  return {};
}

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

void describe_payloads(metadata::TypeCollection& types) {
#define ORVELLA_DESCRIBE_EVENT(event_name, Payload) describe_payload<Payload>(types);
  ORVELLA_TYPED_EVENTS(ORVELLA_DESCRIBE_EVENT)
#undef ORVELLA_DESCRIBE_EVENT
}

}  // namespace events
