// How the education account client reads a refused answer: the status table
// that turns status, service code and Retry-After into one "EDU_" code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "edu-gateway/src/error.hpp"

namespace edu_gateway::account {

using error::EduError;

// The operation on whose behalf a refused answer is read.
enum class Operation {
  SignIn,
  Credential,
  SignOut,
  ChangePassword,
  Exchange,
  SignUp,
  EmailCode,
  Terms,
  RequestAccess,
  SetPassword,
  Invites,
};

// The "EDU_" code of a refused answer: status, the service's "code" and the
// Retry-After seconds (which matter only for "TOO_SOON").
EduError map_status(Operation operation, std::uint16_t status, std::optional<std::string_view> code,
                    std::optional<std::uint64_t> retry_after);

// A Retry-After value as whole seconds; dates and anything malformed are none.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

// The "code" string of the service's error document; none when the document
// is unreadable, "code" is absent, null, not a string or given twice.
std::optional<std::string> error_code(std::string_view body);

}  // namespace edu_gateway::account
