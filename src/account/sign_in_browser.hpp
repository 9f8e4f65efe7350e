// The opener of the browser sign-in: sends an address of the account
// service's sign-in page to the user's default browser.
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace sign_in_browser {

inline constexpr std::string_view kInvalidUrl = "Invalid sign-in URL";
inline constexpr std::string_view kInterrupted = "Opening the sign-in browser was interrupted";
inline constexpr std::string_view kOpenFailed = "Could not open the sign-in browser: ";
inline constexpr std::string_view kAuthorizePath = "/auth/authorize";

// Yes only for an absolute URL whose path is exactly "/auth/authorize", with no
// fragment and no user name or password, on the scheme, host and port of the
// account service's origin `origin`. The query is not examined.
bool allowed(std::string_view origin, std::string_view url);

// Asks the system to open `url` in the default browser, without waiting for it.
support::Status open(host::App& app, const std::string& url);

// The command: opens an allowed sign-in address, carrying the value of the
// current browser sign-in attempt (the query parameter "state", replacing any
// the page put there), so that the loopback listener accepts only this
// attempt's callback.
runtime::Task<support::Status> open_sign_in_browser(host::App& app, std::string url);

}  // namespace sign_in_browser
