#include "src/app/typed_events.hpp"

#include "src/account_store/license.hpp"
#include "src/app/metadata.hpp"
#include "src/browser/browser_panel.hpp"
#include "src/edu/session.hpp"
#include "src/menubar/menu_bar.hpp"
#include "src/service/cli.hpp"
#include "src/service/init_progress.hpp"

namespace events {

// The six typed events, in the order in which they are registered.
// X(event name, payload type)
#define ORVELLA_TYPED_EVENTS(X)                                                  \
  X("loading-window-complete", init_progress::LoadingWindowComplete)             \
  X("sqlite-migration-progress", cli::sqlite_migration::SqliteMigrationProgress) \
  X("oauth-ticket", license::OauthTicket)                                        \
  X("browser-panel-open-requested", browser_panel::BrowserPanelOpenRequested)    \
  X("computer-menu-action", menu_bar::ComputerMenuAction)                        \
  X("edu-session-changed", edu::session::EduSessionChanged)

#define ORVELLA_EVENT_NAME(event_name, Payload) std::string_view(event_name),
const std::array<std::string_view, 6> event_names{ORVELLA_TYPED_EVENTS(ORVELLA_EVENT_NAME)};
#undef ORVELLA_EVENT_NAME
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

void describe_payloads(metadata::TypeCollection& types) {
#define ORVELLA_DESCRIBE_EVENT(event_name, Payload) describe_payload<Payload>(types);
  ORVELLA_TYPED_EVENTS(ORVELLA_DESCRIBE_EVENT)
#undef ORVELLA_DESCRIBE_EVENT
}

}  // namespace events
