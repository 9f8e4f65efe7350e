// The input rules of the education account client, for everything a student
// types: each normalises (trimming by Unicode White_Space, case) and refuses
// with its own fixed code; none keeps or logs anything. And the account
// bearer, whose bytes are wiped when it dies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "edu-gateway/src/error.hpp"
#include "support/secret.hpp"

namespace edu_gateway::account {

using error::EduError;
using error::EduResult;

// 3 to 24 of "a"-"z", "0"-"9", "_", not beginning with "_"; ASCII capitals are
// lowered. Refusal: "EDU_INVALID_INPUT".
EduResult<std::string> username(std::string_view text);
// Trimmed and lower-cased by the Unicode mapping; at most 320 bytes, no white
// space or control character, an "@" that is not first, and after it a "." and
// no second "@". Refusal: "EDU_INVALID_INPUT".
EduResult<std::string> email(std::string_view text);
// 1 to 128 scalar values, not trimmed. Refusal: "EDU_INVALID_INPUT".
EduResult<void> password(std::string_view text);
// 8 to 128 scalar values, not trimmed. Refusal: "EDU_PASSWORD_REJECTED".
EduResult<void> new_password(std::string_view text);
// Exactly six ASCII digits after trimming. Refusal: "EDU_EMAIL_CODE_INVALID".
EduResult<std::string> email_code(std::string_view text);
// Trimmed, the first "-" removed, capitalised; 6 or 8 characters of
// "ABCDEFGHJKLMNPQRSTUVWXYZ23456789". Refusal: "EDU_INVITE_INVALID".
EduResult<std::string> invite_code(std::string_view text);
// 1 to 4096 bytes, each "!" to "~".
bool token_rule(std::string_view token);

// What a student signs in with: a user name, or an e-mail address when the
// typed text holds an "@" anywhere.
struct Identity {
  struct Username {
    std::string text;
  };
  struct Email {
    std::string text;
  };
  std::variant<Username, Email> value;

  static EduResult<Identity> parse(std::string_view text);
  // The normalised text, sent as "username" whatever the kind.
  const std::string& text() const;
};

// The account token issued at sign-in. Its bytes are wiped when it dies.
class Bearer {
 public:
  // The token of a remembered session. A token that breaks the token rule is
  // wiped and refused with "EDU_INVALID_RESPONSE".
  static EduResult<Bearer> from_stored(std::string text);
  // For tokens already checked (an answer's "set-auth-token").
  static std::optional<Bearer> checked(support::Secret token);

  // An empty placeholder (coroutine plumbing needs one); no request is ever
  // sent with it.
  Bearer() = default;

  std::string_view expose() const { return token_.expose(); }
  bool empty() const { return token_.empty(); }

 private:
  explicit Bearer(support::Secret token) : token_(std::move(token)) {}
  support::Secret token_;
};

// The account token of an answer's first "set-auth-token" header value, when
// the header is there, is valid header text and passes the token rule.
std::optional<Bearer> issued(std::optional<std::string_view> set_auth_token);

}  // namespace edu_gateway::account
