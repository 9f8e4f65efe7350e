// The system sign-in sheet: the account service's sign-in in an ephemeral web
// authentication session presented over the application's window, ending on
// the page's custom callback scheme. At most one session is live; every
// session's command gets exactly one answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/auth_sheet/auth_sheet.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace aswebauth {

inline constexpr std::string_view kNotMainThread = "ASWebAuthenticationSession must start on the main thread";
inline constexpr std::string_view kInvalidUrl = "Invalid authorization URL";
inline constexpr std::string_view kStartFailed = "Failed to start ASWebAuthenticationSession";
inline constexpr std::string_view kNoCallback = "No callback URL returned";
inline constexpr std::string_view kEndedUnexpectedly = "Sign-in session ended unexpectedly";
inline constexpr std::string_view kDispatchFailed = "Failed to dispatch to main thread: ";

using Completion = std::function<void(support::Result<std::string>)>;

namespace imp {

// Starts a session on the main thread (`on_main` says whether this is it) and
// returns at once; `completion` is called exactly once, before run returns for
// a refusal, or when the sheet ends.
void run(platform::auth_sheet::AuthSheet& sheet, bool on_main, const std::string& auth_url,
         const std::string& callback_scheme, Completion completion);

// Whether a session is live (for tests).
bool live();

}  // namespace imp

// The command: the full callback address, or the sheet's error. Only an
// address of the account service's sign-in page is presented.
runtime::Task<support::Result<std::string>> sign_in_native(host::App& app, std::string auth_url,
                                                           std::string callback_scheme);

}  // namespace aswebauth
