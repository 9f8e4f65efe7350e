// The gateway credential that the account service issues a signed-in student:
// the gateway key with its expiries, the models and their catalogue, the image
// models, the optional services and the account facts. `parse` checks the
// document whole and refuses every document that breaks a rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "edu-gateway/src/error.hpp"
#include "edu-gateway/src/account/models.hpp"
#include "edu-gateway/src/origin.hpp"
#include "support/secret.hpp"

namespace edu_gateway::credential {

// An instant in UTC with nanosecond precision.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The key for the remote model gateway; its buffer is wiped when released.
using GatewayKey = support::Secret;

struct Images {
  std::string generate;
  std::string edit;
  bool operator==(const Images&) const = default;
};

struct User {
  std::string id;
  std::string username;
  bool has_password = false;
  std::optional<std::string> invite_code;
  std::uint32_t invites_left = 0;
};

struct Credential {
  GatewayKey key;
  Instant expires_at;
  Instant session_expires_at;
  std::vector<std::string> models;  // document order, each once
  std::optional<std::string> default_model;
  models::Catalog catalog;
  std::optional<Images> images;
  bool latex = false;
  bool citation = false;
  User user;
};

// Reads the credential document. `gateway` is the configured model-gateway
// address; `username`, when given, is the student the caller expects; `now` is
// the current UTC time. Refusals are "EDU_INVALID_RESPONSE", or "EDU_NO_MODELS"
// for a document that lists no models. The document bytes stay the caller's.
std::expected<Credential, error::EduError> parse(std::string_view document, const Url& gateway,
                                                 std::optional<std::string_view> username,
                                                 std::chrono::system_clock::time_point now);
// A refusal of `parse` with the reason, naming the member at fault in plain
// words for a person trying a document by hand (never a value of it).
struct Refusal {
  error::EduError error;
  std::string reason;
};
std::expected<Credential, Refusal> parse_explained(std::string_view document, const Url& gateway,
                                                   std::optional<std::string_view> username,
                                                   std::chrono::system_clock::time_point now);
// The same with the current time of the system clock.
std::expected<Credential, error::EduError> parse(std::string_view document, const Url& gateway,
                                                 std::optional<std::string_view> username);

// At most 128 bytes; one segment, or two joined by a single "/"; each segment
// non-empty, beginning with an ASCII letter or digit and going on with ASCII
// letters, digits, "-", ".", ":" or "_".
bool valid_model(std::string_view id);

// The image models of an "images" value (or none); never fails.
std::optional<Images> images(const nlohmann::json* value);

// (LaTeX allowed, citation allowed) from a "services" value (or none); never fails.
std::pair<bool, bool> services(const nlohmann::json* value);

// An RFC 3339 date-time ("Z" or a numeric offset required; fractions kept to the
// nanosecond). Nothing when the text does not read, or lies outside the years
// that a nanosecond instant can hold (1678 to 2261).
std::optional<Instant> parse_time(std::string_view text);

}  // namespace edu_gateway::credential
