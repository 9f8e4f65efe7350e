// The education session as the page sees it.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/commands/named_type.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace edu::session {

struct EduChangePasswordInput : named_type::Opaque {};
struct EduCustomProvider : named_type::Opaque {};
struct EduCustomProviderInput : named_type::Opaque {};
struct EduEmailCodeInput : named_type::Opaque {};
struct EduInviteGraph : named_type::Opaque {};
struct EduOAuthInput : named_type::Opaque {};
struct EduPlanSpec : named_type::Opaque {};
struct EduRegistered : named_type::Opaque {};
struct EduRequestAccessInput : named_type::Opaque {};
struct EduSetPasswordInput : named_type::Opaque {};
struct EduSignInInput : named_type::Opaque {};
struct EduSignUpInput : named_type::Opaque {};
struct EduStatus : named_type::Opaque {};

// Payload of the "edu-session-changed" event.
struct EduSessionChanged {
  EduStatus status;
};
BOOST_DESCRIBE_STRUCT(EduSessionChanged, (), (status))

// Managed state of the education session; installed by edu::setup.
struct SessionState {
  bool started = false;
};

// Starts the session (the remembered session's restore); does nothing when
// the session state is not installed. Returns at once.
void start(host::App& app);
// The education variables of the local service, in order. "EDU_UNAVAILABLE"
// while the session is not installed; "EDU_SIGNED_OUT" while no student is
// signed in with a running model gateway (always, until sign-in lands).
support::Result<std::vector<std::pair<std::string, std::string>>> environment(host::App& app);
// The signed-in student's "data" folder; none while no student is signed in.
std::optional<std::filesystem::path> data_home(const host::App& app);

// Closes the model gateway and signs a held, not remembered student out
// (bounded to 2 s); does nothing when the session state is not installed.
void shutdown(host::App& app);

}  // namespace edu::session
