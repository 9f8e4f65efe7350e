/*
 * Talks to the account service and turns its answers into typed results or "EDU_" errors. An
 * operation usually checks its input, serialises a body, builds a request and passes it to send,
 * which returns an Answer as soon as the head has arrived. Shared helpers then sort that answer by
 * status: a refused one usually goes to failure, which reads the body for an error code, while an
 * accepted one yields a header value, a strictly parsed document or nothing. One deadline, fixed
 * in send and carried in the Answer, also bounds the later body reads. Bearers are passed in by
 * the caller and not kept in the client.
 */
#include "edu-gateway/src/account/account.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "edu-gateway/src/text.hpp"
#include "support/json.hpp"

namespace edu_gateway::account {

using error::refuse;

// ---------------------------------------------------------------------------
// Reading answers.

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Clears the whole capacity, not just the current length, so bytes left behind by a longer earlier
// value go too. The string keeps its size and afterwards holds zero bytes. OPENSSL_cleanse is used
// because a plain memset on a buffer that is about to die may be optimised away.
void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.capacity()); }

// Gives none both for a missing header and for a value that does not read as a number. The caller
// then makes no early refusal and relies on counting the bytes as they arrive.
std::optional<std::uint64_t> content_length(const support::http::Head& head) {
  const auto value = head.first("content-length");
  if (!value) return std::nullopt;
  return retry_after_seconds(*value);  // the same unsigned decimal reading
}

// A strict read of an answer document: one JSON value, no repeated member,
// nothing after it.
std::optional<Json> document(const support::Secret& body) {
  auto parsed = support::json::parse_strict(body.expose(), {.max_bytes = max_body, .max_depth = 64});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The pointer refers into the given object, so it is valid only while that document lives and is
// not changed. Callers check is_object first, which makes null mean that the key is absent.
const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A text member that may be absent or null.
bool optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  // Absent and null both succeed and leave out untouched; false is kept for a value of the wrong
  // type, which makes the caller reject the whole person.
  const Json* v = member(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Only joinedAt is required. A null username or email counts as absent, but a null disabled is
// refused, since that member must be a boolean whenever it is present.
std::optional<InvitePerson> person(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  InvitePerson p;
  const Json* joined = member(value, "joinedAt");
  if (!joined || !joined->is_string()) return std::nullopt;
  p.joined_at = joined->get<std::string>();
  if (!optional_text(value, "username", p.username) || !optional_text(value, "email", p.email)) return std::nullopt;
  if (const Json* disabled = member(value, "disabled")) {
    if (!disabled->is_boolean()) return std::nullopt;
    p.disabled = disabled->get<bool>();
  }
  return p;
}

// All or nothing: a single malformed person rejects the whole graph, so a caller never sees a
// shortened list. The invited array must be present but may be empty, while invitedBy may be
// absent or null.
std::optional<InviteGraph> invite_graph(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  InviteGraph graph;
  if (const Json* by = member(doc, "invitedBy"); by && !by->is_null()) {
    auto inviter = person(*by);
    if (!inviter) return std::nullopt;
    graph.invited_by = std::move(*inviter);
  }
  const Json* invited = member(doc, "invited");
  if (!invited || !invited->is_array()) return std::nullopt;
  for (const auto& element : *invited) {
    auto p = person(element);
    if (!p) return std::nullopt;
    graph.invited.push_back(std::move(*p));
  }
  return graph;
}

// All three members are required with their exact types; there is no falling back to the defaults
// of Registered.
std::optional<Registered> registered(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const Json* pending = member(doc, "pendingReview");
  const Json* address = member(doc, "email");
  const Json* listed = member(doc, "domainListed");
  if (!pending || !pending->is_boolean() || !address || !address->is_string() || !listed || !listed->is_boolean())
    return std::nullopt;
  return Registered{pending->get<bool>(), address->get<std::string>(), listed->get<bool>()};
}

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(length);
  // Redirecting the error means that a cancelled wait does not throw the timer's error from here.
  // This matters where the pause races another operation and is cancelled when it loses.
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Trimmed text, or none when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto t = text::trim(*text);
  // Text that trim gives no value for is treated like blank text, so callers can't tell the two
  // apart.
  if (!t || t->empty()) return std::nullopt;
  return std::string(*t);
}

}  // namespace

