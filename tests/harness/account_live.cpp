/*
 * Answers the account service's paths from students, tokens and codes held in memory, so the
 * effect of one request shows in the next. The LiveAccounts constructor installs a handler for
 * each path, and the handler passes the request to answer(), which picks the function for that
 * path. Sign-in, code exchange and password change end in issue(), which records a token; calls
 * that need a student find the holder again through bearer(). The state sits in one Data, and the
 * path functions that use it take its mutex themselves, so answer() must be called without the
 * lock.
 */
#include "tests/harness/account_live.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "edu-gateway/src/account/oauth.hpp"
#include "support/ascii.hpp"
#include "support/json.hpp"
#include "tests/harness/account_stand_in.hpp"

namespace test_support {

namespace {

using nlohmann::json;
namespace route = account_paths;
// Not one of account_paths, so it is named here for both answer() and the constructor's list.
inline constexpr const char* oauth_start_path = "/desktop/oauth/start";

Reply ok_empty() { return Reply::json(200, "{}"); }
Reply refused(int status, const char* code) { return AccountStandIn::refused(status, std::string(code)); }

// The arguments after the body mean no callback and no exceptions: malformed JSON comes back as a
// discarded value. Valid JSON that is not an object, such as "[1]", is turned away too, so callers
// can look up keys directly.
std::optional<json> body_of(const ReceivedRequest& request) {
  auto doc = json::parse(request.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// A missing key and a value of another type both read as an empty string: {"version": 7} gives ""
// for "version". Callers therefore need only one comparison to refuse either.
std::string text(const json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives two digits per byte, zero-padded, so 4 bytes make 8 characters. The device is shared by
// all callers and has its own mutex. Callers may already hold the Data mutex; nothing in here
// takes that one, so the order of the two locks stays fixed.
std::string random_hex(std::size_t bytes) {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard lock(mutex);
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", device() & 0xff);
  return out;
}

}  // namespace

// Shared by the installed handlers and the LiveAccounts object. Tokens and codes name a student by
// id, not by pointer, because sign_up() can grow the vector and move its elements.
struct LiveAccounts::Data {
  mutable std::mutex mutex;
  std::vector<LiveStudent> students;
  std::map<std::string, std::string> tokens;  // token -> student id
  struct Pending {
    std::string challenge;
    std::string student_id;
  };
  std::map<std::string, Pending> codes;  // authorisation code -> its attempt
  std::function<void(const ReceivedRequest&, int)> observer;
  std::string gateway_origin;
};

// The order matters: invites() treats the first entry as the inviter of the others. The entry with
// false gets TOS_REQUIRED from credential() until terms() records the acceptance.
std::vector<LiveStudent> seeded_students() {
  return {
      {"student-ada", "ada", "ada@uni.example.edu", "ada-password-1", true, std::nullopt},
      {"student-grace", "grace", "grace@uni.example.edu", "grace-password-1", false, std::nullopt},
      {"student-alan", "alan", "alan@uni.example.edu", std::nullopt, true, "github"},
  };
}

namespace {

using Data = LiveAccounts::Data;

// Both under the lock.
std::string issue(Data& d, const std::string& student_id) {
  // 24 random bytes give 48 hex digits after the prefix. A new token is added beside the student's
  // earlier ones, so several sign-ins can be live at once.
  auto token = "live-" + random_hex(24);
  d.tokens[token] = student_id;
  return token;
}

// "Bearer " is 7 characters, so "Bearer live-ab" looks up "live-ab". Null covers a missing or
// different header and an unknown token. The pointer leads into d.students, so it may be used only
// while the caller still holds the lock.
LiveStudent* bearer(Data& d, const ReceivedRequest& request) {
  const auto header = request.header("authorization");
  if (!header || !header->starts_with("Bearer ")) return nullptr;
  const auto it = d.tokens.find(header->substr(7));
  if (it == d.tokens.end()) return nullptr;
  for (auto& s : d.students)
    if (s.id == it->second) return &s;
  return nullptr;
}

// ---- the sign-ins and the session ----------------------------------------------------

Reply sign_in(Data& d, const ReceivedRequest& request) {
  // The body is read before the lock is taken, since it needs no shared state. The name may be the
  // user name or the e-mail address in any ASCII case: "Ada" finds "ada".
  const auto body = body_of(request);
  if (request.method != "POST" || !body) return refused(400, "INVALID_REQUEST");
  const auto name = support::ascii::lowered(text(*body, "username"));
  const auto password = text(*body, "password");
  std::lock_guard lock(d.mutex);
  for (const auto& s : d.students) {
    if (support::ascii::lowered(s.username) != name && support::ascii::lowered(s.email) != name) continue;
    // A student without a password ends the search just as a wrong password does, so both get the
    // same 401 as an unknown name.
    if (!s.password || *s.password != password) break;
    return AccountStandIn::signed_in(issue(d, s.id));
  }
  return refused(401, "INVALID_USERNAME_OR_PASSWORD");
}

Reply credential(Data& d, const ReceivedRequest& request) {
  std::lock_guard lock(d.mutex);
  const auto* student = bearer(d, request);
  if (!student) return refused(401, "UNAUTHORIZED");
  if (!student->terms_accepted) return refused(403, "TOS_REQUIRED");
  auto doc = json::parse(AccountStandIn::credential(student->username));
  doc["user"]["id"] = student->id;
  doc["user"]["hasPassword"] = student->password.has_value();
  doc["gatewayBaseUrl"] = d.gateway_origin + "/v1";
  return Reply::json(200, doc.dump());
}

Reply terms(Data& d, const ReceivedRequest& request) {
  std::lock_guard lock(d.mutex);
  auto* student = bearer(d, request);
  if (!student) return refused(401, "UNAUTHORIZED");
  // GET only names the version; any other method counts as the acceptance and must send that same
  // version back.
  if (request.method == "GET") return Reply::json(200, json{{"version", kLiveTermsVersion}}.dump());
  const auto body = body_of(request);
  if (!body || text(*body, "version") != kLiveTermsVersion) return refused(400, "TOS_VERSION_MISMATCH");
  student->terms_accepted = true;
  return ok_empty();
}

// Erasing an unknown token does nothing, so signing out twice, or without a token, also answers
// 200.
Reply sign_out(Data& d, const ReceivedRequest& request) {
  std::lock_guard lock(d.mutex);
  if (const auto header = request.header("authorization"); header && header->starts_with("Bearer "))
    d.tokens.erase(header->substr(7));
  return ok_empty();
}

// ---- the browser sign-in -------------------------------------------------------------

// The start page signs in the student of the provider at once and sends the
// browser back to the application's loopback address with a fresh code.
Reply oauth_start(Data& d, const ReceivedRequest& request) {
  // The target holds only path and query, hence the origin-form parser. If a parameter is
  // repeated, its last value wins; a missing one reads as empty through operator[].
  auto target = boost::urls::parse_origin_form(request.target);
  if (!target) return Reply::with_type(400, "text/plain", "bad address");
  std::map<std::string, std::string> query;
  for (const auto& p : target->params()) query[std::string(p.key)] = std::string(p.value);
  const auto port = query["port"];
  if (port.empty() || query["state"].empty() || query["code_challenge"].empty())
    return Reply::with_type(400, "text/plain", "missing port, state or code_challenge");
  boost::urls::url back("http://127.0.0.1/callback");
  back.set_port(port);
  std::lock_guard lock(d.mutex);
  // A student with no browser_provider never equals a string, not even an empty one, so a request
  // without a provider cannot land on a password-only student.
  const auto student =
      std::ranges::find_if(d.students, [&](const LiveStudent& s) { return s.browser_provider == query["provider"]; });
  if (student == d.students.end()) {
    back.params().append({"error", "not_authorised"});
  } else {
    const auto code = random_hex(16);
    d.codes[code] = {query["code_challenge"], student->id};
    back.params().append({"code", code});
  }
  // Added on both outcomes, so the application can match an error to its attempt as well as a
  // code.
  back.params().append({"state", query["state"]});
  return Reply::with_type(302, "text/plain", "", {{"location", std::string(back.buffer())}});
}

Reply exchange(Data& d, const ReceivedRequest& request) {
  const auto body = body_of(request);
  if (request.method != "POST" || !body) return refused(400, "INVALID_REQUEST");
  std::lock_guard lock(d.mutex);
  const auto it = d.codes.find(text(*body, "code"));
  if (it == d.codes.end()) return refused(400, "INVALID_CODE");
  // Copied because the erase below destroys the entry. The erase comes before the verifier check,
  // so a wrong verifier also uses up the code, and a second try gets INVALID_CODE.
  const auto pending = it->second;
  d.codes.erase(it);  // a code is good once
  if (edu_gateway::oauth::challenge(text(*body, "codeVerifier")) != pending.challenge)
    return refused(400, "INVALID_CODE_VERIFIER");
  return AccountStandIn::signed_in(issue(d, pending.student_id));
}

// The account session's check of its desktop token: the education edition
// makes that token itself, and the stand-in knows any token as the desktop
// account of this device.
Reply me(Data&, const ReceivedRequest& request) {
  // Being signed out is an ordinary 200 answer here, told apart by its body.
  if (!request.header("authorization")) return Reply::json(200, R"({"authenticated":false})");
  return AccountStandIn::me("edu-desktop", "edu-desktop");
}

Reply providers(Data&, const ReceivedRequest&) { return Reply::json(200, R"({"providers":["google","github"]})"); }

// ---- registration, access, invitations and passwords ---------------------------------

Reply email_code(Data&, const ReceivedRequest& request) {
  const auto body = body_of(request);
  if (!body || text(*body, "email").empty()) return refused(400, "INVALID_EMAIL");
  return ok_empty();
}

// Addresses at ".edu" domains are listed: they register at once; others wait for review.
Reply sign_up(Data& d, const ReceivedRequest& request) {
  const auto body = body_of(request);
  if (!body) return refused(400, "INVALID_REQUEST");
  if (text(*body, "emailCode") != kLiveEmailCode) return refused(400, "EMAIL_CODE_INVALID");
  const auto email = support::ascii::lowered(text(*body, "email"));
  // Held from the search for the address to the insertion, so two simultaneous registrations of
  // one address cannot both succeed.
  std::lock_guard lock(d.mutex);
  if (std::ranges::any_of(d.students, [&](const LiveStudent& s) { return support::ascii::lowered(s.email) == email; }))
    return refused(409, "USERNAME_TAKEN");
  const bool listed = email.ends_with(".edu");
  const bool pending = !listed || body->contains("inviteCode");
  if (!pending)
    d.students.push_back({"student-" + random_hex(4), email, email, text(*body, "password"), true, std::nullopt});
  return Reply::json(200, json{{"pendingReview", pending}, {"email", email}, {"domainListed", listed}}.dump());
}

Reply request_access(Data&, const ReceivedRequest& request) {
  const auto body = body_of(request);
  if (!body || text(*body, "email").empty()) return refused(400, "INVALID_EMAIL");
  return ok_empty();
}

// Every student was invited by the first seeded student except that student.
Reply invites(Data& d, const ReceivedRequest& request) {
  std::lock_guard lock(d.mutex);
  const auto* student = bearer(d, request);
  if (!student) return refused(401, "UNAUTHORIZED");
  const auto person = [](const LiveStudent& s) {
    return json{
        {"username", s.username}, {"email", s.email}, {"joinedAt", "2026-09-01T08:00:00Z"}, {"disabled", false}};
  };
  // front() needs a non-empty list, which is certain here because bearer() has just found a
  // student in it.
  const auto& first = d.students.front();
  json graph = {{"invitedBy", nullptr}, {"invited", json::array()}};
  if (student->id == first.id) {
    for (const auto& s : d.students)
      if (s.id != first.id) graph["invited"].push_back(person(s));
  } else {
    graph["invitedBy"] = person(first);
  }
  return Reply::json(200, graph.dump());
}

// Sets a first password only; a student who has one must use change_password(). The token is
// checked before the body, so a bad token gets 401 whatever was sent. The length counts bytes:
// "1234567" is refused and "12345678" passes.
Reply set_password(Data& d, const ReceivedRequest& request) {
  const auto body = body_of(request);
  std::lock_guard lock(d.mutex);
  auto* student = bearer(d, request);
  if (!student) return refused(401, "UNAUTHORIZED");
  if (student->password) return refused(409, "HAS_PASSWORD");
  if (!body || text(*body, "password").size() < 8) return refused(400, "PASSWORD_TOO_SHORT");
  student->password = text(*body, "password");
  return ok_empty();
}

Reply change_password(Data& d, const ReceivedRequest& request) {
  const auto body = body_of(request);
  std::lock_guard lock(d.mutex);
  auto* student = bearer(d, request);
  if (!student) return refused(401, "UNAUTHORIZED");
  if (!student->password) return refused(400, "CREDENTIAL_ACCOUNT_NOT_FOUND");
  if (!body || text(*body, "currentPassword") != *student->password) return refused(400, "INVALID_PASSWORD");
  student->password = text(*body, "newPassword");
  const auto id = student->id;
  // The new token travels in the same header as a sign-in's.
  return Reply::json(200, "{}", {{"set-auth-token", issue(d, id)}});
}

// The last return takes every path not named above it. A path added to the constructor's list
// therefore needs its own branch here, or change_password() will answer it.
Reply answer(Data& d, const std::string& path, const ReceivedRequest& request) {
  if (path == route::sign_in) return sign_in(d, request);
  if (path == route::credential) return credential(d, request);
  if (path == route::tos) return terms(d, request);
  if (path == route::sign_out) return sign_out(d, request);
  if (path == oauth_start_path) return oauth_start(d, request);
  if (path == route::exchange) return exchange(d, request);
  if (path == route::providers) return providers(d, request);
  if (path == route::me) return me(d, request);
  if (path == route::email_code) return email_code(d, request);
  if (path == route::sign_up) return sign_up(d, request);
  if (path == route::request_access) return request_access(d, request);
  if (path == route::invites) return invites(d, request);
  if (path == route::set_password) return set_password(d, request);
  return change_password(d, request);
}

}  // namespace

LiveAccounts::LiveAccounts(HttpsStandIn& server, std::vector<LiveStudent> students, std::string gateway_origin)
    : data_(std::make_shared<Data>()) {
  // The data is filled in before any handler is installed, so no lock is needed yet.
  data_->students = std::move(students);
  data_->gateway_origin = std::move(gateway_origin);
  for (const char* path : {route::sign_in, route::credential, route::tos, route::sign_out, oauth_start_path,
                           route::exchange, route::providers, route::email_code, route::sign_up, route::request_access,
                           route::invites, route::set_password, route::change_password, route::me}) {
    // Captures the shared pointer and its own copy of the path, not this, so the handlers keep
    // working after the LiveAccounts object is gone.
    server.on(path, [data = data_, path = std::string(path)](const ReceivedRequest& request) {
      auto reply = answer(*data, path, request);
      std::function<void(const ReceivedRequest&, int)> observer;
      {
        std::lock_guard lock(data->mutex);
        // Copied under the lock but called after its release: the mutex is not recursive, so an
        // observer that calls holder() would otherwise deadlock.
        observer = data->observer;
      }
      if (observer) observer(request, reply.status);
      return reply;
    });
  }
}

// Holds one observer at a time: a later call replaces the earlier one, and an empty function turns
// it off.
void LiveAccounts::on_request(std::function<void(const ReceivedRequest&, int status)> observer) {
  std::lock_guard lock(data_->mutex);
  data_->observer = std::move(observer);
}

// Returns a copy, which stays valid after the lock is released and does not follow later changes
// to the student.
std::optional<LiveStudent> LiveAccounts::holder(const std::string& token) const {
  std::lock_guard lock(data_->mutex);
  const auto it = data_->tokens.find(token);
  if (it == data_->tokens.end()) return std::nullopt;
  for (const auto& s : data_->students)
    if (s.id == it->second) return s;
  return std::nullopt;
}

}  // namespace test_support
