/*
 * Turns a refused HTTP answer into one EduError. error_code takes the service's own code out of
 * the body, retry_after_seconds reads the waiting time, and map_status weighs such values together
 * with the status and the operation. The two readers return none for unusable input, and
 * map_status then falls back to the general meaning of the status. The functions share no state.
 */
#include "edu-gateway/src/account/account_status.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

namespace edu_gateway::account {
namespace {

EduError make(std::string_view code) { return EduError::make(code); }

}  // namespace

EduError map_status(Operation op, std::uint16_t status, std::optional<std::string_view> code,
                    std::optional<std::uint64_t> retry_after) {
  // False when there is no code, so each status ends at its general answer.
  const auto is = [&](std::string_view expected) { return code && *code == expected; };
  switch (status) {
    case 400:
      // Stands first, so a 400 for an exchange gives this result whatever code came with it.
      if (op == Operation::Exchange) return make("EDU_OAUTH_FAILED");
      if (is("EMAIL_CODE_INVALID")) return make("EDU_EMAIL_CODE_INVALID");
      if (op == Operation::ChangePassword) {
        if (is("INVALID_PASSWORD")) return make("EDU_WRONG_PASSWORD");
        if (is("PASSWORD_TOO_SHORT") || is("PASSWORD_TOO_LONG")) return make("EDU_PASSWORD_REJECTED");
        if (is("CREDENTIAL_ACCOUNT_NOT_FOUND")) return make("EDU_NO_PASSWORD");
      }
      return make("EDU_INVALID_INPUT");
    case 401:
      // Only sign-in reads 401 as wrong credentials; for other operations the session is no longer
      // accepted.
      return make(op == Operation::SignIn ? "EDU_INVALID_CREDENTIALS" : "EDU_SIGNED_OUT");
    case 403:
      if (is("BANNED_USER")) return make("EDU_ACCOUNT_DISABLED");
      if (is("NOT_ALLOWED")) return make("EDU_NOT_ALLOWED");
      if (is("TOS_REQUIRED")) return make("EDU_TERMS_REQUIRED");
      if (is("NOT_AUTHORISED")) return make("EDU_OAUTH_NOT_AUTHORISED");
      if (is("INVITE_INVALID")) return make("EDU_INVITE_INVALID");
      if (is("INVITE_REQUIRED")) return make("EDU_INVITE_REQUIRED");
      if (is("PENDING_REVIEW")) return make("EDU_PENDING_REVIEW");
      // With an unknown or absent code, a credential request counts as not allowed, while for
      // other operations the answer counts as invalid.
      return make(op == Operation::Credential ? "EDU_NOT_ALLOWED" : "EDU_INVALID_RESPONSE");
    case 409:
      if (is("RETRY")) return EduError::try_again_after(std::nullopt);
      if (is("NO_MODELS")) return make("EDU_NO_MODELS");
      if (is("HAS_PASSWORD")) return make("EDU_HAS_PASSWORD");
      if (is("USERNAME_TAKEN")) return make("EDU_USERNAME_TAKEN");
      return make("EDU_INVALID_RESPONSE");
    case 422:
      return make("EDU_INVALID_INPUT");
    case 429:
      // These two codes must be tested before the operation check below, which would turn them
      // into too many attempts.
      if (op == Operation::SignUp && is("SIGNUP_CLOSED")) return make("EDU_SIGNUP_CLOSED");
      if (op == Operation::SignUp && is("SIGNUP_FULL")) return make("EDU_SIGNUP_FULL");
      // For these three operations the code no longer matters from here on, so "TOO_SOON" gives
      // them no waiting time.
      if (op == Operation::ChangePassword || op == Operation::SignUp || op == Operation::EmailCode)
        return make("EDU_TOO_MANY_ATTEMPTS");
      if (is("TOO_SOON")) {
        // No value gives 30, 0 gives 1 and 3600 gives 60. Clamping first also makes the value fit
        // a long.
        const std::uint64_t wait = std::clamp<std::uint64_t>(retry_after.value_or(30), 1, 60);
        return EduError::try_again_after(std::chrono::seconds{static_cast<long>(wait)});
      }
      if (is("TOO_MANY_ATTEMPTS")) return make("EDU_TOO_MANY_ATTEMPTS");
      return make("EDU_RATE_LIMITED");
    case 500:
    case 502:
      return make("EDU_SERVICE_UNAVAILABLE");
    case 503:
      if (is("REVOCATION_PENDING")) return EduError::try_again_after(std::nullopt);
      if (is("EMAIL_UNAVAILABLE")) return make("EDU_EMAIL_UNAVAILABLE");
      return make("EDU_SERVICE_UNAVAILABLE");
    default:
      return make("EDU_INVALID_RESPONSE");
  }
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  // A byte from 0x80 up is negative where char is signed and large where it is not; the two
  // comparisons refuse it either way.
  for (char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  // One plus sign is accepted: "+5" gives 5, while "+", "++5" and "+ 5" give none.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n cannot wrap. With n at 1844674407370955161 a next digit 5
    // just reaches the 64-bit maximum, and a 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

namespace {

// Reads the top-level "code" of an error document without building it: only
// the syntax of the whole document and the one member matter.
class ErrorBodyReader {
 public:
  using json = nlohmann::json;
  bool null() { return pending_code_ = false, true; }  // a null code is no code
  bool boolean(bool) { return other(); }
  bool number_integer(json::number_integer_t) { return other(); }
  bool number_unsigned(json::number_unsigned_t) { return other(); }
  bool number_float(json::number_float_t, const std::string&) { return other(); }
  // Keeps the text only when the key just read was the top-level "code"; other strings are passed
  // over.
  bool string(std::string& s) {
    if (pending_code_) code_ = std::move(s);
    pending_code_ = false;
    return true;
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (depth_ == 0) top_object_ = true;
    // A "code" that is an object or array is no longer awaited once it opens, so code_ stays empty
    // and the result is none.
    value_done();
    ++depth_;
    return true;
  }
  bool end_object() { return --depth_, true; }
  bool start_array(std::size_t) {
    value_done();
    ++depth_;
    return true;
  }
  bool end_array() { return --depth_, true; }
  bool key(std::string& k) {
    // Depth 1 is directly inside the outermost object: {"code":"A"} counts, {"error":{"code":"A"}}
    // does not.
    pending_code_ = depth_ == 1 && top_object_ && k == "code";
    // Returning false ends the parse, so a second top-level "code" makes the whole document yield
    // none.
    if (pending_code_ && ++code_seen_ > 1) return false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<std::string> code() && { return code_seen_ == 1 ? std::move(code_) : std::nullopt; }

 private:
  // A "code" that is neither text nor null makes the document unreadable.
  bool other() const { return !pending_code_; }
  void value_done() { pending_code_ = false; }

  int depth_ = 0;
  bool top_object_ = false;
  bool pending_code_ = false;
  int code_seen_ = 0;
  std::optional<std::string> code_;
};

}  // namespace

std::optional<std::string> error_code(std::string_view body) {
  ErrorBodyReader reader;
  // The final true asks for strict parsing: text after the document fails it even when a code was
  // already read.
  if (!nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, true))
    return std::nullopt;
  return std::move(reader).code();
}

}  // namespace edu_gateway::account