// Takes the answer by value, so the stream is released when the read ends, whatever the outcome.
// The size is checked twice: first against the declared length, to refuse before reading anything,
// then against the bytes really received, because the header may be absent or wrong.
asio::awaitable<EduResult<support::Secret>> read_limited(Answer answer) {
  if (const auto length = content_length(answer.head); length && *length > max_body)
    co_return refuse("EDU_INVALID_RESPONSE");
  std::string buffer;
  buffer.reserve(max_body);  // never reallocated, so no stray copy is left behind
  const auto failed = [&](std::string_view code) {
    wipe(buffer);
    return refuse(code);
  };
  while (true) {
    // Recomputed for each chunk, so a body that trickles in can't extend the total time. With 5 s
    // left and a chunk that takes 3 s, the next read gets 2 s. Once the deadline has passed the
    // difference is negative and is raised to zero.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answer.deadline - Clock::now());
    auto chunk = co_await answer.stream->next(std::max(left, std::chrono::milliseconds{0}));
    if (!chunk)
      co_return failed(chunk.error().kind == support::http::ErrorKind::timed_out ? "EDU_NETWORK"
                                                                                 : "EDU_INVALID_RESPONSE");
    // An empty optional inside a successful result marks the end of the body; a failed read was
    // handled just above.
    if (!*chunk) break;
    std::string& data = **chunk;
    // Checked before appending, which also keeps the buffer within its reserved capacity. A body
    // of exactly 65536 bytes is accepted and one of 65537 is refused. The chunk is wiped
    // separately here because failed clears only the buffer.
    if (buffer.size() + data.size() > max_body) {
      wipe(data);
      co_return failed("EDU_INVALID_RESPONSE");
    }
    buffer.append(data);
    wipe(data);
  }
  // The Secret must be built before the buffer is wiped, as the wipe overwrites the bytes it is
  // built from.
  support::Secret body(buffer);
  wipe(buffer);
  co_return body;
}

// Builds the error from the status, the optional retry-after value and the optional code in the
// body. Status and header are read first because the answer is moved into read_limited. If the
// body can't be read, that second failure is dropped and map_status works without a code.
asio::awaitable<EduError> failure(Answer answer, Operation operation) {
  const auto status = static_cast<std::uint16_t>(answer.head.status);
  std::optional<std::uint64_t> retry_after;
  if (const auto value = answer.head.first("retry-after")) retry_after = retry_after_seconds(*value);
  std::optional<std::string> code;
  if (auto body = co_await read_limited(std::move(answer))) code = error_code(body->expose());
  co_return map_status(operation, status, code, retry_after);
}

// The kind of transport error is deliberately not looked at: refused connections, failed
// handshakes and time-outs while opening all become the same code.
EduError network(const support::http::Error&) { return EduError::make("EDU_NETWORK"); }

// ---------------------------------------------------------------------------
// The client.

AccountClient::AccountClient(Url account, Url gateway, std::string user_agent, ClientOptions options,
                             std::shared_ptr<support::http::Client> http,
                             std::shared_ptr<const support::http::Authorities> authorities)
    : account_origin_(std::move(account)),
      gateway_origin_(std::move(gateway)),
      user_agent_(std::move(user_agent)),
      options_(std::move(options)),
      http_(std::move(http)),
      authorities_(std::move(authorities)) {}

