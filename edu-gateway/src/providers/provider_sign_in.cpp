/*
 * Maps a failed provider sign-in to one of a fixed set of error codes. rejected collects the
 * answer's body within a time and size limit and passes it to classify, which extracts the
 * message, reduces it to its first line and looks that up. transport covers failures reported as
 * an HTTP client error instead. What is not recognized becomes the general failure code, so the
 * remote text itself is not passed on.
 */
#include "edu-gateway/src/providers/provider_sign_in.hpp"

#include <array>
#include <optional>
#include <string>

#include <boost/asio/use_awaitable.hpp>

#include "support/json.hpp"

namespace edu_gateway::provider_sign_in {
namespace {

constexpr std::string_view failed = "EDU_OAUTH_FAILED";

constexpr std::array<std::string_view, 3> prefixes{"Error: ", "TypeError: ", "TimeoutError: "};

constexpr std::array<std::string_view, 8> oauth_errors{
    "invalid_request",        "invalid_client", "invalid_grant", "unauthorized_client",
    "unsupported_grant_type", "invalid_scope",  "access_denied", "unsupported_country_region_territory"};

struct Row {
  std::string_view text;
  std::string_view code;
};
constexpr std::array<Row, 6> exact{{
    {"Token exchange failed: 403", "EDU_PROVIDER_SIGN_IN_FORBIDDEN"},
    {"System proxy resolution failed", "EDU_PROVIDER_PROXY_UNAVAILABLE"},
    {"fetch failed", "EDU_NETWORK"},
    {"The operation was aborted due to timeout", "EDU_OAUTH_TIMEOUT"},
    {"OAuth callback timeout - authorization took too long", "EDU_OAUTH_TIMEOUT"},
    {"Unable to connect. Is the computer able to access the url?", "EDU_NETWORK"},
}};

// Accepts "Token exchange failed: 403 (access_denied)" but not an unlisted reason or empty
// parentheses. As the head ends in "(" and the text in ")", the text is longer than the head and
// the length below cannot wrap around.
bool forbidden_with_reason(std::string_view text) {
  constexpr std::string_view head = "Token exchange failed: 403 (";
  if (!text.starts_with(head) || !text.ends_with(")")) return false;
  const auto reason = text.substr(head.size(), text.size() - head.size() - 1);
  for (auto known : oauth_errors)
    if (reason == known) return true;
  return false;
}

std::optional<std::string> message(std::string_view body) {
  // The body must be an object named "UnknownError" with a string at data.message; a mismatch at
  // any step gives nullopt, which classify treats as the general failure.
  if (body.size() > max_body) return std::nullopt;
  const auto doc = support::json::parse_strict(body, {.max_bytes = max_body, .max_depth = 64});
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto name = doc->find("name");
  if (name == doc->end() || !name->is_string() || name->get_ref<const std::string&>() != "UnknownError")
    return std::nullopt;
  const auto data = doc->find("data");
  if (data == doc->end() || !data->is_object()) return std::nullopt;
  const auto text = data->find("message");
  if (text == data->end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

}  // namespace

EduError classify(std::string_view body) {
  const auto text = message(body);
  if (!text || text->empty()) return EduError::make(failed);
  // line is a view into text, so text must stay alive and unchanged until the lookups are done.
  std::string_view line = *text;
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  // At most one prefix is removed. "TypeError: fetch failed" becomes "fetch failed" and gives
  // EDU_NETWORK, while "Error: TypeError: fetch failed" keeps its second prefix and gets the
  // general code.
  for (auto prefix : prefixes) {
    if (line.starts_with(prefix)) {
      line.remove_prefix(prefix.size());
      break;
    }
  }
  // The plain 403 row is tried before the rows after it; the rows never overlap.
  for (const auto& row : exact)
    if (line == row.text) return EduError::make(row.code);
  if (forbidden_with_reason(line)) return EduError::make("EDU_PROVIDER_SIGN_IN_FORBIDDEN");
  return EduError::make(failed);
}

EduError transport(const support::http::Error& error) {
  return EduError::make(error.kind == support::http::ErrorKind::timed_out ? "EDU_OAUTH_TIMEOUT" : "EDU_NETWORK");
}

boost::asio::awaitable<EduError> rejected(std::unique_ptr<support::http::Stream> answer,
                                          std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole body, so many slow chunks cannot each use the full limit.
  const auto deadline = Clock::now() + limit;
  std::string body;
  while (answer) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remaining time may already be negative and is raised to zero. An empty outer result is a
    // failed read; an empty inner one marks the end of the body.
    auto chunk = co_await answer->next(std::max(left, std::chrono::milliseconds{0}));
    if (!chunk) co_return EduError::make(failed);
    if (!*chunk) break;
    // Checked before appending, so body never grows past max_body.
    if (body.size() + (*chunk)->size() > max_body) co_return EduError::make(failed);
    body += **chunk;
  }
  co_return classify(body);
}

}  // namespace edu_gateway::provider_sign_in
