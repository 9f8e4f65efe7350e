#include "src/history/computer_history_policy.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace computer_history::policy {

namespace {

using support::json::Json;

bool history_identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool history_uuid_hex(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

bool history_uuid_hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (const std::size_t at : {8u, 13u, 18u, 23u})
    if (text[at] != '-') return false;
  return history_uuid_hex(text.substr(0, 8)) && history_uuid_hex(text.substr(9, 4)) &&
         history_uuid_hex(text.substr(14, 4)) && history_uuid_hex(text.substr(19, 4)) &&
         history_uuid_hex(text.substr(24, 12));
}

bool history_uuid_urn(std::string_view text) {
  constexpr std::string_view prefix = "urn:uuid:";
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

bool history_safe_time(std::int64_t ms) { return ms >= 0 && ms <= kMaxSafeInteger; }

}  // namespace

bool identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifier || text.find('.') == std::string_view::npos) return false;
  std::size_t piece = 0;
  for (const char c : text) {
    if (c == '.') {
      if (piece == 0) return false;
      piece = 0;
    } else if (history_identifier_byte(c)) {
      ++piece;
    } else {
      return false;
    }
  }
  return piece > 0;
}

bool own_application(std::string_view bundle_id, std::string_view own) {
  constexpr std::string_view entry = ".desktop";
  return bundle_id == own ||
         (bundle_id.size() == own.size() + entry.size() && bundle_id.starts_with(own) && bundle_id.ends_with(entry));
}

support::Result<ComputerHistoryPreferences> normalize(ComputerHistoryPreferences preferences, std::string_view own) {
  // Counted before repeats go.
  if (preferences.allowed_apps.size() > kMaxAllowedApps || preferences.retention_days < kMinRetentionDays ||
      preferences.retention_days > kMaxRetentionDays)
    return support::fail(std::string(kOutOfBounds));
  for (const auto& app : preferences.allowed_apps)
    if (!identifier(app) || own_application(app, own)) return support::fail(std::string(kInvalidApplications));
  auto& list = preferences.allowed_apps;
  // std::string compares as unsigned bytes; a prefix comes first.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (preferences.enabled && (preferences.consent_revision != kConsentRevision || list.empty()))
    return support::fail(std::string(kReviewFirst));
  return preferences;
}

support::Status authorize(const ComputerHistoryPreferences& preferences, std::string_view own,
                          std::string_view bundle_id) {
  if (!preferences.enabled || preferences.consent_revision != kConsentRevision)
    return support::fail(std::string(kPaused));
  if (!own_application(bundle_id, own) && identifier(bundle_id) &&
      std::ranges::find(preferences.allowed_apps, bundle_id) != preferences.allowed_apps.end())
    return support::ok();
  return support::fail(std::string(kNotAllowed));
}

std::string record_words(const support::json::Refusal& r) {
  using support::json::Fault;
  using support::json::fault_text;
  using Kind = support::json::Refusal::Kind;
  using Shape = support::json::Expected::Shape;
  const std::string record(r.record);
  switch (r.kind) {
    case Kind::unknown_key:
      return fault_text(Fault::other_error, "unknown field `" + r.key + "`, expected one of " +
                                                support::json::quoted_keys(r.keys, ", ", " or "));
    case Kind::missing_key:
      return fault_text(Fault::other_error, "missing field `" + r.key + "`");
    case Kind::bad_length:
      return fault_text(Fault::other_error, "invalid length " + std::to_string(r.value.size()) + ", expected struct " +
                                                record + " with " + std::to_string(r.keys.size()) + " elements");
    case Kind::not_record:
      return fault_text(Fault::type_error,
                        "invalid type: " + std::string(r.value.type_name()) + ", expected struct " + record);
    default:
      break;
  }
  const auto about = "`" + r.key + "`: expected ";
  switch (r.expected.shape) {
    case Shape::integer:
      if (!r.expected.is_signed)
        return fault_text(Fault::other_error, "invalid value for " + about + "an unsigned 32-bit integer");
      return fault_text(Fault::other_error,
                        std::string(r.kind == Kind::out_of_range ? "invalid value" : "invalid type") + " for " + about +
                            "a 64-bit integer");
    case Shape::boolean:
      return fault_text(Fault::other_error, "invalid type for " + about + "a boolean");
    case Shape::list:
      return fault_text(Fault::other_error, "invalid type for " + about + "a list of strings");
    default:
      return fault_text(Fault::other_error, "invalid type for " + about + "a string");
  }
}

bool uuid_text(std::string_view id) {
  if (id.size() == 32) return history_uuid_hex(id);
  if (id.size() == 36) return history_uuid_hyphenated(id);
  if (id.size() == 38) return id.front() == '{' && id.back() == '}' && history_uuid_hyphenated(id.substr(1, 36));
  if (id.size() == 45) return history_uuid_urn(id) && history_uuid_hyphenated(id.substr(9));
  return false;
}

support::Status ComputerHistoryQuery::validate() const {
  const bool search_ok = search.size() <= kMaxSearchBytes && search.find('\0') == std::string::npos;
  const bool bundle_ok = !bundle_id || identifier(*bundle_id);
  const bool limit_ok = !limit || (*limit >= 1 && *limit <= kMaxPageSize);
  const bool cursor_ok = !cursor || (uuid_text(cursor->id) && history_safe_time(cursor->captured_at));
  const bool times_ok = (!since || history_safe_time(*since)) && (!until || history_safe_time(*until)) &&
                        !(since && until && *since > *until);
  if (search_ok && bundle_ok && limit_ok && cursor_ok && times_ok) return support::ok();
  return support::fail(std::string(kInvalidQuery));
}

}  // namespace computer_history::policy
