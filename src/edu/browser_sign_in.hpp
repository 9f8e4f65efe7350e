// The browser sign-in: a loopback listener on 127.0.0.1, the account
// service's start page opened in the default browser with a random state and
// a PKCE challenge, the wait for the callback (at most 300 s on the session's
// clock, or until the student cancels), and the exchange of the code for an
// account token; then the sign-in finishes as a user-name sign-in does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "edu-gateway/src/account/account.hpp"
#include "src/commands/kinds.hpp"
#include "src/edu/records.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace edu::session {

class State;

inline constexpr auto kBrowserSignInWait = std::chrono::seconds{300};

// Steps up to the account token: listener, start address, browser, wait,
// exchange. Every ending closes the listener and empties the cancel signal.
runtime::Task<support::Result<edu_gateway::account::Bearer>> oauth_token(host::App& app, State& state,
                                                                         EduProvider provider,
                                                                         std::optional<std::string> invite);

// The browser attempt run by the sign-in flow: the token, then the finishing
// steps of every sign-in (credential, terms, completion).
runtime::Task<support::Status> oauth_attempt(host::App& app, State& state, EduProvider provider, bool remember,
                                             std::optional<std::string> invite);

// Fires the cancel signal of a waiting browser sign-in, if there is one.
support::Status cancel_oauth(host::App& app);

// Reads once which browser sign-in providers the account service offers and
// shows a non-empty list in the status. Quiet on every failure.
runtime::Task<void> load_providers(host::App& app, std::shared_ptr<edu_gateway::account::AccountClient> client,
                                   std::shared_ptr<State> state);

// Sign in through the default browser with Google or GitHub.
runtime::Task<support::Status> edu_sign_in_oauth(::commands::CallingWebview webview, EduOAuthInput input);
// Stop a browser sign-in that waits for its callback.
support::Status edu_cancel_oauth(::commands::CallingWebview webview);

}  // namespace edu::session
