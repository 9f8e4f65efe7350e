// The education account service client: the input rules for everything a
// student types, the account bearer, the status table that turns a refused
// answer into an "EDU_" code, the request bodies, and the operations.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "edu-gateway/src/credential.hpp"
#include "edu-gateway/src/error.hpp"
#include "edu-gateway/src/oauth.hpp"
#include "edu-gateway/src/origin.hpp"
#include "support/net/http_client.hpp"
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
// confirmed in time; returns within `limit` plus 200 ms whatever happens, and
// leaves the thread to finish by itself.
bool sign_out_blocking(Url account_origin, Url gateway_origin, std::string user_agent,
                       std::shared_ptr<support::http::Client> http, std::shared_ptr<const Bearer> bearer,
                       std::chrono::milliseconds limit, ClientOptions options = {});

}  // namespace edu_gateway::account