// The checks run before anything is built, so an existing client has two allowed origins, an HTTP
// client and loaded authorities. The constructor is private, which is why the object is made with
// new here rather than with make_shared.
EduResult<std::shared_ptr<AccountClient>> AccountClient::create(Url account_origin, Url gateway_origin,
                                                                std::string user_agent,
                                                                std::shared_ptr<support::http::Client> http,
                                                                ClientOptions options) {
  if (!allowed_origin(account_origin) || !allowed_origin(gateway_origin)) return refuse("EDU_INTERNAL");
  if (!http) return refuse("EDU_INTERNAL");
  auto authorities = support::http::Authorities::read(options.extra_ca_file);
  if (!authorities) return refuse("EDU_INTERNAL");
  return std::shared_ptr<AccountClient>(new AccountClient(std::move(account_origin), std::move(gateway_origin),
                                                          std::move(user_agent), std::move(options), std::move(http),
                                                          std::move(*authorities)));
}

namespace {

// Shared by post and get. The only failure is a bearer that can't be sent as a header; a null
// bearer is not an error and just leaves the authorization header out.
EduResult<support::http::Request> prepare(const Url& origin, std::string_view path, std::string method,
                                          const std::string& user_agent, const Bearer* bearer, bool json_body,
                                          std::chrono::milliseconds limit) {
  support::http::Request request;
  request.method = std::move(method);
  request.url = edu_gateway::origin(origin) + std::string(path);
  if (json_body) request.headers.emplace_back("content-type", "application/json");
  request.headers.emplace_back("accept", "application/json");
  if (bearer) {
    if (bearer->empty()) return refuse("EDU_INTERNAL");
    // Control characters are refused, since a CR or LF would end the header line and let the rest
    // of the bearer be read as further headers. The cast matters where char is signed: byte 0xC3
    // would otherwise be negative, compare below 0x20 and be refused.
    for (char c : bearer->expose())
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return refuse("EDU_INTERNAL");
    std::string value = "Bearer ";
    // Reserving the full length first keeps the append from reallocating and leaving part of the
    // bearer in freed memory. The header list gets its own copy, so the local value can be wiped
    // afterwards.
    value.reserve(value.size() + bearer->expose().size());
    value += bearer->expose();
    request.headers.emplace_back("authorization", value, true);
    wipe(value);
  }
  request.headers.emplace_back("user-agent", user_agent);
  request.total_limit = limit;
  return request;
}

}  // namespace

EduResult<support::http::Request> AccountClient::post(std::string_view path, const Bearer* bearer) const {
  return prepare(account_origin_, path, "POST", user_agent_, bearer, true, options_.request_limit);
}

EduResult<support::http::Request> AccountClient::get(std::string_view path, const Bearer* bearer) const {
  return prepare(account_origin_, path, "GET", user_agent_, bearer, false, options_.request_limit);
}

// Fills in the client's authorities and connect limit only where the request has none of its own,
// so a caller may override them for one request.
asio::awaitable<EduResult<Answer>> AccountClient::send(support::http::Request request) const {
  // Taken before opening, so time spent connecting and waiting for the head is charged to the body
  // as well. With the default 20 s limit, a head that arrives after 15 s leaves 5 s for the body.
  const auto deadline = Clock::now() + options_.request_limit;
  if (!request.authorities) request.authorities = authorities_;
  if (!request.connect_limit) request.connect_limit = options_.connect_limit;
  auto opened = co_await http_->open(std::move(request), options_.request_limit);
  if (!opened) co_return std::unexpected(network(opened.error()));
  Answer answer;
  // The head is fetched through the opened stream, so this has to come before the stream is moved
  // into the answer.
  answer.head = (*opened)->head();
  answer.stream = std::move(*opened);
  answer.deadline = deadline;
  co_return answer;
}

