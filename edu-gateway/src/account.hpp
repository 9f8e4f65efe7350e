// The education account service client: the input rules for everything a
// student types, the account bearer, the status table that turns a refused
// answer into an "EDU_" code, the request bodies, and the operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "edu-gateway/src/error.hpp"
#include "support/secret.hpp"

namespace edu_gateway::account {

using error::EduError;
template <class T>
using EduResult = std::expected<T, EduError>;

// ---------------------------------------------------------------------------
// Input rules. Each normalises (trimming by Unicode White_Space, case) and
// refuses with its own fixed code; none keeps or logs anything.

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

  std::string_view expose() const { return token_.expose(); }

 private:
  explicit Bearer(support::Secret token) : token_(std::move(token)) {}
  support::Secret token_;
};

// The account token of an answer's first "set-auth-token" header value, when
// the header is there, is valid header text and passes the token rule.
std::optional<Bearer> issued(std::optional<std::string_view> set_auth_token);

// ---------------------------------------------------------------------------
// Failures.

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

// ---------------------------------------------------------------------------
// Request bodies: compact JSON with the members in this order. Bodies with a
// password, code or verifier are built straight into wiped memory.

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
  std::optional<std::string> invite_code;
  std::string email;
  support::Secret email_code;
  support::Secret password;
  bool remember_me = false;
  std::optional<std::string> name;
  std::optional<std::string> affiliation;
  std::optional<std::string> field;
  std::optional<std::string> source;
};
struct RequestAccess {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> affiliation;
  std::optional<std::string> field;
  std::optional<std::string> source;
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

// ---------------------------------------------------------------------------
// Answer documents.

struct Registered {
  bool pending_review = false;
  std::string email;
  bool domain_listed = false;
};

struct InvitePerson {
  std::optional<std::string> username;
  std::string joined_at;
  bool disabled = false;
  std::optional<std::string> email;
};

struct InviteGraph {
  std::optional<InvitePerson> invited_by;
  std::vector<InvitePerson> invited;
};

}  // namespace edu_gateway::account
