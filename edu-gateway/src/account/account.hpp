// The education account service client: the operations, sent through the
// application's HTTP client, and the answers they read. The input rules, the
// status table and the request bodies it uses are its parts (account_rules,
// account_status, account_bodies), included here.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "edu-gateway/src/account/account_bodies.hpp"
#include "edu-gateway/src/account/account_rules.hpp"
#include "edu-gateway/src/account/account_status.hpp"
#include "edu-gateway/src/account/credential.hpp"
#include "edu-gateway/src/error.hpp"
#include "edu-gateway/src/account/oauth.hpp"
#include "edu-gateway/src/origin.hpp"
#include "support/net/http_client.hpp"
#include "support/secret.hpp"

namespace edu_gateway::account {

using error::EduError;
using error::EduResult;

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

// ---------------------------------------------------------------------------
// The client.

// Largest answer body the client reads.
inline constexpr std::size_t max_body = 64 * 1024;

struct ClientOptions {
  // A further certificate authority to trust besides the system's, as a PEM
  // file (a setting; certificates are always verified).
  std::optional<std::filesystem::path> extra_ca_file;
  std::chrono::milliseconds connect_limit = std::chrono::seconds{10};
  // From the start of connecting to the end of the answer body.
  std::chrono::milliseconds request_limit = std::chrono::seconds{20};
  // The pause before the second request of `credential`.
  std::chrono::milliseconds retry_pause = std::chrono::milliseconds{250};
  // The length of one second of a wait the service names (tests shorten it).
  std::chrono::milliseconds wait_second = std::chrono::seconds{1};
};

// An answer whose head has arrived; its body is still to be read.
struct Answer {
  support::http::Head head;
  std::unique_ptr<support::http::Stream> stream;
  std::chrono::steady_clock::time_point deadline;  // the end of the request's time limit
};

// The body of an answer, at most 64 KiB: oversize or unreadable bodies are
// "EDU_INVALID_RESPONSE", a time-out "EDU_NETWORK". Bytes read are wiped on
// every failure.
boost::asio::awaitable<EduResult<support::Secret>> read_limited(Answer answer);

// The "EDU_" code of an answer whose status the operation does not accept.
boost::asio::awaitable<EduError> failure(Answer answer, Operation operation);

// A transport failure: "EDU_NETWORK".
EduError network(const support::http::Error& error);

// What a sign-up sends, as the student typed it (the Education session has
// trimmed the four optional texts and left out empty ones).
struct SignUp {
  std::string email;
  support::Secret email_code;
  support::Secret password;
  std::optional<std::string> invite_code = std::nullopt;
  bool remember_me = false;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> affiliation = std::nullopt;
  std::optional<std::string> field = std::nullopt;
  std::optional<std::string> source = std::nullopt;
};

// The one client of the account service, shared by every task; immutable and
// safe to use from several tasks at once.
class AccountClient {
 public:
  // Both origins must be bare https origins, `http` given and the authority
  // file of the options readable; otherwise "EDU_INTERNAL". Every request goes
  // through `http` (the application's client) with the options' authority and
  // connect limit.
  static EduResult<std::shared_ptr<AccountClient>> create(Url account_origin, Url gateway_origin,
                                                          std::string user_agent,
                                                          std::shared_ptr<support::http::Client> http,
                                                          ClientOptions options = {});

  const Url& account_origin() const { return account_origin_; }
  const Url& gateway_origin() const { return gateway_origin_; }

  // A POST to `path` with the JSON headers and, with a bearer, the sensitive
  // authorization header. A bearer unusable as a header is "EDU_INTERNAL".
  EduResult<support::http::Request> post(std::string_view path, const Bearer* bearer) const;
  EduResult<support::http::Request> get(std::string_view path, const Bearer* bearer) const;

  // Sends a prepared request and gives the answer once its head has arrived.
  boost::asio::awaitable<EduResult<Answer>> send(support::http::Request request) const;

  boost::asio::awaitable<EduResult<Bearer>> sign_in(std::string identity, const support::Secret& password,
                                                    bool remember_me) const;
  boost::asio::awaitable<EduResult<Bearer>> exchange(const oauth::Authorized& authorized) const;

  boost::asio::awaitable<EduResult<credential::Credential>> credential_once(
      const Bearer& bearer, std::optional<std::string> expected_username) const;
  // One more request after a pause when the first answer is the plain
  // "EDU_TRY_AGAIN".
  boost::asio::awaitable<EduResult<credential::Credential>> credential(
      const Bearer& bearer, std::optional<std::string> expected_username) const;
  // `credential`, repeated after each wait the service names while `waits`
  // allows.
  boost::asio::awaitable<EduResult<credential::Credential>> credential_when_ready(
      const Bearer& bearer, std::optional<std::string> expected_username, unsigned waits) const;

  boost::asio::awaitable<EduResult<std::string>> terms_version(const Bearer& bearer) const;
  boost::asio::awaitable<EduResult<void>> accept_terms(const Bearer& bearer, std::string version) const;
  // Gives the replacement bearer when the service issued a valid one.
  boost::asio::awaitable<EduResult<std::optional<Bearer>>> change_password(const Bearer& bearer,
                                                                           const support::Secret& current,
                                                                           const support::Secret& next) const;
  boost::asio::awaitable<EduResult<void>> set_password(const Bearer& bearer, const support::Secret& password) const;
  boost::asio::awaitable<EduResult<Registered>> sign_up(const SignUp& input) const;
  boost::asio::awaitable<EduResult<void>> send_email_code(std::string email,
                                                          std::optional<std::string> invite_code) const;
  boost::asio::awaitable<EduResult<void>> request_access(RequestAccess input) const;
  boost::asio::awaitable<EduResult<InviteGraph>> invites(const Bearer& bearer) const;
  // The browser sign-in providers on offer; every failure gives an empty list.
  boost::asio::awaitable<std::vector<oauth::Provider>> providers() const;
  // Success for 2xx and 401 (already signed out).
  boost::asio::awaitable<EduResult<void>> sign_out(const Bearer& bearer) const;

 private:
  AccountClient(Url account, Url gateway, std::string user_agent, ClientOptions options,
                std::shared_ptr<support::http::Client> http,
                std::shared_ptr<const support::http::Authorities> authorities);

  Url account_origin_;
  Url gateway_origin_;
  std::string user_agent_;
  ClientOptions options_;
  std::shared_ptr<support::http::Client> http_;
  std::shared_ptr<const support::http::Authorities> authorities_;
};

// Signs out on a thread of its own ("edu-sign-out") with a runtime of its own
// (through `http`), for a caller that cannot await. True only when the service
// confirmed in time (within `limit` plus 200 ms); the request races `limit` on
// that thread, which ends with it and is joined before the answer.
bool sign_out_blocking(Url account_origin, Url gateway_origin, std::string user_agent,
                       std::shared_ptr<support::http::Client> http, std::shared_ptr<const Bearer> bearer,
                       std::chrono::milliseconds limit, ClientOptions options = {});

}  // namespace edu_gateway::account