namespace {

// Sends a POST whose body carries a secret; the body's own bytes stay in the
// Secret and are wiped with it.
asio::awaitable<EduResult<Answer>> send_post(const AccountClient& client, std::string_view path, const Bearer* bearer,
                                             std::string_view body) {
  auto request = client.post(path, bearer);
  if (!request) co_return std::unexpected(std::move(request).error());
  request->body.assign(body);
  co_return co_await client.send(std::move(*request));
}

asio::awaitable<EduResult<Answer>> send_get(const AccountClient& client, std::string_view path, const Bearer* bearer) {
  auto request = client.get(path, bearer);
  if (!request) co_return std::unexpected(std::move(request).error());
  co_return co_await client.send(std::move(*request));
}

// Whether the answer is the one success status; otherwise its failure code.
asio::awaitable<std::optional<EduError>> refused(Answer& answer, Operation operation) {
  // Only 200 passes; 201 or 204 would count as a failure. On 200 the answer is left intact for the
  // caller to go on reading, whereas on any other status it has been moved from and must not be
  // used again.
  if (answer.head.status == 200) co_return std::nullopt;
  co_return co_await failure(std::move(answer), operation);
}

// The bearer comes from a response header, so the body of a successful sign-in is never read. A
// 200 without a usable bearer is an error here, unlike in change_password.
asio::awaitable<EduResult<Bearer>> signed_in(EduResult<Answer> answer, Operation operation) {
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (auto error = co_await refused(*answer, operation)) co_return std::unexpected(std::move(*error));
  auto bearer = issued(answer->head.first("set-auth-token"));
  if (!bearer) co_return refuse("EDU_INVALID_RESPONSE");
  co_return std::move(*bearer);
}

// For operations whose success carries no data: the status decides and the body of a 200 is left
// unread.
asio::awaitable<EduResult<void>> done(EduResult<Answer> answer, Operation operation) {
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (auto error = co_await refused(*answer, operation)) co_return std::unexpected(std::move(*error));
  co_return EduResult<void>{};
}

// The document of a 200 answer, read whole and strictly.
asio::awaitable<EduResult<Json>> answer_document(EduResult<Answer> answer, Operation operation) {
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (auto error = co_await refused(*answer, operation)) co_return std::unexpected(std::move(*error));
  auto body = co_await read_limited(std::move(*answer));
  if (!body) co_return std::unexpected(std::move(body).error());
  auto doc = document(*body);
  if (!doc) co_return refuse("EDU_INVALID_RESPONSE");
  co_return std::move(*doc);
}

}  // namespace

asio::awaitable<EduResult<Bearer>> AccountClient::sign_in(std::string identity, const support::Secret& password,
                                                          bool remember_me) const {
  auto body = serialise(SignInBody{std::move(identity), password, remember_me});
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return co_await signed_in(co_await send_post(*this, "/api/auth/sign-in/username", nullptr, body->expose()),
                               Operation::SignIn);
}

// Trades the authorization code and its verifier for a bearer. No bearer is sent, as the caller
// does not have one yet, and the answer is read just as for a password sign-in.
asio::awaitable<EduResult<Bearer>> AccountClient::exchange(const oauth::Authorized& authorized) const {
  auto body = serialise(ExchangeBody{authorized.code, authorized.verifier});
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return co_await signed_in(co_await send_post(*this, "/api/auth/edu/desktop/exchange", nullptr, body->expose()),
                               Operation::Exchange);
}

asio::awaitable<EduResult<credential::Credential>> AccountClient::credential_once(
    const Bearer& bearer, std::optional<std::string> expected_username) const {
  auto answer = co_await send_post(*this, "/api/auth/edu/desktop/credential", &bearer, "{}");
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (auto error = co_await refused(*answer, Operation::Credential)) co_return std::unexpected(std::move(*error));
  auto body = co_await read_limited(std::move(*answer));
  if (!body) co_return std::unexpected(std::move(body).error());
  std::optional<std::string_view> expected;
  // The view points into the parameter, which lives in the coroutine frame until the parse has
  // finished. With no expected name the view stays empty.
  if (expected_username) expected = *expected_username;
  co_return credential::parse(body->expose(), gateway_origin_, expected);
}

namespace {
// Separates a try-again without a wait, which credential retries itself, from one that names a
// wait, which is left to credential_when_ready.
bool plain_try_again(const EduError& error) { return error.is(error::code::try_again) && !error.wait; }
}  // namespace

