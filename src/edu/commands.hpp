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

support::Result<session::EduStatus> edu_status(::commands::CallingWebview webview);
runtime::Task<support::Status> edu_sign_in(::commands::CallingWebview webview, session::EduSignInInput input);
runtime::Task<support::Status> edu_accept_terms(::commands::CallingWebview webview, std::string version);
runtime::Task<support::Status> edu_decline_terms(::commands::CallingWebview webview);
runtime::Task<support::Status> edu_resume(::commands::CallingWebview webview);
runtime::Task<support::Status> edu_forget_session(::commands::CallingWebview webview);
runtime::Task<support::Status> edu_sign_out(::commands::CallingWebview webview);

}  // namespace edu::commands
