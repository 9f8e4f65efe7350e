// The account session: the stored account and its revision.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <cstdint>
#include <string>

#include "src/named_type.hpp"
#include "support/json.hpp"

namespace license {

struct LicenseContext : named_type::Opaque {};
struct LicenseStatus : named_type::Opaque {};

// Payload of the "oauth-ticket" event: the activation code that the loopback
// sign-in listener received, and that listener's port.
struct OauthTicket {
  std::string ticket;
  std::uint16_t port = 0;
};
BOOST_DESCRIBE_STRUCT(OauthTicket, (), (ticket, port))

}  // namespace license