asio::awaitable<EduResult<credential::Credential>> AccountClient::credential(
    const Bearer& bearer, std::optional<std::string> expected_username) const {
  auto first = co_await credential_once(bearer, expected_username);
  if (first || !plain_try_again(first.error())) co_return first;
  co_await pause(options_.retry_pause);
  // The second result is final, whatever it is. The name was copied into the first call so that it
  // is still there to be moved into this one.
  co_return co_await credential_once(bearer, std::move(expected_username));
}

// Loops only on a try-again that names a wait; success, other errors and a plain try-again that
// survived the retry in credential are returned at once. The waits argument counts pauses, not
// attempts: with 2 there are up to three calls of credential, each sending at most two requests,
// so six requests at most.
asio::awaitable<EduResult<credential::Credential>> AccountClient::credential_when_ready(
    const Bearer& bearer, std::optional<std::string> expected_username, unsigned waits) const {
  while (true) {
    auto result = co_await credential(bearer, expected_username);
    if (result || !result.error().is(error::code::try_again) || !result.error().wait || waits == 0) co_return result;
    --waits;
    // Scales the named wait by wait_second: a wait of 3 gives 3 s by default, and 30 ms when
    // wait_second is 10 ms.
    co_await pause(options_.wait_second * result.error().wait->count());
  }
}

asio::awaitable<EduResult<std::string>> AccountClient::terms_version(const Bearer& bearer) const {
  auto doc = co_await answer_document(co_await send_get(*this, "/api/auth/edu/desktop/tos", &bearer), Operation::Terms);
  if (!doc) co_return std::unexpected(std::move(doc).error());
  // A document that is not an object is turned into a null pointer, so it shares the refusal below
  // with a missing version.
  const Json* version = doc->is_object() ? member(*doc, "version") : nullptr;
  if (!version || !version->is_string()) co_return refuse("EDU_INVALID_RESPONSE");
  co_return version->get<std::string>();
}

asio::awaitable<EduResult<void>> AccountClient::accept_terms(const Bearer& bearer, std::string version) const {
  auto body = accept_terms_body(version);
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return co_await done(co_await send_post(*this, "/api/auth/edu/desktop/tos", &bearer, *body), Operation::Terms);
}

asio::awaitable<EduResult<std::optional<Bearer>>> AccountClient::change_password(const Bearer& bearer,
                                                                                 const support::Secret& current,
                                                                                 const support::Secret& next) const {
  // Both passwords are checked before anything is sent, under different rules: the current one
  // with password, the replacement with new_password.
  if (auto ok = password(current.expose()); !ok) co_return std::unexpected(std::move(ok).error());
  if (auto ok = new_password(next.expose()); !ok) co_return std::unexpected(std::move(ok).error());
  auto body = serialise(ChangePasswordBody{current, next});
  if (!body) co_return std::unexpected(std::move(body).error());
  auto answer = co_await send_post(*this, "/api/auth/change-password", &bearer, body->expose());
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (auto error = co_await refused(*answer, Operation::ChangePassword)) co_return std::unexpected(std::move(*error));
  // The password has been changed by this point, so a missing or unusable token is not an error.
  // The result is then a success holding an empty optional, and the caller has to check both
  // layers.
  co_return issued(answer->head.first("set-auth-token"));
}

asio::awaitable<EduResult<void>> AccountClient::set_password(const Bearer& bearer, const support::Secret& next) const {
  if (auto ok = new_password(next.expose()); !ok) co_return std::unexpected(std::move(ok).error());
  auto body = set_password_body(next.expose());
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return co_await done(co_await send_post(*this, "/api/auth/edu/desktop/set-password", &bearer, body->expose()),
                          Operation::SetPassword);
}

