#include "tests/harness/account_stand_in.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <stdexcept>

#include "support/crypto.hpp"
#include "support/json.hpp"

namespace test_support {

AccountStandIn::AccountStandIn() = default;

edu_gateway::Url AccountStandIn::account_origin() const {
  auto url = edu_gateway::Url::parse(server_.origin());
  if (!url) throw std::runtime_error("the stand-in's origin does not read");
  return *url;
}

edu_gateway::Url AccountStandIn::gateway_origin() { return *edu_gateway::Url::parse("https://gateway.example"); }

// The replies and the position sit behind shared pointers, so copies of the handler advance
// through one sequence. Needs at least one reply, as size() - 1 is the last index.
void AccountStandIn::script(const std::string& path, std::vector<Reply> replies) {
  auto queue = std::make_shared<std::vector<Reply>>(std::move(replies));
  auto next = std::make_shared<std::size_t>(0);
  server_.on(path, [this, path, queue, next](const ReceivedRequest&) {
    {
      std::lock_guard lock(mutex_);
      arrivals_[path].push_back(std::chrono::steady_clock::now());
    }
    // With two replies, successive requests take indexes 0, 1, 1 and so on.
    const std::size_t i = std::min(*next, queue->size() - 1);
    ++*next;
    return (*queue)[i];
  });
}

// Gives a copy, and an empty list for a path with no scripted requests; find() avoids adding an
// entry.
std::vector<std::chrono::steady_clock::time_point> AccountStandIn::arrivals(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = arrivals_.find(path);
  return it == arrivals_.end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
}

edu_gateway::account::ClientOptions AccountStandIn::options() const { return {.extra_ca_file = server_.ca_file()}; }

std::shared_ptr<support::http::Client> AccountStandIn::http() { return support::http::Client::create().value(); }

std::shared_ptr<edu_gateway::account::AccountClient> AccountStandIn::client(
    edu_gateway::account::ClientOptions options) const {
  auto client = edu_gateway::account::AccountClient::create(account_origin(), gateway_origin(), user_agent, http(),
                                                            std::move(options));
  if (!client) throw std::runtime_error("the account client could not be built: " + client.error().code);
  return *client;
}

Reply AccountStandIn::signed_in(const std::string& token) {
  return Reply::json(200, R"({"user":{}})", {{"set-auth-token", token}});
}

// The "code" key is present even without a code, as null. refused(429, "TOO_SOON", "5") also sends
// "retry-after: 5"; without the last argument the header is left out.
Reply AccountStandIn::refused(int status, std::optional<std::string> code, std::optional<std::string> retry_after) {
  HeaderList extra;
  if (retry_after) extra.emplace_back("retry-after", *retry_after);
  const nlohmann::json body = {{"code", code ? nlohmann::json(*code) : nlohmann::json(nullptr)}};
  return Reply::json(status, body.dump(), std::move(extra));
}

Reply AccountStandIn::me(const std::string& account, std::optional<std::string> user) {
  nlohmann::json body = {{"authenticated", true}, {"account", {{"id", account}}}};
  // Without a user the key is absent, not null.
  if (user) body["user"] = {{"id", *user}};
  return Reply::json(200, body.dump());
}

// Only the middle part is computed, from the claims; the first and last are fixed text, and
// nothing is signed. A different tag makes tokens with the same expiry differ.
std::string AccountStandIn::gateway_token_expiring(long long exp_ms, const std::string& tag) {
  const nlohmann::json claims = {{"exp", exp_ms}, {"tag", tag}};
  return "eyJhbGciOiJub25lIn0." + support::crypto::base64url_encode(claims.dump()) + ".sig";
}

Reply AccountStandIn::gateway_token(const std::string& token) {
  return Reply::json(200, nlohmann::json{{"gateway_token", token}}.dump());
}

std::string AccountStandIn::credential(const std::string& username, std::chrono::seconds valid_for) {
  // Cut to whole seconds because %T would otherwise print the clock's fraction. At 10:00:00.7 with
  // the default hour, the key expires at 11:00:00Z and the session at 12:00:00Z.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // LiveAccounts parses this document and overwrites the gateway address, the user's id and
  // hasPassword, so a change to those keys must be made there too.
  const nlohmann::json doc = {
      {"gatewayBaseUrl", "https://gateway.example/v1"},
      {"key", "gk-test-key"},
      {"expiresAt", fmt::format("{:%FT%TZ}", now + valid_for)},
      {"sessionExpiresAt", fmt::format("{:%FT%TZ}", now + valid_for + std::chrono::hours{1})},
      {"models", {"openai/gpt-6-luna", "anthropic/claude-sonnet-5.5"}},
      {"defaultModel", "openai/gpt-6-luna"},
      {"user",
       {{"id", "user-1"}, {"username", username}, {"hasPassword", true}, {"inviteCode", nullptr}, {"invitesLeft", 3}}},
  };
  return doc.dump();
}

// ---- the paths of a student's session ----

void AccountStandIn::serve_student(const std::string& token, const std::string& username) {
  // Each path gets a single reply that repeats, whatever the request holds. The credential is
  // built now, so its expiry counts from this call and not from each request. A GET for the terms
  // gets an empty object here; serve_terms() is the one that names a version.
  script(account_paths::sign_in, {signed_in(token)});
  script(account_paths::credential, {credential_issued(username)});
  script(account_paths::tos, {Reply::json(200, "{}")});
  script(account_paths::sign_out, {Reply::json(200, "{}")});
}

Reply AccountStandIn::credential_issued(const std::string& username, std::chrono::seconds valid_for) {
  return Reply::json(200, credential(username, valid_for));
}
Reply AccountStandIn::credential_retry() { return refused(409, "RETRY"); }
Reply AccountStandIn::credential_too_soon(int seconds) { return refused(429, "TOO_SOON", std::to_string(seconds)); }
Reply AccountStandIn::credential_terms_required() { return refused(403, "TOS_REQUIRED"); }
Reply AccountStandIn::terms(const std::string& version) {
  return Reply::json(200, nlohmann::json{{"version", version}}.dump());
}

void AccountStandIn::serve_terms(const std::string& version, Reply accepted) {
  // Installed directly and not through script(), so these requests add nothing to arrivals(). Both
  // values are captured by copy, as the handler outlives this call.
  server_.on(account_paths::tos, [version, accepted](const ReceivedRequest& request) {
    return request.method == "GET" ? terms(version) : accepted;
  });
}

}  // namespace test_support
