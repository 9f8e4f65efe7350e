// A stand-in for the education account service: the generic loopback HTTPS
// stand-in with the account service's paths, scripted answers that record when
// each request arrived, valid credential documents, and a client that trusts
// the stand-in's test authority.
//
//   test_support::AccountStandIn service;
//   service.script(paths::sign_in, {AccountStandIn::signed_in("tok")});
//   auto client = service.client();
//   ... service.received(paths::sign_in).at(0).body ...
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "edu-gateway/src/account/account.hpp"
#include "tests/harness/https_stand_in.hpp"

namespace test_support {

namespace account_paths {
inline constexpr const char* sign_in = "/api/auth/sign-in/username";
inline constexpr const char* exchange = "/api/auth/edu/desktop/exchange";
inline constexpr const char* credential = "/api/auth/edu/desktop/credential";
inline constexpr const char* tos = "/api/auth/edu/desktop/tos";
inline constexpr const char* change_password = "/api/auth/change-password";
inline constexpr const char* set_password = "/api/auth/edu/desktop/set-password";
inline constexpr const char* sign_up = "/api/auth/edu/desktop/sign-up";
inline constexpr const char* email_code = "/api/auth/edu/desktop/email-code";
inline constexpr const char* request_access = "/api/auth/edu/desktop/request-access";
inline constexpr const char* invites = "/api/auth/edu/desktop/invites";
inline constexpr const char* providers = "/api/auth/edu/providers";
inline constexpr const char* sign_out = "/api/auth/sign-out";
// The desktop account session's calls.
inline constexpr const char* me = "/api/me";
inline constexpr const char* gateway_token = "/api/desktop/gateway-token";
}  // namespace account_paths

class AccountStandIn {
 public:
  AccountStandIn();

  HttpsStandIn& server() { return server_; }
  edu_gateway::Url account_origin() const;
  // The model gateway's configured origin; the stand-in never plays it, the
  // credential documents only name it.
  static edu_gateway::Url gateway_origin();
  static constexpr const char* user_agent = "Mozilla/5.0 (test) OrvellaEduDesktop";

  // Each request for `path` takes the next reply; the last one repeats.
  void script(const std::string& path, std::vector<Reply> replies);
  std::vector<ReceivedRequest> received(const std::string& path) const { return server_.received(path); }
  // When each request for `path` arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> arrivals(const std::string& path) const;

  edu_gateway::account::ClientOptions options() const;
  // A new HTTP client for an account client of a test's own, as the
  // application's would be.
  static std::shared_ptr<support::http::Client> http();
  std::shared_ptr<edu_gateway::account::AccountClient> client(edu_gateway::account::ClientOptions options) const;
  std::shared_ptr<edu_gateway::account::AccountClient> client() const { return client(options()); }

  // A sign-in answer carrying the account token.
  static Reply signed_in(const std::string& token);
  // A JSON error answer with the service's code, and Retry-After when given.
  static Reply refused(int status, std::optional<std::string> code = std::nullopt,
                       std::optional<std::string> retry_after = std::nullopt);
  // The "/api/me" answer for an authenticated account (and user, when given).
  static Reply me(const std::string& account, std::optional<std::string> user = std::nullopt);
  // A gateway token whose claims hold "exp" (milliseconds since 1970), and
  // the "/api/desktop/gateway-token" answer carrying a token.
  static std::string gateway_token_expiring(long long exp_ms, const std::string& tag = "t");
  static Reply gateway_token(const std::string& token);
  // A valid credential document for `username`, good for another hour (or
  // `valid_for`; its session lasts an hour longer).
  static std::string credential(const std::string& username = "ada",
                                std::chrono::seconds valid_for = std::chrono::hours{1});

  // ---- the paths of a student's session (user-name sign-in, credential,
  // terms, sign-out) ----
  // Every path answered as a student who signs in with `token` and is issued
  // a credential as `username`; sign-out and terms acceptance answer 200.
  void serve_student(const std::string& token, const std::string& username = "ada");
  // The credential path's answers: issued, the retry-now refusal ("RETRY"),
  // the waiting refusal ("TOO_SOON" with a Retry-After in seconds), and the
  // refusal that asks for the terms first ("TOS_REQUIRED").
  static Reply credential_issued(const std::string& username = "ada",
                                 std::chrono::seconds valid_for = std::chrono::hours{1});
  static Reply credential_retry();
  static Reply credential_too_soon(int seconds);
  static Reply credential_terms_required();
  // The terms path's GET answer naming the current version.
  static Reply terms(const std::string& version);
  // The terms path: GET names `version`, POST (the acceptance) takes `accepted`.
  void serve_terms(const std::string& version, Reply accepted = Reply::json(200, "{}"));

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> arrivals_;
  // Last, so that it goes first: a request is recorded before its handler
  // runs, so a test can end while a handler still notes its arrival.
  HttpsStandIn server_;
};

}  // namespace test_support