asio::awaitable<EduResult<Registered>> AccountClient::sign_up(const SignUp& input) const {
  std::optional<std::string> invite;
  // Trimming only decides whether an invite was given at all; invite_code receives the text as
  // typed. A blank invite therefore means a sign-up without one, while any other text has to pass
  // the check.
  if (trimmed(input.invite_code)) {
    auto code = invite_code(*input.invite_code);
    if (!code) co_return std::unexpected(std::move(code).error());
    invite = std::move(*code);
  }
  auto address = email(input.email);
  if (!address) co_return std::unexpected(std::move(address).error());
  auto code = email_code(input.email_code.expose());
  if (!code) co_return std::unexpected(std::move(code).error());
  if (auto ok = new_password(input.password.expose()); !ok) co_return std::unexpected(std::move(ok).error());

  auto body = serialise(SignUpBody{invite, std::move(*address), support::Secret(*code), input.password,
                                   input.remember_me, input.name, input.affiliation, input.field, input.source});
  // The Secret in the body holds its own copy of the code. The wipe comes before the check of body
  // so that the plain copy is cleared whether or not serialising worked.
  wipe(*code);
  if (!body) co_return std::unexpected(std::move(body).error());
  auto doc = co_await answer_document(
      co_await send_post(*this, "/api/auth/edu/desktop/sign-up", nullptr, body->expose()), Operation::SignUp);
  if (!doc) co_return std::unexpected(std::move(doc).error());
  auto result = registered(*doc);
  // An invited sign-up always waits for review; a service saying otherwise
  // is not believed.
  if (!result || (invite && !result->pending_review)) co_return refuse("EDU_INVALID_RESPONSE");
  co_return std::move(*result);
}

asio::awaitable<EduResult<void>> AccountClient::send_email_code(std::string address_text,
                                                                std::optional<std::string> invite_text) const {
  auto address = email(address_text);
  if (!address) co_return std::unexpected(std::move(address).error());
  std::optional<std::string> invite;
  // Unlike in sign_up, a blank invite is not skipped: any text that is present goes through
  // invite_code, and only an absent one is left out.
  if (invite_text) {
    auto code = invite_code(*invite_text);
    if (!code) co_return std::unexpected(std::move(code).error());
    invite = std::move(*code);
  }
  auto body = email_code_body(*address, invite);
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return co_await done(co_await send_post(*this, "/api/auth/edu/desktop/email-code", nullptr, *body),
                          Operation::EmailCode);
}

asio::awaitable<EduResult<void>> AccountClient::request_access(RequestAccess input) const {
  auto address = email(input.email);
  if (!address) co_return std::unexpected(std::move(address).error());
  // Builds a fresh request in which the address is the checked form and blank optional texts have
  // become absent, so nothing is serialised straight from the input.
  auto body = serialise(RequestAccess{std::move(*address), trimmed(input.name), trimmed(input.affiliation),
                                      trimmed(input.field), trimmed(input.source)});
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return co_await done(co_await send_post(*this, "/api/auth/edu/desktop/request-access", nullptr, *body),
                          Operation::RequestAccess);
}

asio::awaitable<EduResult<InviteGraph>> AccountClient::invites(const Bearer& bearer) const {
  auto doc =
      co_await answer_document(co_await send_get(*this, "/api/auth/edu/desktop/invites", &bearer), Operation::Invites);
  if (!doc) co_return std::unexpected(std::move(doc).error());
  auto graph = invite_graph(*doc);
  if (!graph) co_return refuse("EDU_INVALID_RESPONSE");
  co_return std::move(*graph);
}

// Failures have no error to report, so an empty list can mean either that nothing is on offer or
// that the question could not be answered.
asio::awaitable<std::vector<oauth::Provider>> AccountClient::providers() const {
  std::vector<oauth::Provider> out;
  auto answer = co_await send_get(*this, "/api/auth/edu/providers", nullptr);
  if (!answer || answer->head.status != 200) co_return out;
  auto body = co_await read_limited(std::move(*answer));
  if (!body) co_return out;
  const auto doc = document(*body);
  const Json* list = doc && doc->is_object() ? member(*doc, "providers") : nullptr;
  if (!list || !list->is_array()) co_return out;
  for (const auto& element : *list) {
    // "github", or {"github": null}.
    std::string name;
    // An element in neither form leaves the name empty, which matches no provider and is skipped
    // without spoiling the rest. So {"github": null} counts, but the same object with a second
    // member does not. The service's order and any duplicates are kept.
    if (element.is_string())
      name = element.get<std::string>();
    else if (element.is_object() && element.size() == 1 && element.begin().value().is_null())
      name = element.begin().key();
    std::optional<oauth::Provider> provider;
    if (name == "google") provider = oauth::Provider::google;
    if (name == "github") provider = oauth::Provider::github;
    if (provider) out.push_back(*provider);
  }
  co_return out;
}

