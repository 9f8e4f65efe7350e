// Typed events: framework events whose name is bound to one payload type, so
// that the core and the page agree on the payload's shape. Core code emits and
// listens by payload type; the registry supplies the name on the wire.
//
//   events::emit(app, license::OauthTicket{ticket, port});
//   events::listen_once<init_progress::LoadingWindowComplete>(app, [](auto id, auto) { ... });
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "src/browser_panel.hpp"
#include "src/cli.hpp"
#include "src/edu/session.hpp"
#include "src/init_progress.hpp"
#include "src/license.hpp"
#include "src/menu_bar.hpp"
#include "support/result.hpp"

namespace metadata {
class TypeCollection;
}

namespace events {

// The six typed events, in the order in which they are registered.
// X(event name, payload type)
#define ORVELLA_TYPED_EVENTS(X)                                              \
  X("loading-window-complete", init_progress::LoadingWindowComplete)         \
  X("sqlite-migration-progress", cli::sqlite_migration::SqliteMigrationProgress) \
  X("oauth-ticket", license::OauthTicket)                                    \
  X("browser-panel-open-requested", browser_panel::BrowserPanelOpenRequested) \
  X("computer-menu-action", menu_bar::ComputerMenuAction)                    \
  X("edu-session-changed", edu::session::EduSessionChanged)

// One registration: the event name and what yields its payload type's identity
// and type description.
struct Registration {
  std::string name;
  std::type_index type;
  void (*describe)(metadata::TypeCollection& types);
};

// The registrations, keyed by event name. A name registered twice is a
// programming error that stops the application at start; add() reports it as
// "Another event with name <name> is already registered!".
class Registrations {
 public:
  support::Status add(Registration registration);
  const std::map<std::string, Registration>& entries() const { return entries_; }

 private:
  std::map<std::string, Registration> entries_;
};

// The six typed events of the table above, or the duplicate-name error.
support::Result<Registrations> registrations();

// Adds every typed event's payload type description to `types`.
void describe_payloads(metadata::TypeCollection& types);

}  // namespace events
