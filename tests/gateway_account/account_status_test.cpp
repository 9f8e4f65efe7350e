/*
 * Checks how a reply from the service becomes one of the EDU_ error codes. In these tests
 * map_status gets the operation, the HTTP status, an optional code and an optional retry delay;
 * error_code and retry_after_seconds, tested at the end, produce values of those two optional
 * types from a body and a header text. A large table pins single combinations, and a loop then
 * repeats the rows that should not depend on the operation. Both go through expect_row, which
 * checks the code and the wait together.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "edu-gateway/src/account/account_status.hpp"

namespace {
using namespace edu_gateway::account;
using O = Operation;

// Written out by hand, with nothing here to compare it with the enum. A new Operation has to be
// added to this list, or the loop over all operations will silently leave it out.
constexpr O all_operations[] = {O::SignIn,        O::Credential,  O::SignOut,   O::ChangePassword,
                                O::Exchange,      O::SignUp,      O::EmailCode, O::Terms,
                                O::RequestAccess, O::SetPassword, O::Invites};

// An empty code or retry_after stands for a reply without one, which differs from a present value:
// a retry_after of 0 gives a wait of 1 second, an empty one gives 30.
struct StatusRow {
  std::uint16_t status;
  O operation;
  std::optional<std::string> code;
  std::optional<std::uint64_t> retry_after;
  std::string expected;
  std::optional<int> wait;  // seconds, only for EDU_TRY_AGAIN
};

// Uses EXPECT for both checks, so one wrong row does not hide the rows after it. The operation is
// printed as its enum number.
void expect_row(const StatusRow& r) {
  const auto got = map_status(r.operation, r.status, r.code, r.retry_after);
  EXPECT_EQ(got.code, r.expected) << r.status << " op " << static_cast<int>(r.operation) << " code "
                                  << r.code.value_or("<none>");
  // Turns the duration into a plain optional int so that a missing wait and a wait of some seconds
  // can be compared in one step. Rows that expect no wait therefore fail if one is set.
  const std::optional<int> wait = got.wait ? std::optional<int>(static_cast<int>(got.wait->count())) : std::nullopt;
  EXPECT_EQ(wait, r.wait) << r.status << " code " << r.code.value_or("<none>");
}

// A code counts only together with its status, and sometimes its operation: RETRY means try again
// under 409 but is ignored under 502, and SIGNUP_FULL under 429 is a plain rate limit for SignIn.
// Unlisted statuses give EDU_INVALID_RESPONSE even with a known code, as with 404 and NOT_ALLOWED.
TEST(StatusTable, EveryRowWithItsOperationsAndCodes) {
  // A wait comes only from 429 with TOO_SOON, held between 1 and 60 seconds: 0 gives 1, 5 stays 5,
  // 120 gives 60 and no value gives 30. The largest 64-bit value must also give 60, so the limit
  // has to be applied before any narrowing to a signed type, where it could turn negative. SignUp
  // and ChangePassword get EDU_TOO_MANY_ATTEMPTS instead, and RETRY and REVOCATION_PENDING ignore
  // the delay they are given.
  const StatusRow rows[] = {
      // 400
      {400, O::Exchange, "EMAIL_CODE_INVALID", {}, "EDU_OAUTH_FAILED", {}},
      {400, O::Exchange, {}, {}, "EDU_OAUTH_FAILED", {}},
      {400, O::SignUp, "EMAIL_CODE_INVALID", {}, "EDU_EMAIL_CODE_INVALID", {}},
      {400, O::ChangePassword, "EMAIL_CODE_INVALID", {}, "EDU_EMAIL_CODE_INVALID", {}},
      {400, O::ChangePassword, "INVALID_PASSWORD", {}, "EDU_WRONG_PASSWORD", {}},
      {400, O::ChangePassword, "PASSWORD_TOO_SHORT", {}, "EDU_PASSWORD_REJECTED", {}},
      {400, O::ChangePassword, "PASSWORD_TOO_LONG", {}, "EDU_PASSWORD_REJECTED", {}},
      {400, O::ChangePassword, "CREDENTIAL_ACCOUNT_NOT_FOUND", {}, "EDU_NO_PASSWORD", {}},
      {400, O::SetPassword, "PASSWORD_TOO_SHORT", {}, "EDU_INVALID_INPUT", {}},
      {400, O::SignIn, "INVALID_PASSWORD", {}, "EDU_INVALID_INPUT", {}},
      {400, O::ChangePassword, {}, {}, "EDU_INVALID_INPUT", {}},
      // 401
      {401, O::SignIn, "ANYTHING", {}, "EDU_INVALID_CREDENTIALS", {}},
      {401, O::SignIn, {}, {}, "EDU_INVALID_CREDENTIALS", {}},
      {401, O::Credential, {}, {}, "EDU_SIGNED_OUT", {}},
      {401, O::Invites, "X", {}, "EDU_SIGNED_OUT", {}},
      // 403 codes apply to every operation
      {403, O::SignIn, "BANNED_USER", {}, "EDU_ACCOUNT_DISABLED", {}},
      {403, O::Credential, "NOT_ALLOWED", {}, "EDU_NOT_ALLOWED", {}},
      {403, O::Terms, "TOS_REQUIRED", {}, "EDU_TERMS_REQUIRED", {}},
      {403, O::Exchange, "NOT_AUTHORISED", {}, "EDU_OAUTH_NOT_AUTHORISED", {}},
      {403, O::Exchange, "INVITE_INVALID", {}, "EDU_INVITE_INVALID", {}},
      {403, O::SignUp, "INVITE_REQUIRED", {}, "EDU_INVITE_REQUIRED", {}},
      {403, O::Credential, "PENDING_REVIEW", {}, "EDU_PENDING_REVIEW", {}},
      {403, O::Credential, {}, {}, "EDU_NOT_ALLOWED", {}},
      {403, O::Credential, "SOMETHING_ELSE", {}, "EDU_NOT_ALLOWED", {}},
      {403, O::SignIn, {}, {}, "EDU_INVALID_RESPONSE", {}},
      {403, O::SignIn, "tos_required", {}, "EDU_INVALID_RESPONSE", {}},  // codes are case-sensitive
      // 409
      {409, O::Credential, "RETRY", 5, "EDU_TRY_AGAIN", std::nullopt},
      {409, O::Credential, "NO_MODELS", {}, "EDU_NO_MODELS", {}},
      {409, O::SetPassword, "HAS_PASSWORD", {}, "EDU_HAS_PASSWORD", {}},
      {409, O::SignUp, "USERNAME_TAKEN", {}, "EDU_USERNAME_TAKEN", {}},
      {409, O::SignUp, {}, {}, "EDU_INVALID_RESPONSE", {}},
      // 422
      {422, O::SignIn, "ANYTHING", {}, "EDU_INVALID_INPUT", {}},
      {422, O::Exchange, {}, {}, "EDU_INVALID_INPUT", {}},
      // 429
      {429, O::SignUp, "SIGNUP_CLOSED", {}, "EDU_SIGNUP_CLOSED", {}},
      {429, O::SignUp, "SIGNUP_FULL", {}, "EDU_SIGNUP_FULL", {}},
      {429, O::SignIn, "SIGNUP_FULL", {}, "EDU_RATE_LIMITED", {}},
      {429, O::SignUp, "TOO_SOON", 5, "EDU_TOO_MANY_ATTEMPTS", {}},
      {429, O::ChangePassword, "TOO_SOON", 5, "EDU_TOO_MANY_ATTEMPTS", {}},
      {429, O::EmailCode, {}, {}, "EDU_TOO_MANY_ATTEMPTS", {}},
      {429, O::Credential, "TOO_SOON", {}, "EDU_TRY_AGAIN", 30},
      {429, O::Credential, "TOO_SOON", 0, "EDU_TRY_AGAIN", 1},
      {429, O::Credential, "TOO_SOON", 5, "EDU_TRY_AGAIN", 5},
      {429, O::Credential, "TOO_SOON", 60, "EDU_TRY_AGAIN", 60},
      {429, O::Credential, "TOO_SOON", 120, "EDU_TRY_AGAIN", 60},
      {429, O::SignIn, "TOO_SOON", 18446744073709551615ull, "EDU_TRY_AGAIN", 60},
      {429, O::SignIn, "TOO_MANY_ATTEMPTS", {}, "EDU_TOO_MANY_ATTEMPTS", {}},
      {429, O::Credential, {}, 5, "EDU_RATE_LIMITED", {}},
      // 5xx
      {500, O::SignOut, {}, {}, "EDU_SERVICE_UNAVAILABLE", {}},
      {502, O::Credential, "RETRY", {}, "EDU_SERVICE_UNAVAILABLE", {}},
      {503, O::Credential, "REVOCATION_PENDING", 7, "EDU_TRY_AGAIN", std::nullopt},
      {503, O::EmailCode, "EMAIL_UNAVAILABLE", {}, "EDU_EMAIL_UNAVAILABLE", {}},
      {503, O::SignIn, {}, {}, "EDU_SERVICE_UNAVAILABLE", {}},
      {501, O::SignIn, {}, {}, "EDU_INVALID_RESPONSE", {}},
      {504, O::Credential, {}, {}, "EDU_INVALID_RESPONSE", {}},
      // every other status
      {200, O::Credential, {}, {}, "EDU_INVALID_RESPONSE", {}},
      {201, O::Credential, {}, {}, "EDU_INVALID_RESPONSE", {}},
      {302, O::SignOut, {}, {}, "EDU_INVALID_RESPONSE", {}},
      {402, O::SignIn, {}, {}, "EDU_INVALID_RESPONSE", {}},
      {404, O::SignIn, "NOT_ALLOWED", {}, "EDU_INVALID_RESPONSE", {}},
      {410, O::SignIn, {}, {}, "EDU_INVALID_RESPONSE", {}},
      {421, O::SignIn, {}, {}, "EDU_INVALID_RESPONSE", {}},
      {423, O::SignIn, {}, {}, "EDU_INVALID_RESPONSE", {}},
      {428, O::SignIn, {}, {}, "EDU_INVALID_RESPONSE", {}},
      {430, O::SignIn, "TOO_SOON", {}, "EDU_INVALID_RESPONSE", {}},
      {499, O::SignIn, {}, {}, "EDU_INVALID_RESPONSE", {}},
      {599, O::SignIn, {}, {}, "EDU_INVALID_RESPONSE", {}},
  };
  for (const auto& r : rows) expect_row(r);
}

// Guards against a rule for one operation leaking into the shared rows.
TEST(StatusTable, OperationIndependentRowsHoldForEveryOperation) {
  for (const O op : all_operations) {
    expect_row({403, op, "BANNED_USER", {}, "EDU_ACCOUNT_DISABLED", {}});
    expect_row({409, op, "RETRY", {}, "EDU_TRY_AGAIN", std::nullopt});
    expect_row({422, op, {}, {}, "EDU_INVALID_INPUT", {}});
    expect_row({500, op, {}, {}, "EDU_SERVICE_UNAVAILABLE", {}});
    expect_row({503, op, "EMAIL_UNAVAILABLE", {}, "EDU_EMAIL_UNAVAILABLE", {}});
    expect_row({418, op, {}, {}, "EDU_INVALID_RESPONSE", {}});
    // SignIn is the exception for 401: there the credentials were wrong, while for the other
    // operations the session is no longer accepted.
    expect_row({401, op, {}, {}, op == O::SignIn ? "EDU_INVALID_CREDENTIALS" : "EDU_SIGNED_OUT", {}});
    // Exchange is the exception for 400, where even a reply without a code counts as a failed
    // OAuth step.
    expect_row({400, op, {}, {}, op == O::Exchange ? "EDU_OAUTH_FAILED" : "EDU_INVALID_INPUT", {}});
  }
}

// Spaces and tabs are trimmed, one leading plus is allowed, and the rest must be digits that fit
// in 64 bits. One above the maximum gives no value instead of wrapping round to 0. The date form
// of the header also gives none, which map_status treats like a missing header.
TEST(StatusTable, RetryAfterValues) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> seconds;
  };
  const Case cases[] = {
      {"5", 5},
      {"+5", 5},
      {" \t 12 \t", 12},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"5s", std::nullopt},
      {"1 2", std::nullopt},
      {"5\x01", std::nullopt},
      {"5\xC2\xA0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_seconds(c.value), c.seconds) << c.value;
}

// Only a string under a top-level "code" key of a single JSON object counts, so the nested "X" is
// passed over and "RETRY" is found. A repeated key, trailing text or a value of another type gives
// no code. The status then decides alone: a 403 for Credential with an unreadable body still
// becomes EDU_NOT_ALLOWED.
TEST(StatusTable, ErrorBodyCodeIsOnlyAHint) {
  struct Case {
    std::string body;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {R"({"code":"TOS_REQUIRED","message":"x"})", "TOS_REQUIRED"},
      {R"( {"other":{"code":"X"},"code":"RETRY"} )", "RETRY"},
      {R"({"code":null})", std::nullopt},
      {R"({"message":"x"})", std::nullopt},
      {R"({"code":5})", std::nullopt},
      {R"({"code":{"x":1}})", std::nullopt},
      {R"({"code":"A","code":"B"})", std::nullopt},
      {R"({"code":"A"} x)", std::nullopt},
      {R"(["code","A"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(error_code(c.body), c.code) << c.body;
}

}  // namespace