asio::awaitable<EduResult<void>> AccountClient::sign_out(const Bearer& bearer) const {
  auto answer = co_await send_post(*this, "/api/auth/sign-out", &bearer, "{}");
  if (!answer) co_return std::unexpected(std::move(answer).error());
  const int status = answer->head.status;
  // Tests the status itself rather than through refused, which would treat a 204 as a failure.
  if ((status >= 200 && status <= 299) || status == 401) co_return EduResult<void>{};
  co_return std::unexpected(co_await failure(std::move(*answer), Operation::SignOut));
}

// ---------------------------------------------------------------------------

namespace {

asio::awaitable<bool> sign_out_within(const AccountClient& client, const Bearer& bearer,
                                      std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The first operation to finish cancels the other, and the index tells which one won. Index 0
  // alone is not enough, because a sign-out that ended in an error also wins the race; it must
  // hold a success as well.
  auto outcome = co_await (client.sign_out(bearer) || pause(limit));
  co_return outcome.index() == 0 && std::get<0>(outcome).has_value();
}

}  // namespace

bool sign_out_blocking(Url account_origin, Url gateway_origin, std::string user_agent,
                       std::shared_ptr<support::http::Client> http, std::shared_ptr<const Bearer> bearer,
                       std::chrono::milliseconds limit, ClientOptions options) {
  // The promise is shared with the worker, so it stays alive as long as either side still needs
  // it.
  auto answer = std::make_shared<std::promise<bool>>();
  auto received = answer->get_future();
  std::thread worker;
  try {
    worker = std::thread([=, account = std::move(account_origin), gateway = std::move(gateway_origin),
                          agent = std::move(user_agent), bearer = std::move(bearer)]() mutable {
      pthread_setname_np(pthread_self(), "edu-sign-out");
      bool confirmed = false;
      try {
        asio::io_context runtime(1);  // declared first: it outlives the client
        auto client = AccountClient::create(std::move(account), std::move(gateway), std::move(agent), http, options);
        // A client that can't be created, or a null bearer, skips the request and leaves confirmed
        // false.
        if (client && bearer) {
          // The references to the client, the bearer and confirmed stay valid because run returns
          // only when the spawned work has finished. If the coroutine throws, ok arrives as a
          // default false, so the exception counts as not confirmed.
          asio::co_spawn(runtime, sign_out_within(**client, *bearer, limit),
                         [&](std::exception_ptr, bool ok) { confirmed = ok; });
          runtime.run();
        }
      } catch (...) {
        confirmed = false;
      }
      // An exception that left the thread function would end the whole process, so nothing may
      // escape here either.
      try {
        answer->set_value(confirmed);
      } catch (...) {
      }
    });
  } catch (...) {
    // Reached when the thread could not be started; there is then nothing to join.
    return false;
  }
  // Measured before the join, since afterwards the result would be ready however late it came.
  // With a limit of 2 s this waits up to 2.2 s, which leaves the worker time to report after its
  // own limit has run out.
  const bool in_time = received.wait_for(limit + std::chrono::milliseconds{200}) == std::future_status::ready;
  // The request races its own limit on the thread's runtime, so the thread
  // ends with it: joined, never left behind.
  worker.join();
  // An answer that came too late gives false even if the service did confirm it.
  return in_time && received.get();
}

}  // namespace edu_gateway::account
