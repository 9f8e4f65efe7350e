// The education codes: an "EDU_" code with a plain-English message. Only
// "EDU_TRY_AGAIN" may carry a value, the wait the account service asked for.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace edu_gateway::error {

namespace code {
inline constexpr std::string_view invalid_response = "EDU_INVALID_RESPONSE";
inline constexpr std::string_view no_models = "EDU_NO_MODELS";
inline constexpr std::string_view try_again = "EDU_TRY_AGAIN";
inline constexpr std::string_view account_disabled = "EDU_ACCOUNT_DISABLED";
inline constexpr std::string_view not_allowed = "EDU_NOT_ALLOWED";
inline constexpr std::string_view signed_out = "EDU_SIGNED_OUT";
inline constexpr std::string_view internal = "EDU_INTERNAL";
}  // namespace code

struct EduError {
  std::string code;
  std::string message;
  // The wait of an "EDU_TRY_AGAIN" that names one (1 to 60 whole seconds).
  std::optional<std::chrono::seconds> wait;

  static EduError make(std::string_view code, std::string message = {}) {
    return EduError{std::string(code), std::move(message), std::nullopt};
  }
  // "EDU_TRY_AGAIN", with the wait when there is one; a wait outside 1 to 60 s
  // is not kept, so the plain form results.
  static EduError try_again_after(std::optional<std::chrono::seconds> wait, std::string message = {}) {
    EduError e = make(code::try_again, std::move(message));
    if (wait && *wait >= std::chrono::seconds{1} && *wait <= std::chrono::seconds{60}) e.wait = wait;
    return e;
  }

  bool is(std::string_view c) const { return code == c; }
};

template <class T>
using EduResult = std::expected<T, EduError>;

// The refusal with `code` and no message, for an early return from a function
// that gives an EduResult.
inline std::unexpected<EduError> refuse(std::string_view code) { return std::unexpected(EduError::make(code)); }

}  // namespace edu_gateway::error
