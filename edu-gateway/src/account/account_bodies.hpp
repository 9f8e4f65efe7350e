// The request bodies of the education account client: compact JSON with the
// members in the order given here. Bodies with a password, code or verifier are
// built straight into wiped memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "edu-gateway/src/error.hpp"
#include "support/secret.hpp"

namespace edu_gateway::account {

using error::EduError;
using error::EduResult;

struct SignInBody {
  std::string username;
  support::Secret password;
  bool remember_me = false;
};
struct ExchangeBody {
  support::Secret code;
  support::Secret code_verifier;
};
struct ChangePasswordBody {
  support::Secret current_password;
  support::Secret new_password;
};
struct SignUpBody {
  std::optional<std::string> invite_code = std::nullopt;
  std::string email;
  support::Secret email_code;
  support::Secret password;
  bool remember_me = false;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> affiliation = std::nullopt;
  std::optional<std::string> field = std::nullopt;
  std::optional<std::string> source = std::nullopt;
};
struct RequestAccess {
  std::string email;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> affiliation = std::nullopt;
  std::optional<std::string> field = std::nullopt;
  std::optional<std::string> source = std::nullopt;
};

// Ill-formed UTF-8 in any text cannot be serialised: "EDU_INTERNAL".
EduResult<support::Secret> serialise(const SignInBody& body);
EduResult<support::Secret> serialise(const ExchangeBody& body);
EduResult<support::Secret> serialise(const ChangePasswordBody& body);
EduResult<support::Secret> serialise(const SignUpBody& body);
EduResult<std::string> serialise(const RequestAccess& body);
EduResult<std::string> email_code_body(std::string_view email, const std::optional<std::string>& invite_code);
EduResult<support::Secret> set_password_body(std::string_view password);
EduResult<std::string> accept_terms_body(std::string_view version);

}  // namespace edu_gateway::account
