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
inline constexpr Caller edu_main_window = main_window(edu::codes::unavailable).showing(&own_pages::front_end);
inline constexpr Caller edu_either_window = main_or_sign_in(edu::codes::unavailable).showing(&own_pages::front_end);
}  // namespace command_table

// clang-format off
#define ORVELLA_EDU_COMMANDS(X) \
  X(edu_cancel_oauth, sync, edu_sign_in_window, Done(Webview), ("webview"), " Stop a browser sign-in that waits for its callback.", ::edu::session::edu_cancel_oauth) \
  X(edu_status, sync, edu_either_window, R<edu::EduStatus>(Webview), ("webview"), " The education session as the page sees it.", ::edu::commands::edu_status) \
  X(edu_accept_terms, async, edu_sign_in_window, Done(Webview, Text), ("webview", "version"), " Accept the terms of use of the given version and go on with the parked sign-in.", ::edu::commands::edu_accept_terms) \
  X(edu_change_password, async, edu_either_window, Done(Webview, edu::EduChangePasswordInput), ("webview", "input"), " Change the password; the session then ends and the application restarts at the sign-in window.", ::edu::session::edu_change_password) \
  X(edu_decline_terms, async, edu_sign_in_window, Done(Webview), ("webview"), " Decline the new terms of use; the parked sign-in is dropped.", ::edu::commands::edu_decline_terms) \
  X(edu_forget_session, async, edu_sign_in_window, Done(Webview), ("webview"), " Forget the remembered session and the last user name.", ::edu::commands::edu_forget_session) \
  X(edu_invites, async, edu_main_window, R<edu::EduInviteGraph>(Webview), ("webview"), " Who invited the student and whom the student invited.", ::edu::session::edu_invites) \
  X(edu_plans_list, async, edu_main_window, R<List<edu::EduPlanSpec>>(Webview), ("webview"), " The coding plans a student may add as providers.", ::edu::session::edu_plans_list) \
  X(edu_provider_remove, async, edu_main_window, Done(Webview, Text), ("webview", "id"), " Remove one of the student's own providers.", ::edu::session::edu_provider_remove) \
  X(edu_provider_save, async, edu_main_window, R<edu::EduCustomProvider>(Webview, edu::EduCustomProviderInput), ("webview", "input"), " Add or change one of the student's own providers after testing it.", ::edu::session::edu_provider_save) \
  X(edu_provider_sign_in, async, edu_main_window, Done(Webview, Text), ("webview", "id"), " Sign a coding-plan provider in through the vendor's page in the browser.", ::edu::session::edu_provider_sign_in) \
  X(edu_provider_test, async, edu_main_window, Done(Webview, Text), ("webview", "id"), " Test one of the student's own providers with its stored credential.", ::edu::session::edu_provider_test) \
  X(edu_providers_list, async, edu_main_window, R<List<edu::EduCustomProvider>>(Webview), ("webview"), " The student's own providers, without their keys.", ::edu::session::edu_providers_list) \
  X(edu_request_access, async, edu_sign_in_window, Done(Webview, edu::EduRequestAccessInput), ("webview", "input"), " Ask for access to the education edition.", ::edu::session::edu_request_access) \
  X(edu_resume, async, edu_sign_in_window, Done(Webview), ("webview"), " Restore the remembered session again.", ::edu::commands::edu_resume) \
  X(edu_send_email_code, async, edu_sign_in_window, Done(Webview, edu::EduEmailCodeInput), ("webview", "input"), " Send an e-mail verification code for a registration.", ::edu::session::edu_send_email_code) \
  X(edu_set_password, async, edu_main_window, Done(Webview, edu::EduSetPasswordInput), ("webview", "input"), " Set a first password for an account that signs in through the browser.", ::edu::session::edu_set_password) \
  X(edu_sign_in, async, edu_sign_in_window, Done(Webview, edu::EduSignInInput), ("webview", "input"), " Sign in with a user name or e-mail address and password.", ::edu::commands::edu_sign_in) \
  X(edu_sign_in_oauth, async, edu_sign_in_window, Done(Webview, edu::EduOAuthInput), ("webview", "input"), " Sign in through the default browser with Google or GitHub.", ::edu::session::edu_sign_in_oauth) \
  X(edu_sign_out, async, edu_either_window, Done(Webview), ("webview"), " Sign out and restart at the sign-in window.", ::edu::commands::edu_sign_out) \
  X(edu_sign_up, async, edu_sign_in_window, R<edu::EduRegistered>(Webview, edu::EduSignUpInput), ("webview", "input"), " Register an account; it is signed in at once unless it waits for review.", ::edu::session::edu_sign_up)
// clang-format on
