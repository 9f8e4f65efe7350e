// The application's typed events, one row each, in the order in which they
// are registered:
//   X(event name, payload type)
// The registration (src/app/typed_events) and the command metadata, which
// describes every payload type, both read them.
#pragma once

#include "src/account_store/license.hpp"
#include "src/browser/browser_panel.hpp"
#include "src/edu/session.hpp"
#include "src/menubar/menu_bar.hpp"
#include "src/service/cli.hpp"
#include "src/service/init_progress.hpp"

#define ORVELLA_TYPED_EVENTS(X)                                                  \
  X("loading-window-complete", init_progress::LoadingWindowComplete)             \
  X("sqlite-migration-progress", cli::sqlite_migration::SqliteMigrationProgress) \
  X("oauth-ticket", license::OauthTicket)                                        \
  X("browser-panel-open-requested", browser_panel::BrowserPanelOpenRequested)    \
  X("computer-menu-action", menu_bar::ComputerMenuAction)                        \
  X("edu-session-changed", edu::session::EduSessionChanged)
