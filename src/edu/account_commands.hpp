// What a student settles with the account service besides signing in: e-mail
// codes, registration (signed in at once when no review is pending), access
// requests, the invitation graph, a first password and a password change.
// Each command sends one request and never retries it.
#pragma once

#include "src/commands/kinds.hpp"
#include "src/edu/records.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace edu::session {

// Send an e-mail verification code for a registration.
runtime::Task<support::Status> edu_send_email_code(::commands::CallingWebview webview, EduEmailCodeInput input);
// Register an account; it is signed in at once unless it waits for review.
runtime::Task<support::Result<EduRegistered>> edu_sign_up(::commands::CallingWebview webview, EduSignUpInput input);
// Ask for access to the education edition.
runtime::Task<support::Status> edu_request_access(::commands::CallingWebview webview, EduRequestAccessInput input);
// Who invited the student and whom the student invited.
runtime::Task<support::Result<EduInviteGraph>> edu_invites(::commands::CallingWebview webview);
// Set a first password for an account that signs in through the browser.
runtime::Task<support::Status> edu_set_password(::commands::CallingWebview webview, EduSetPasswordInput input);
// Change the password; the session then ends and the application restarts at the sign-in window.
runtime::Task<support::Status> edu_change_password(::commands::CallingWebview webview, EduChangePasswordInput input);

}  // namespace edu::session
