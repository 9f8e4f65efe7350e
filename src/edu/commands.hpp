// The education commands' entry points. Which windows may call each is its
// row's caller column (src/edu/command_rows.hpp): the application's own front
// end in the sign-in window, in a main window, or in either; any other caller
// is answered "EDU_UNAVAILABLE" before the body runs.
#pragma once

#include "src/commands/kinds.hpp"
#include "src/edu/session.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace edu::commands {

// The installed session of the caller's application, or "EDU_UNAVAILABLE".
support::Result<std::shared_ptr<session::State>> installed(const ::commands::CallingWebview& webview);

// The education session as the page sees it.
support::Result<session::EduStatus> edu_status(::commands::CallingWebview webview);
// Sign in with a user name or e-mail address and password.
runtime::Task<support::Status> edu_sign_in(::commands::CallingWebview webview, session::EduSignInInput input);
// Accept the terms of use of the given version and go on with the parked sign-in.
runtime::Task<support::Status> edu_accept_terms(::commands::CallingWebview webview, std::string version);
// Decline the new terms of use; the parked sign-in is dropped.
runtime::Task<support::Status> edu_decline_terms(::commands::CallingWebview webview);
// Restore the remembered session again.
runtime::Task<support::Status> edu_resume(::commands::CallingWebview webview);
// Forget the remembered session and the last user name.
runtime::Task<support::Status> edu_forget_session(::commands::CallingWebview webview);
// Sign out and restart at the sign-in window.
runtime::Task<support::Status> edu_sign_out(::commands::CallingWebview webview);

}  // namespace edu::commands
