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

runtime::Task<support::Status> edu_send_email_code(::commands::CallingWebview webview, EduEmailCodeInput input);
runtime::Task<support::Result<EduRegistered>> edu_sign_up(::commands::CallingWebview webview, EduSignUpInput input);
runtime::Task<support::Status> edu_request_access(::commands::CallingWebview webview, EduRequestAccessInput input);
runtime::Task<support::Result<EduInviteGraph>> edu_invites(::commands::CallingWebview webview);
runtime::Task<support::Status> edu_set_password(::commands::CallingWebview webview, EduSetPasswordInput input);
runtime::Task<support::Status> edu_change_password(::commands::CallingWebview webview, EduChangePasswordInput input);

}  // namespace edu::session
