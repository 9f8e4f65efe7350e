// The education session as the page sees it.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/named_type.hpp"
#include "support/json.hpp"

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

}  // namespace edu::session
