// The commands of the education session, one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/config/own_pages.hpp"
#include "src/edu/account_commands.hpp"
#include "src/edu/browser_sign_in.hpp"
#include "src/edu/commands.hpp"
#include "src/edu/providers.hpp"
#include "src/edu/session.hpp"

namespace command_table {
namespace edu = ::edu::session;

// The education commands' window guard: the application's own front end in the
// sign-in window, in a main window, or in either; any other caller is answered
// "EDU_UNAVAILABLE" and the command does nothing else.
inline constexpr Caller edu_sign_in_window = sign_in_window(edu::codes::unavailable).showing(&own_pages::front_end);
// Guards the rows for invites, plans, the student's own providers and setting a first password.
// Two conditions are joined: the kind of window and, through showing, the page in it. The code
// passed to main_window is the answer a refused caller gets, so a page in the sign-in window that
// asks for edu_invites receives the same text as a caller with no installed session. The bodies in
// src/edu/commands.cpp look only for an installed session and not at the window, so the caller
// column of a row is where its window rule is kept.
inline constexpr Caller edu_main_window = main_window(edu::codes::unavailable).showing(&own_pages::front_end);
// For the three rows that make sense on both sides of a sign-in: edu_status, edu_change_password
// and edu_sign_out. Activation can put the main window in the sign-in window's place, and the
// status has to be readable from whichever of them is open. For example, edu_status passes from
// either window, while edu_sign_in called from a main window is refused by its narrower guard.
// Choose this guard for a new row only if its body works in both the signed-in and the signed-out
// phase, because the guard tests windows and pages, not the phase of the session.
inline constexpr Caller edu_either_window = main_or_sign_in(edu::codes::unavailable).showing(&own_pages::front_end);
}  // namespace command_table

// clang-format off
#define ORVELLA_EDU_COMMANDS(X) \
  X(edu_cancel_oauth, sync, edu_sign_in_window, Done(Webview), ("webview"), "", ::edu::session::edu_cancel_oauth) \
  X(edu_status, sync, edu_either_window, R<edu::EduStatus>(Webview), ("webview"), "", ::edu::commands::edu_status) \
  X(edu_accept_terms, async, edu_sign_in_window, Done(Webview, Text), ("webview", "version"), "", ::edu::commands::edu_accept_terms) \
  X(edu_change_password, async, edu_either_window, Done(Webview, edu::EduChangePasswordInput), ("webview", "input"), "", ::edu::session::edu_change_password) \
  X(edu_decline_terms, async, edu_sign_in_window, Done(Webview), ("webview"), "", ::edu::commands::edu_decline_terms) \
  X(edu_forget_session, async, edu_sign_in_window, Done(Webview), ("webview"), "", ::edu::commands::edu_forget_session) \
  X(edu_invites, async, edu_main_window, R<edu::EduInviteGraph>(Webview), ("webview"), "", ::edu::session::edu_invites) \
  X(edu_plans_list, async, edu_main_window, R<List<edu::EduPlanSpec>>(Webview), ("webview"), "", ::edu::session::edu_plans_list) \
  X(edu_provider_remove, async, edu_main_window, Done(Webview, Text), ("webview", "id"), "", ::edu::session::edu_provider_remove) \
  X(edu_provider_save, async, edu_main_window, R<edu::EduCustomProvider>(Webview, edu::EduCustomProviderInput), ("webview", "input"), "", ::edu::session::edu_provider_save) \
  X(edu_provider_sign_in, async, edu_main_window, Done(Webview, Text), ("webview", "id"), "", ::edu::session::edu_provider_sign_in) \
  X(edu_provider_test, async, edu_main_window, Done(Webview, Text), ("webview", "id"), "", ::edu::session::edu_provider_test) \
  X(edu_providers_list, async, edu_main_window, R<List<edu::EduCustomProvider>>(Webview), ("webview"), "", ::edu::session::edu_providers_list) \
  X(edu_request_access, async, edu_sign_in_window, Done(Webview, edu::EduRequestAccessInput), ("webview", "input"), "", ::edu::session::edu_request_access) \
  X(edu_resume, async, edu_sign_in_window, Done(Webview), ("webview"), "", ::edu::commands::edu_resume) \
  X(edu_send_email_code, async, edu_sign_in_window, Done(Webview, edu::EduEmailCodeInput), ("webview", "input"), "", ::edu::session::edu_send_email_code) \
  X(edu_set_password, async, edu_main_window, Done(Webview, edu::EduSetPasswordInput), ("webview", "input"), "", ::edu::session::edu_set_password) \
  X(edu_sign_in, async, edu_sign_in_window, Done(Webview, edu::EduSignInInput), ("webview", "input"), "", ::edu::commands::edu_sign_in) \
  X(edu_sign_in_oauth, async, edu_sign_in_window, Done(Webview, edu::EduOAuthInput), ("webview", "input"), "", ::edu::session::edu_sign_in_oauth) \
  X(edu_sign_out, async, edu_either_window, Done(Webview), ("webview"), "", ::edu::commands::edu_sign_out) \
  X(edu_sign_up, async, edu_sign_in_window, R<edu::EduRegistered>(Webview, edu::EduSignUpInput), ("webview", "input"), "", ::edu::session::edu_sign_up)
// clang-format on
