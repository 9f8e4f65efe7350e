// The education commands' entry points and the window guard every one of them
// applies first: the calling web view must be its window's own, labelled
// "license" (the sign-in window) or "main" / "main-..." (the main windows),
// and show one of the application's own pages (the embedded front end, or
// the development server in a development build).
#pragma once

#include "src/commands/kinds.hpp"
#include "src/edu/session.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace edu::commands {

enum class Mode { sign_in = 0, main = 1, either = 2 };

// Success, or "EDU_UNAVAILABLE".
support::Status check(const host::Webview& webview, Mode mode);

// The installed session of the caller's application after the guard, or
// "EDU_UNAVAILABLE".
support::Result<std::shared_ptr<session::State>> admitted(const ::commands::CallingWebview& webview, Mode mode);

support::Result<session::EduStatus> edu_status(::commands::CallingWebview webview);
runtime::Task<support::Status> edu_sign_in(::commands::CallingWebview webview, session::EduSignInInput input);
runtime::Task<support::Status> edu_accept_terms(::commands::CallingWebview webview, std::string version);
runtime::Task<support::Status> edu_decline_terms(::commands::CallingWebview webview);
runtime::Task<support::Status> edu_resume(::commands::CallingWebview webview);
runtime::Task<support::Status> edu_forget_session(::commands::CallingWebview webview);
runtime::Task<support::Status> edu_sign_out(::commands::CallingWebview webview);

}  // namespace edu::commands
